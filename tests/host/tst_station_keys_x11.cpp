// The push-to-talk in the operator's hands: the whole station program (with
// a synthetic camera) paired with the simulated board, driven through the X
// server with xdotool and the server's own key auto-repeat (660 ms delay).
// Holding Space or Return for 6 s gives the board exactly one start and one
// stop, and the board is off the air within a second of the key-up, five
// holds in a row; a short tap latches and the next press ends it. The
// window opens at a comfortable size, and the next time at the size the
// operator left it.

#include "station_program.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QScopeGuard>

using namespace tolvex;
using namespace tolvex::testing;

namespace {

const QHostAddress boardAddress(QStringLiteral("127.0.31.53"));
const QString boardUuid = QStringLiteral("6c2f8e1a-3d4b-4f7a-9b0c-5e1d2a3f4b61");

QString shot(const QString &name) { return QStringLiteral(SCREENSHOT_DIR "/") + name; }

}  // namespace

class StationKeysX11Test : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void opensAtAComfortableSize();
    void heldKeyIsOneTransmission_data();
    void heldKeyIsOneTransmission();
    void tapLatchesAndTheNextPressEnds_data();
    void tapLatchesAndTheNextPressEnds();
    void reopensAtTheSizeLeft();
    void cleanupTestCase();

private:
    int starts() const { return int(m_board->controlServer().requestsTo(QStringLiteral("/api/tx/start")).size()); }
    int stops() const { return int(m_board->controlServer().requestsTo(QStringLiteral("/api/tx/stop")).size()); }
    // The push-to-talk green again: the station takes a new press.
    bool ready(int ms = 30000);
    bool press(const QString &key) { return test::xdotool({QStringLiteral("keydown"), key}); }
    bool lift(const QString &key) { return test::xdotool({QStringLiteral("keyup"), key}); }

    SteadyClock m_clock;
    std::unique_ptr<sim::BoardSim> m_board;
    std::unique_ptr<StationProgram> m_program;
    QPoint m_ptt;
};

bool StationKeysX11Test::ready(int ms)
{
    std::optional<QPoint> found;
    const bool seen = QTest::qWaitFor(
        [&] {
            m_program->findWindow(1000);
            return m_program->window
                   && (found = pttCentre(test::grabX11Window(*m_program->window, shot(QStringLiteral("keys-ready.png")))))
                          .has_value();
        },
        ms);
    if (seen)
        m_ptt = *found;
    return seen;
}

void StationKeysX11Test::initTestCase()
{
    QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "runs under xvfb-run");
    QVERIFY(QDir().mkpath(QStringLiteral(SCREENSHOT_DIR)));
    sim::BoardSimOptions options;
    options.address = boardAddress;
    options.uuid = boardUuid;
    options.maxTxSec = 600;
    m_board = std::make_unique<sim::BoardSim>(options, m_clock, m_clock);
    QString error;
    QVERIFY2(m_board->start(&error), qPrintable(error));
    m_program = std::make_unique<StationProgram>();
    QVERIFY(m_program->pairWith(*m_board));
    QVERIFY(m_program->start(QStringLiteral(TOLVEX_PROGRAM), false));
    QVERIFY(m_program->findWindow(60000));
    QVERIFY(ready(60000));
}

// No size kept yet: the window opens at 1,100 by 800 on this 1,600 by 1,200
// screen, not at its 800 by 600 minimum.
void StationKeysX11Test::opensAtAComfortableSize()
{
    QVERIFY(m_program->window);
    QCOMPARE(QSize(m_program->window->width, m_program->window->height), QSize(1100, 800));
}

void StationKeysX11Test::heldKeyIsOneTransmission_data()
{
    QTest::addColumn<QString>("key");
    QTest::newRow("Space") << QStringLiteral("space");
    QTest::newRow("Return") << QStringLiteral("Return");
}

