// A board's performance stream: server-sent events whose data are the
// board's JSON samples. The stream runs to the first NUL; the bytes after it
// cut it into the pieces it arrives in (without them, single bytes). The
// events must not depend on how the stream was cut; each event's data is
// read as the feed reads it, as a sample and as a history reply, and must be
// accepted as JSON exactly when the project's JSON parser accepts it and it
// nests no deeper than a board's text may; the samples then go through the
// rates and the CSV export as the task manager keeps them.

#include "fuzz_support.h"

#include "board/board_json.h"
#include "foundation/json_nesting.h"
#include "taskmanager/board_perf_csv.h"
#include "taskmanager/board_perf_reading.h"
#include "taskmanager/sse_decoder.h"

using namespace tolvex;

namespace {

struct Decoded {
    std::vector<SseEvent> events;
    std::vector<Nanos> retries;
    bool failed = false;

    bool operator==(const Decoded &) const = default;
};

Decoded decode(const QList<QByteArrayView> &pieces)
{
    Decoded out;
    SseDecoder decoder(
        [&out](const SseEventView &event) {
            out.events.push_back(event.toEvent());
            return true;
        },
        [&out](Nanos delay) { out.retries.push_back(delay); });
    bool going = true;
    for (const QByteArrayView piece : pieces) {
        if (!(going = decoder.feed(piece)))
            break;
    }
    if (going)
        decoder.finish();
    out.failed = !decoder.error().isEmpty();
    return out;
}

// The sample's texts, which a shared set of texts may supply.
QStringList texts(const std::optional<BoardPerfSample> &sample)
{
    QStringList out;
    if (!sample)
        return out;
    for (const BoardNet &net : sample->net)
        out << net.iface;
    for (const BoardProcess &process : sample->procs)
        out << process.name;
    if (sample->rx)
        out << sample->rx->fecRate.value_or(QStringLiteral("(none)"));
    if (sample->fpga) {
        out << sample->fpga->part.value_or(QStringLiteral("(none)"));
        for (const BoardFpgaBlock &block : sample->fpga->blocks)
            out << block.name;
    }
    return out;
}

// The JSON library's tree of the text, discarded when the library refuses
// the text or when it nests deeper than the sample reader takes.
Json parseWithinNesting(const QByteArray &text)
{
    return parseJsonWithin(text, maxBoardPerfNesting);
}

// The history the feed takes from a reply, by the JSON library's tree.
std::optional<std::vector<qint64>> historyOf(const Json &reply)
{
    const Json &ok = boardjson::member(reply, "ok");
    const Json &list = boardjson::member(reply, "samples");
    if (!ok.is_boolean() || !ok.get<bool>() || !list.is_array())
        return std::nullopt;
    std::vector<qint64> out;
    for (const Json &element : list) {
        if (const auto sample = BoardPerfSample::tryParse(element))
            out.push_back(sample->tMs);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::TextAndChoices input(data, size);
    const QByteArrayView stream(input.text);

    QList<QByteArrayView> pieces;
    for (qsizetype at = 0; at < stream.size();) {
        const qsizetype length = input.hasChoices()
            ? input.choices.ConsumeIntegralInRange<qsizetype>(1, std::min<qsizetype>(stream.size() - at, 4096))
            : 1;
        pieces.append(stream.sliced(at, length));
        at += length;
    }
    const Decoded whole = decode({stream});
    const Decoded cut = decode(pieces);
    if (!(whole == cut))
        __builtin_trap();

    QList<BoardPerfSample> samples;
    // As the feed keeps them: across the events of one stream.
    BoardPerfTexts shared;
    BoardPerfReader reader;
    for (const SseEvent &event : whole.events) {
        const QByteArray text = event.data.toUtf8();
        const BoardPerfReading reading = readBoardPerf(text);
        if (texts(readBoardPerf(text, &shared).sample) != texts(reading.sample))
            __builtin_trap();
        if (texts(reader.read(text).sample) != texts(reading.sample))
            __builtin_trap();
        const Json parsed = parseWithinNesting(text);
        if (reading.json == parsed.is_discarded())
            __builtin_trap();
        std::optional<std::vector<qint64>> history;
        if (const auto read = reader.history(text)) {
            history.emplace();
            for (const BoardPerfSample &sample : *read)
                history->push_back(sample.tMs);
        }
        if (history != (parsed.is_discarded() ? std::nullopt : historyOf(parsed)))
            __builtin_trap();
        if (!reading.json)
            continue;
        if (reading.object != parsed.is_object() || (reading.sample && !reading.object))
            __builtin_trap();
        const std::optional<BoardPerfSample> again = BoardPerfSample::tryParse(parsed);
        if (reading.sample.has_value() != again.has_value() || (again && again->tMs != reading.sample->tMs))
            __builtin_trap();
        if (reading.sample)
            samples.append(std::move(*reading.sample));
    }
    if (samples.isEmpty())
        return 0;
    counterRates(samples, [](const BoardPerfSample &s) { return s.rx ? s.rx->okPkts : OptInt(); });
    counterRates(samples, [](const BoardPerfSample &s) { return s.tx ? s.tx->underruns : OptInt(); });
    const QString csv = boardPerfCsv(samples);
    if (csv.count(QLatin1Char('\n')) < samples.size() + 1)
        __builtin_trap();
    return 0;
}
