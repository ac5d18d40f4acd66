/*
 * Puts the host program together and runs its event loop. The window receives two callbacks, one
 * that starts the app in its view and one that builds the engine around a publisher with fresh
 * mixer, session and output objects. The capture devices are shared with the caller.
 */
#include "host_main.h"

#include "engine_mixer.h"
#include "host_application.h"
#include "main_host_window.h"
#include "media_publisher_engine.h"
#include "pulse_audio_output.h"
#include "rtmp_publish_session.h"
#include "system_devices.h"

#include "app_entry.h"

#include <cstdio>

namespace tolvex {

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

int runHost(int &argc, char **argv, const QStringList &playerCandidates, std::shared_ptr<CaptureDevices> devices)
{
    if (!devices)
        devices = std::make_shared<SystemDevices>();
    // Copied before HostApplication is built, because Qt removes the options it recognises from
    // argc and argv.
    const QStringList arguments = processArguments(argc, argv);
    HostApplication application(argc, argv);
    // Outlives the window, whose publisher's engine paces its polls on it.
    SteadyClock clock;
    // Declared after `application` and `clock`, so it is destroyed before both.
    MainHostWindow window(
        [playerCandidates](AppView &view, const QStringList &args) { runApp(view, args, playerCandidates); },
        arguments,
        [&clock, devices](NativePublisher &publisher) {
            MediaLibrary library{std::make_shared<EngineMixer>(), std::make_shared<RtmpSessionRegistry>(),
                                 devices, std::make_shared<PulseAudioOutput>(),
                                 std::make_shared<SteadyClipPacer>(), {}};
            return std::make_unique<MediaPublisherEngine>(publisher, std::move(library), clock, clock);
        });
    // Connected before `showWhenStarted`, so that a failure during the start is not missed.
    // `exit(1)` makes `exec` return 1, which becomes the result.
    QObject::connect(&window, &MainHostWindow::startFailed, &application, [](const QString &error) {
        std::fprintf(stderr, "TOLVEX could not start: %s\n", error.toLocal8Bit().constData());
        QCoreApplication::exit(1);
    });
    window.showWhenStarted();
    return application.exec();
}

}  // namespace tolvex
