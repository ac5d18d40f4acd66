// The latency stamp read out of a received picture. A picture is a PNG file
// (the seeds: programme frames with a stamp drawn as the host draws it), or
// else two little-endian 16-bit sizes and the pixels as 8-bit BGRA rows, as the player
// hands them over, which may fall short of the sizes. A stamp's value fits
// its 14 bits and a latency is given only inside the plausible window.

#include "fuzz_support.h"

#include "transmit/latency_stamp.h"

#include <QImage>
#include <QtEndian>

using namespace tolvex;

namespace {

std::int64_t nowMs = 1'765'000'000'000;  // a fixed wall clock, so each input reads the same

void check(QByteArrayView frame, int width, int height)
{
    const std::optional<int> value = readLatencyStamp(frame, width, height);
    if (value && (*value < 0 || *value >= (1 << 14)))
        __builtin_trap();
    const std::optional<std::int64_t> latency = decodeLatencyStamp(frame, width, height, nowMs);
    if (latency && (!value || !latencyDeltaPlausible(*latency)))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::ensureApplication();
    // A mutated PNG mostly fails its checksums; the decoder's complaint
    // about each would drown the fuzzer's own report.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes = fuzz::bytes(data, size);
    if (bytes.startsWith("\x89PNG")) {
        QImage picture;
        if (!picture.loadFromData(bytes, "PNG") || qint64(picture.width()) * picture.height() > 4096 * 4096)
            return 0;
        picture = picture.convertToFormat(QImage::Format_ARGB32);  // B, G, R, A in memory on little-endian
        QByteArray frame;
        for (int y = 0; y < picture.height(); ++y)
            frame.append(reinterpret_cast<const char *>(picture.constScanLine(y)), qsizetype(picture.width()) * 4);
        check(frame, picture.width(), picture.height());
        return 0;
    }
    if (size < 4)
        return 0;
    const int width = qFromLittleEndian<quint16>(data);
    const int height = qFromLittleEndian<quint16>(data + 2);
    check(bytes.sliced(4), width, height);
    return 0;
}
