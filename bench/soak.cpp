// soak: the station transmits in DVB "udp" mode to the simulated board for a
// long while, with heartbeats, the broadcast message carousel and reception
// of its own signal from the board's receive stream, and reports every
// minute: resident memory, heartbeats late by more than 100 ms, transport
// stream continuity errors in what the board plays back, and frames the
// engine dropped.
//
// Usage: build/bench/soak [MINUTES]   (30 by default)
//        build/bench/soak --check MINUTES
// With --check the program fails when memory grew by more than 5 % after the
// first minute, the programme stopped streaming, the board left the air, no
// message or no stream came back; late heartbeats, continuity errors (a
// starved reader loses datagrams) and dropped frames are reported, since a
// busy machine can cause them without any fault of the station.

#include "armed_board.h"
#include "ptt_station.h"

#include "board/dvb_client.h"
#include "board/dvb_tx_heartbeat.h"
#include "board_sim.h"

#include "foundation/app_log.h"
#include "foundation/clock.h"
#include "foundation/http_exchange.h"
#include "task_outcome.h"
#include "transmit/broadcast_data_decoder.h"
#include "transmit/broadcast_data_receiver.h"
#include "transmit/broadcast_message.h"
#include "transmit/broadcast_overlay.h"
#include "transmit/host_publisher.h"
#include "transmit/ptt_controller.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

using namespace tolvex;
using namespace tolvex::testing;

namespace {

constexpr qint64 lateBy = 100;  // ms beyond the heartbeat's period

// Resident memory of this process in kB (the engine runs in it too).
qint64 residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

// Counts continuity-counter breaks per PID in a transport stream that
// arrives in pieces of any size.
class ContinuityCheck {
public:
    void feed(const QByteArray &piece)
    {
        m_pending += piece;
        qsizetype at = 0;
        while (m_pending.size() - at >= 188) {
            if (uchar(m_pending[at]) != 0x47) {
                ++at;  // resynchronise on the next sync byte
                ++m_resyncs;
                continue;
            }
            packet(reinterpret_cast<const uchar *>(m_pending.constData() + at));
            at += 188;
        }
        m_pending.remove(0, at);
    }
    qint64 errors() const { return m_errors; }
    qint64 packets() const { return m_packets; }
    qint64 resyncs() const { return m_resyncs; }

private:
    void packet(const uchar *p)
    {
        ++m_packets;
        const int pid = ((p[1] & 0x1F) << 8) | p[2];
        if (pid == 0x1FFF)
            return;
        const bool payload = p[3] & 0x10;
        const int counter = p[3] & 0x0F;
        const bool discontinuity = (p[3] & 0x20) && p[4] > 0 && (p[5] & 0x80);
        int &last = m_last[pid];
        if (payload && last >= 0 && !discontinuity) {
            // A repeated packet keeps its counter; anything else must step by one.
            if (counter != ((last + 1) & 0x0F) && counter != last)
                ++m_errors;
        }
        if (payload)
            last = counter;
    }

