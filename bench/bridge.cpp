// bridge: the same 60 s FLV (1280x720, 1.5 Mbit/s H.264 + AAC) is published by
// ffmpeg (`-c copy -f flv`, at ten times real time) once into the station's
// RtmpTsBridge, run as a program of its own (`rtmp2ts`), and once into FFmpeg
// doing the same job (`ffmpeg -listen 1 -i rtmp://... -c copy -f mpegts
// udp://...`). Both are counted the same way: the CPU time of the whole
// process, from its start to its end, as the kernel counted it. Both send to
// the same loopback port, where a reader checks that every picture and every
// AAC frame of the file arrived. Each side runs three times; the best run
// counts. The publisher's own CPU time is counted on neither side. Prints the
// CPU time per second of media of each and the ratio (ours / FFmpeg's) last.
//
// Usage: build/bench/bridge

#include "flv_file.h"
#include "spawn_arguments.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

extern char **environ;

using namespace tolvex;
using namespace tolvex::testing;

namespace {

constexpr int runs = 3;
constexpr double mediaSeconds = 60.0;

bool makeInput(const QString &path)
{
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30",
                            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "60",
                            "-c:v", "libx264", "-preset", "veryfast", "-b:v", "1500k", "-maxrate", "1500k",
                            "-bufsize", "3000k", "-g", "60", "-c:a", "aac", "-b:a", "96k", "-f", "flv", path});
    return ffmpeg.waitForFinished(600'000) && ffmpeg.exitStatus() == QProcess::NormalExit
        && ffmpeg.exitCode() == 0;
}

// Pictures and AAC frames in a stream.
struct Media {
    qint64 pictures = 0;
    qint64 sounds = 0;
};

// What the file holds: its coded pictures and its AAC frames.
Media mediaOf(const QByteArray &flv)
{
    Media media;
    for (const FlvTag &tag : parseFlv(flv)) {
        if (tag.payload.size() < 2)
            continue;
        if (tag.type == FlvTag::video && (tag.payload[0] & 0x0F) == 7 && tag.payload[1] == 1)
            ++media.pictures;
        else if (tag.type == FlvTag::audio && (quint8(tag.payload[0]) >> 4) == 10 && tag.payload[1] == 1)
            ++media.sounds;
    }
    return media;
}

