// The receive player on libmpv: a transport stream made by ffmpeg, served on
// loopback by a server that lets only the bearer token in, played and drawn
// by the software renderer; its decoded picture read without holding the
// event loop; and a live stream that pauses, after which the player shows
// the newest picture it was sent rather than one its decoder held back.

#include "station/mpv_player.h"

#include "flv_file.h"
#include "latency_stamp_drawing.h"

#include "foundation/clock.h"
#include "foundation/mpv_library.h"
#include "sim_http_server.h"
#include "task_outcome.h"
#include "transmit/flv_ts_muxer.h"

#include <QtTest>

#include <QProcess>
#include <QTemporaryDir>

using namespace tolvex;

class MpvPlayerTest : public QObject {
    Q_OBJECT
private slots:
    void playsAnAuthorizedStreamIntoTheSoftwareView();
    void showsTheNewestPictureWhenTheStreamPauses();
};

void MpvPlayerTest::playsAnAuthorizedStreamIntoTheSoftwareView()
{
    QTemporaryDir folder;
    const QString ts = folder.filePath("bars.ts");
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                            "testsrc2=size=320x180:rate=25", "-t", "4", "-c:v", "libx264", "-preset", "ultrafast",
                            "-pix_fmt", "yuv420p", "-f", "mpegts", "-y", ts});
    QVERIFY(ffmpeg.waitForFinished(60000));
    QCOMPARE(ffmpeg.exitCode(), 0);
    QFile file(ts);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray stream = file.readAll();

    SteadyClock clock;
    sim::SimHttpServer server(clock, clock);
    QList<QByteArray> seen;
    server.route("GET", "/stream.ts", [&](const sim::SeenRequest &request) {
        const QByteArray authorization = request.header("authorization").value_or(QByteArray());
        seen << authorization;
        if (authorization != "Bearer 0123abcd")
            return sim::Reply::json(401, R"({"error":"auth_required"})");
        return sim::Reply{200, {{"Content-Type", "video/mp2t"}}, stream};
    });
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));

    MpvLibrary::ensureInitialized();
    MpvPlayer player({true, false});
    std::unique_ptr<QWidget> view(player.createVideoView());
    auto *software = qobject_cast<MpvSoftwareView *>(view.get());
    QVERIFY2(software, "the offscreen platform draws through the software renderer");
    view->resize(320, 180);

    QSignalSpy errors(&player, &StationPlayer::errorOccurred);
    player.open(QUrl(QString("http://127.0.0.1:%1/stream.ts").arg(server.port())),
                {{"authorization", "Bearer 0123abcd"}});
    QTRY_VERIFY(player.position() > 0.5);
    QVERIFY(player.playing());
    QCOMPARE(errors.count(), 0);
    QVERIFY(!seen.isEmpty());
    QCOMPARE(seen.first(), QByteArray("Bearer 0123abcd"));

    software->renderNow();
    const QImage frame = software->frame().copy(0, 0, 320, 180);
    qint64 brightness = 0;
    for (int y = 0; y < frame.height(); y += 4)
        for (int x = 0; x < frame.width(); x += 4)
            brightness += qGray(frame.pixel(x, y));
    const qint64 samples = (frame.height() / 4) * (frame.width() / 4);
    QVERIFY2(brightness / samples > 40, qPrintable(QString("mean grey %1").arg(brightness / samples)));

    // The decoded picture is handed over later, through the event loop, so
    // asking for it never holds the loop while libmpv fetches it; the last
    // one asked for when the player closes comes back empty.
    auto picture = testing::launch(player.currentFrame());
    QVERIFY(!picture->done);
    QTRY_VERIFY(picture->done);
    QVERIFY(picture->value && *picture->value);
    QCOMPARE((*picture->value)->size(), QSize(320, 180));
    auto unanswered = testing::launch(player.currentFrame());
    QVERIFY(!unanswered->done);

    auto disposed = player.dispose();
    QVERIFY(player.isDisposed());
    QTRY_VERIFY(unanswered->done);
    QVERIFY(unanswered->value && !*unanswered->value);
}

