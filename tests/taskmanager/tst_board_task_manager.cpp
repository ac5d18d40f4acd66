/*
 * Runs the task manager window against a simulated board on the loopback network, with a clock
 * that moves only when a test advances it, a fake secret store and a scripted save dialog. A
 * typical test saves a pairing, builds the view, waits for the performance stream to open and then
 * lets board seconds pass. The pairing has to come first, because the view looks for its token as
 * it starts. The last two tests need no board data and hand ready-made models straight to a tab.
 */
#include <taskmanager/board_perf_csv.h>
#include <taskmanager/board_task_manager.h>
#include <taskmanager/board_task_manager_app.h>
#include <taskmanager/perf_chart.h>
#include <taskmanager/task_manager_format.h>
#include <taskmanager/task_manager_views.h>

#include <board_sim.h>
#include <fake_secure_store.h>
#include <foundation/completion.h>
#include <foundation/settings.h>
#include <task_outcome.h>

#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using namespace tolvex;
using namespace std::chrono_literals;

namespace {

// A loopback address, so the traffic stays on this machine. The view's note about a withheld token
// has to name it.
const QHostAddress simAddress(QStringLiteral("127.0.27.11"));

// Save-dialog answers, one per opening, and what each opening proposed.
struct ScriptedDialog {
    // Used up from the front. An answer of none, or no answer left, means that no file was chosen.
    QList<std::optional<QString>> answers;
    QStringList proposed;

    // The returned function keeps a pointer to this object, so the object must stay in place for
    // as long as a view may open the dialog. init() resets it by assignment, which leaves the
    // address as it was.
    auto function()
    {
        return [this](QWidget *, const QString &name, std::function<void(std::optional<QString>)> chosen) {
            // Recorded before answering, because chosen() may open the dialog again at once, and
            // the second name would otherwise be listed ahead of the first.
            proposed.append(name);
            chosen(answers.isEmpty() ? std::nullopt : answers.takeFirst());
        };
    }
};

}  // namespace

class TestBoardTaskManager : public QObject {
    Q_OBJECT

private:
    // Declared before the board, which is built on it, so that the board is destroyed first.
    std::unique_ptr<VirtualClock> m_clock;
    std::unique_ptr<sim::BoardSim> m_board;
    FakeSecureStore m_secrets;
    ScriptedDialog m_dialog;
    // One folder serves all tests of the run. Files left by one test are still there for the next,
    // so a test that needs a free name has to clear it.
    QTemporaryDir m_folder;
    QStringList m_log;

    // The services point to members of this class, so a view made with them must be gone before
    // init() replaces the clock. The tests hold their views in local variables, which end before
    // cleanup().
    BoardTaskManagerServices services()
    {
        BoardTaskManagerServices s;
        s.timers = m_clock.get();
        s.secrets = &m_secrets;
        s.saveDialog = m_dialog.function();
        // A fixed time makes the proposed file name predictable: 09:05:02 turns into 09-05-02 in
        // it.
        s.now = [] { return QDateTime(QDate(2024, 3, 7), QTime(9, 5, 2)); };
        return s;
    }
    // The device always points to the simulator's address, whatever uuid is passed. Giving a uuid
    // other than the simulator's therefore plays the case of a different board answering at a
    // known host.
    std::unique_ptr<BoardTaskManager> view(const QString &uuid, BoardTaskManagerServices s)
    {
        const DvbDevice device = DvbDevice::forTaskManager(uuid, QStringLiteral("Sim"), simAddress.toString(),
                                                           m_board->controlUrl(QStringLiteral("/api/tx/")));
        return std::make_unique<BoardTaskManager>(device, [] {}, BoardTaskManager::Move(), std::move(s));
    }
    // Has the simulator issue a pairing and saves it under the given uuid, which need not be the
    // simulator's own.
    void pair(const QString &uuid)
    {
        const SdrPairing pairing{m_board->addPairing(QStringLiteral("task manager")), QStringLiteral("0123abcd"),
                                 QStringLiteral("station")};
        auto saved = testing::finish(StationSettings::saveBoardPairing(m_secrets, uuid, pairing));
        // A failing QVERIFY in a helper leaves just the helper. The calling test is marked as
        // failed but runs on.
        QVERIFY(saved->done && !saved->error);
    }
    // Board seconds pass one at a time, each given a moment on loopback.
    void advance(int seconds)
    {
        for (int i = 0; i < seconds; ++i) {
            m_clock->advance(1s);
            // Runs the event loop for 5 ms of real time so that socket data can arrive. That is no
            // guarantee of delivery, so callers follow up with QTRY checks.
            QTest::qWait(5);
        }
    }
    int requestsWithToken() const
    {
        int count = 0;
        for (const sim::SeenRequest &request : m_board->controlServer().requestsTo(QStringLiteral("/api/perf/stream")))
            count += request.header("authorization").has_value();
        return count;
    }

private slots:
    void init()
    {
        QVERIFY(m_folder.isValid());
        m_clock = std::make_unique<VirtualClock>();
        sim::BoardSimOptions options;
        // The clock must exist before this point, as the simulator takes it by reference.
        // Settings, dialog and log are cleared further down because they outlive a single test.
        options.address = simAddress;
        options.udpPort = 0;
        m_board = std::make_unique<sim::BoardSim>(options, *m_clock, *m_clock);
        QString error;
        QVERIFY2(m_board->start(&error), qPrintable(error));
        m_secrets.entries.clear();
        m_secrets.failReads = false;
        m_dialog = {};
        m_log.clear();
        connect(m_board.get(), &sim::BoardSim::logLine, this, [this](const QString &line) { m_log.append(line); });
    }
    // Removes the board while its clock still exists, since the next init() replaces the clock
    // first.
    void cleanup() { m_board.reset(); }

