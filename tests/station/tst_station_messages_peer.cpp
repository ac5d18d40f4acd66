// A broadcast message with a picture, sent in DVB "udp" mode by the real
// engine through the bridge to the simulated board, reaches the receiving
// screen's message queue from the board's receive stream.

#include "station/station_screen_state.h"

#include "fake_secure_store.h"
#include "fake_station_player.h"
#include "message_sender.h"
#include "task_outcome.h"

#include "board/dvb_tx_heartbeat.h"
#include "board_sim.h"
#include "foundation/preferences_store.h"
#include "messenger.h"

#include <QtTest>

#include <QBuffer>
#include <QTemporaryDir>

using namespace tolvex;
using namespace tolvex::testing;

namespace {

// Runs one end-to-end test over loopback with two separately paired clients of the same simulated
// board. The sender arms the board and keeps a heartbeat going, while the receiving screen opens
// its receiver and polls until the board's receive stream is attached. Only then does the message
// go out to the device's UDP endpoint, and the test waits for it at a replaced dialog hook.
// Shutdown runs from the sending side to the screen.
const QHostAddress simAddress(QStringLiteral("127.0.12.51"));

// Re-exports the base class's openReceive and pollRxStatus so that the test can call these steps
// itself instead of running the screen's whole start-up.
class PeerState : public StationScreenState {
public:
    using StationScreenState::StationScreenState;
    using StationScreenState::openReceive;
    using StationScreenState::pollRxStatus;
};

// Returns the encoded PNG bytes rather than the image, because the test later compares the
// received picture byte for byte.
QByteArray smallPicture()
{
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(QColor(200, 40, 40));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return png;
}

}  // namespace

class StationMessagesPeerTest : public QObject {
    Q_OBJECT
private slots:
    void messageAndPictureArriveThroughTheBoard();
};

void StationMessagesPeerTest::messageAndPictureArriveThroughTheBoard()
{
    SteadyClock clock;
    sim::BoardSimOptions options;
    options.address = simAddress;
    options.rxStageMs = 1;
    sim::BoardSim board(options, clock, clock);
    QString error;
    QVERIFY2(board.start(&error), qPrintable(error));

    // The sending station arms the board and keeps it armed.
    DvbClient sender(clock, clock);
    sender.setToken(board.host(), board.addPairing(QStringLiteral("sender")));
    auto described = finish(sender.connect(board.descriptionUrl()));
    QVERIFY2(described->value, qPrintable(described->errorText()));
    const DvbDevice device = *described->value;
    QVERIFY(finish(sender.startTx(device, QStringLiteral("N0CALL"), DvbTxConfig{}, true, 0, 0))->value);
    // The callbacks hold sender, device and clock by reference, so the heartbeat has to be stopped
    // before those locals go out of scope.
    const auto heartbeat = std::make_shared<DvbTxHeartbeat>(
        [&] { return sender.txHeartbeat(device); }, [] {}, [](const std::exception &, int) {},
        std::make_unique<DvbDeadmanWarning>([&] { return clock.now(); }, [] {}, clock), clock);
    heartbeat->start();

    // The receiving screen, paired on its own, with the board's receiver.
    QTemporaryDir folder;
    std::unique_ptr<JsonPreferencesStore> preferences = JsonPreferencesStore::open(folder.path());
    FakeSecureStore secrets;
    Messenger messenger;
    StationScreenState::Services services;
    // One steady clock serves as both time source and timer source, so the waits below take real
    // time.
    services.clock = &clock;
    services.timers = &clock;
    services.preferences = preferences.get();
    services.secrets = &secrets;
    services.messenger = &messenger;
    services.player = std::make_unique<FakeStationPlayer>();
    services.effects = std::make_unique<FakeStationPlayer>();
    services.log = [](const QString &, const QString &) {};
    services.reportError = [](std::exception_ptr, const QString &) {};
    services.cameraDevices = []() -> QCoro::Task<QList<CaptureDevice>> { co_return QList<CaptureDevice>{}; };
    services.receptionOff = false;
    PeerState state(std::move(services));
    QList<BroadcastMessage> shown;
    // Stands in for the message dialog: it records the message and returns at once, so nothing
    // waits for an operator to close a window.
    state.dialogs.receivedMessage = [&shown](QWidget *, BroadcastMessage message, std::function<void(QUrl)>,
                                             std::function<void(QByteArray)>) -> QCoro::Task<> {
        shown << message;
        co_return;
    };
    state.dvb.setToken(board.host(), board.addPairing(QStringLiteral("receiver")));
    auto seen = finish(state.dvb.connect(board.descriptionUrl()));
    QVERIFY2(seen->value, qPrintable(seen->errorText()));
    // The test never calls create(), so the device, the DVB mode and the loaded flag are set by
    // hand before reception is opened.
    state.dvbDevice = *seen->value;
    state.settings.dvbtMode = true;
    state.loaded = true;
    QVERIFY(finish(state.openReceive(), 30000)->done);
    std::shared_ptr<Outcome<void>> polling;
    QVERIFY(QTest::qWaitFor(
        [&] {
            // The wait evaluates this condition repeatedly; a new poll starts only once the last
            // one is done, so polls never overlap.
            if (!polling || polling->done)
                polling = launch(state.pollRxStatus());
            // Both ends must be ready: the screen has its data receiver and the board counts at
            // least one stream client.
            return state.dataReceiver && board.rxStreamClients() >= 1;
        },
        30000));

    MessageSender sending;
    const QByteArray picture = smallPicture();
    const BroadcastMessage message(QStringLiteral("CQ de N0CALL, picture attached"), picture);
    QVERIFY(sending.start(device.udpEndpoint(), message.text(), picture));

    QTRY_VERIFY_WITH_TIMEOUT(!shown.isEmpty(), 30000);
    QCOMPARE(shown.first().text(), message.text());
    QCOMPARE(shown.first().picture(), std::optional<QByteArray>(picture));
    // The carousel repeats the message; the screen shows it once.
    QTest::qWait(1500);
    QCOMPARE(shown.size(), 1);

    sending.stop();
    // The heartbeat stops before the transmission does, so no further beat is started for a board
    // that is being stopped.
    heartbeat->stop();
    QVERIFY(finish(sender.stopTx(device))->value);
    state.teardown();
    // Teardown finishes asynchronously, so the test waits here while the services the screen
    // points to still exist.
    QTRY_VERIFY_WITH_TIMEOUT(state.shutdownFinished(), 30000);
}

QTEST_MAIN(StationMessagesPeerTest)
#include "tst_station_messages_peer.moc"
