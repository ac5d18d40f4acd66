// Writes seed transport streams for the broadcast-data decoder: an FLV file
// through the station's muxer with the broadcast-data carousel mixed in, as
// the UDP bridge sends it. Used by make-seeds only.
//
//   broadcast-seed OUTDIR FLV PICTURE

#include "fuzz_support.h"

#include "transmit/broadcast_data_mux.h"
#include "transmit/flv_ts_muxer.h"

#include <QDir>
#include <QFile>

using namespace tolvex;

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray transmission(const QByteArray &flv, const BroadcastMessage &message, int passes)
{
    FlvTsMuxer muxer(false, true, QStringLiteral("DL0TV"));
    BroadcastDataMux carousel;
    carousel.setMessage(message);
    QByteArray stream;
    std::int64_t last = 0;
    for (const fuzz::FlvTag &tag : fuzz::flvTags(flv)) {
        if (tag.type == 9)
            stream += muxer.video(tag.timestampMs, tag.payload);
        else if (tag.type == 8)
            stream += muxer.audio(tag.timestampMs, tag.payload);
        last = tag.timestampMs;
        if (muxer.hasFirstKeyframe())
            stream += carousel.takeDue(tag.timestampMs * 1000);
    }
    // The rest of the carousel's passes, without media.
    const std::int64_t end = last * 1000 + passes * broadcastPassTime(message).count();
    for (std::int64_t at = last * 1000; at <= end; at += 5'875)
        stream += carousel.takeDue(at);
    return stream;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    const QDir out(QString::fromLocal8Bit(argv[1]));
    out.mkpath(QStringLiteral("."));
    const QByteArray flv = readFile(QString::fromLocal8Bit(argv[2]));
    const QByteArray picture = readFile(QString::fromLocal8Bit(argv[3]));
    const QByteArray id = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    const struct {
        const char *name;
        BroadcastMessage message;
        int passes;
    } seeds[] = {
        {"text.ts", BroadcastMessage(QStringLiteral("CQ CQ de DL0TV, 437 MHz"), std::nullopt, id), 2},
        {"text-and-picture.ts", BroadcastMessage(QStringLiteral("QSL? 73"), picture, id), 1},
    };
    for (const auto &seed : seeds) {
        QFile file(out.filePath(QString::fromLatin1(seed.name)));
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        file.write(transmission(flv, seed.message, seed.passes));
    }
    return 0;
}
