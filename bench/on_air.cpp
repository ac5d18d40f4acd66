// on_air: glass-to-glass latency of a DVB "udp" transmission. The host
// engine's programme is stamped with the wall clock, encoded, bridged
// to a transport stream and sent to the simulated board, which plays back what
// it receives on its receive stream; the station's own player (libmpv, with
// the low-latency receive buffer and its live-edge chase) shows it, and the
// stamp of the shown picture is read every 100 ms for 60 s.
//
// The reference is the floor no such chain can beat: four frame intervals
// (capture, encode, decode, display). Prints the median and the 95th
// percentile, where the time goes (up to the board's output, read by a second
// reader that decodes the board's stream as it arrives; the player's receive
// buffer; the rest of the player), and last the ratio of the median to the
// floor.
//
// Usage: build/bench/on_air [SECONDS]   (60 by default)

#include "armed_board.h"
#include "ptt_station.h"

#include "board/dvb_client.h"
#include "board/dvb_tx_heartbeat.h"
#include "board/receive_buffer.h"
#include "board_sim.h"

#include "foundation/app_log.h"
#include "foundation/clock.h"
#include "foundation/mpv_library.h"
#include "station/mpv_player.h"
#include "task_outcome.h"
#include "transmit/broadcast_overlay.h"
#include "transmit/latency_stamp.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tolvex;
using namespace tolvex::testing;

namespace {

const QHostAddress boardAddress(QStringLiteral("127.0.9.71"));

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto at = std::size_t(std::clamp(std::ceil(p * double(values.size())) - 1, 0.0, double(values.size() - 1)));
    return values[at];
}

