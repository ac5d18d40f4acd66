// Screenshots of the task manager with the simulated board's data, for an
// operator's eye: each tab, paused, narrow, and floating over a window.

#include <app_entry.h>
#include <taskmanager/board_task_manager.h>
#include <taskmanager/floating_panel.h>
#include <taskmanager/perf_chart.h>
#include <taskmanager/task_manager_views.h>

#include <board_sim.h>
#include <fake_secure_store.h>
#include <foundation/settings.h>
#include <task_outcome.h>

#include <QDir>
#include <QMouseEvent>
#include <QProcess>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QLabel>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

using namespace tolvex;
using namespace std::chrono_literals;

// The tests share one simulated board, set up in initTestCase, and Qt Test runs them in the order
// they are declared. Whatever a test changes on the board stays for the next one. The first two
// run on virtual time, which moves only through advance(); boardThatSendsTooMuch talks to a
// separate process on real time instead.
class TestTaskManagerScreens : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<VirtualClock> m_clock;
    // Built on *m_clock, so it is declared after the clock and destroyed before it.
    std::unique_ptr<sim::BoardSim> m_board;
    FakeSecureStore m_secrets;

    static QString shot(const QString &name) { return QStringLiteral(SCREENSHOT_DIR "/") + name; }
    // A failed QVERIFY here returns from save() only: the test is marked as failed, but its caller
    // carries on with the next step.
    void save(QWidget *widget, const QString &name)
    {
        // Layouts settle over a few turns of the loop.
        QTest::qWait(100);
        QVERIFY(widget->grab().save(shot(name)));
    }
    // Hands out plain pointers to the members, so a view made with them must be gone before the
    // fixture is.
    BoardTaskManagerServices services()
    {
        BoardTaskManagerServices s;
        s.timers = m_clock.get();
        s.secrets = &m_secrets;
        return s;
    }
    // The uuid has to be the one initTestCase saves the pairing under, which is why it is read
    // from the board.
    DvbDevice device() const
    {
        return DvbDevice::forTaskManager(m_board->options().uuid, QStringLiteral("Sim"), m_board->host(),
                                         m_board->controlUrl(QStringLiteral("/api/tx/")));
    }
    // Moves virtual time in steps of one second and gives the event loop 3 ms of real time after
    // each, so that board and view, both living in this thread, can exchange what the step set
    // off. A single jump would leave them no turn in between. 125 seconds cost about 0.4 s of real
    // time.
    void advance(int seconds)
    {
        for (int i = 0; i < seconds; ++i) {
            m_clock->advance(1s);
            QTest::qWait(3);
        }
    }