namespace {

// A live programme of numbered pictures, as the bridge sends it: H.264 made by
// ffmpeg from 1280x720 frames whose latency stamp carries the picture's
// number, and a tone, muxed by the station's own muxer. `ends[n]` is where picture n's
// transport packets end.
struct NumberedStream {
    QByteArray ts;
    QList<qsizetype> ends;
};

NumberedStream numberedStream(const QString &folder, int pictures)
{
    const QString flv = folder + "/numbered.flv";
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "bgra",
                            "-video_size", "1280x720", "-framerate", "25", "-i", "pipe:0", "-f", "lavfi", "-i",
                            "sine=frequency=440:sample_rate=48000", "-shortest", "-vf", "scale=640:360",
                            "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-bf", "0", "-g", "25",
                            "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "flv", "-y", flv});
    if (!ffmpeg.waitForStarted(10000))
        return {};
    for (int n = 0; n < pictures; ++n) {
        QImage frame(1280, 720, QImage::Format_ARGB32);
        frame.fill(QColor(40, 40, 48));
        testing::drawLatencyStamp(frame, std::int64_t(n) * 10);
        ffmpeg.write(reinterpret_cast<const char *>(frame.constBits()), frame.sizeInBytes());
    }
    ffmpeg.closeWriteChannel();
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0)
        return {};
    QFile file(flv);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    NumberedStream stream;
    FlvTsMuxer muxer(false, true, QStringLiteral("TEST"));
    for (const testing::FlvTag &tag : testing::parseFlv(file.readAll())) {
        if (tag.type == testing::FlvTag::audio) {
            muxer.audio(tag.timestampMs, tag.payload, stream.ts);
        } else if (tag.type == testing::FlvTag::video) {
            muxer.video(tag.timestampMs, tag.payload, stream.ts);
            if (tag.payload.size() > 1 && tag.payload[1] == 1)
                stream.ends << stream.ts.size();
        }
    }
    return stream;
}

// The number the stamp of the picture on the view carries, or -1.
int shownNumber(MpvSoftwareView &view)
{
    view.renderNow();
    const QImage frame = view.frame().copy(0, 0, view.width(), view.height()).convertToFormat(QImage::Format_ARGB32);
    return readLatencyStamp(QByteArrayView(frame.constBits(), frame.sizeInBytes()), frame.width(), frame.height())
        .value_or(-1);
}

}  // namespace

void MpvPlayerTest::showsTheNewestPictureWhenTheStreamPauses()
{
    QTemporaryDir folder;
    const NumberedStream stream = numberedStream(folder.path(), 60);
    QCOMPARE(stream.ends.size(), 60);
    // Sent up to picture 40; the connection stays open with nothing more, as
    // when a station stops sending for a moment.
    const int last = 40;
    SteadyClock clock;
    sim::SimHttpServer server(clock, clock);
    const auto silence = std::make_shared<sim::SimStream>();
    server.route("GET", "/stream.ts", [&](const sim::SeenRequest &) {
        return sim::Reply{200, {{"Content-Type", "video/mp2t"}}, stream.ts.left(stream.ends[last]), silence};
    });
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));

    MpvLibrary::ensureInitialized();
    MpvPlayer player({true, false});
    std::unique_ptr<QWidget> view(player.createVideoView());
    auto *software = qobject_cast<MpvSoftwareView *>(view.get());
    QVERIFY(software);
    view->resize(640, 360);
    QSignalSpy ended(&player, &StationPlayer::endOfStream);
    player.open(QUrl(QString("http://127.0.0.1:%1/stream.ts").arg(server.port())));
    QTRY_VERIFY(player.position() > 0.5);
    // Until the shown picture stays the same for a second.
    int shown = -1;
    int unchanged = 0;
    for (int look = 0; look < 100 && unchanged < 5; ++look) {
        QTest::qWait(200);
        const int now = shownNumber(*software);
        unchanged = now == shown ? unchanged + 1 : 0;
        shown = now;
    }
    // Still playing the stream that went quiet, not at its end.
    QCOMPARE(ended.count(), 0);
    // The transport stream gives a picture's end only when the next one
    // begins, so picture 40 is not whole yet, and the sound sent with 39
    // runs out just before its time: 38 is the newest the player can show.
    // A decoder on many threads keeps several pictures back, and a video
    // output that waits for the next picture one more.
    QVERIFY2(shown >= last - 2, qPrintable(QString("picture %1 shown").arg(shown)));
    testing::finish(player.dispose());
}

QTEST_MAIN(MpvPlayerTest)
#include "tst_mpv_player.moc"
