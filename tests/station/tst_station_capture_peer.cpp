// A signal capture from the station screen with the real libmpv player: the
// picture it plays lands in the Pictures folder as a PNG of the stream's size.

#include "station_board_fixtures.h"
#include "task_outcome.h"

#include "foundation/mpv_library.h"
#include "station/mpv_player.h"

#include <QtTest>

#include <QDir>
#include <QImage>
#include <QProcess>

using namespace tolvex;
using namespace tolvex::testing;

class StationCapturePeerTest : public QObject {
    Q_OBJECT
private slots:
    void capturesThePlayedPicture();
};

void StationCapturePeerTest::capturesThePlayedPicture()
{
    QTemporaryDir folder;
    const QString ts = folder.filePath(QStringLiteral("bars.ts"));
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                            "testsrc2=size=320x180:rate=25", "-t", "6", "-c:v", "libx264", "-preset",
                                            "ultrafast", "-pix_fmt", "yuv420p", "-f", "mpegts", "-y", ts});
    QVERIFY(ffmpeg.waitForFinished(60000));
    QCOMPARE(ffmpeg.exitCode(), 0);

    MpvLibrary::ensureInitialized();
    auto player = std::make_unique<MpvPlayer>(MpvPlayer::Options{true, false});
    MpvPlayer *mpv = player.get();
    BoardStation station(std::move(player));
    const QString pictures = folder.filePath(QStringLiteral("Pictures"));
    station.host.script[QStringLiteral("picturesDirectory")] = {pictures, std::nullopt};
    BoardState &state = *station.state;

    // Before any picture there is nothing to keep.
    QVERIFY(finish(state.captureSignal())->value);
    QVERIFY(state.message->contains(QStringLiteral("There is no received video frame to capture.")));

    // The picture flows once something draws it, as the screen's view does.
    std::unique_ptr<QWidget> view(mpv->createVideoView());
    view->resize(320, 180);
    mpv->open(QUrl::fromLocalFile(ts));
    QTRY_VERIFY(mpv->position() > 0.5);
    QVERIFY(finish(state.captureSignal())->value);
    QVERIFY2(state.message->startsWith(QStringLiteral("Screen capture saved to ")), qPrintable(*state.message));
    const QStringList saved = QDir(pictures).entryList({QStringLiteral("TOLVEX *.png")}, QDir::Files);
    QCOMPARE(saved.size(), 1);
    const QImage picture(QDir(pictures).filePath(saved.first()));
    QCOMPARE(picture.size(), QSize(320, 180));
}

QTEST_MAIN(StationCapturePeerTest)
#include "tst_station_capture_peer.moc"
