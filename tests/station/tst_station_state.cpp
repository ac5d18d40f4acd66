// The station screen's state object on virtual time: its start-up with each
// failure, teardown during the start-up, the ordered shutdown, lifecycle
// notices, the repeater stall schedule and the player's events.

#include "station/station_screen_state.h"
#include "station_peers.h"

#include "fake_secure_store.h"
#include "fake_station_player.h"
#include "scripted_host.h"
#include "task_outcome.h"

#include "board_sim.h"
#include "foundation/preferences_store.h"
#include "messenger.h"

#include <QtTest>

#include <QTemporaryDir>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;

namespace {

const QHostAddress simAddress(QStringLiteral("127.0.11.21"));
// Stored as the expected board identity in each row that names a board. A simulator that answers
// with another uuid must be refused although it can be reached.
const QString simUuid = QStringLiteral("5e1f0c2a-7b3d-4c8e-9a61-0d2f4b8c7e15");

// The state with its roads replaced by recorders: each seam notes its name,
// and any one can be held until the test lets it go.
class RecordingState : public StationScreenState {
public:
    using StationScreenState::StationScreenState;

    // A seam is noted on entry, before any hold, so a held step already stands here and a test can
    // wait for its arrival.
    QStringList calls;
    // Virtual seconds of the opens entered while the state is reconnecting; the open at the end of
    // a normal start-up is left out.
    QList<qint64> reopenSeconds;
    // Keyed by the exact name passed to seam. The pointer is shared, so a test can finish a hold
    // after the seam has begun to wait on it.
    std::map<QString, std::shared_ptr<Completion>> holds;
    QStringList steps;
    QSet<QString> failingSteps;
    // Set by Station::make. It must be in place before a reconnect, since openReceive reads the
    // time through it without a check.
    VirtualClock *clock = nullptr;

protected:
    // The name is taken by value because several overrides return this task with a temporary
    // string as its argument; a reference could dangle once the coroutine is suspended.
    QCoro::Task<> seam(QString name)
    {
        calls << name;
        // The hold is looked up once on entry, so one added after that does not stop a call
        // already past this point.
        if (const auto it = holds.find(name); it != holds.end())
            co_await *it->second;
    }
    // Records and then runs the real step, because the "speaker fails" row needs the actual device
    // lookup to throw.
    QCoro::Task<> applySpeaker() override
    {
        co_await seam(QStringLiteral("applySpeaker"));
        co_await StationScreenState::applySpeaker();
    }
    QCoro::Task<> applyBoardPairing() override { return seam(QStringLiteral("applyBoardPairing")); }
    QCoro::Task<> openReceive() override
    {
        // The time is taken before the seam can wait, so it marks when the reopen was asked for.
        // The cast cuts to whole seconds: 12.9 s is kept as 12.
        if (reconnecting)
            reopenSeconds << std::chrono::duration_cast<std::chrono::seconds>(clock->now()).count();
        co_await seam(QStringLiteral("openReceive"));
        co_await StationScreenState::openReceive();
    }
    // The real release does not run here. The lifecycle test learns which ending was chosen, while
    // the press flags stay as the test set them.
    QCoro::Task<> releaseDvbPtt() override { return seam(QStringLiteral("releaseDvbPtt")); }
    QCoro::Task<> stopDvbTransmission(bool force) override
    {
        // The forced stop gets its own name, so the shutdown test can ask for it and the lifecycle
        // test can tell it from an ordinary stop.
        return seam(force ? QStringLiteral("stopDvbTransmission force") : QStringLiteral("stopDvbTransmission"));
    }
    // The real step runs before the scripted failure is thrown, so a failing step has still done
    // its work and the players are disposed in each row. The name is read again after the wait, so
    // the caller's string must live until the task ends.
    QCoro::Task<> runShutdownStep(const QString &name, std::function<QCoro::Task<>()> step) override
    {
        steps << name;
        co_await step();
        if (failingSteps.contains(name))
            throw StationError(name + " failed");
    }
};

// Building and starting are separate: switches are set first, make() builds the state, and
// create() begins the start-up. The state is declared last so that it is destroyed first, while
// the store, the log and the inherited clock that its callbacks use still exist.
struct Station : StationPeers {
    FakeSecureStore secrets;
    // Both pointers are passed to stationServices by make(), so tests may use them only after that
    // call.
    FakeStationPlayer *player = nullptr;
    FakeStationPlayer *effects = nullptr;
    QStringList log;
    QStringList reported;
    // Read when the camera list is asked for, so unlike receptionOff it can still be changed after
    // make().
    bool failCameraList = false;
    // Copied into the services by make(); a later change has no effect on the state.
    bool receptionOff = false;
    std::shared_ptr<Completion> holdCameraList;
    std::unique_ptr<RecordingState> state;