    QByteArray m_pending;
    std::array<int, 0x2000> m_last = [] {
        std::array<int, 0x2000> all{};
        all.fill(-1);
        return all;
    }();
    qint64 m_errors = 0;
    qint64 m_packets = 0;
    qint64 m_resyncs = 0;
};

PublishRequest carouselRequest(const DvbDevice &device, const BroadcastMessage &message)
{
    PublishRequest request = dvbRequest(device.udpEndpoint());
    request.message = message;
    return request;
}

}  // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    const bool check = arguments.contains(QStringLiteral("--check"));
    QStringList rest = arguments;
    rest.removeAll(QStringLiteral("--check"));
    const int minutes = rest.isEmpty() ? 30 : std::clamp(rest.first().toInt(), 1, 24 * 60);

    QTemporaryDir logDir;
    AppLogEnvironment environment;
    environment.folder = logDir.path();
    AppLog::replaceFile(std::make_unique<AppLogFile>(environment));
    AppLog::open();

    SteadyClock clock;
    bench::ArmedBoard armed(clock);
    if (!armed.arm())
        return 1;
    sim::BoardSim &board = *armed.board;
    DvbClient &client = armed.client;
    const DvbDevice device = *armed.device;

    // Heartbeats, timed as they leave.
    QElapsedTimer sinceStart;
    sinceStart.start();
    std::optional<qint64> lastBeatMs;
    qint64 beats = 0;
    qint64 lateBeats = 0;
    qint64 worstGapMs = 0;
    qint64 failedBeats = 0;
    const qint64 periodMs = std::chrono::duration_cast<std::chrono::milliseconds>(DvbTxHeartbeat::period).count();
    const auto heartbeat = std::make_shared<DvbTxHeartbeat>(
        [&]() -> QCoro::Task<> {
            const qint64 now = sinceStart.elapsed();
            if (lastBeatMs) {
                const qint64 gap = now - *lastBeatMs;
                worstGapMs = std::max(worstGapMs, gap);
                if (gap > periodMs + lateBy)
                    ++lateBeats;
            }
            lastBeatMs = now;
            ++beats;
            return client.txHeartbeat(device);
        },
        [] {}, [&](const std::exception &, int) { ++failedBeats; },
        std::make_unique<DvbDeadmanWarning>([&] { return clock.now(); }, [] {}, clock), clock);
    heartbeat->start();
    (void)QTest::qWaitFor([&] { return board.rxLocked(); }, 20000);

    // Our own signal back from the board: the data reader and a plain reader
    // checking the transport stream.
    qint64 messagesReceived = 0;
    BroadcastDataDecoder decoder([&](const BroadcastMessage &) { ++messagesReceived; }, [] {}, clock);
    BroadcastDataReceiver dataReceiver(decoder, [](const StationError &) {}, clock);
    launch(dataReceiver.start(device.rxStream(), client.authHeaders(device.rxStream())));
    ContinuityCheck continuity;
    qint64 receivedBytes = 0;
    HttpRequest play;
    play.url = device.rxStream();
    play.headers = client.authHeaders(play.url);
    HttpExchange player(clock);
    auto playing = launch(player.stream(play, {}, [&](const QByteArray &piece) {
        receivedBytes += piece.size();
        continuity.feed(piece);
    }));

    int exitCode = 0;
    std::vector<qint64> memory;
    qint64 droppedAtStart = 0;
    {
        PttStation station;
        const BroadcastMessage message(QStringLiteral("CQ CQ de N0CALL soak"), std::nullopt);
        launch(station.ptt.start(carouselRequest(device, message)));
        if (!QTest::qWaitFor([&] { return station.ptt.state() == Connection::streaming; }, 20000)) {
            std::fprintf(stderr, "the programme did not start streaming\n");
            return 1;
        }
        droppedAtStart = station.mixer->droppedFrames();
        std::printf("soak: DVB udp to the simulated board for %d min\n", minutes);
        std::printf("minute  resident MB  heartbeats  late  TS packets  continuity errors  frames dropped  messages\n");
        std::fflush(stdout);
        bool streamingThroughout = true;
        for (int minute = 1; minute <= minutes; ++minute) {
            QElapsedTimer lap;
            lap.start();
            while (lap.elapsed() < 60'000) {
                QTest::qWait(200);
                if (station.ptt.state() != Connection::streaming)
                    streamingThroughout = false;
            }
            memory.push_back(residentKb());
            std::printf("%6d  %11.1f  %10lld  %4lld  %10lld  %17lld  %14lld  %8lld\n", minute,
                        double(memory.back()) / 1024.0, static_cast<long long>(beats),
                        static_cast<long long>(lateBeats), static_cast<long long>(continuity.packets()),
                        static_cast<long long>(continuity.errors()),
                        static_cast<long long>(station.mixer->droppedFrames() - droppedAtStart),
                        static_cast<long long>(messagesReceived));
            std::fflush(stdout);
        }
        const bool onAir = board.onAir();
        const qint64 dropped = station.mixer->droppedFrames() - droppedAtStart;

        auto stopped = launch(station.ptt.stop());
        (void)QTest::qWaitFor([&] { return stopped->done; }, 20000);
        heartbeat->stop();
        finish(client.stopTx(device));
        finish(dataReceiver.close());
        player.close();
        (void)QTest::qWaitFor([&] { return playing->done; }, 5000);

        // Memory after the first minute, when the buffers have filled.
        const qint64 settled = memory.front();
        const qint64 highest = *std::max_element(memory.begin(), memory.end());
        const double growth = settled > 0 ? 100.0 * double(highest - settled) / double(settled) : 0.0;
        std::printf("memory growth after the first minute: %.1f %% (goal: at most 5 %%)\n", growth);
        std::printf("heartbeats late by more than %lld ms: %lld of %lld (worst gap %lld ms; failed %lld)\n",
                    static_cast<long long>(lateBy), static_cast<long long>(lateBeats),
                    static_cast<long long>(beats), static_cast<long long>(worstGapMs),
                    static_cast<long long>(failedBeats));
        std::printf("TS continuity errors in the received stream: %lld of %lld packets (resyncs %lld)\n",
                    static_cast<long long>(continuity.errors()), static_cast<long long>(continuity.packets()),
                    static_cast<long long>(continuity.resyncs()));
        std::printf("frames dropped: %lld\n", static_cast<long long>(dropped));
        std::printf("messages received: %lld; board on air to the end: %s; streaming throughout: %s\n",
                    static_cast<long long>(messagesReceived), onAir ? "yes" : "no",
                    streamingThroughout ? "yes" : "no");

        if (check) {
            const auto fail = [&](const char *why) {
                std::fprintf(stderr, "soak check failed: %s\n", why);
                exitCode = 1;
            };
            if (growth > 5.0)
                fail("memory grew by more than 5 % after the first minute");
            if (!streamingThroughout)
                fail("the programme stopped streaming");
            if (!onAir)
                fail("the board left the air");
            if (messagesReceived == 0)
                fail("no broadcast message came back");
            if (continuity.packets() == 0)
                fail("no stream came back from the board");
            if (failedBeats > 0)
                fail("a heartbeat failed");
        }
    }
    AppLog::replaceFile(nullptr);
    return exitCode;
}
