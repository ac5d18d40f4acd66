// flv2ts INPUT.flv OUTPUT.ts [--callsign TEXT] [--message TEXT]
//
// Turns an FLV file into a transport stream through the station's muxer, as
// the bridge would on air, so that real tools can judge the output. With a
// message, the broadcast-data carousel runs on the file's own time line.

#include "flv_file.h"
#include "foundation/errors.h"
#include "transmit/broadcast_data_mux.h"
#include "transmit/flv_ts_muxer.h"

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

using namespace tolvex;
using namespace tolvex::testing;

namespace {

bool isEnhancedHevc(const QByteArray &payload)
{
    return payload.size() >= 5 && (payload[0] & 0x80) && payload.mid(1, 4) == "hvc1";
}

int usage()
{
    QTextStream(stderr) << "usage: flv2ts INPUT.flv OUTPUT.ts [--callsign TEXT] [--message TEXT]\n";
    return 2;
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString callsign;
    QString message;
    QStringList files;
    while (!args.isEmpty()) {
        const QString arg = args.takeFirst();
        if ((arg == u"--callsign" || arg == u"--message") && !args.isEmpty())
            (arg == u"--callsign" ? callsign : message) = args.takeFirst();
        else if (arg.startsWith(u"--"))
            return usage();
        else
            files.append(arg);
    }
    if (files.size() != 2)
        return usage();

    QFile input(files[0]);
    if (!input.open(QIODevice::ReadOnly)) {
        QTextStream(stderr) << "flv2ts: cannot read " << files[0] << "\n";
        return 1;
    }
    try {
        const QList<FlvTag> tags = parseFlv(input.readAll());
        bool hevc = false;
        for (const FlvTag &tag : tags) {
            if (tag.type == FlvTag::video) {
                hevc = isEnhancedHevc(tag.payload);
                break;
            }
        }

        FlvTsMuxer muxer(hevc, !hevc, callsign);
        BroadcastDataMux carousel;
        if (!message.isEmpty())
            carousel.setMessage(BroadcastMessage(message, std::nullopt));

        QByteArray output;
        const std::int64_t startMs = tags.isEmpty() ? 0 : tags.first().timestampMs;
        for (const FlvTag &tag : tags) {
            QByteArray packets;
            if (tag.type == FlvTag::video)
                packets = muxer.video(tag.timestampMs, tag.payload);
            else if (tag.type == FlvTag::audio)
                packets = muxer.audio(tag.timestampMs, tag.payload);
            if (packets.isEmpty())
                continue;
            output.append(packets);
            if (muxer.hasFirstKeyframe())
                output.append(carousel.takeDue((tag.timestampMs - startMs) * 1000));
        }

        QFile out(files[1]);
        if (!out.open(QIODevice::WriteOnly) || out.write(output) != output.size()) {
            QTextStream(stderr) << "flv2ts: cannot write " << files[1] << "\n";
            return 1;
        }
    } catch (const StationError &error) {
        QTextStream(stderr) << "flv2ts: " << error.message() << "\n";
        return 1;
    }
    return 0;
}
