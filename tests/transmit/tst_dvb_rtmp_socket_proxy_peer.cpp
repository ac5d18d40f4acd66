/*
 * Runs the proxy against real peers: ffmpeg as encoder, nginx as RTMP ingest and a TLS server with
 * a self-signed certificate. The first test encodes a short clip, cuts the timing fields out of
 * its SPS, publishes it through the proxy and reads the timing back from the recording nginx
 * makes. The bit positions that traceSps reads from ffmpeg's log tell untimed and withoutBits
 * where to cut, and the same trace later judges the recording. The second test checks that a
 * failed TLS handshake ends the transmission before any stream data reaches the ingest.
 */
#include "flv_file.h"
#include "h264_bits.h"
#include "rtmp_test_publisher.h"
#include "transmit/dvb_rtmp_socket_proxy.h"

#include <QFile>
#include <QRegularExpression>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace tolvex;
using namespace tolvex::test;
using tolvex::testing::FlvTag;
using tolvex::testing::rbspOf;

namespace {

// A file that cannot be opened reads as empty, so listening() then finds no match and returns
// false.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Port 0 lets the system choose; the probe gives the port up on return, so that nginx can bind it.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Whether something listens on 127.0.0.1:port, seen without connecting to it.
bool listening(quint16 port)
{
    const QByteArray table = readFile(QStringLiteral("/proc/net/tcp"));
    // The table holds the address as a hex word in little-endian order and the port as four
    // upper-case hex digits: port 1935 is looked up as 0100007F:078F.
    const QByteArray local = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray &line : table.split('\n')) {
        // Columns are padded with spaces, hence simplified(). Field 1 is the local address and
        // field 3 the state, where 0A means listening; the size check skips the empty last line.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields[1] == local && fields[3] == "0A")
            return true;
    }
    return false;
}

// Fields of the stream's SPSs that trace_headers shows: name → (bit, value),
// the last SPS's where there are several; and every time_scale seen.
struct SpsTrace {
    // A later SPS overwrites the entries of an earlier one, while timeScales below keeps one entry
    // for each time_scale line, repeats included.
    QMap<QString, QPair<int, qint64>> fields;
    QList<qint64> timeScales;
};

SpsTrace traceSps(const QString &path)
{
    PeerProcess trace(QStringLiteral("ffmpeg"), {"-v", "trace", "-i", path, "-map", "0:v", "-c", "copy", "-bsf:v",
                                                 "trace_headers", "-f", "null", "-"});
    trace.finishedWithin(30'000);
    // Captures bit position, field name and decimal value from a line such as "] 88 name 101 = 5",
    // giving 88, name and 5. Names with an index in brackets and negative values do not match.
    static const QRegularExpression line(R"(\] (\d+)\s+(\w+)\s+[01]+ = (\d+))");
    SpsTrace result;
    bool inSps = false;
    for (const QByteArray &text : trace.errors().split('\n')) {
        // This test must come first, since the heading also contains "Parameter Set", which ends
        // the SPS in the branch below. Leaving the SPS state keeps fields of other units out of
        // the result.
        if (text.contains("Sequence Parameter Set"))
            inSps = true;
        else if (text.contains("Parameter Set") || text.contains("Slice") || text.contains("Access Unit"))
            inSps = false;
        const auto match = line.match(QString::fromUtf8(text));
        if (!inSps || !match.hasMatch())
            continue;
        result.fields[match.captured(2)] = {match.captured(1).toInt(), match.captured(3).toLongLong()};
        if (match.captured(2) == u"time_scale")
            result.timeScales << match.captured(3).toLongLong();
    }
    return result;
}

// The SPS with the bits from `from` up to `to` replaced by one 0 bit.
QByteArray withoutBits(const QByteArray &sps, int from, int to)
{
    // Positions count bits without emulation prevention bytes, so the cut is made on the RBSP and
    // nal() makes a NAL unit of the result.
    const QByteArray rbsp = rbspOf(sps);
    tolvex::testing::BitString all;
    all.bytes(rbsp);
    // The last 1 bit is the stop bit and what follows is padding. Both are left out of the copy
    // because the cut moves the end. The SPS must contain at least one set bit.
    int stop = int(all.bitCount()) - 1;
    while (all.bitAt(stop) == 0)
        --stop;
    tolvex::testing::BitString out;
    for (int i = 0; i < stop; ++i) {
        // With from 10 and to 13, bits 10 to 12 are dropped and a single 0 takes their place, so
        // the result is two bits shorter.
        if (i == from)
            out.u(1, 0);
        if (i < from || i >= to)
            out.u(1, all.bitAt(i));
    }
    return out.trailing().nal();
}

// The FLV with timing taken out of every SPS of its sequence headers: the
// encoder always writes it, and the proxy is there for encoders that do not.
QByteArray untimed(const QByteArray &flv, int from, int to)
{
    QList<FlvTag> tags = tolvex::testing::parseFlv(flv);
    for (FlvTag &tag : tags) {
        // Byte 1 is 0 for an AVC sequence header. The first SPS has its length in bytes 11 and 12
        // and starts at 13, so shorter payloads are passed over.
        if (tag.type != FlvTag::video || tag.payload.size() < 13 || tag.payload[1] != 0)
            continue;
        // The casts stop a byte of 0x80 or more from being sign-extended where char is signed.
        const qsizetype length = (static_cast<unsigned char>(tag.payload[11]) << 8) | static_cast<unsigned char>(tag.payload[12]);
        const QByteArray sps = withoutBits(tag.payload.mid(13, length), from, to);
        // The SPS has shrunk, so its length is written anew; with the old one a reader would take
        // the start of the PPS for SPS data.
        QByteArray payload = tag.payload.left(11);
        payload.append(char(sps.size() >> 8)).append(char(sps.size() & 0xFF));
        tag.payload = payload + sps + tag.payload.mid(13 + length);
    }
    return tolvex::testing::writeFlv(tags);
}

}  // namespace

