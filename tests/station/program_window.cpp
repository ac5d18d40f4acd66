// The host's window as the program's own main builds it (host/host_main.cpp),
// apart from the station's headers: the host's media library and the app
// library each name a capture device of their own.

#include "app_entry.h"
#include "engine_mixer.h"
#include "foundation/clock.h"
#include "foundation/mpv_library.h"
#include "main_host_window.h"
#include "media_publisher_engine.h"
#include "pulse_audio_output.h"
#include "rtmp_publish_session.h"
#include "system_devices.h"

#include <memory>

namespace tolvex::testing {

std::unique_ptr<QWidget> showProgramWindow(SteadyClock &clock, QSize size)
{
    auto window = std::make_unique<MainHostWindow>(
        [](AppView &view, const QStringList &arguments) {
            runApp(view, arguments, MpvLibrary::defaultCandidates());
        },
        QStringList{QStringLiteral("tolvex")},
        [&clock](NativePublisher &publisher) {
            MediaLibrary library{std::make_shared<EngineMixer>(), std::make_shared<RtmpSessionRegistry>(),
                                 std::make_shared<SystemDevices>(), std::make_shared<PulseAudioOutput>(),
                                 std::make_shared<SteadyClipPacer>()};
            return std::make_unique<MediaPublisherEngine>(publisher, std::move(library), clock, clock);
        });
    window->resize(size);
    window->showWhenStarted();
    return window;
}

}  // namespace tolvex::testing
