// The station screen's transmit road on virtual time: the DVB press-and-hold
// latch, the sentences of a failed start, and the publish request the
// screen builds in each mode.

#include "station/station_screen_state.h"

#include "fake_secure_store.h"
#include "fake_station_player.h"
#include "scripted_host.h"
#include "task_outcome.h"

#include "foundation/endpoints.h"
#include "foundation/http_exchange.h"
#include "foundation/preferences_store.h"
#include "messenger.h"

#include <QtTest>

#include <QTemporaryDir>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;

namespace {

const QString boardUuid = QStringLiteral("5e1f0c2a-7b3d-4c8e-9a61-0d2f4b8c7e15");

// The state with its release and settings dialog replaced by recorders.
class TransmitState : public StationScreenState {
public:
    using StationScreenState::StationScreenState;
    int releases = 0;
    int dialogs = 0;

protected:
    QCoro::Task<> releaseDvbPtt() override
    {
        ++releases;
        co_await StationScreenState::releaseDvbPtt();
    }
    QCoro::Task<> runSettingsDialog() override
    {
        ++dialogs;
        co_return;
    }
};

struct TransmitStation {
    QTemporaryDir folder;
    std::unique_ptr<JsonPreferencesStore> preferences = JsonPreferencesStore::open(folder.path());
    FakeSecureStore secrets;
    Messenger messenger;
    ScriptedHost host{messenger, publisherMethodChannelName, {publisherStateChannelName, publisherPreviewChannelName}};
    VirtualClock clock;
    std::unique_ptr<TransmitState> state;

    TransmitStation()
    {
        StationScreenState::Services services;
        services.clock = &clock;
        services.timers = &clock;
        services.preferences = preferences.get();
        services.secrets = &secrets;
        services.messenger = &messenger;
        services.player = std::make_unique<FakeStationPlayer>();
        services.effects = std::make_unique<FakeStationPlayer>();
        services.cameraDevices = []() -> QCoro::Task<QList<CaptureDevice>> { co_return QList<CaptureDevice>{}; };
        services.log = [](const QString &, const QString &) {};
        services.reportError = [](std::exception_ptr, const QString &) {};
        services.receptionOff = true;
        state = std::make_unique<TransmitState>(std::move(services));
    }
    ~TransmitStation()
    {
        if (state && !state->shutdownFinished()) {
            state->teardown();
            (void)QTest::qWaitFor([this] { return state->shutdownFinished(); }, 10000);
        }
    }
};

std::exception_ptr failureOf(const QString &kind)
{
    if (kind == "401")
        return std::make_exception_ptr(DvbApiException(401, QStringLiteral("Pair this app with the DVB board in Settings."), true));
    if (kind == "403")
        return std::make_exception_ptr(DvbApiException(403, QStringLiteral("Not allowed by the DVB board."), false));
    if (kind == "format")
        return std::make_exception_ptr(FormatError(QStringLiteral("DVB board transmitter is unavailable.")));
    if (kind == "protocol")
        return std::make_exception_ptr(HttpConnectionFailure(QStringLiteral("The board spoke no HTTP.")));
    if (kind == "timeout")
        return std::make_exception_ptr(HttpTimeout(HttpStep::Head, QStringLiteral("The board did not answer.")));
    return std::make_exception_ptr(std::runtime_error("something else"));
}

// The fields of a request as one text, so a whole request compares at once.
QStringList fields(const PublishRequest &r)
{
    return {r.endpoint.toString(),
            r.message ? r.message->text() : QStringLiteral("no message"),
            QString::number(r.muxBitrate),
            r.quality.name(),
            r.serviceName,
            QStringLiteral("camera=%1").arg(r.camera),
            QString::fromLatin1(r.overlay),
            QStringLiteral("slideshow=%1").arg(r.slideshow),
            QStringLiteral("front=%1").arg(r.frontCamera),
            QStringLiteral("spectrum=%1").arg(r.spectrum.has_value()),
            r.dvbProfile ? r.dvbProfile->name() : QStringLiteral("no profile"),
            QStringLiteral("hevc=%1").arg(r.hevc),
            QStringLiteral("stamp=%1").arg(r.latencyStamp),
            QStringLiteral("low=%1").arg(r.lowLatency),
            QStringLiteral("cap=%1").arg(r.dvbLowLatency)};
}

}  // namespace

class StationTransmitTest : public QObject {
    Q_OBJECT
private slots:
    void dvbLatch_data();
    void dvbLatch();
    void latchedPressEndsAndItsReleaseIsIgnored();
    void startFailureSentences_data();
    void startFailureSentences();
    void publishRequests_data();
    void publishRequests();
};