private slots:
    void initTestCase()
    {
        // The program's own theme, as its entry applies it to the application.
        applyStationThemeToApplication();
        QVERIFY(QDir().mkpath(QStringLiteral(SCREENSHOT_DIR)));
        m_clock = std::make_unique<VirtualClock>();
        sim::BoardSimOptions options;
        options.address = QHostAddress(QStringLiteral("127.0.27.21"));
        options.udpPort = 0;
        m_board = std::make_unique<sim::BoardSim>(options, *m_clock, *m_clock);
        // Options are changed in place and followed by reconfigure(), here and at each later
        // change.
        m_board->perf().options().changingLayout = true;
        m_board->perf().reconfigure();
        QString error;
        QVERIFY2(m_board->start(&error), qPrintable(error));
        // The pairing must come from this very board, through addPairing(), and be in the store
        // before the first view is made.
        const SdrPairing pairing{m_board->addPairing(QStringLiteral("screens")), QStringLiteral("0123abcd"),
                                 QStringLiteral("station")};
        auto saved = testing::finish(StationSettings::saveBoardPairing(m_secrets, options.uuid, pairing));
        QVERIFY(saved->done && !saved->error);
    }

    void tabsPausedAndNarrow()
    {
        QWidget window;
        applyStationTheme(&window);
        window.resize(1180, 820);
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        // The third argument, the move callback, stays empty because this view sits in a layout;
        // floatingOverAWindow passes a real one.
        auto *manager = new BoardTaskManager(device(), [] {}, {}, services(), &window);
        layout->addWidget(manager);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Taken before any call to advance(), while the view has no board time behind it.
        save(&window, QStringLiteral("taskmanager-waiting.png"));
        QTRY_VERIFY(m_board->perf().openStreams() > 0);
        advance(125);
        QTRY_COMPARE(manager->statusChip()->text(), QStringLiteral("Live"));
        // 125 seconds for 100 samples leaves slack, so the check does not hang on an exact count.
        QTRY_VERIFY(manager->feed().value().samples().size() >= 100);

        // Hover the processor chart about 40 s back.
        auto *cpu = static_cast<PerfChart *>(manager->performanceTab()->grid()->cards().first()->blockWidgets().first());
        QWidget *area = cpu->drawingArea();
        // A third of the width lies to the right of the pointer. With 40 s there, the whole chart
        // spans about 120 s, which the 125 seconds above are enough to fill.
        QTest::mouseMove(area, QPoint(area->width() * 2 / 3, 40));
        QTRY_VERIFY(cpu->hoverIndex().has_value());
        save(&window, QStringLiteral("taskmanager-performance.png"));

        manager->tabs()->setCurrentIndex(1);
        save(&window, QStringLiteral("taskmanager-pipeline.png"));
        manager->tabs()->setCurrentIndex(2);
        save(&window, QStringLiteral("taskmanager-processes.png"));

        manager->tabs()->setCurrentIndex(0);
        manager->pauseButton()->click();
        advance(5);
        save(&window, QStringLiteral("taskmanager-paused.png"));
        // The second click resumes the view, so that the faults set next can show up in it.
        manager->pauseButton()->click();

        // A receiver that stopped updating and a transmitter at the wrong rate.
        m_board->perf().options().staleReceiver = true;
        m_board->perf().options().wrongSampleRate = true;
        m_board->perf().reconfigure();
        // The changed options reach the view only with later samples, hence a few more seconds.
        advance(3);
        manager->tabs()->setCurrentIndex(1);
        // Looks for widgets by object name; one banner is enough, whichever of the two faults
        // raised it.
        QTRY_VERIFY(!manager->pipelineTab()->findChildren<QWidget *>(QStringLiteral("banner")).isEmpty());
        save(&window, QStringLiteral("taskmanager-pipeline-stale.png"));
        // Put back because the next test uses the same board. Board time does not move again in
        // this test, so the narrow pictures follow without another advance().
        m_board->perf().options().staleReceiver = false;
        m_board->perf().options().wrongSampleRate = false;
        m_board->perf().reconfigure();

        window.resize(520, 760);
        manager->tabs()->setCurrentIndex(1);
        save(&window, QStringLiteral("taskmanager-narrow-pipeline.png"));
        manager->tabs()->setCurrentIndex(2);
        save(&window, QStringLiteral("taskmanager-narrow-processes.png"));
    }

    void floatingOverAWindow()
    {
        // The board still remembers the requests of the earlier test, so only a count above this
        // one proves that the new view asked for its stream.
        const qsizetype streamsBefore = m_board->controlServer().requestsTo(QStringLiteral("/api/perf/stream")).size();
        QWidget window;
        applyStationTheme(&window);
        window.resize(1200, 800);
        auto *backdrop = new QLabel(QStringLiteral("station screen"), &window);
        backdrop->setAlignment(Qt::AlignCenter);
        backdrop->setGeometry(window.rect());
        // The panel calls this function with its move callback and gets the view to show, which is
        // why content() can be cast back to BoardTaskManager below.
        auto *panel = new FloatingPanel(
            [this](FloatingPanel::Move move) {
                return new BoardTaskManager(device(), [] {}, std::move(move), services());
            },
            QSizeF(900, 640), QSizeF(420, 320), &window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Board time moves only once the stream is open, so no request times out on it.
        QTRY_VERIFY(m_board->controlServer().requestsTo(QStringLiteral("/api/perf/stream")).size() > streamsBefore);
        QTRY_VERIFY(m_board->perf().openStreams() > 0);
        advance(10);
        auto *manager = static_cast<BoardTaskManager *>(panel->content());
        QTRY_COMPARE(manager->statusChip()->text(), QStringLiteral("Live"));
        QCOMPARE(manager->dragHandle()->cursor().shape(), Qt::SizeAllCursor);
        QTest::mousePress(manager->dragHandle(), Qt::LeftButton, {}, QPoint(200, 20));
        // A move event has no button of its own, so the held left button is given in the buttons
        // argument, which tells a drag from a hover.
        QMouseEvent drag(QEvent::MouseMove, QPointF(160, 0), manager->dragHandle()->mapToGlobal(QPointF(160, 0)),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(manager->dragHandle(), &drag);
        QTest::mouseRelease(manager->dragHandle(), Qt::LeftButton, {}, QPoint(160, 0));
        // The panel starts centred: (1200 - 900) / 2 = 150 and (800 - 640) / 2 = 80. The drag goes
        // from (200, 20) to (160, 0), that is by (-40, -20), which leaves it at (110, 60).
        QCOMPARE(panel->panel()->pos(), QPoint(110, 60));
        save(&window, QStringLiteral("taskmanager-floating.png"));
    }

    // A board that sends more than the view shows: the tabs say what they
    // left out, a 100-character interface name is cut in its card, and
    // totals that pass 64 bits read in full.
    void boardThatSendsTooMuch()
    {
        QProcess peer;
        // Each failed QVERIFY returns early, and the guard ends the peer on those paths too.
        // Declared after the process, it runs before the process object is destroyed.
        const auto stop = qScopeGuard([&peer] {
            peer.kill();
            peer.waitForFinished(5000);
        });
        peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        peer.start(QStringLiteral(HOSTILE_BOARD), {QStringLiteral("127.0.27.22"), QStringLiteral("0"),
                                                   QStringLiteral("overfull")});
        // A peer that ends before it prints anything stops the wait at once instead of after 20 s.
        QVERIFY(QTest::qWaitFor([&peer] { return peer.canReadLine() || peer.state() == QProcess::NotRunning; }, 20000));
        const QString port = QString::fromLatin1(peer.readLine().trimmed().split(' ').value(1));
        // The peer is a process of its own and cannot follow the virtual clock. Clock and services
        // are declared before the window, so they outlive the view inside it.
        SteadyClock clock;
        BoardTaskManagerServices steady;
        steady.timers = &clock;
        steady.secrets = &m_secrets;
        QWidget window;
        applyStationTheme(&window);
        window.resize(1180, 820);
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *manager = new BoardTaskManager(
            DvbDevice::forTaskManager(QStringLiteral("overfull"), QStringLiteral("Overfull"), QStringLiteral("127.0.27.22"),
                                      QUrl(QStringLiteral("http://127.0.27.22:%1/api/tx/").arg(port))),
            [] {}, {}, steady, &window);
        layout->addWidget(manager);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY_WITH_TIMEOUT(manager->feed().value().samples().size() >= 3, 20000);
        // isVisible() is true only while the parents are shown as well, so this has to be checked
        // before the tab is changed.
        QTRY_VERIFY(manager->performanceTab()->leftOut()->isVisible());
        save(&window, QStringLiteral("taskmanager-overfull-performance.png"));
        manager->tabs()->setCurrentIndex(2);
        save(&window, QStringLiteral("taskmanager-overfull-processes.png"));
        auto *scroll = manager->processesTab()->findChild<QScrollArea *>();
        // The save just before let the layout settle, so maximum() already covers the full list.
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        save(&window, QStringLiteral("taskmanager-overfull-processes-end.png"));
    }
};

QTEST_MAIN(TestTaskManagerScreens)
#include "tst_task_manager_screens.moc"