void StationKeysX11Test::heldKeyIsOneTransmission()
{
    QFETCH(QString, key);
    // The operator's first transmission is with the mouse, which also
    // leaves the keyboard focus on the button.
    if (QTest::currentDataTag() == QLatin1String("Space")) {
        const int startsBefore = starts();
        QVERIFY(test::pointAt(*m_program->window, m_ptt));
        QVERIFY(test::xdotool({QStringLiteral("mousedown"), QStringLiteral("1")}));
        auto up = qScopeGuard([] { test::xdotool({QStringLiteral("mouseup"), QStringLiteral("1")}); });
        QTRY_VERIFY_WITH_TIMEOUT(m_board->onAir(), 30000);
        test::grabX11Window(*m_program->window, shot(QStringLiteral("station-program-on-air.png")));
        QTest::qWait(1000);
        up.dismiss();
        QVERIFY(test::xdotool({QStringLiteral("mouseup"), QStringLiteral("1")}));
        QTRY_VERIFY_WITH_TIMEOUT(!m_board->armed(), 10000);
        QCOMPARE(starts(), startsBefore + 1);
        QVERIFY(ready());
    }

    for (int hold = 1; hold <= 5; ++hold) {
        const int startsBefore = starts();
        const int stopsBefore = stops();
        QVERIFY(press(key));
        auto lifted = qScopeGuard([&] { lift(key); });
        // Held for 6 s, the server repeating the key all along: the board is
        // armed once and stays so.
        QElapsedTimer held;
        held.start();
        bool armedOnce = false;
        bool droppedOff = false;
        while (held.elapsed() < 6000) {
            QTest::qWait(50);
            if (m_board->armed())
                armedOnce = true;
            else if (armedOnce)
                droppedOff = true;
        }
        QVERIFY2(armedOnce, qPrintable(QStringLiteral("hold %1 never armed the board").arg(hold)));
        QVERIFY2(!droppedOff, qPrintable(QStringLiteral("hold %1 let the board go while held").arg(hold)));
        QCOMPARE(starts(), startsBefore + 1);
        QCOMPARE(stops(), stopsBefore);
        lifted.dismiss();
        QElapsedTimer sinceUp;
        sinceUp.start();
        QVERIFY(lift(key));
        QTRY_VERIFY_WITH_TIMEOUT(!m_board->onAir(), 10000);
        const qint64 offAfter = sinceUp.elapsed();
        qInfo() << key << "hold" << hold << "off the air" << offAfter << "ms after the key-up";
        QVERIFY2(offAfter <= 1000, qPrintable(QStringLiteral("%1 ms").arg(offAfter)));
        QVERIFY(ready());
        QCOMPARE(starts(), startsBefore + 1);
        QCOMPARE(stops(), stopsBefore + 1);
        QVERIFY(!m_board->armed());
    }
}

void StationKeysX11Test::tapLatchesAndTheNextPressEnds_data()
{
    QTest::addColumn<QString>("key");
    QTest::newRow("Space") << QStringLiteral("space");
    QTest::newRow("Return") << QStringLiteral("Return");
}

// A 0.2 s tap keeps the transmission on without the key; the next press
// ends it, and its own release does nothing more.
void StationKeysX11Test::tapLatchesAndTheNextPressEnds()
{
    QFETCH(QString, key);
    const int startsBefore = starts();
    const int stopsBefore = stops();
    QVERIFY(press(key));
    QTest::qWait(200);
    QVERIFY(lift(key));
    QTRY_VERIFY_WITH_TIMEOUT(m_board->onAir(), 30000);
    if (QTest::currentDataTag() == QLatin1String("Space")) {
        // On the air at the window's smallest size, then back.
        QVERIFY(test::xdotool({QStringLiteral("windowsize"), m_program->window->id, QStringLiteral("800"),
                               QStringLiteral("600")}));
        QTest::qWait(1500);
        QVERIFY(m_program->findWindow(1000));
        test::grabX11Window(*m_program->window, shot(QStringLiteral("station-program-on-air-800x600.png")));
        QVERIFY(test::xdotool({QStringLiteral("windowsize"), m_program->window->id, QStringLiteral("1100"),
                               QStringLiteral("800")}));
        QTest::qWait(1000);
    } else {
        QTest::qWait(3000);
    }
    QVERIFY(m_board->onAir());
    QCOMPARE(starts(), startsBefore + 1);
    QCOMPARE(stops(), stopsBefore);

    QVERIFY(press(key));
    QTest::qWait(200);
    QVERIFY(lift(key));
    QTRY_VERIFY_WITH_TIMEOUT(!m_board->armed(), 10000);
    QVERIFY(ready());
    QTest::qWait(1000);
    QCOMPARE(starts(), startsBefore + 1);
    QCOMPARE(stops(), stopsBefore + 1);
    QVERIFY(!m_board->armed());
}

// The operator makes the window smaller and quits; the next start opens it
// at that size.
void StationKeysX11Test::reopensAtTheSizeLeft()
{
    const QSize left(940, 660);
    QVERIFY(test::xdotool({QStringLiteral("windowsize"), m_program->window->id, QString::number(left.width()),
                           QString::number(left.height())}));
    QTRY_VERIFY_WITH_TIMEOUT(m_program->findWindow(1000)
                                 && QSize(m_program->window->width, m_program->window->height) == left,
                             10000);
    QTest::qWait(500);
    QVERIFY(m_program->end());
    QCOMPARE(m_program->process.exitCode(), 0);
    QCOMPARE(m_program->preferences().value(QStringLiteral("windowWidth")).toInt(), left.width());
    QCOMPARE(m_program->preferences().value(QStringLiteral("windowHeight")).toInt(), left.height());

    QVERIFY(m_program->start(QStringLiteral(TOLVEX_PROGRAM), false));
    QVERIFY(m_program->findWindow(60000));
    QCOMPARE(QSize(m_program->window->width, m_program->window->height), left);
}

void StationKeysX11Test::cleanupTestCase()
{
    if (m_program)
        m_program->end();
    m_program.reset();
    m_board.reset();
}

QTEST_MAIN(StationKeysX11Test)
#include "tst_station_keys_x11.moc"