void StationTransmitTest::dvbLatch_data()
{
    QTest::addColumn<qint64>("heldUs");
    QTest::addColumn<bool>("latched");
    QTest::addColumn<int>("releases");
    QTest::newRow("quick tap") << qint64(1) << true << 0;
    QTest::newRow("399,999 us") << qint64(399'999) << true << 0;
    QTest::newRow("400,000 us") << qint64(400'000) << false << 1;
    QTest::newRow("held 5 s") << qint64(5'000'000) << false << 1;
}

void StationTransmitTest::dvbLatch()
{
    QFETCH(qint64, heldUs);
    QFETCH(bool, latched);
    QFETCH(int, releases);
    TransmitStation station;
    TransmitState &state = *station.state;
    state.settings.dvbtMode = true;
    state.settings.callsign = QStringLiteral("N0CALL");
    state.pressDvbPtt();
    ScriptedHost::settle();
    // No board: the start opens the settings and leaves the press down.
    QCOMPARE(state.dialogs, 1);
    QVERIFY(state.dvbPttDown);
    station.clock.advance(std::chrono::microseconds(heldUs));
    state.dvbPttUp();
    ScriptedHost::settle();
    QCOMPARE(state.dvbPttLatched, latched);
    QCOMPARE(state.releases, releases);
    QCOMPARE(state.dvbPttDown, latched);
}

void StationTransmitTest::latchedPressEndsAndItsReleaseIsIgnored()
{
    TransmitStation station;
    TransmitState &state = *station.state;
    state.settings.dvbtMode = true;
    state.settings.callsign = QStringLiteral("N0CALL");
    state.pressDvbPtt();
    station.clock.advance(100ms);
    state.dvbPttUp();
    QVERIFY(state.dvbPttLatched);

    state.pressDvbPtt();
    ScriptedHost::settle();
    QCOMPARE(state.releases, 1);
    QVERIFY(state.dvbPttUnlatching);
    QVERIFY(!state.dvbPttLatched);
    QVERIFY(!state.dvbPttDown);
    station.clock.advance(2s);
    state.dvbPttUp();
    ScriptedHost::settle();
    QCOMPARE(state.releases, 1);
    QVERIFY(!state.dvbPttUnlatching);
}

void StationTransmitTest::startFailureSentences_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("dvb");
    QTest::addColumn<QString>("sentence");
    const QString pairAgain =
        QStringLiteral("This DVB board requires authentication. Pair this app with the DVB board in Settings.");
    QTest::newRow("401") << "401" << true << pairAgain;
    QTest::newRow("403") << "403" << true << "DVB board: Not allowed by the DVB board.";
    QTest::newRow("format") << "format" << true << "DVB board transmitter is unavailable.";
    QTest::newRow("protocol, dvb") << "protocol" << true
                                   << "DVB board control request failed: The board spoke no HTTP.";
    QTest::newRow("protocol, repeater") << "protocol" << false << "The board spoke no HTTP.";
    QTest::newRow("time-out") << "timeout" << true << "Could not prepare broadcast media.";
    QTest::newRow("anything else") << "other" << false << "Could not prepare broadcast media.";
}

void StationTransmitTest::startFailureSentences()
{
    QFETCH(QString, kind);
    QFETCH(bool, dvb);
    QFETCH(QString, sentence);
    const QString shown = StationScreenState::startFailureSentence(failureOf(kind), dvb);
    QCOMPARE(shown, sentence);
    // The board's authentication stays on: the operator is never told to
    // turn it off.
    QVERIFY(!shown.contains(QStringLiteral("token-free")));
}

void StationTransmitTest::publishRequests_data()
{
    QTest::addColumn<bool>("dvb");
    QTest::addColumn<QStringList>("expected");
    const QString spectrum = QStringLiteral("spectrum=1");
    QTest::newRow("repeater") << false
                              << QStringList{rtmpEndpoint(repeaterRtmpServer(), "key-123").toString(),
                                             "no message", "0", "high", " N0CALL ", "camera=0", "png",
                                             "slideshow=1", "front=0", spectrum, "no profile", "hevc=1",
                                             "stamp=1", "low=1", "cap=1"};
    QTest::newRow("dvb over udp") << true
                                  << QStringList{"udp://127.0.77.5:5000", "no message", "MUX", "low", " N0CALL ",
                                                 "camera=0", "png", "slideshow=1", "front=0", spectrum,
                                                 "software720", "hevc=1", "stamp=1", "low=1", "cap=1"};
}

void StationTransmitTest::publishRequests()
{
    QFETCH(bool, dvb);
    QFETCH(QStringList, expected);
    TransmitStation station;
    TransmitState &state = *station.state;
    StationSettings &s = state.settings;
    s.dvbtMode = dvb;
    s.callsign = QStringLiteral(" N0CALL ");
    s.streamKey = QStringLiteral("key-123");
    s.quality = Quality::high;
    s.dvbtProfile = DvbProfile::software720;
    s.dvbtHevc = true;
    s.dvbtUdp = true;
    s.latencyTools = true;
    s.repeaterLowLatencyTransmit = true;
    s.dvbtLowLatency = true;
    state.cameraOn = false;
    state.frontCamera = false;
    state.dvbDevice = DvbDevice::forTaskManager(boardUuid, QStringLiteral("Bench"), QStringLiteral("127.0.77.5"),
                                                QUrl(QStringLiteral("http://127.0.77.5:8088/api/tx/")));
    expected.replace(2, QString::number(s.dvbtTx.muxrateBps()));
    QCOMPARE(fields(state.publishRequest("png", true)), expected);
}

QTEST_MAIN(StationTransmitTest)
#include "tst_station_transmit.moc"