// A child started without QProcess, so that wait4 can give its own CPU time;
// with `output`, its standard output goes to that pipe.
pid_t spawn(const QStringList &arguments, int output = -1)
{
    const bench::SpawnArguments command(arguments);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output >= 0)
        posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    pid_t pid = -1;
    if (posix_spawnp(&pid, command.program(), &actions, nullptr, command.argv(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

double seconds(const timeval &time)
{
    return double(time.tv_sec) + double(time.tv_usec) / 1e6;
}

// CPU seconds of a child, once it has ended; -1 when it failed.
double awaitChild(pid_t pid)
{
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Whether something listens on 127.0.0.1:port, seen without connecting to it.
bool listening(quint16 port)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray local = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields[1] == local && fields[3] == "0A")
            return true;
    }
    return false;
}

// Ten times real time: a publisher that sends the whole file at once and
// hangs up leaves FFmpeg's listener behind, and it drops the rest of the file
// when its answer to the publisher no longer goes through.
QStringList publisher(const QString &input, const QString &url)
{
    return {"ffmpeg", "-v", "error", "-readrate", "10", "-i", input, "-c", "copy", "-f", "flv", url};
}

// The loopback port both bridges send to, read on a thread of its own with a
// receive buffer deep enough for a whole file sent as fast as it goes. It
// counts the pictures (video PES) and the AAC frames (ADTS frames in audio
// PES, which a muxer may pack several to one) that arrive.
class Sink {
public:
    Sink()
    {
        m_socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        // Raising the buffer past the system's limit takes the right to; the
        // benchmark runs as root in a network namespace of its own.
        const int bytes = 256 << 20;
        if (::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
            ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_socket, reinterpret_cast<sockaddr *>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(m_socket, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        timeval timeout{0, 100'000};
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        m_thread = std::thread([this] { run(); });
    }
    ~Sink()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_socket);
    }
    quint16 port() const { return m_port; }

    // What came since the last call, once nothing has come for a while.
    Media take()
    {
        // Datagrams sent just before a sender ended may not be read yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int i = 0; i < 100 && !m_quiet; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard lock(m_mutex);
        for (auto &[pid, pes] : m_pending)
            count(pes);
        m_pending.clear();
        return std::exchange(m_media, {});
    }

private:
    void run()
    {
        std::vector<char> datagram(65536);
        while (!m_stop) {
            const ssize_t size = ::recv(m_socket, datagram.data(), datagram.size(), 0);
            m_quiet = size <= 0;
            if (size <= 0)
                continue;
            std::lock_guard lock(m_mutex);
            for (ssize_t at = 0; at + 188 <= size; at += 188)
                packet(reinterpret_cast<const quint8 *>(datagram.data() + at));
        }
    }

    void packet(const quint8 *packet)
    {
        if (packet[0] != 0x47 || !(packet[3] & 0x10))
            return;
        const int pid = ((packet[1] & 0x1F) << 8) | packet[2];
        int start = 4;
        if (packet[3] & 0x20)
            start += 1 + packet[4];
        if (start >= 188)
            return;
        QByteArray &pes = m_pending[pid];
        if (packet[1] & 0x40) {
            count(pes);
            pes.clear();
        }
        pes.append(reinterpret_cast<const char *>(packet + start), 188 - start);
    }

    void count(const QByteArray &pes)
    {
        if (pes.size() < 9 || pes[0] != 0 || pes[1] != 0 || pes[2] != 1)
            return;
        const quint8 stream = quint8(pes[3]);
        if ((stream & 0xF0) == 0xE0) {
            ++m_media.pictures;
        } else if ((stream & 0xE0) == 0xC0) {
            qsizetype at = 9 + quint8(pes[8]);
            while (at + 7 <= pes.size() && quint8(pes[at]) == 0xFF && (quint8(pes[at + 1]) & 0xF0) == 0xF0) {
                const int length = ((quint8(pes[at + 3]) & 3) << 11) | (quint8(pes[at + 4]) << 3)
                                   | (quint8(pes[at + 5]) >> 5);
                if (length < 7)
                    break;
                ++m_media.sounds;
                at += length;
            }
        }
    }

    int m_socket = -1;
    quint16 m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_quiet{false};
    std::mutex m_mutex;
    std::map<int, QByteArray> m_pending;
    Media m_media;
};

// One run of a side: its CPU seconds and what reached the sink; CPU -1 on
// failure.
struct Run {
    double cpu = -1;
    Media arrived;
};

// CPU seconds the bridge took for the whole file, as a program of its own.
double runOurs(const QString &input, quint16 sink)
{
    int output[2];
    if (pipe(output) != 0)
        return -1;
    const pid_t bridge = spawn({QStringLiteral(RTMP2TS), QStringLiteral("127.0.0.1:%1").arg(sink)}, output[1]);
    ::close(output[1]);
    QByteArray line;
    char byte = 0;
    while (::read(output[0], &byte, 1) == 1 && byte != '\n')
        line.append(byte);
    ::close(output[0]);
    if (bridge < 0 || !line.startsWith("rtmp://")) {
        if (bridge > 0)
            kill(bridge, SIGKILL);
        awaitChild(bridge);
        return -1;
    }
    const pid_t child = spawn(publisher(input, QString::fromUtf8(line)));
    const bool published = awaitChild(child) >= 0;
    const double used = awaitChild(bridge);
    return published ? used : -1;
}

// CPU seconds FFmpeg's listener took for the same job; -1 on failure.
double runFfmpeg(const QString &input, quint16 sink)
{
    const quint16 port = freePort();
    const QString url = QStringLiteral("rtmp://127.0.0.1:%1/app/key").arg(port);
    const pid_t listener = spawn({"ffmpeg", "-v", "error", "-listen", "1", "-i", url, "-c", "copy", "-f", "mpegts",
                                  QStringLiteral("udp://127.0.0.1:%1?pkt_size=1316").arg(sink)});
    for (int i = 0; i < 1000 && !listening(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const pid_t child = spawn(publisher(input, url));
    const double used = awaitChild(listener);
    return awaitChild(child) < 0 ? -1 : used;
}

template <typename Side>
std::optional<Run> best(Sink &sink, Side side)
{
    std::optional<Run> result;
    for (int i = 0; i < runs; ++i) {
        sink.take();
        Run run{side(), {}};
        run.arrived = sink.take();
        if (run.cpu < 0)
            return std::nullopt;
        if (!result || run.cpu < result->cpu)
            result = run;
    }
    return result;
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString input = dir.filePath(QStringLiteral("in.flv"));
    std::printf("making a 60 s 1280x720 FLV...\n");
    std::fflush(stdout);
    if (!makeInput(input)) {
        std::fprintf(stderr, "could not make the input with ffmpeg\n");
        return 1;
    }
    QFile file(input);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "could not read the input\n");
        return 1;
    }
    const Media sent = mediaOf(file.readAll());

    Sink sink;
    const std::optional<Run> ours = best(sink, [&] { return runOurs(input, sink.port()); });
    const std::optional<Run> ffmpeg = best(sink, [&] { return runFfmpeg(input, sink.port()); });
    if (!ours || !ffmpeg) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }
    std::printf("input: %lld bytes, %.0f s of media, %lld pictures, %lld AAC frames\n", QFileInfo(input).size(),
                mediaSeconds, sent.pictures, sent.sounds);
    std::printf("arrived from the station's bridge: %lld pictures, %lld AAC frames\n", ours->arrived.pictures,
                ours->arrived.sounds);
    std::printf("arrived from ffmpeg: %lld pictures, %lld AAC frames\n", ffmpeg->arrived.pictures,
                ffmpeg->arrived.sounds);
    std::printf("RtmpTsBridge (rtmp2ts, whole process): %.4f s CPU per second of media\n", ours->cpu / mediaSeconds);
    std::printf("ffmpeg -listen 1 ... -c copy -f mpegts udp:// (whole process): %.4f s CPU per second of media\n",
                ffmpeg->cpu / mediaSeconds);
    const auto whole = [&](const Media &arrived) {
        return arrived.pictures == sent.pictures && arrived.sounds == sent.sounds;
    };
    if (!whole(ours->arrived) || !whole(ffmpeg->arrived)) {
        std::fprintf(stderr, "not every picture and AAC frame arrived\n");
        return 1;
    }
    std::printf("ratio (ours / FFmpeg's): %.3f\n", ours->cpu / ffmpeg->cpu);
    return 0;
}