    Station()
    {
        // The preview answers with 7 unless a test holds it; teardownDuringLoad then gives the
        // same value by hand.
        host.script[QStringLiteral("previewStart")] = {QVariant(qint64(7)), std::nullopt};
    }

    void make()
    {
        StationScreenState::Services services = stationServices(secrets, player, effects);
        // The lambda is itself a coroutine and reads its captured pointer again after the wait, so
        // the function object has to stay alive until a held list has been let go.
        services.cameraDevices = [this]() -> QCoro::Task<QList<CaptureDevice>> {
            // The local copy keeps the completion alive through the wait. The failure switch is
            // read afterwards, so it counts as it stands at the release.
            if (const std::shared_ptr<Completion> hold = holdCameraList)
                co_await *hold;
            if (failCameraList)
                throw StationError(QStringLiteral("no cameras"));
            co_return QList<CaptureDevice>{{QStringLiteral("front"), QStringLiteral("Built-in camera")},
                                           {QStringLiteral("back"), QStringLiteral("External camera")}};
        };
        services.log = [this](const QString &tag, const QString &text) { log << tag + ": " + text; };
        // The exception is rethrown to reach its text, which is stored as "text | context". Only
        // types derived from std::exception are caught here.
        services.reportError = [this](std::exception_ptr error, const QString &context) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception &e) {
                reported << QString::fromUtf8(e.what()) + " | " + context;
            }
        };
        services.receptionOff = receptionOff;
        // The services are moved away, so whatever a test wants in them has to be set before this
        // line.
        state = std::make_unique<RecordingState>(std::move(services));
        state->clock = &clock;
    }

    void start()
    {
        make();
        state->create();
    }

    // The prefix covers the tag as well: a line logged with tag "rx" starts with "rx: ".
    QStringList logged(const QString &prefix) const
    {
        QStringList found;
        for (const QString &line : log)
            if (line.startsWith(prefix))
                found << line;
        return found;
    }

    // A test that never shut down, or that returned early on a failed check, still has tasks that
    // refer to the state. Teardown and some turns of the event loop let them end before the
    // members go. The state is null if make() was not reached.
    ~Station()
    {
        if (state && !state->shutdownFinished()) {
            state->teardown();
            ScriptedHost::settle(50);
        }
    }
};

}  // namespace

// Qt Test runs each slot once per row of the slot of the same name with _data added. Every test
// builds its own Station, so no clock, log or setting carries over to the next one.
class StationStateTest : public QObject {
    Q_OBJECT
private slots:
    void loadFailures_data();
    void loadFailures();
    void teardownDuringLoad_data();
    void teardownDuringLoad();
    void shutdownRunsEveryStepOnce_data();
    void shutdownRunsEveryStepOnce();
    void lifecycle_data();
    void lifecycle();
    void stalledRepeaterIsReopenedOnTheRetrySchedule();
    void movingPositionRestartsTheSchedule();
    void playerErrorsAreLoggedSparingly();
    void bufferingIsLoggedFromOneSecond_data();
    void bufferingIsLoggedFromOneSecond();
    void flashClearsOnlyItsOwnShowing();
};

