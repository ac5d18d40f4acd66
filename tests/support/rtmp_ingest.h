#pragma once

// nginx with the RTMP module on loopback, standing in for the repeater: it
// records every stream of the application "live" as FLV into a folder of its
// own and serves it as HLS over HTTP on a second loopback port.

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

#include <utility>

namespace tolvex::testing {

// Two different free ports: the first is held while the second is found, or
// the system may hand out the same one twice.
inline std::pair<quint16, quint16> twoFreeLoopbackPorts()
{
    QTcpServer first;
    QTcpServer second;
    first.listen(QHostAddress::LocalHost, 0);
    second.listen(QHostAddress::LocalHost, 0);
    return {first.serverPort(), second.serverPort()};
}

class RtmpIngest {
public:
    // Tests run side by side, so a port found free may be taken before
    // nginx binds it: then nginx exits, and another pair of ports is tried.
    bool start()
    {
        if (!m_dir.isValid())
            return false;
        for (int attempt = 0; attempt < 5; ++attempt) {
            const auto [rtmpPort, hlsPort] = twoFreeLoopbackPorts();
            if (startOn(rtmpPort, hlsPort))
                return true;
            stop();
        }
        return false;
    }

    // Brings nginx back on the ports it had, as a repeater that comes back
    // after an outage; what it recorded before stays in its folder.
    bool restart()
    {
        stop();
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (startOn(port, httpPort))
                return true;
            stop();
            QTest::qWait(200);
        }
        return false;
    }

    void stop()
    {
        if (m_nginx.state() == QProcess::NotRunning)
            return;
        m_nginx.kill();
        m_nginx.waitForFinished(5000);
    }
    ~RtmpIngest() { stop(); }

    // Holds nginx still (signal 19) without closing its sockets, as a
    // repeater that hangs; `thaw` lets it go on (signal 18).
    void freeze() { signalNginx(SIGSTOP); }
    void thaw() { signalNginx(SIGCONT); }

    QString recording(const QString &name) const { return m_dir.filePath(name + ".flv"); }
    QString playlist(const QString &name) const { return m_dir.filePath("hls/" + name + ".m3u8"); }
    QString playlistUrl(const QString &name) const
    {
        return QString("http://127.0.0.1:%1/hls/%2.m3u8").arg(httpPort).arg(name);
    }

    quint16 port = 0;
    quint16 httpPort = 0;
    // More directives for the application "live", set before `start`
    // ("deny publish all;" for a repeater that refuses every stream).
    QString applicationRules;

private:
    void signalNginx(int signal)
    {
        if (m_nginx.state() == QProcess::Running)
            ::kill(pid_t(m_nginx.processId()), signal);
    }

    bool startOn(quint16 rtmpPort, quint16 hlsPort)
    {
        port = rtmpPort;
        httpPort = hlsPort;
        const QString conf = m_dir.filePath("nginx.conf");
        QFile file(conf);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(QString("load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                           "daemon off;\nmaster_process off;\nerror_log %1/error.log;\npid %1/nginx.pid;\n"
                           "events { worker_connections 64; }\n"
                           "rtmp { server { listen 127.0.0.1:%2; chunk_size 4096;\n"
                           "  application live { live on; record all; record_path %1; record_unique off;\n"
                           "    hls on; hls_path %1/hls; hls_fragment 1s; %4 } } }\n"
                           "http { access_log off; server { listen 127.0.0.1:%3;\n"
                           "  location /hls { root %1; types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; } } } }\n")
                       .arg(m_dir.path())
                       .arg(port)
                       .arg(httpPort)
                       .arg(applicationRules)
                       .toUtf8());
        file.close();
        m_nginx.setProcessChannelMode(QProcess::ForwardedChannels);
        m_nginx.start("nginx", {"-p", m_dir.path(), "-c", conf});
        if (!m_nginx.waitForStarted(5000))
            return false;
        // Both ports must answer: nginx binds them one after the other.
        const QDeadlineTimer deadline(15000);
        while (!deadline.hasExpired() && m_nginx.state() == QProcess::Running) {
            QTcpSocket rtmp;
            QTcpSocket hls;
            rtmp.connectToHost(QHostAddress::LocalHost, port);
            hls.connectToHost(QHostAddress::LocalHost, httpPort);
            if (rtmp.waitForConnected(200) && hls.waitForConnected(200))
                return m_nginx.state() == QProcess::Running;
            QTest::qWait(50);
        }
        return false;
    }

    QTemporaryDir m_dir;
    QProcess m_nginx;
};

}  // namespace tolvex::testing
