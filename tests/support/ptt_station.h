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

#include "task_outcome.h"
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

inline quint16 freeLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// nginx with the RTMP module on loopback: records the application "live"
// and serves it as HLS, as the repeater does.
class RtmpIngest {
public:
    bool start()
    {
        if (!m_dir.isValid())
            return false;
        port = freeLoopbackPort();
        httpPort = freeLoopbackPort();
        const QString conf = m_dir.filePath("nginx.conf");
        QFile file(conf);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(QString("load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                           "daemon off;\nmaster_process off;\nerror_log %1/error.log;\npid %1/nginx.pid;\n"
                           "events { worker_connections 64; }\n"
                           "rtmp { server { listen 127.0.0.1:%2; chunk_size 4096;\n"
                           "  application live { live on; record all; record_path %1; record_unique off;\n"
                           "    hls on; hls_path %1/hls; hls_fragment 1s; } } }\n"
                           "http { access_log off; server { listen 127.0.0.1:%3;\n"
                           "  location /hls { root %1; types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; } } } }\n")
                       .arg(m_dir.path())
                       .arg(port)
                       .arg(httpPort)
                       .toUtf8());
        file.close();
        m_nginx.setProcessChannelMode(QProcess::ForwardedChannels);
        m_nginx.start("nginx", {"-p", m_dir.path(), "-c", conf});
        if (!m_nginx.waitForStarted(5000))
            return false;
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 5000) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            if (probe.waitForConnected(200))
                return true;
            QTest::qWait(50);
        }
        return false;
    }
    ~RtmpIngest()
    {
        if (m_nginx.state() != QProcess::NotRunning) {
            m_nginx.kill();
            m_nginx.waitForFinished(5000);
        }
    }
    QString recording(const QString &name) const { return m_dir.filePath(name + ".flv"); }
    QString playlist(const QString &name) const { return m_dir.filePath("hls/" + name + ".m3u8"); }
    QString playlistUrl(const QString &name) const
    {
        return QString("http://127.0.0.1:%1/hls/%2.m3u8").arg(httpPort).arg(name);
    }

    quint16 port = 0;
    quint16 httpPort = 0;

private:
    QTemporaryDir m_dir;
    QProcess m_nginx;
};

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
                    owner, MediaLibrary{mixer, std::make_shared<RtmpSessionRegistry>(), devices}, clock);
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