void StationStateTest::loadFailures_data()
{
    QTest::addColumn<bool>("initializeFails");
    QTest::addColumn<bool>("storeFails");
    QTest::addColumn<bool>("speakerFails");
    QTest::addColumn<QString>("board");  // "", "sim", "other", "down"
    QTest::addColumn<bool>("dvbMode");
    QTest::addColumn<bool>("camerasFail");
    QTest::addColumn<QString>("toast");
    // The seams expected in order. A failed step does not end the start-up; the steps after it
    // still run.
    QTest::addColumn<QStringList>("ran");
    QTest::addColumn<bool>("hasBoard");

    const QStringList all{"applySpeaker", "applyBoardPairing", "openReceive"};
    // When the audio host or the secure store fails, the speaker step is skipped, but pairing and
    // reception still go ahead.
    const QStringList noSpeaker{"applyBoardPairing", "openReceive"};
    QTest::newRow("all well") << false << false << false << "" << false << false << "" << all << false;
    QTest::newRow("initialize fails") << true << false << false << "" << false << false << keyringToast
                                      << noSpeaker << false;
    QTest::newRow("settings unreadable") << false << true << false << "" << false << false << keyringToast
                                         << noSpeaker << false;
    QTest::newRow("speaker fails") << false << false << true << "" << false << false << keyringToast << all
                                   << false;
    QTest::newRow("board found") << false << false << false << "sim" << true << false << "" << all << true;
    QTest::newRow("board unreachable, dvb") << false << false << false << "down" << true << false << boardToast
                                            << all << false;
    // An unreachable board matters to the operator only in DVB mode, so the repeater row expects
    // no toast.
    QTest::newRow("board unreachable, repeater") << false << false << false << "down" << false << false << ""
                                                 << all << false;
    // A board that answers with the wrong uuid is treated like one that is not there: the same
    // toast and no device kept.
    QTest::newRow("board with another uuid") << false << false << false << "other" << true << false
                                             << boardToast << all << false;
    QTest::newRow("empty host, dvb") << false << false << false << "" << true << false << "" << all << false;
    QTest::newRow("cameras fail") << false << false << false << "" << false << true << cameraToast << all
                                  << false;
    // Host, board and camera all fail here. Each would show its own toast, and the camera's stands
    // because the camera step comes last of the three.
    QTest::newRow("last failure stands") << true << false << false << "down" << true << true << cameraToast
                                         << noSpeaker << false;
}

void StationStateTest::loadFailures()
{
    QFETCH(bool, initializeFails);
    QFETCH(bool, storeFails);
    QFETCH(bool, speakerFails);
    QFETCH(QString, board);
    QFETCH(bool, dvbMode);
    QFETCH(bool, camerasFail);
    QFETCH(QString, toast);
    QFETCH(QStringList, ran);
    QFETCH(bool, hasBoard);

    Station station;
    // Declared after the station so that it is destroyed first: the simulator is given the
    // station's clock.
    std::unique_ptr<sim::BoardSim> sim;
    if (board == "sim" || board == "other") {
        sim::BoardSimOptions options;
        options.address = simAddress;
        options.uuid = board == "sim" ? simUuid : QStringLiteral("0e1f0c2a-7b3d-4c8e-9a61-0d2f4b8c7e16");
        sim = std::make_unique<sim::BoardSim>(options, station.clock, station.clock);
        QString error;
        QVERIFY2(sim->start(&error), qPrintable(error));
    }
    const bool initializeFailsToo = initializeFails;
    if (initializeFailsToo)
        station.host.script[QStringLiteral("initialize")] = {{}, QStringLiteral("no audio")};
    station.secrets.failReads = storeFails;
    // Preferences are written before create(), since the start-up is what reads them.
    QVERIFY(station.preferences->set(QStringLiteral("dvbtMode"), dvbMode));
    if (!board.isEmpty()) {
        QVERIFY(station.preferences->set(QStringLiteral("dvbtHost"),
                                         board == "down" ? QStringLiteral("127.0.11.99") : simAddress.toString()));
        QVERIFY(station.preferences->set(QStringLiteral("dvbtUuid"), simUuid));
    }
    // Only a stored speaker is looked up among the player's devices.
    if (speakerFails)
        QVERIFY(station.preferences->set(QStringLiteral("speakerDevice"), QStringLiteral("Speakers")));
    station.failCameraList = camerasFail;
    // The start-up's own toasts; the open at its end has its own tests.
    station.receptionOff = true;
    station.make();
    // The fake player exists only after make(), and its device lookup happens during create(), so
    // the switch has to be set between the two.
    station.player->failDevices = speakerFails;
    station.state->create();

    QTRY_VERIFY(station.state->loaded);
    QCOMPARE(station.state->message.value_or(QString()), toast);
    QCOMPARE(station.state->calls, ran);
    QCOMPARE(station.state->dvbDevice.has_value(), hasBoard);
    // Only a failed initialize leaves the settings marked as unread. With an unreadable secure
    // store the same toast appears, yet this stays false.
    QCOMPARE(station.state->settings.unread(), initializeFails);
    // The preview is asked for whenever the camera list arrived, even if the host's initialize or
    // the board failed before it.
    QCOMPARE(station.host.methods().contains("previewStart"), !camerasFail);
    if (!camerasFail)
        QCOMPARE(station.state->cameras.size(), 2);
}