// Needs Linux for /proc/net/tcp, and ffmpeg with libx264, nginx with its RTMP module at the path
// configured below, and openssl installed.
class TestDvbRtmpSocketProxyPeer : public QObject {
    Q_OBJECT

private slots:
    void ffmpegPublishesThroughTheProxyToNginx()
    {
        QTemporaryDir dir;
        const auto path = [&](const QString &name) { return dir.filePath(name); };

        // A programme whose SPS has no timing, as some encoders send it.
        PeerProcess make(QStringLiteral("ffmpeg"),
                         {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30",
                          "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000", "-t", "4",
                          "-c:v", "libx264", "-preset", "veryfast", "-bf", "0", "-g", "30", "-pix_fmt", "yuv420p",
                          "-c:a", "aac", "-b:a", "96k", path("timed.flv")});
        QVERIFY2(make.finishedWithin(60'000), make.errors().constData());
        const SpsTrace timed = traceSps(path("timed.flv"));
        // Both names must be present, because a missing one would read as bit 0 below and the cut
        // would land in the wrong place.
        QVERIFY(timed.fields.contains("timing_info_present_flag") && timed.fields.contains("fixed_frame_rate_flag"));
        // The end is exclusive, hence the + 1. With the first flag at bit 100, the two 32-bit
        // fields start at 101 and 133 and the last flag is bit 165: 66 bits become one 0, which
        // says that no timing follows.
        QVERIFY(writeFile(path("untimed.flv"), untimed(readFile(path("timed.flv")),
                                                         timed.fields["timing_info_present_flag"].first,
                                                         timed.fields["fixed_frame_rate_flag"].first + 1)));
        QVERIFY(traceSps(path("untimed.flv")).timeScales.isEmpty());

        // nginx with the RTMP module as the board's ingest, recording what it gets.
        const quint16 port = freePort();
        QVERIFY(QDir().mkpath(path("records")));
        // Without daemon and master process nginx stays the one process that PeerProcess started
        // and can stop. With record_unique off the file is named after the stream key alone, which
        // gives the key.flv read below.
        const QString config = QStringLiteral(
            "daemon off;\nmaster_process off;\npid %1;\nerror_log %2 warn;\n"
            "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
            "events { worker_connections 64; }\n"
            "rtmp { server { listen 127.0.0.1:%3; chunk_size 4096;\n"
            "  application app { live on; record all; record_path %4; record_unique off; } } }\n")
            .arg(path("nginx.pid"), path("nginx-error.log")).arg(port).arg(path("records"));
        QVERIFY(writeFile(path("nginx.conf"), config.toUtf8()));
        // The -e option sends errors from before the configuration is read to standard error,
        // where nginx.errors() can show them.
        PeerProcess nginx(QStringLiteral("nginx"), {"-e", "stderr", "-p", dir.path(), "-c", path("nginx.conf")});
        QVERIFY2(waitUntil([&] { return listening(port); }, 10'000), nginx.errors().constData());

        // Declared before the proxy, whose callback holds a reference to it, so that it outlives
        // the proxy.
        QStringList failures;
        DvbRtmpSocketProxy proxy([&](const MediaFailure &failure) { failures << failure.message(); }, true);
        DvbRtmpSocketProxy::Transmission transmission;
        transmission.endpoint = QUrl(QStringLiteral("rtmp://127.0.0.1:%1/app/key").arg(port));
        transmission.videoBitrate = 1'300'000;
        const QUrl uri = proxy.start(transmission);

        // -re sends the four-second clip at its own pace, as a live encoder would, and -c copy
        // passes the video on without encoding it again, which would bring timing back.
        PeerProcess publisher(QStringLiteral("ffmpeg"), {"-v", "error", "-re", "-i", path("untimed.flv"), "-c", "copy",
                                                         "-f", "flv", uri.toString()});
        QVERIFY2(publisher.finishedWithin(30'000), publisher.errors().constData());
        // The publisher's owner closes the proxy when it ends a transmission;
        // ffmpeg just leaves, which the proxy may see first and report.
        proxy.close();
        QVERIFY2(failures.isEmpty() || failures == QStringList{"RTMP peer closed the connection."},
                 qPrintable(failures.join('\n')));

        const QString recording = path("records/key.flv");
        QVERIFY(waitUntil([&] { return QFile::exists(recording); }, 10'000));
        // Stopped before the trace, so that the recording is no longer being written while it is
        // read.
        nginx.stop();
        const SpsTrace recorded = traceSps(recording);
        QVERIFY(!recorded.timeScales.isEmpty());
        // The expected list is as long as the one found, so every time_scale in the recording has
        // to be 60000.
        QCOMPARE(recorded.timeScales, QList<qint64>(recorded.timeScales.size(), 60'000));
        // H.264 counts two ticks a frame: 60000 / (2 * 1001) is about 29.97 frames a second, not
        // the 30 the clip was made at, so this timing did not come from the encoder.
        QCOMPARE(recorded.fields["num_units_in_tick"].second, 1001);
        QCOMPARE(recorded.fields["fixed_frame_rate_flag"].second, 1);
    }

    void boardCertificateIsVerified()
    {
        // A TLS ingest whose certificate no authority vouches for.
        QVERIFY(QSslSocket::supportsSsl());
        QTemporaryDir dir;
        PeerProcess openssl(QStringLiteral("openssl"),
                            {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                             "-keyout", dir.filePath("key.pem"), "-out", dir.filePath("cert.pem")});
        QVERIFY2(openssl.finishedWithin(30'000), openssl.errors().constData());
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(QSslCertificate(readFile(dir.filePath("cert.pem"))));
        tls.setPrivateKey(QSslKey(readFile(dir.filePath("key.pem")), QSsl::Rsa));
        QSslServer board;
        board.setSslConfiguration(tls);
        QVERIFY(board.listen(QHostAddress::LocalHost, 0));
        QByteArray decrypted;
        int handshakes = 0;
        connect(&board, &QSslServer::startedEncryptionHandshake, this, [&] { ++handshakes; });
        // Whatever arrives after a completed handshake is gathered in decrypted, which must still
        // be empty at the end.
        connect(&board, &QSslServer::pendingConnectionAvailable, this, [&] {
            while (QTcpSocket *socket = board.nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, this, [&decrypted, socket] { decrypted += socket->readAll(); });
        });

        QStringList failures;
        DvbRtmpSocketProxy proxy([&](const MediaFailure &failure) { failures << failure.message(); }, true);
        DvbRtmpSocketProxy::Transmission transmission;
        transmission.endpoint = QUrl(QStringLiteral("rtmps://127.0.0.1:%1/app/key").arg(board.serverPort()));
        transmission.videoBitrate = 1'300'000;
        const QUrl uri = proxy.start(transmission);
        // The publisher is given plain RTMP even though the endpoint is rtmps; TLS is used only on
        // the way to the ingest.
        QCOMPARE(uri.scheme(), QStringLiteral("rtmp"));

        // The TLS handshake fails as soon as the publish handed out opens it.
        RtmpTestPublisher publisher;
        QVERIFY(publisher.open(uri) && publisher.handshake());
        // The path starts with a slash, so section 0 is empty: /app/key gives app here and key for
        // the publish command.
        publisher.command(connectCommand(uri.path().section(QLatin1Char('/'), 1, 1)));
        publisher.command({"publish", 5, nullptr, uri.path().section(QLatin1Char('/'), 2), "live"}, 8, 1);
        // Nothing here calls close(); the proxy has to close by itself after the failed handshake.
        QVERIFY(waitUntil([&] { return proxy.isClosed(); }, socketWaitMs));
        QCOMPARE(failures, QStringList{"DVB RTMP proxy failed; transmission stopped."});
        // Exactly one handshake shows that the proxy did reach the ingest and did not try again
        // after the failure.
        QCOMPARE(handshakes, 1);
        QVERIFY(decrypted.isEmpty());
        QVERIFY(publisher.awaitClosed());
    }
};

QTEST_GUILESS_MAIN(TestDvbRtmpSocketProxyPeer)
#include "tst_dvb_rtmp_socket_proxy_peer.moc"
