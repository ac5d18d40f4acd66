/*
 * Sends stamped pictures through a real ffmpeg encode and decode and checks that the stamp can
 * still be read from every frame. Forty busy 1280 x 720 frames are painted, piped raw into the
 * encoder, which scales them and writes a transport stream to a temporary folder, and then decoded
 * back to raw BGRA. Frame i has to give the value drawn into frame i, so lost, doubled or
 * reordered frames fail as well as damaged cells. The test needs an ffmpeg with libx264 on the
 * path.
 */
#include "latency_stamp_drawing.h"
#include "transmit/latency_stamp.h"
#include "transmit/latency_stamp_code.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

using namespace tolvex;
using namespace tolvex::testing;

namespace {

constexpr int frameCount = 40;
constexpr std::int64_t firstStampMs = 1'781'000'123'450;
// 33 ms is more than one 10 ms step, so neighbouring frames carry different values, 3 or 4 steps
// apart. A shifted frame cannot pass for the right one.
constexpr std::int64_t frameSpacingMs = 33;

std::int64_t stampTime(int frame)
{
    return firstStampMs + frame * frameSpacingMs;
}

// A busy programme, so the encoder has more to spend its bits on than the
// stamp: a drifting gradient, moving blocks and some grain.
QImage programmeFrame(int index, QRandomGenerator &grain)
{
    QImage frame(1280, 720, QImage::Format_ARGB32);
    QPainter painter(&frame);
    QLinearGradient gradient(index * 8, 0, 1280 + index * 8, 720);
    gradient.setColorAt(0, QColor(20, 60, 140));
    gradient.setColorAt(1, QColor(200, 140, 40));
    painter.fillRect(frame.rect(), gradient);
    for (int block = 0; block < 12; ++block)
        painter.fillRect((block * 151 + index * 11) % 1280, (block * 67 + index * 5) % 720, 90, 70,
                         QColor::fromHsv((block * 30 + index * 3) % 360, 200, 220));
    for (int dot = 0; dot < 4000; ++dot)
        frame.setPixel(grain.bounded(1280), grain.bounded(720), grain.generate() | 0xFF000000u);
    // An image takes one active painter at a time, so this one ends before the frame is handed on.
    // The stamp goes on last, where no block or grain can cover it.
    painter.end();
    drawLatencyStamp(frame, stampTime(index));
    return frame;
}

// Runs a program to its end and reports whether it started, took all its input and left with code
// 0. The caller owns the process and can read its output and error text afterwards.
bool run(QProcess &process, const QString &program, const QStringList &arguments, const QByteArray &input = {})
{
    process.start(program, arguments);
    if (!process.waitForStarted(10'000))
        return false;
    // The input is 40 x 3,686,400 bytes, about 147 MB. Pieces of 1 MiB, each drained before the
    // next, keep QProcess from buffering a second copy of it all.
    for (qsizetype at = 0; at < input.size(); at += 1 << 20) {
        process.write(input.mid(at, 1 << 20));
        while (process.bytesToWrite() > 0)
            if (!process.waitForBytesWritten(60'000))
                return false;
    }
    // Closing the pipe is the end of input for the encoder. Without it ffmpeg would wait for more
    // frames and the wait below would run out.
    process.closeWriteChannel();
    return process.waitForFinished(120'000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

}  // namespace

class TestLatencyStampPeer : public QObject {
    Q_OBJECT

private slots:
    // The host's stamp goes through x264 at the station's bit rates, as the
    // programme does on the air, and the received picture still reads.
    void stampSurvivesTheEncoder_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<QString>("bitrate");
        // The encoder shrinks the picture to two thirds here, so a 10 pixel cell is under 7 pixels
        // wide when it is read.
        QTest::newRow("854x480 at 825 kbit/s") << 854 << 480 << QStringLiteral("825k");
        QTest::newRow("1280x720 at 1.5 Mbit/s") << 1280 << 720 << QStringLiteral("1500k");
    }
    void stampSurvivesTheEncoder()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(QString, bitrate);
        QTemporaryDir dir;
        const QString encoded = dir.filePath(QStringLiteral("programme.ts"));

        QRandomGenerator grain(7);
        QByteArray raw;
        for (int i = 0; i < frameCount; ++i)
            raw += bgraBytes(programmeFrame(i, grain));

        QProcess encoder;
        const bool encodedOk = run(
            encoder, QStringLiteral("ffmpeg"),
            {"-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "bgra", "-s", "1280x720",
             "-framerate", "30000/1001", "-i", "pipe:0", "-vf", QStringLiteral("scale=%1:%2").arg(width).arg(height),
             "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "main", "-b:v", bitrate,
             "-maxrate", bitrate, "-minrate", bitrate, "-bufsize", bitrate, "-bf", "2", "-g", "60", "-x264-params",
             "nal-hrd=cbr:force-cfr=1", "-f", "mpegts", encoded},
            raw);
        QVERIFY2(encodedOk, encoder.readAllStandardError().constData());

        QProcess decoder;
        // Passthrough gives one output picture per decoded frame. Duplicating or dropping frames
        // to even out the timing would break the size check and the frame numbering below.
        const bool decodedOk = run(decoder, QStringLiteral("ffmpeg"),
                                   {"-hide_banner", "-loglevel", "error", "-i", encoded, "-f", "rawvideo",
                                    "-pix_fmt", "bgra", "-fps_mode", "passthrough", "pipe:1"});
        QVERIFY2(decodedOk, decoder.readAllStandardError().constData());
        const QByteArray decoded = decoder.readAllStandardOutput();
        const qsizetype frameBytes = qsizetype(width) * height * 4;
        QCOMPARE(decoded.size(), frameBytes * frameCount);

        for (int i = 0; i < frameCount; ++i) {
            // A view into decoded without copying, so decoded has to stay unchanged throughout the
            // loop.
            const QByteArrayView frame(decoded.constData() + i * frameBytes, frameBytes);
            QCOMPARE(readLatencyStamp(frame, width, height),
                     std::optional<int>(int(latency_stamp::valueAt(stampTime(i)))));
            const std::int64_t readAt = stampTime(i) + 1234;
            const std::optional<std::int64_t> latency = decodeLatencyStamp(frame, width, height, readAt);
            // 1234 ms later is 123 or 124 steps on, depending on the last digit of the stamp time:
            // 0 to 5 gives 1230, 6 to 9 carries into the next step and gives 1240.
            QVERIFY(latency == 1230 || latency == 1240);
        }
    }
};

QTEST_GUILESS_MAIN(TestLatencyStampPeer)
#include "tst_latency_stamp_peer.moc"