// The rows follow the start-up in order: initialize, speaker, pairing, camera list, preview,
// reception. "ran" holds the seams entered up to the held point, and the preview has been asked
// for from its own row onwards.
void StationStateTest::teardownDuringLoad_data()
{
    QTest::addColumn<QString>("heldAt");
    QTest::addColumn<QStringList>("ran");
    QTest::addColumn<bool>("previewAsked");
    QTest::newRow("initialize") << "initialize" << QStringList{} << false;
    QTest::newRow("speaker") << "applySpeaker" << QStringList{"applySpeaker"} << false;
    QTest::newRow("pairing") << "applyBoardPairing" << QStringList{"applySpeaker", "applyBoardPairing"} << false;
    QTest::newRow("camera list") << "cameras" << QStringList{"applySpeaker", "applyBoardPairing"} << false;
    QTest::newRow("preview") << "previewStart" << QStringList{"applySpeaker", "applyBoardPairing"} << true;
    QTest::newRow("reception")
        << "openReceive" << QStringList{"applySpeaker", "applyBoardPairing", "openReceive"} << true;
}

void StationStateTest::teardownDuringLoad()
{
    QFETCH(QString, heldAt);
    QFETCH(QStringList, ran);
    QFETCH(bool, previewAsked);

    Station station;
    // Finished in every row, also where nothing waits on it because the hold sits in the scripted
    // host.
    auto release = std::make_shared<Completion>();
    if (heldAt == "initialize" || heldAt == "previewStart")
        station.host.script[heldAt].hold = true;
    station.make();
    if (heldAt == "cameras")
        station.holdCameraList = release;
    else if (heldAt != "initialize" && heldAt != "previewStart")
        station.state->holds[heldAt] = release;
    station.state->create();
    // The camera list leaves no record of its own, so its row waits for the pairing step just
    // before it and relies on the settle below to reach the list.
    QTRY_VERIFY(station.state->calls.contains(heldAt) || station.host.methods().contains(heldAt)
                || (heldAt == "cameras" && station.state->calls.contains("applyBoardPairing")));
    ScriptedHost::settle();

    // Teardown comes before the release. The start-up thus resumes into a station that is already
    // closing and must not go on to its next step; the other order would let that step run
    // rightfully.
    station.state->teardown();
    release->finish();
    if (heldAt == "initialize" || heldAt == "previewStart")
        station.host.answerHeld(heldAt, QVariant(qint64(7)));
    QTRY_VERIFY(station.state->shutdownFinished());
    // More turns after the shutdown, so that a start-up step that slipped through late would still
    // be recorded.
    ScriptedHost::settle();
    // The shutdown records calls of its own, such as the forced stop. The filter keeps just the
    // start-up's seams.
    QCOMPARE(station.state->calls.filter(QRegularExpression("^(apply|open)")), ran);
    QCOMPARE(station.host.methods().contains("previewStart"), previewAsked);
    QVERIFY(!station.state->loaded);
}

