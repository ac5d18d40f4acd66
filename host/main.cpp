#include "host_application.h"
#include "main_host_window.h"
#include "engine_mixer.h"
#include "media_publisher_engine.h"
#include "pulse_audio_output.h"
#include "rtmp_publish_session.h"
#include "system_devices.h"

#include "app_entry.h"

namespace {

// The arguments as the process received them, before Qt takes its own.
QStringList processArguments(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

}  // namespace

int main(int argc, char **argv)
{
    const QStringList arguments = processArguments(argc, argv);
    tolvex::HostApplication application(argc, argv);
    // Outlives the window, whose publisher's engine paces its polls on it.
    tolvex::SteadyClock clock;
    tolvex::MainHostWindow window(
        [](tolvex::AppView &view, const QStringList &args) { tolvex::runApp(view, args); }, arguments,
        [&clock](tolvex::NativePublisher &publisher) {
            tolvex::MediaLibrary library{std::make_shared<tolvex::EngineMixer>(),
                                         std::make_shared<tolvex::RtmpSessionRegistry>(),
                                         std::make_shared<tolvex::SystemDevices>(),
                                         std::make_shared<tolvex::PulseAudioOutput>(),
                                         std::make_shared<tolvex::SteadyClipPacer>()};
            return std::make_unique<tolvex::MediaPublisherEngine>(publisher, std::move(library), clock, clock);
        });
    window.show();
    return application.exec();
}
