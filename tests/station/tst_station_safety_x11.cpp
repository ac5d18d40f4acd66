// The safety texts of the station screen read whole at the window's
// smallest size (800 by 600, the side-by-side arrangement) and at the size
// it opens at (1,100 by 800): the transmit state and the time left on the
// air, the board link's countdown once heartbeats go unanswered, and the
// unpaired board. The whole screen runs on the board simulator in the
// station's theme; a screenshot of each state and size is kept.

#include "peer_station.h"

#include "app_entry.h"
#include "station/station_layout.h"
#include "station/station_screen.h"
#include "station/station_widgets.h"

#include <QtTest>

#include <QDir>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;

namespace {

const QHostAddress boardAddress(QStringLiteral("127.0.61.35"));

// The slots whose text must show whole: the transmit state, the time left
// or the board link, and the board.
QList<StatusSlot *> safetySlots(QWidget *screen)
{
    QList<StatusSlot *> found;
    for (StatusSlot *slot : screen->findChildren<StatusSlot *>()) {
        const QString key = slot->objectName();
        if (slot->isVisible()
            && (slot->view().label == QStringLiteral("Transmit") || key == QStringLiteral("tx-tot")
                || key == QStringLiteral("board-readout")))
            found << slot;
    }
    return found;
}

QStringList safetyTexts(QWidget *screen)
{
    QStringList texts;
    for (StatusSlot *slot : safetySlots(screen))
        texts << slot->view().label + ": " + slot->view().text();
    return texts;
}

void checkWhole(QWidget *screen, const QString &name)
{
    const QList<StatusSlot *> shown = safetySlots(screen);
    QCOMPARE(shown.size(), 3);
    for (StatusSlot *slot : shown) {
        QVERIFY2(slot->showsValueWhole(),
                 qPrintable(name + ": " + slot->view().label + " \"" + slot->view().text() + "\" in "
                            + QString::number(slot->width()) + "x" + QString::number(slot->height())));
    }
    auto *pill = screen->findChild<QLabel *>(QStringLiteral("latency-pill"));
    auto *monitor = screen->findChild<QWidget *>(QStringLiteral("camera-monitor"));
    if (pill && pill->isVisible() && monitor && monitor->isVisible())
        QVERIFY2(!pill->geometry().intersects(monitor->geometry()), qPrintable(name + ": latency under the camera"));
}

}  // namespace

class StationSafetyX11Test : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { applyStationThemeToApplication(); }
    void safetyTextsReadWhole();
};

void StationSafetyX11Test::safetyTextsReadWhole()
{
    PeerStation station;
    station.host.script[QStringLiteral("previewStart")] = {QVariant(qint64(7)), std::nullopt};
    QVERIFY(station.start(boardAddress));
    for (const auto &[key, value] : std::vector<std::pair<QString, PreferenceValue>>{
             {QStringLiteral("callsign"), QStringLiteral("DL0ABC/P")},
             {QStringLiteral("dvbtMode"), true},
             {QStringLiteral("dvbtUdp"), true},
             {QStringLiteral("latencyTools"), true},
             {QStringLiteral("dvbtHost"), station.board->host()},
             {QStringLiteral("dvbtUuid"), station.board->options().uuid}})
        QVERIFY(station.preferences->set(key, value));
    QVERIFY(finish(station.state->dvb.setTxTimeout(*station.state->dvbDevice, 600))->value);
    PeerState *state = station.state.get();
    // The camera's picture stands in the corner the latency pill shares.
    state->cameraOn = true;
    auto screen = std::make_unique<StationScreen>(std::move(station.state), StationScreen::VideoViewFactory{});
    // The size the window opens at, as the program opens it on a large screen.
    const QSize opening = stationOpeningSize(std::nullopt, QSize(1600, 1200), QSize(800, 600));
    QCOMPARE(opening, QSize(1100, 800));
    screen->resize(opening);
    screen->show();
    QVERIFY(QTest::qWaitForWindowExposed(screen.get()));
    QTRY_VERIFY(state->loaded);
    QVERIFY(state->dvbDevice);
    QVERIFY(QDir().mkpath(QStringLiteral(SCREENSHOT_DIR)));

    const auto shoot = [&](const QString &name) {
        for (const QSize size : {QSize(800, 600), opening}) {
            screen->resize(size);
            QTest::qWait(150);
            const QString file = QStringLiteral("station-%1-%2x%3.png").arg(name).arg(size.width()).arg(size.height());
            checkWhole(screen.get(), file);
            QVERIFY(screen->grab().save(QDir(QStringLiteral(SCREENSHOT_DIR)).filePath(file)));
            qInfo().noquote() << file << safetyTexts(screen.get()).join(QStringLiteral(" | "));
        }
    };

    // On the air, with the board's time-out timer counting and a latency
    // measured on the received picture.
    QTRY_VERIFY(state->camera.textureId());
    state->pressDvbPtt();
    QTRY_VERIFY(station.host.last(QStringLiteral("start")));
    station.host.send(publisherStateChannelName, QStringLiteral("streaming"));
    QTRY_COMPARE(state->ptt.state(), Connection::streaming);
    station.clock.advance(2s);
    QTRY_VERIFY(state->txSafety);
    state->shownLatencyMs = 1234;
    state->shownBufferMs = 400;
    emit state->rebuild();
    shoot(QStringLiteral("on-air"));
    QCOMPARE(screen->view().transmitSlot.text(), QStringLiteral("ON AIR"));

    // The board takes no heartbeat: after 7 s its dead-man counts down.
    sim::Fault refused;
    refused.status = 500;
    refused.acts = false;
    station.board->controlServer().setFault(QStringLiteral("/api/tx/heartbeat"), refused);
    for (int second = 0; second < 9; ++second) {
        station.clock.advance(1s);
        QTest::qWait(30);
    }
    QTRY_COMPARE(screen->view().transmitDetails.value(1).label, QStringLiteral("Board link"));
    shoot(QStringLiteral("board-link-lost"));
    QVERIFY(screen->view().transmitDetails.value(1).text().startsWith(QStringLiteral("Lost: stops in ")));

    // The board drops the pairing: the transmission ends, and the board slot
    // says so.
    station.board->controlServer().clearFaults();
    station.board->removePairing(station.token);
    for (int second = 0; second < 4 && state->ptt.state() != Connection::idle; ++second) {
        station.clock.advance(1s);
        QTest::qWait(30);
    }
    QTRY_COMPARE(screen->view().receiveSlots.value(2).text(),
                 QStringLiteral("DVB board: Not paired. Pair it in Settings."));
    QTRY_COMPARE(state->ptt.state(), Connection::idle);
    shoot(QStringLiteral("unpaired"));

    screen.reset();
    ScriptedHost::settle(50);
}

QTEST_MAIN(StationSafetyX11Test)
#include "tst_station_safety_x11.moc"