void StationStateTest::shutdownRunsEveryStepOnce_data()
{
    QTest::addColumn<QStringList>("failing");
    QTest::newRow("none") << QStringList{};
    const QStringList steps{"player subscription 1", "push-to-talk", "recorder", "transmitter",
                            "reception open", "receiver", "broadcast data", "board monitor",
                            "board client", "camera", "effects player", "receive player"};
    for (const QString &step : steps)
        QTest::newRow(qPrintable(step)) << QStringList{step};
    // Listed in the order the steps run, because the test takes the first entry as the error that
    // the callers receive.
    QTest::newRow("two fail") << QStringList{"recorder", "camera"};
}

void StationStateTest::shutdownRunsEveryStepOnce()
{
    QFETCH(QStringList, failing);
    Station station;
    station.start();
    QTRY_VERIFY(station.state->loaded);
    // Set after loading, so the failures fall in the shutdown alone.
    station.state->failingSteps = QSet<QString>(failing.begin(), failing.end());

    auto first = finish(station.state->beginShutdown());
    // Asked for again while the first may still be running. The second call must join it: each
    // step appears once, and both callers end with the same result.
    auto second = finish(station.state->beginShutdown());
    QTRY_VERIFY(first->done && second->done);
    QVERIFY(station.state->shuttingDown);
    // The complete order. A step that throws must not keep the later ones from running, so the
    // list is the same in every row.
    const QStringList expected{"player subscription 1", "player subscription 2", "player subscription 3",
                               "player subscription 4", "push-to-talk", "recorder", "transmitter",
                               "reception open", "receiver", "broadcast data", "board monitor",
                               "board client", "camera", "effects player", "receive player"};
    QCOMPARE(station.state->steps, expected);
    QVERIFY(station.state->calls.contains("stopDvbTransmission force"));
    QVERIFY(station.player->disposed && station.effects->disposed);
    if (failing.isEmpty()) {
        QVERIFY(!first->error && !second->error);
        QVERIFY(station.reported.isEmpty());
    } else {
        QCOMPARE(first->errorText(), failing.first() + " failed");
        QCOMPARE(second->errorText(), failing.first() + " failed");
        // The first failure goes to the callers and the others to reportError. With recorder and
        // camera failing, the callers get "recorder failed" and one report, "camera failed",
        // remains.
        QCOMPARE(station.reported.size(), failing.size() - 1);
        if (failing.size() > 1)
            QCOMPARE(station.reported.first(), failing[1] + " failed | while shutting down the station");
    }
}

// Leaving the foreground ends a held DVB press on inactive, hidden or paused. A latched press
// survives the first two and ends on paused. In repeater mode only paused ends the transmission,
// by the ordinary stop.
void StationStateTest::lifecycle_data()
{
    QTest::addColumn<bool>("dvbMode");
    QTest::addColumn<LifecycleState>("notice");
    QTest::addColumn<bool>("latched");
    QTest::addColumn<bool>("onAir");
    QTest::addColumn<bool>("afterShutdown");
    QTest::addColumn<QString>("ends");  // the step that ends it, or empty

    using L = LifecycleState;
    QTest::newRow("dvb paused") << true << L::paused << false << true << false << "releaseDvbPtt";
    QTest::newRow("dvb paused latched") << true << L::paused << true << true << false << "releaseDvbPtt";
    QTest::newRow("dvb hidden") << true << L::hidden << false << true << false << "releaseDvbPtt";
    QTest::newRow("dvb hidden latched") << true << L::hidden << true << true << false << "";
    QTest::newRow("dvb inactive") << true << L::inactive << false << true << false << "releaseDvbPtt";
    QTest::newRow("dvb inactive latched") << true << L::inactive << true << true << false << "";
    QTest::newRow("dvb resumed") << true << L::resumed << false << true << false << "";
    QTest::newRow("dvb detached") << true << L::detached << false << true << false << "";
    QTest::newRow("dvb paused off air") << true << L::paused << false << false << false << "";
    QTest::newRow("repeater paused") << false << L::paused << false << true << false << "stopDvbTransmission";
    QTest::newRow("repeater hidden") << false << L::hidden << false << true << false << "";
    QTest::newRow("repeater inactive") << false << L::inactive << false << true << false << "";
    QTest::newRow("after shutdown") << true << L::paused << false << true << true << "";
}