    void tokenGoesOnlyToTheBoardWithThatUuid()
    {
        const QString uuid = m_board->options().uuid;
        pair(uuid);
        auto manager = view(uuid, services());
        // The token count means something only once the stream has been requested; before that it
        // would be 0 whatever the view does.
        QTRY_VERIFY(!m_board->controlServer().requestsTo(QStringLiteral("/api/perf/stream")).isEmpty());
        QCOMPARE(requestsWithToken(), 1);
        QVERIFY(!manager->tokenNote());
        // The description was asked first, without the token.
        QVERIFY(m_log.first().startsWith(QStringLiteral("GET /device.json")));
        QVERIFY(!m_log.first().contains(QStringLiteral("with token")));
        advance(2);
        QTRY_COMPARE(manager->statusChip()->text(), QStringLiteral("Live"));
    }

    void anotherBoardAtThatHostGetsNoToken()
    {
        // The pairing is saved under a uuid that the simulator does not report, so the check of
        // the description finds a mismatch. The stream is still requested, but without the token.
        pair(QStringLiteral("another-board"));
        auto manager = view(QStringLiteral("another-board"), services());
        QTRY_VERIFY(!m_board->controlServer().requestsTo(QStringLiteral("/api/perf/stream")).isEmpty());
        QCOMPARE(requestsWithToken(), 0);
        QVERIFY(manager->tokenNote());
        QVERIFY(manager->tokenNote()->contains(simAddress.toString()));
        QTRY_COMPARE(manager->statusChip()->text(), QStringLiteral("Not logged in"));
        const QList<QLabel *> banners = manager->bannerArea()->findChildren<QLabel *>(QStringLiteral("banner-text"));
        // The order matters: the request to log in comes first, and the note on why the token was
        // withheld follows.
        QCOMPARE(banners.size(), 2);
        QCOMPARE(banners[0]->text(), QStringLiteral("Log in to the board to see performance"));
        QCOMPARE(banners[1]->text(), *manager->tokenNote());
    }

    void failedStoreReadStartsWithoutToken()
    {
        m_secrets.failReads = true;
        auto manager = view(m_board->options().uuid, services());
        QTRY_VERIFY(!m_board->controlServer().requestsTo(QStringLiteral("/api/perf/stream")).isEmpty());
        QCOMPARE(requestsWithToken(), 0);
        // With no token read there is nothing to protect, so the board is not asked who it is and
        // the stream is opened directly.
        QVERIFY(m_board->descriptionServer().requestsTo(QStringLiteral("/device.json")).isEmpty());
    }

