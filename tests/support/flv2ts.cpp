// flv2ts INPUT.flv OUTPUT.ts [--callsign TEXT] [--message TEXT]
//
// Turns an FLV file into a transport stream through the station's muxer, as
// the bridge would on air, so that real tools can judge the output. With a
// message, the broadcast-data carousel runs on the file's own time line.
//
// It reads, muxes and writes one tag at a time, so memory stays that of one
// tag whatever the file's length. Exit status: 0 for a whole file; 3 for a
// file cut short inside a tag, whose output then holds every tag before the
// cut (stderr says so); 1 for any other failure; 2 for bad arguments.

#include "flv_file.h"
#include "foundation/errors.h"
#include "transmit/broadcast_data_mux.h"
#include "transmit/flv_ts_muxer.h"

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <deque>

using namespace tolvex;
using namespace tolvex::testing;

namespace {

// Tags kept back while the first video tag, which tells H.264 from HEVC, has
// not come yet; a file with no video in its first tags is taken as H.264.
constexpr size_t maxTagsBeforeVideo = 256;
// Output goes to the file in pieces of about this size, not a write per tag.
constexpr qsizetype writeSize = 1 << 20;

bool isEnhancedHevc(const QByteArray &payload)
{
    return payload.size() >= 5 && (payload[0] & 0x80) && payload.mid(1, 4) == "hvc1";
}

int usage()
{
    QTextStream(stderr) << "usage: flv2ts INPUT.flv OUTPUT.ts [--callsign TEXT] [--message TEXT]\n";
    return 2;
}

class Converter {
public:
    Converter(QString callsign, const QString &message, QFile &out)
        : m_callsign(std::move(callsign))
        , m_out(out)
    {
        if (!message.isEmpty())
            m_carousel.setMessage(BroadcastMessage(message, std::nullopt));
    }

    // False when the output cannot be written.
    bool take(FlvTag tag)
    {
        if (!m_muxer) {
            if (tag.type != FlvTag::video && m_waiting.size() < maxTagsBeforeVideo) {
                // Kept past the reader's next tag: a copy of its own.
                tag.payload.detach();
                m_waiting.push_back(std::move(tag));
                return true;
            }
            const bool hevc = tag.type == FlvTag::video && isEnhancedHevc(tag.payload);
            m_muxer.emplace(hevc, !hevc, m_callsign);
            m_startMs = m_waiting.empty() ? tag.timestampMs : m_waiting.front().timestampMs;
            for (; !m_waiting.empty(); m_waiting.pop_front()) {
                if (!mux(m_waiting.front()))
                    return false;
            }
        }
        return mux(tag);
    }

    bool finish()
    {
        for (; !m_waiting.empty(); m_waiting.pop_front()) {
            if (!m_muxer)
                m_muxer.emplace(false, true, m_callsign);
            if (!mux(m_waiting.front()))
                return false;
        }
        return write();
    }

    // Writes what is muxed so far.
    bool write()
    {
        const bool written = m_out.write(m_pending) == m_pending.size() && m_out.flush();
        m_pending.resize(0);  // keeps its capacity for the next piece
        return written;
    }

private:
    bool mux(const FlvTag &tag)
    {
        const qsizetype before = m_pending.size();
        if (tag.type == FlvTag::video)
            m_muxer->video(tag.timestampMs, tag.payload, m_pending);
        else if (tag.type == FlvTag::audio)
            m_muxer->audio(tag.timestampMs, tag.payload, m_pending);
        if (m_pending.size() == before)
            return true;
        if (m_muxer->hasFirstKeyframe())
            m_pending.append(m_carousel.takeDue((tag.timestampMs - m_startMs) * 1000));
        return m_pending.size() < writeSize || write();
    }

    QString m_callsign;
    QFile &m_out;
    BroadcastDataMux m_carousel;
    std::optional<FlvTsMuxer> m_muxer;
    std::deque<FlvTag> m_waiting;
    std::int64_t m_startMs = 0;
    QByteArray m_pending;
};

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
    QFile output(files[1]);
    if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        QTextStream(stderr) << "flv2ts: cannot write " << files[1] << "\n";
        return 1;
    }
    FlvReader reader(input);
    Converter converter(callsign, message, output);
    try {
        while (std::optional<FlvTag> tag = reader.next()) {
            if (!converter.take(std::move(*tag))) {
                QTextStream(stderr) << "flv2ts: cannot write " << files[1] << "\n";
                return 1;
            }
        }
        if (!converter.finish()) {
            QTextStream(stderr) << "flv2ts: cannot write " << files[1] << "\n";
            return 1;
        }
    } catch (const StationError &error) {
        // What was muxed before the fault is kept.
        converter.write();
        QTextStream(stderr) << "flv2ts: " << error.message() << " (after " << reader.count() << " tags)\n";
        return 1;
    }
    if (reader.isCut()) {
        QTextStream(stderr) << "flv2ts: " << files[0] << " is cut short after " << reader.count()
                            << " whole tags; the output holds those\n";
        return 3;
    }
    return 0;
}