void StationStateTest::lifecycle()
{
    QFETCH(bool, dvbMode);
    QFETCH(LifecycleState, notice);
    QFETCH(bool, latched);
    QFETCH(bool, onAir);
    QFETCH(bool, afterShutdown);
    QFETCH(QString, ends);

    Station station;
    station.make();
    RecordingState &state = *station.state;
    state.settings.dvbtMode = dvbMode;
    // The flags are set directly on a state that was never started, so the notice is the only
    // thing that can cause an ending. This one stands for being on air in both modes.
    state.dvbPttDown = onAir;
    state.dvbPttLatched = latched;
    if (afterShutdown) {
        auto shutdown = finish(state.beginShutdown());
        QTRY_VERIFY(shutdown->done);
        // The shutdown itself records a stop, which must not be taken for the work of the notice.
        state.calls.clear();
    }
    state.lifecycleChanged(notice);
    ScriptedHost::settle();
    // The anchors at both ends leave out "stopDvbTransmission force".
    const QStringList ending = state.calls.filter(QRegularExpression("^(releaseDvbPtt|stopDvbTransmission)$"));
    QCOMPARE(ending, ends.isEmpty() ? QStringList{} : QStringList{ends});
    // After the shutdown a notice is ignored entirely: the stored state stays at resumed and the
    // background flag is not set.
    QCOMPARE(state.lifecycle, afterShutdown ? LifecycleState::resumed : notice);
    // Inactive and detached do not count as having been in the background.
    QCOMPARE(state.wasBackgrounded,
             !afterShutdown && (notice == LifecycleState::hidden || notice == LifecycleState::paused));
}

void StationStateTest::stalledRepeaterIsReopenedOnTheRetrySchedule()
{
    Station station;
    station.start();
    QTRY_VERIFY(station.state->loaded);
    station.player->isPlaying = true;
    // The player claims to play, but its position stays at 5.0 and no change is signalled, which
    // is what a stall looks like.
    station.player->at = 5.0;
    for (int second = 0; second < 126; ++second)
        station.clock.advance(1s);
    // The gaps are 12, 12, 13, 15, 19, 27 and 27 seconds: they grow by 1, 2, 4 and 8 and then stay
    // level. The loop runs to 126 s so that the reopen at 125 s is included.
    QCOMPARE(station.state->reopenSeconds, (QList<qint64>{12, 24, 37, 52, 71, 98, 125}));
    QVERIFY(!station.state->reconnecting);
}

void StationStateTest::movingPositionRestartsTheSchedule()
{
    Station station;
    station.start();
    QTRY_VERIFY(station.state->loaded);
    station.player->isPlaying = true;
    station.player->at = 5.0;
    station.clock.advance(30s);
    // Thirty seconds hold the reopens at 12 and 24 s, hence two attempts.
    QCOMPARE(station.state->reconnectAttempt, 2);
    station.player->at = 6.0;
    emit station.player->positionChanged(6.0);
    QCOMPARE(station.state->reconnectAttempt, 0);
    station.clock.advance(24s);
    // The position moved at 30 s, so the schedule begins anew from there: 30 + 12 = 42 and 42 + 12
    // = 54.
    QCOMPARE(station.state->reopenSeconds, (QList<qint64>{12, 24, 42, 54}));

    // Neither playing nor buffering nor failed: nothing is watched.
    station.player->isPlaying = false;
    station.clock.advance(60s);
    QCOMPARE(station.state->reopenSeconds.size(), 4);
}