    void teardownBeforeTheCheckEndsStartsNothing()
    {
        pair(m_board->options().uuid);
        auto release = std::make_shared<Completion>();
        BoardTaskManagerServices s = services();
        // Replaces the identity check with one that waits until the test lets it go on, which
        // holds the view in the middle of its start.
        s.describeBoard = [release](QUrl) -> QCoro::Task<QString> {
            co_await *release;
            co_return QStringLiteral("5e1f0c2a-7b3d-4c8e-9a61-0d2f4b8c7e15");
        };
        auto manager = view(m_board->options().uuid, s);
        manager.reset();
        // The check resumes only now, with the view already destroyed, and must not go on to open
        // a stream.
        release->finish();
        // Something that must not happen gives no event to wait for, so a wrongful request gets 50
        // ms of real time to show itself.
        QTest::qWait(50);
        QVERIFY(m_board->controlServer().requestsTo(QStringLiteral("/api/perf/stream")).isEmpty());
    }

    void pauseFreezesTheChartsWhileTheFeedGoesOn()
    {
        pair(m_board->options().uuid);
        auto manager = view(m_board->options().uuid, services());
        QVERIFY(!manager->exportButton()->isEnabled());
        QCOMPARE(manager->performanceTab()->emptyLabel()->text(), waitingText);
        // The stream has to be open before the clock moves, or the board's seconds would pass with
        // nobody listening.
        QTRY_VERIFY(m_board->perf().openStreams() > 0);
        advance(3);
        QTRY_VERIFY(manager->feed().value().samples().size() >= 3);
        QVERIFY(manager->exportButton()->isEnabled());

        QCOMPARE(manager->pauseButton()->toolTip(), QStringLiteral("Pause charts"));
        manager->pauseButton()->click();
        QVERIFY(manager->pausedChip()->isVisible() || !manager->isVisible());
        // The window is not shown in this test, so isVisible() is false for its children either
        // way. isHidden() tells whether the chip itself was hidden, which makes this the check
        // that counts.
        QVERIFY(!manager->pausedChip()->isHidden());
        QCOMPARE(manager->pauseButton()->toolTip(), QStringLiteral("Resume charts"));
        const qsizetype frozen = manager->shownSamples().size();
        // The cast below relies on the first block of the first card being a PerfChart. A new card
        // or block put in front of it would break that.
        auto *cpu = manager->performanceTab()->grid()->cards().first()->blockWidgets().first();
        QCOMPARE(static_cast<PerfChart *>(cpu)->chartData().ages.size(), frozen);

        advance(3);
        QTRY_VERIFY(manager->feed().value().samples().size() > frozen);
        QCOMPARE(manager->shownSamples().size(), frozen);
        QCOMPARE(static_cast<PerfChart *>(cpu)->chartData().ages.size(), frozen);
        // The processes follow the feed.
        QVERIFY(manager->processesTab()->armTable()->rowCount() > 0);

        // A lost board shows while paused.
        m_board.reset();
        // Twenty seconds of the virtual clock give the view time to notice the loss, which the
        // pause must not hide.
        advance(20);
        QTRY_COMPARE(manager->statusChip()->text(), QStringLiteral("Reconnecting"));
        QCOMPARE(manager->shownSamples().size(), frozen);

        // Export while paused writes exactly the frozen samples.
        const QString path = m_folder.filePath(QStringLiteral("paused.csv"));
        m_dialog.answers = {path};
        // The scripted dialog answers within the click, so the file is written and the notice set
        // when this line returns.
        manager->exportButton()->click();
        QCOMPARE(m_dialog.proposed, QStringList{QStringLiteral("board-perf 2024-03-07 09-05-02.csv")});
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The feed has collected more samples since the pause, so writing those instead of the
        // frozen ones would make the texts differ.
        QCOMPARE(QString::fromUtf8(file.readAll()), boardPerfCsv(_plain(manager->shownSamples())));
        QCOMPARE(manager->noticeLabel()->text(),
                 QStringLiteral("Saved %1 samples to %2").arg(frozen).arg(path));
        QVERIFY(!manager->noticeLabel()->isHidden());
        // The notice goes away by a timer on the virtual clock, so no real waiting is needed.
        m_clock->advance(4s);
        QVERIFY(manager->noticeLabel()->isHidden());

        manager->pauseButton()->click();
        QVERIFY(manager->pausedChip()->isHidden());
        // Resuming shows what the feed gathered during the pause, even though the board is gone by
        // now.
        QVERIFY(manager->shownSamples().size() > frozen);
    }