// The board's receive stream decoded as it arrives (FFmpeg with no
// buffering of its own, on a thread of its own), every picture's stamp read
// at once: what the chain up to the board's output costs, without the
// player's buffers.
class DirectReader {
public:
    DirectReader(const QUrl &url, const QList<HttpHeader> &headers, QSize size) : m_size(size)
    {
        QByteArray headerText;
        for (const auto &[name, value] : headers)
            headerText += name + ": " + value + "\r\n";
        const QByteArray location = url.toEncoded();
        int ends[2];
        if (pipe(ends) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(ends[1], STDOUT_FILENO);
            close(ends[0]);
            close(ends[1]);
            execlp("ffmpeg", "ffmpeg", "-hide_banner", "-loglevel", "quiet", "-headers", headerText.constData(),
                   "-fflags", "nobuffer", "-flags", "low_delay", "-probesize", "200000", "-analyzeduration", "200000",
                   "-i", location.constData(), "-map", "0:v", "-fps_mode", "passthrough", "-f", "rawvideo",
                   "-pix_fmt", "bgra", "-", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(ends[1]);
        m_pipe = fdopen(ends[0], "r");
        if (m_pipe)
            m_thread = std::thread([this] { run(); });
    }
    ~DirectReader()
    {
        m_stop = true;
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_thread.joinable())
            m_thread.join();
        if (m_pipe)
            std::fclose(m_pipe);
    }
    std::vector<double> latencies() const
    {
        std::lock_guard lock(m_mutex);
        return m_latencies;
    }

private:
    void run()
    {
        QByteArray frame(m_size.width() * m_size.height() * 4, Qt::Uninitialized);
        while (!m_stop && std::fread(frame.data(), 1, std::size_t(frame.size()), m_pipe) == std::size_t(frame.size())) {
            const auto delay = decodeLatencyStamp(frame, m_size.width(), m_size.height(),
                                                  QDateTime::currentMSecsSinceEpoch());
            if (delay && latencyDeltaPlausible(*delay)) {
                std::lock_guard lock(m_mutex);
                m_latencies.push_back(double(*delay));
            }
        }
    }
    QSize m_size;
    pid_t m_pid = -1;
    FILE *m_pipe = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<double> m_latencies;
};

}  // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::clamp(QByteArray(argv[1]).toInt(), 5, 3600) : 60;
    QTemporaryDir logDir;
    AppLogEnvironment environment;
    environment.folder = logDir.path();
    AppLog::replaceFile(std::make_unique<AppLogFile>(environment));
    AppLog::open();

    SteadyClock clock;
    bench::ArmedBoard armed(boardAddress, clock);
    if (!armed.arm())
        return 1;
    sim::BoardSim &board = *armed.board;
    DvbClient &client = armed.client;
    const DvbDevice device = *armed.device;
    const auto heartbeat = std::make_shared<DvbTxHeartbeat>(
        [&] { return client.txHeartbeat(device); }, [] {}, [](const std::exception &, int) {},
        std::make_unique<DvbDeadmanWarning>([&] { return clock.now(); }, [] {}, clock), clock);
    heartbeat->start();
    (void)QTest::qWaitFor([&] { return board.rxLocked(); }, 20000);

    PttStation station;
    PublishRequest request = dvbRequest(device.udpEndpoint());
    // The camera-off card, since the synthetic camera's colour bars put
    // magenta and cyan behind the stamp, which hide its markers.
    request.camera = false;
    request.latencyStamp = true;
    request.dvbLowLatency = true;
    launch(station.ptt.start(request));
    if (!QTest::qWaitFor([&] { return station.ptt.state() == Connection::streaming; }, 20000)) {
        std::fprintf(stderr, "the programme did not start streaming\n");
        return 1;
    }

    // The station's player as the reception road sets it up for a DVB board
    // with low latency on.
    MpvLibrary::ensureInitialized();
    MpvPlayer player(MpvPlayer::Options{true, false});
    std::unique_ptr<QWidget> view(player.createVideoView());
    view->resize(854, 480);
    // Shown, so that libmpv renders every frame as the screen would.
    view->show();
    const LiveReceiveBuffer &buffer = DvbReceiveBuffer::forLowLatency(true);
    for (const auto &[name, value] : buffer.mpvOptions())
        finish(player.setOption(name, value));
    auto opened = finish(player.openStream(device.rxStream(), client.authHeaders(device.rxStream())), 20000);
    if (!opened->value) {
        std::fprintf(stderr, "the player did not open the board's stream: %s\n", qPrintable(opened->errorText()));
        return 1;
    }
    if (!QTest::qWaitFor([&] { return player.position() > 1.0; }, 30000)) {
        std::fprintf(stderr, "the board's stream did not play\n");
        return 1;
    }

    DirectReader direct(device.rxStream(), client.authHeaders(device.rxStream()), QSize(854, 480));
    std::vector<double> latencies;
    std::vector<double> buffers;
    int unread = 0;
    int chases = 0;
    QElapsedTimer measuring;
    measuring.start();
    while (measuring.elapsed() < seconds * 1000LL) {
        QTest::qWait(100);
        const auto frame = finish(player.currentFrame());
        if (frame->value && *frame->value && (*frame->value)->format() == QImage::Format_ARGB32) {
            const QImage &picture = **frame->value;
            const QByteArrayView pixels(picture.constBits(), picture.sizeInBytes());
            const auto delay = decodeLatencyStamp(pixels, picture.width(), picture.height(),
                                                  QDateTime::currentMSecsSinceEpoch());
            // A stale or misread stamp is no latency, as on the screen.
            if (delay && latencyDeltaPlausible(*delay))
                latencies.push_back(double(*delay));
            else
                ++unread;
        } else {
            ++unread;
        }
        buffers.push_back(std::max(0.0, (player.bufferedEnd() - player.position()) * 1000.0));
        // The live-edge chase, as the reception road runs it.
        const auto cache = finish(player.property(QStringLiteral("demuxer-cache-state")));
        const auto position = finish(player.property(QStringLiteral("time-pos")));
        if (cache->value && position->value) {
            if (const std::optional<double> skip = liveChaseSkip(buffer, *cache->value, *position->value)) {
                finish(player.command({QStringLiteral("seek"), QString::number(*skip, 'f', 3),
                                       QStringLiteral("relative")}));
                ++chases;
            }
        }
    }

    finish(player.stop());
    auto stopped = launch(station.ptt.stop());
    (void)QTest::qWaitFor([&] { return stopped->done; }, 20000);
    heartbeat->stop();
    finish(client.stopTx(device));
    finish(player.dispose());
    view.reset();
    AppLog::replaceFile(nullptr);

    if (latencies.empty()) {
        std::fprintf(stderr, "no latency stamp could be read (%d frames unread)\n", unread);
        return 1;
    }
    const double frameMs = 1000.0 / request.outputFrameRate();
    const double floorMs = 4 * frameMs;
    const double median = percentile(latencies, 0.5);
    std::printf("on_air: DVB udp to the simulated board and back, %d s, %zu stamps read, %d frames unread, "
                "%d live-edge chases\n",
                seconds, latencies.size(), unread, chases);
    std::printf("glass-to-glass median: %.1f ms\n", median);
    std::printf("glass-to-glass 95th percentile: %.1f ms\n", percentile(latencies, 0.95));
    // Where the time goes: up to the board's output (stamp, composition,
    // encode, RTMP, bridge, board), the player's receive cache, and the rest
    // of the player (its decoder queue, the sound output it keeps pictures in
    // step with, display).
    const std::vector<double> directLatencies = direct.latencies();
    const double boardOutput = percentile(directLatencies, 0.5);
    const double cache = percentile(buffers, 0.5);
    std::printf("up to the board's output, decoded at once (median of %zu pictures): %.1f ms\n",
                directLatencies.size(), boardOutput);
    std::printf("player's receive buffer (median): %.1f ms\n", cache);
    std::printf("rest of the player (decoder queue, sound output, display): %.1f ms\n",
                std::max(0.0, median - boardOutput - cache));
    std::printf("floor: four frame intervals of %.2f ms = %.1f ms\n", frameMs, floorMs);
    std::printf("ratio median / floor: %.2f\n", median / floorMs);
    return 0;
}