void StationStateTest::playerErrorsAreLoggedSparingly()
{
    Station station;
    station.start();
    QTRY_VERIFY(station.state->loaded);
    for (int i = 0; i < 250; ++i)
        emit station.player->errorOccurred(QStringLiteral("broken"));
    QStringList numbers;
    // The number is the text between '#' and the next colon, so "rx: player error #7: broken"
    // gives "7".
    for (const QString &line : station.logged("rx: player error #"))
        numbers << line.section('#', 1).section(':', 0, 0);
    QStringList expected;
    // The first 20 errors are logged one by one, after that only each hundredth. Of 250 errors
    // that leaves 100 and 200.
    for (int n = 1; n <= 20; ++n)
        expected << QString::number(n);
    expected << "100" << "200";
    QCOMPARE(numbers, expected);
    // The prefix would match #210 to #219 too, so this rules out those lines as well.
    QCOMPARE(station.logged("rx: player error #21").size(), 0);
    QVERIFY(station.state->receiveFailed);
    QCOMPARE(station.state->message, std::optional<QString>(hlsPlaybackToast));

    // Progress in repeater mode clears the failure and its toast.
    station.player->isPlaying = true;
    emit station.player->positionChanged(3.0);
    QVERIFY(!station.state->receiveFailed);
    QVERIFY(!station.state->message);
}

void StationStateTest::bufferingIsLoggedFromOneSecond_data()
{
    QTest::addColumn<int>("ms");
    QTest::addColumn<bool>("logged");
    QTest::newRow("999 ms") << 999 << false;
    QTest::newRow("1000 ms") << 1000 << true;
}

void StationStateTest::bufferingIsLoggedFromOneSecond()
{
    QFETCH(int, ms);
    QFETCH(bool, logged);
    Station station;
    station.start();
    QTRY_VERIFY(station.state->loaded);
    emit station.player->bufferingChanged(true);
    // The time is split around a second "true". 999 ms becomes 499 + 500, and 1000 ms becomes 500
    // + 500. If the repeated signal restarted the measurement, the 1000 ms row would see only 500
    // ms and log nothing.
    station.clock.advance(std::chrono::milliseconds(ms / 2));
    emit station.player->bufferingChanged(true);
    station.clock.advance(std::chrono::milliseconds(ms - ms / 2));
    emit station.player->bufferingChanged(false);
    const QStringList lines = station.logged("rx: player buffered");
    if (logged)
        QCOMPARE(lines, QStringList{"rx: player buffered 1000 ms (dvb=false on_air=false)"});
    else
        QVERIFY(lines.isEmpty());
}

void StationStateTest::flashClearsOnlyItsOwnShowing()
{
    Station station;
    station.make();
    RecordingState &state = *station.state;
    state.flash("Saved");
    station.clock.advance(4s);
    // The same text is shown again at 4 s. At 8 s the first showing's time is over, yet the
    // message must stand, so a showing cannot be recognised by its text. At 10 s, six seconds
    // after the second showing, it is gone.
    state.flash("Saved");
    station.clock.advance(4s);
    QCOMPARE(state.message, std::optional<QString>("Saved"));
    station.clock.advance(2s);
    QVERIFY(!state.message);

    state.flash("First");
    station.clock.advance(2s);
    state.flash("Second");
    // This is six seconds after "First" and four after "Second": the clearing that belongs to the
    // first must leave the second alone.
    station.clock.advance(4s);
    QCOMPARE(state.message, std::optional<QString>("Second"));
    station.clock.advance(2s);
    QVERIFY(!state.message);
}

// The class with Q_OBJECT is declared in this source file, so its generated code has to be
// included here, after the declaration.
QTEST_MAIN(StationStateTest)
#include "tst_station_state.moc"