    void exportFileNames_data()
    {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<bool>("existing");  // a file already has the name with ".csv" added
        QTest::addColumn<QString>("written");
        // The ending is recognised without regard to case, so the result is not a.CSV.csv.
        QTest::newRow("upper-case CSV stays") << "a.CSV" << false << "a.CSV";
        // The ending is added, not exchanged: b.txt becomes b.txt.csv.
        QTest::newRow("txt gets csv") << "b.txt" << false << "b.txt.csv";
        // The operator chose c, not c.csv. Since c.csv exists, writing to it unasked would
        // overwrite a file nobody agreed to replace, so the dialog opens again and proposes that
        // name.
        QTest::newRow("appended name taken: asked again") << "c" << true << "c.csv";
    }
    void exportFileNames()
    {
        QFETCH(QString, chosen);
        QFETCH(bool, existing);
        QFETCH(QString, written);
        pair(m_board->options().uuid);
        auto manager = view(m_board->options().uuid, services());
        QTRY_VERIFY(m_board->perf().openStreams() > 0);
        advance(2);
        QTRY_VERIFY(!manager->feed().value().samples().isEmpty());
        const QString target = m_folder.filePath(written);
        // The folder is shared with other rows and tests, so a leftover file could otherwise
        // trigger the second question.
        QFile::remove(target);
        if (existing) {
            // The file closes at the end of this block, before the export opens the same path.
            QFile keep(target);
            QVERIFY(keep.open(QIODevice::WriteOnly));
            keep.write("the operator's own file\n");
        }
        // Asked again, the operator picks the proposed name knowingly.
        m_dialog.answers = {m_folder.filePath(chosen), target};
        manager->_exportCsv(manager->shownSamples());
        QCOMPARE(m_dialog.proposed.size(), existing ? 2 : 1);
        if (existing)
            QCOMPARE(m_dialog.proposed[1], target);
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The CSV heading stands at the start, so in the row with an existing file the operator's
        // text has been replaced after the second answer.
        QVERIFY(file.readAll().startsWith("t_ms,"));
        QVERIFY(manager->noticeLabel()->text().endsWith(target));
    }

    void exportFailureIsANotice()
    {
        pair(m_board->options().uuid);
        auto manager = view(m_board->options().uuid, services());
        // The folder does not exist, so the file cannot be created. The empty list below shows
        // that an export without samples still tries to write and reports the failure.
        m_dialog.answers = {m_folder.filePath(QStringLiteral("missing/folder/x.csv"))};
        manager->_exportCsv({});
        QVERIFY(manager->noticeLabel()->text().startsWith(QStringLiteral("Export failed: ")));
    }

    void closeEndsTheProcessWithZero()
    {
        std::optional<int> exitCode;
        const DvbDevice device = DvbDevice::forTaskManager(QStringLiteral("u"), QString(), simAddress.toString(),
                                                           m_board->controlUrl(QStringLiteral("/api/tx/")));
        // The last argument receives the exit code, which lets the test see it without ending its
        // own process.
        BoardTaskManagerApp app(device, nullptr, services(), [&exitCode](int code) { exitCode = code; });
        QCOMPARE(app.title(), QStringLiteral("Board Task Manager — "));
        QVERIFY(!app.view()->dragHandle()->testAttribute(Qt::WA_SetCursor));
        app.view()->closeButton()->click();
        QCOMPARE(exitCode, std::optional<int>(0));
    }

