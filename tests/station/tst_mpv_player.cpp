// The receive player on libmpv: a transport stream made by ffmpeg, served on
// loopback by a server that lets only the bearer token in, played and drawn
// by the software renderer; its decoded picture read without holding the
// event loop.

#include "station/mpv_player.h"

#include "foundation/clock.h"
#include "foundation/mpv_library.h"
#include "sim_http_server.h"
#include "task_outcome.h"

#include <QtTest>

#include <QProcess>
#include <QTemporaryDir>

using namespace tolvex;

class MpvPlayerTest : public QObject {
    Q_OBJECT
private slots:
    void playsAnAuthorizedStreamIntoTheSoftwareView();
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

QTEST_MAIN(MpvPlayerTest)
#include "tst_mpv_player.moc"
