#pragma once

// The host's publisher on the real engine (synthetic camera and tone) with
// the station's push-to-talk controller on the same messenger, and a local
// nginx-rtmp, for peer tests and the push-to-talk benchmark.

#include "engine_mixer.h"
#include "media_publisher_engine.h"
#include "native_publisher.h"
#include "preview_events.h"
#include "publisher_channels.h"
#include "rtmp_publish_session.h"

#include "app_view.h"
#include "texture_registry.h"

#include "rtmp_ingest.h"
#include "task_outcome.h"
#include "transmit/broadcast_overlay.h"
#include "transmit/host_publisher.h"
#include "transmit/ptt_controller.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

namespace tolvex::testing {

// A programme as the station publishes it to a repeater: the camera at low
// quality under the callsign overlay.
inline PublishRequest repeaterRequest(const QUrl &endpoint)
{
    PublishRequest request;
    request.endpoint = endpoint;
    request.quality = Quality::low;
    request.serviceName = QStringLiteral("N0CALL");
    request.camera = true;
    OverlayContent overlay;
    overlay.callsign = QStringLiteral("N0CALL");
    request.overlay = renderBroadcastOverlay(overlay);
    return request;
}

// The same programme for a board (DVB "udp" or RTMP): the 480-line software
// profile and its multiplex rate.
inline PublishRequest dvbRequest(const QUrl &endpoint)
{
    PublishRequest request = repeaterRequest(endpoint);
    request.dvbProfile = DvbProfile::software480;
    request.muxBitrate = 4'976'470;
    return request;
}

// The host's publisher on the real engine, and the station's side on the
// same messenger.
struct PttStation {
    PttStation()
    {
        native = std::make_unique<NativePublisher>(
            &registry, &preview,
            [this](NativePublisher &owner) {
                auto devices = std::make_shared<SyntheticDevices>(std::vector<std::shared_ptr<CaptureDevice>>{
                    std::make_shared<SyntheticCamera>("synthetic", true)});
                return std::make_unique<MediaPublisherEngine>(
                    owner, MediaLibrary{mixer, std::make_shared<RtmpSessionRegistry>(), devices, {}, {}, {}}, clock, clock);
            },
            CapturePermission(emptyDevices.path()));
        PluginRegistrar registrar(publisherPluginKey, &messenger, &registry);
        openPublisherChannels(registrar, native.get(), &preview);
        QTest::qWait(50);
    }
    ~PttStation()
    {
        auto closed = launch(ptt.close());
        (void)QTest::qWaitFor([&] { return closed->done; }, 20000);
    }

    QTemporaryDir emptyDevices;
    std::shared_ptr<EngineMixer> mixer = std::make_shared<EngineMixer>();
    SteadyClock clock;
    Messenger messenger;
    TextureRegistry registry;
    PreviewEvents preview;
    std::unique_ptr<NativePublisher> native;
    HostPublisher publisher{&messenger};
    QList<bool> transmitCalls;
    PttController ptt{&publisher, [this](bool on) -> QCoro::Task<> {
                          transmitCalls << on;
                          co_return;
                      }};
};

}  // namespace tolvex::testing