    void processesSortByHeadings()
    {
        pair(m_board->options().uuid);
        auto manager = view(m_board->options().uuid, services());
        QTRY_VERIFY(m_board->perf().openStreams() > 0);
        advance(2);
        QTRY_VERIFY(!manager->feed().value().samples().isEmpty());
        // The window is given a size and shown, because the clicks below need a header that has
        // been laid out.
        manager->resize(900, 700);
        manager->show();
        manager->tabs()->setCurrentIndex(2);
        QVERIFY(QTest::qWaitForWindowExposed(manager.get()));
        QCOMPARE(manager->state()._sortColumn, 1);
        QVERIFY(!manager->state()._sortAscending);
        QTableWidget *table = manager->processesTab()->armTable();
        QHeaderView *header = table->horizontalHeader();
        QCOMPARE(header->sortIndicatorSection(), 1);
        QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
        // A point 5 pixels inside the left edge of the first heading and halfway down, in the
        // coordinates of the header's viewport, which is where the click is sent.
        const QPoint name(header->sectionViewportPosition(0) + 5, header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, name);
        QCOMPARE(manager->state()._sortColumn, 0);
        // Choosing another column starts it in ascending order; the second click on the same
        // heading below turns it round.
        QVERIFY(manager->state()._sortAscending);
        QVERIFY(table->rowCount() >= 2);
        // Names are compared in lower case because the table's order is meant to ignore case.
        QVERIFY(table->item(0, 0)->text().toLower() <= table->item(1, 0)->text().toLower());
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, name);
        QVERIFY(!manager->state()._sortAscending);
        QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
        QVERIFY(table->rowCount() >= 2);
        QVERIFY(table->item(0, 0)->text().toLower() >= table->item(1, 0)->text().toLower());
    }

    // New figures reach the tiles the moment the model arrives: tiles made
    // afresh for every sample were not yet shown when the next one came.
    void processesTilesTakeNewFiguresInPlace()
    {
        _ProcessesTab tab([](int, bool) {});
        tab.resize(900, 700);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        // The one figure is used both for the processor total and for the FPGA's load, so the
        // tiles on both sides change with each model.
        const auto model = [](int cpu) {
            const QByteArray json = "{\"t_ms\":1,\"cpu\":{\"total_pct\":" + QByteArray::number(cpu)
                                    + "},\"procs\":[{\"name\":\"a\"}],\"fpga\":{\"load_pct\":" + QByteArray::number(cpu) + "}}";
            return _processes({std::make_shared<const BoardPerfSample>(BoardPerfSample::fromJson(Json::parse(json.toStdString())))},
                              1, false);
        };
        tab.setModel(model(10), 1, false);
        QTest::qWait(20);
        const QList<QLabel *> before = tab.findChildren<QLabel *>(QStringLiteral("tile-value"));
        QCOMPARE(before.size(), 8);  // seven ARM tiles and the FPGA's load
        // The event loop does not run between these 49 updates, so a tile made anew would still be
        // invisible when it is checked.
        for (int cpu = 11; cpu < 60; ++cpu) {
            tab.setModel(model(cpu), 1, false);
            const QList<QLabel *> now = tab.findChildren<QLabel *>(QStringLiteral("tile-value"));
            // Compares pointers, so the labels must be the very same objects in the same order,
            // not just equal in number.
            QCOMPARE(now, before);
            const QString figure = QString::number(cpu) + QStringLiteral(".0 %");
            QCOMPARE(now[3]->text(), figure);
            for (QLabel *value : now)
                QVERIFY2(value->isVisible(), qPrintable(value->text()));
        }
    }

    // A board's 100-character interface name is cut in its card's title; the
    // cards stay within the window, which needs no sideways scrolling.
    void longInterfaceNameKeepsTheCardsInTheWindow()
    {
        const QString name = QString(100, QLatin1Char('w'));
        const QByteArray json = "{\"t_ms\":1,\"net\":[{\"iface\":\"" + name.toUtf8() + "\",\"rx_mbps\":5}]}";
        _PerformanceTab tab;
        tab.resize(800, 600);
        tab.setModel(_performance({std::make_shared<const BoardPerfSample>(BoardPerfSample::fromJson(Json::parse(json.toStdString())))}));
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        QTest::qWait(20);
        // The minimum width is what would force sideways scrolling: if the title counted with its
        // full length, it would exceed the window's 800 pixels.
        QVERIFY2(tab.minimumSizeHint().width() <= 800, qPrintable(QString::number(tab.minimumSizeHint().width())));
        QVERIFY(tab.grid()->width() <= 800);
        // Relies on the network card being the fourth in the grid; a card added before it would
        // shift the index.
        _CardView *card = tab.grid()->cards()[3];
        // The model keeps the whole name and so does the tooltip. Just the text drawn in the title
        // is cut.
        QCOMPARE(card->model().title, QStringLiteral("Network ") + name);
        QVERIFY(card->geometry().right() < tab.grid()->width());
        QCOMPARE(card->card()->titleLabel()->toolTip(), QStringLiteral("Network ") + name);
        // The figure must keep its room beside the long title and not be squeezed out by it.
        QVERIFY(card->card()->valueLabel()->width() > 100);
    }
};

// Widgets need a QApplication, which this macro creates, unlike the main function without a GUI
// used for the sample tests.
QTEST_MAIN(TestBoardTaskManager)
#include "tst_board_task_manager.moc"
