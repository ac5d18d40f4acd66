/*
 * Turns the performance JSON of the board into samples and works out figures such as counter rates
 * and FPGA resources from them. A text is copied into a buffer with spare room, simdjson walks it
 * forward once, and `_Reader` fills the sample classes member by member. JSON trees are written
 * out as text first and then take the same path, so both sources follow one set of rules. A defect
 * sets a failure mark that stays set; the functions around the reader look at it after the walk
 * and drop a half-filled result. `BoardPerfReader` keeps its parser, buffer and recent texts
 * between calls, so one reader serves one call at a time.
 */
#include "board_perf_sample.h"
#include "board_perf_reading.h"

#include "foundation/checked_number.h"
#include "foundation/errors.h"

#include <QByteArrayView>

#include <simdjson.h>

#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

namespace tolvex {

namespace {

namespace od = simdjson::ondemand;

// Reads JSON text straight into the sample's classes through simdjson's
// on-demand parser, which goes through the bytes once without building a
// tree. Every value is checked as it is passed, the ones no class reads
// included, so a text is accepted exactly when it is valid JSON; nesting is
// counted, never recursed, and a text deeper than maxBoardPerfNesting is
// refused. When a key repeats, the last one counts. Any defect marks the
// reader failed and the caller drops whatever it read.
class _Reader {
public:
    // `texts` is borrowed, not owned, and has to outlive the reader. With null, `text()` makes a
    // new string for each text it reads.
    explicit _Reader(BoardPerfTexts *texts = nullptr) : m_texts(texts) {}

    bool failed() const { return m_failed; }

    // Calls `member` with each key and its value; it must read or skip the value.
    template <class F>
    void members(od::object object, F &&member)
    {
        // An error of the iteration itself travels inside `field` and shows up at the key check
        // below, so the loop needs no test of its own.
        for (auto field : object) {
            std::string_view key;
            od::value value;
            if (!check(field.unescaped_key().get(key)) || !check(field.value().get(value)))
                return;
            member(key, std::move(value));
            if (m_failed)
                return;
        }
    }

    // The reading rules: each reads the value whatever it is and gives the
    // rule's result, none when the value is of another type.
    OptReal number(od::value value)
    {
        // A null, a text or a container here gives none without failing the reader, so one odd
        // member does not cost the whole sample.
        if (!is(value, od::json_type::number))
            return std::nullopt;
        double real = 0;
        // simdjson refuses a real that overflows to infinity, as JSON does.
        if (!check(value.get_double().get(real)))
            return std::nullopt;
        return real;
    }

    // Tries the narrowest reading first: 9223372036854775807 fits and is returned exactly, while
    // one more than that fits only the unsigned type and gives none. A number such as 48.0 fails
    // both integer readings and goes through `roundedInteger` as a real.
    OptInt integer(od::value value)
    {
        if (!is(value, od::json_type::number))
            return std::nullopt;
        std::int64_t exact = 0;
        // A refused integer reading is no defect, so it bypasses `check()`. It also leaves the
        // value unread, which is what allows the next two attempts on the same value.
        if (value.get_int64().get(exact) == simdjson::SUCCESS)
            return exact;
        // An unsigned 64-bit integer above the signed range is out of it; any
        // other number, an integer too long for 64 bits included, counts as
        // the real it reads as.
        std::uint64_t beyond = 0;
        if (value.get_uint64().get(beyond) == simdjson::SUCCESS)
            return std::nullopt;
        double real = 0;
        // This last attempt does go through `check()`: what cannot be read even as a real is no
        // valid number and fails the text.
        if (!check(value.get_double().get(real)))
            return std::nullopt;
        return roundedInteger<qint64>(real);
    }

    // The text's UTF-8, valid until the next text is read.
    std::optional<std::string_view> textBytes(od::value value)
    {
        if (!is(value, od::json_type::string))
            return std::nullopt;
        std::string_view out;
        if (!check(value.get_string().get(out)))
            return std::nullopt;
        return out;
    }

    // The bytes lie in the parser's memory, so they are turned into a QString of its own here, or
    // matched to a shared one, before reading goes on.
    std::optional<QString> text(od::value value)
    {
        const auto bytes = textBytes(std::move(value));
        if (!bytes)
            return std::nullopt;
        const QByteArrayView utf8(bytes->data(), qsizetype(bytes->size()));
        if (m_texts)
            return m_texts->text(utf8);
        return QString::fromUtf8(utf8);
    }

    // Takes the JSON values true and false and nothing else: 1 or "true" gives none. Callers
    // choose with `value_or` whether none becomes false or stays unknown.
    std::optional<bool> flag(od::value value)
    {
        if (!is(value, od::json_type::boolean))
            return std::nullopt;
        bool out = false;
        if (!check(value.get_bool().get(out)))
            return std::nullopt;
        return out;
    }

    // An object read by `read`, or none for any other value.
    template <class T>
    std::optional<T> part(od::value value, void (_Reader::*read)(od::object, T &))
    {
        // A value of another type has already been skipped by `is()` when this returns, so the
        // caller can go straight on to its next member.
        if (!is(value, od::json_type::object))
            return std::nullopt;
        od::object object;
        // `enter()` comes after the object is opened and is matched by the decrement below. A
        // failure in between leaves the count off, which no longer matters since nothing is read
        // after it.
        if (!check(value.get_object().get(object)) || !enter())
            return std::nullopt;
        // Starts from the defaults of the class, so a member that the board does not send keeps
        // its default.
        T out;
        (this->*read)(std::move(object), out);
        --m_depth;
        return out;
    }

    // The elements that are objects, each read by `read`; other elements are
    // skipped, and anything but an array gives an empty list.
    template <class T>
    QList<T> objects(od::value value, void (_Reader::*read)(od::object, T &))
    {
        // `[{"name":"a"}, 5, {"name":"b"}]` gives two entries: the 5 is checked and skipped by
        // `part()`, and the order of the others is kept.
        QList<T> out;
        elements(std::move(value), [&](od::value element) {
            if (auto one = part(std::move(element), read))
                out.append(std::move(*one));
        });
        return out;
    }

    // Each element of an array through `element`; nothing for any other value.
    template <class F>
    void elements(od::value value, F &&element)
    {
        if (!is(value, od::json_type::array))
            return;
        od::array array;
        if (!check(value.get_array().get(array)) || !enter())
            return;
        for (auto item : array) {
            od::value one;
            // Like a member, an element carries the iteration's error with it, so a broken list is
            // noticed at this check.
            if (!check(std::move(item).get(one)))
                return;
            // The callback must read or skip the element, since the next step of the loop
            // continues from where it left the parser.
            element(std::move(one));
            if (m_failed)
                return;
        }
        --m_depth;
    }

    // Any value, checked and passed over. Containers are walked with a
    // stack of their own, so a hostile depth cannot exhaust ours.
    void skip(od::value value)
    {
        // The frames are shared by all calls to `skip()`, which works because `skip()` is never
        // entered from within itself: `scalar()` opens containers on the frames and does not call
        // back.
        m_frames.clear();
        // A scalar is finished at once and leaves no frame. For a container, `scalar()` has pushed
        // the first frame and the loop takes over.
        if (!scalar(value))
            return;
        // Traced for `[[1],2]`: the outer and the inner list are pushed, 1 is checked and the
        // inner iterator moves on, the inner list ends and `leave()` moves the outer one, 2 is
        // checked, the outer list ends and no frame is left.
        while (!m_failed && !m_frames.empty()) {
            // This reference holds until `scalar()` below, which may push a frame and move the
            // vector's storage. That is why `advance()` fetches the top frame again.
            _Frame &frame = m_frames.back();
            od::value next;
            if (frame.isObject) {
                if (frame.field == frame.fieldsEnd) {
                    leave();
                    continue;
                }
                od::field field;
                std::string_view key;
                // The key is not used, but it is unescaped all the same so that a malformed one
                // fails the text.
                if (!check((*frame.field).get(field)) || !check(field.unescaped_key().get(key)))
                    return;
                next = std::move(field).value();
            } else {
                if (frame.element == frame.elementsEnd) {
                    leave();
                    continue;
                }
                if (!check((*frame.element).get(next)))
                    return;
            }
            // After a scalar the container can move on at once. After a newly opened container it
            // must not: its iterator waits until `leave()` has closed the inner one.
            if (!scalar(next))
                advance();
        }
    }

    // A sample from an element of a list, none when it is no sample.
    std::optional<BoardPerfSample> sampleElement(od::value value)
    {
        // An element that is no object is passed over without failing, so the rest of a history
        // list is still read.
        if (!is(value, od::json_type::object))
            return std::nullopt;
        od::object object;
        if (!check(value.get_object().get(object)) || !enter())
            return std::nullopt;
        BoardPerfSample out;
        // Members that no class reads, such as an "ok" inside a list element, are skipped here;
        // they have a meaning only at the top level of a reply.
        const OptInt tMs = sample(std::move(object), out, [this](std::string_view, od::value other) {
            skip(std::move(other));
        });
        --m_depth;
        // An object without a usable "t_ms" is valid JSON but no sample, so it is left out and the
        // reader does not fail.
        if (!tMs)
            return std::nullopt;
        out.tMs = *tMs;
        return out;
    }

    // The classes, each from the object the reader stands at.
    void cpu(od::object object, BoardCpu &out);
    void memory(od::object object, BoardMemory &out);
    void net(od::object object, BoardNet &out);
    void process(od::object object, BoardProcess &out);
    void rxCpu(od::object object, BoardRxCpu &out);
    void rx(od::object object, BoardRx &out);
    void tx(od::object object, BoardTx &out);
    void fpgaUtil(od::object object, BoardFpgaUtil &out);
    void fpgaBlock(od::object object, BoardFpgaBlock &out);
    void fpga(od::object object, BoardFpga &out);
    // The top level of a sample; `extra` sees the members no class reads.
    template <class F>
    OptInt sample(od::object object, BoardPerfSample &out, F &&extra);

    // The containers open around the value being read: the caller counts the
    // object it hands over.
    void setDepth(int depth) { m_depth = depth; }

private:
    // One open container of `skip()`. `isObject` tells which pair of iterators is in use; the
    // other pair stays at its default and must not be touched.
    struct _Frame {
        bool isObject = false;
        od::object_iterator field;
        od::object_iterator fieldsEnd;
        od::array_iterator element;
        od::array_iterator elementsEnd;
    };

    // Gives false after any earlier failure too, not just for `error`, so a chain of checks stops
    // at the first defect and the mark is never cleared.
    bool check(simdjson::error_code error)
    {
        if (error != simdjson::SUCCESS)
            m_failed = true;
        return !m_failed;
    }

    // Counts one more open container: the 64th is accepted and the 65th fails the reader. Whoever
    // calls this must lower `m_depth` again when the container is done.
    bool enter()
    {
        if (++m_depth > maxBoardPerfNesting)
            m_failed = true;
        return !m_failed;
    }

    // True when `value` is of `type`; otherwise it is skipped.
    bool is(od::value &value, od::json_type type)
    {
        // Looking at the type does not consume the value, so it can still be read or skipped
        // afterwards.
        od::json_type actual{};
        if (!check(value.type().get(actual)))
            return false;
        if (actual == type)
            return true;
        // The value is walked rather than just left: simdjson would pass an unread value without
        // checking it fully, and a text with a defect inside it would count as valid.
        skip(std::move(value));
        return false;
    }

    // Checks a scalar and gives false; a container is opened on the frames
    // of skip() instead, which then gives true.
    bool scalar(od::value &value)
    {
        od::json_type type{};
        if (!check(value.type().get(type)))
            return false;
        switch (type) {
        // The type is known from the first character alone, so the scalar has to be read to find a
        // malformed one. The result is thrown away.
        case od::json_type::number: {
            double real = 0;
            check(value.get_double().get(real));
            return false;
        }
        case od::json_type::string: {
            std::string_view text;
            check(value.get_string().get(text));
            return false;
        }
        case od::json_type::boolean: {
            bool flag = false;
            check(value.get_bool().get(flag));
            return false;
        }
        case od::json_type::null: {
            bool null = false;
            // A token that merely begins like null can come back as "not null" instead of as an
            // error, and both outcomes have to fail the text.
            if (check(value.is_null().get(null)) && !null)
                m_failed = true;
            return false;
        }
        case od::json_type::object: {
            od::object object;
            _Frame frame;
            frame.isObject = true;
            // Begin and end are both fetched before the frame is pushed, so a frame on the stack
            // is complete. An empty object gives equal iterators and is closed on the next turn of
            // the loop.
            if (!check(value.get_object().get(object)) || !check(object.begin().get(frame.field))
                || !check(object.end().get(frame.fieldsEnd)) || !enter())
                return false;
            m_frames.push_back(frame);
            return true;
        }
        case od::json_type::array: {
            od::array array;
            _Frame frame;
            if (!check(value.get_array().get(array)) || !check(array.begin().get(frame.element))
                || !check(array.end().get(frame.elementsEnd)) || !enter())
                return false;
            m_frames.push_back(frame);
            return true;
        }
        }
        // Reached when the type is none of the six JSON types, which makes the text invalid.
        m_failed = true;
        return false;
    }

    // The container on top of the frames is done: the one around it moves on.
    void leave()
    {
        // The frame goes first, so that `advance()` finds the enclosing container on top. With no
        // frame left, the value given to `skip()` is finished.
        m_frames.pop_back();
        --m_depth;
        advance();
    }

    // Call this only when the current child has been read to its end: the iterator's step goes on
    // from where the parser stands.
    void advance()
    {
        if (m_frames.empty())
            return;
        _Frame &frame = m_frames.back();
        if (frame.isObject)
            ++frame.field;
        else
            ++frame.element;
    }

    BoardPerfTexts *const m_texts;
    bool m_failed = false;
    // Containers open around the current value, counted across `part()`, `elements()` and `skip()`
    // together, so the limit holds for the text as a whole and not for one function's share of it.
    int m_depth = 0;
    // Kept as a member so that its storage is reused from one skipped value to the next.
    std::vector<_Frame> m_frames;
};

// The keys are compared one by one and a value is assigned when its key is met. Since assignment
// replaces, a repeated key takes its last value, even when that value is of the wrong type and
// gives none.
void _Reader::cpu(od::object object, BoardCpu &out)
{
    members(std::move(object), [&](std::string_view key, od::value value) {
        if (key == "total_pct") {
            out.totalPct = number(std::move(value));
        } else if (key == "user_pct") {
            out.userPct = number(std::move(value));
        } else if (key == "sys_pct") {
            out.sysPct = number(std::move(value));
        } else if (key == "irq_pct") {
            out.irqPct = number(std::move(value));
        } else if (key == "iowait_pct") {
            out.iowaitPct = number(std::move(value));
        } else if (key == "cores") {
            // The list is filled by appending, so a repeated "cores" would add to the first one
            // without this.
            out.cores.clear();
            // A core whose entry is no number is kept as none instead of being dropped, so the
            // position in the list still tells which core it is.
            elements(std::move(value), [&](od::value core) { out.cores.append(number(std::move(core))); });
        } else if (key == "ncores") {
            out.ncores = integer(std::move(value));
        } else if (key == "load1") {
            out.load1 = number(std::move(value));
        } else if (key == "load5") {
            out.load5 = number(std::move(value));
        } else if (key == "load15") {
            out.load15 = number(std::move(value));
        } else if (key == "uptime_s") {
            out.uptimeS = number(std::move(value));
        } else {
            skip(std::move(value));
        }
    });
}

void _Reader::memory(od::object object, BoardMemory &out)
{
    members(std::move(object), [&](std::string_view key, od::value value) {
        if (key == "total_kb")
            out.totalKb = number(std::move(value));
        else if (key == "available_kb")
            out.availableKb = number(std::move(value));
        else if (key == "used_pct")
            out.usedPct = number(std::move(value));
        else
            skip(std::move(value));
    });
}

void _Reader::net(od::object object, BoardNet &out)
{
    members(std::move(object), [&](std::string_view key, od::value value) {
        // A name that is there but is no text becomes "?". When the key is absent this branch does
        // not run and the class's default stands.
        if (key == "iface")
            out.iface = text(std::move(value)).value_or(QStringLiteral("?"));
        else if (key == "rx_mbps")
            out.rxMbps = number(std::move(value));
        else if (key == "tx_mbps")
            out.txMbps = number(std::move(value));
        else
            skip(std::move(value));
    });
}

void _Reader::process(od::object object, BoardProcess &out)
{
    members(std::move(object), [&](std::string_view key, od::value value) {
        if (key == "name")
            out.name = text(std::move(value)).value_or(QStringLiteral("?"));
        else if (key == "cpu_pct")
            out.cpuPct = number(std::move(value));
        else if (key == "rss_kb")
            out.rssKb = number(std::move(value));
        else if (key == "threads")
            out.threads = integer(std::move(value));
        else if (key == "count")
            out.count = integer(std::move(value));
        else
            skip(std::move(value));
    });
}

void _Reader::rxCpu(od::object object, BoardRxCpu &out)
{
    members(std::move(object), [&](std::string_view key, od::value value) {
        if (key == "total_pct")
            out.totalPct = number(std::move(value));
        else if (key == "main_pct")
            out.mainPct = number(std::move(value));
        else if (key == "viterbi_pct")
            out.viterbiPct = number(std::move(value));
        else if (key == "ber_pct")
            out.berPct = number(std::move(value));
        else if (key == "stage2_pct")
            out.stage2Pct = number(std::move(value));
        else
            skip(std::move(value));
    });
}

// Besides copying members, this turns some out-of-range readings into none, so that later users of
// the sample need to test only for presence.
void _Reader::rx(od::object object, BoardRx &out)
{
    members(std::move(object), [&](std::string_view key, od::value value) {
        if (key == "stale") {
            // Anything but true or false counts as not stale. The lock flag below stays none in
            // that case, which keeps "unknown" apart from "not locked".
            out.stale = flag(std::move(value)).value_or(false);
        } else if (key == "ts_locked") {
            out.tsLocked = flag(std::move(value));
        } else if (key == "freq_hz") {
            out.freqHz = number(std::move(value));
        } else if (key == "bw_hz") {
            out.bwHz = number(std::move(value));
        } else if (key == "gain_db") {
            out.gainDb = number(std::move(value));
        } else if (key == "rssi_db") {
            out.rssiDb = number(std::move(value));
        } else if (key == "rf_port") {
            out.rfPort = integer(std::move(value));
        } else if (key == "fec_rate") {
            out.fecRate = text(std::move(value));
        } else if (key == "ok_pkts") {
            out.okPkts = integer(std::move(value));
        } else if (key == "bad_pkts") {
            out.badPkts = integer(std::move(value));
        } else if (key == "rs_fixes") {
            out.rsFixes = integer(std::move(value));
        } else if (key == "ts_mbps") {
            out.tsMbps = number(std::move(value));
        } else if (key == "pipe_used") {
            out.pipeUsed = number(std::move(value));
        } else if (key == "pipe_max") {
            out.pipeMax = number(std::move(value));
        } else if (key == "pipe_cap") {
            out.pipeCap = number(std::move(value));
        } else if (key == "pipe_stalls") {
            out.pipeStalls = integer(std::move(value));
        } else if (key == "pre_vit_ber") {
            out.preVitBer = number(std::move(value));
            // A negative error rate is treated as no reading. Zero is kept as a real measurement.
            if (out.preVitBer && *out.preVitBer < 0)
                out.preVitBer.reset();
        } else if (key == "snr_est_db") {
            out.snrEstDb = number(std::move(value));
            // -99 and everything below it counts as no estimate, while -98.5 would be kept.
            if (out.snrEstDb && *out.snrEstDb <= -99)
                out.snrEstDb.reset();
        } else if (key == "proc_cpu_pct") {
            out.procCpuPct = number(std::move(value));
        } else if (key == "cpu") {
            // A "cpu" that is no object clears the part to none, so its presence says that the
            // board sent an object, though its members may still be none.
            out.cpu = part(std::move(value), &_Reader::rxCpu);
        } else {
            skip(std::move(value));
        }
    });
}

// The two flags fall back to false when they are not boolean, while the figures and counters stay
// none, so a zero there was really sent.
void _Reader::tx(od::object object, BoardTx &out)
{
    members(std::move(object), [&](std::string_view key, od::value value) {
        if (key == "on_air") {
            out.onAir = flag(std::move(value)).value_or(false);
        } else if (key == "armed") {
            out.armed = flag(std::move(value)).value_or(false);
        } else if (key == "freq_mhz") {
            out.freqMhz = number(std::move(value));
        } else if (key == "muxrate_bps") {
            out.muxrateBps = number(std::move(value));
        } else if (key == "hw_fs_mhz") {
            out.hwFsMhz = number(std::move(value));
        } else if (key == "in_mbps") {
            out.inMbps = number(std::move(value));
        } else if (key == "null_mbps") {
            out.nullMbps = number(std::move(value));
        } else if (key == "payload_pct") {
            out.payloadPct = number(std::move(value));
            // A negative share counts as unknown, as with the error rate in `rx()`; 0 stays.
            if (out.payloadPct && *out.payloadPct < 0)
                out.payloadPct.reset();
        } else if (key == "ingest_backlog_ms") {
            out.ingestBacklogMs = number(std::move(value));
        } else if (key == "ring_drops") {
            out.ringDrops = integer(std::move(value));
        } else if (key == "catchup_drops") {
            out.catchupDrops = integer(std::move(value));
        } else if (key == "underruns") {
            out.underruns = integer(std::move(value));
        } else if (key == "clip_count") {
            out.clipCount = integer(std::move(value));
        } else {
            skip(std::move(value));
        }
    });
}

void _Reader::fpgaUtil(od::object object, BoardFpgaUtil &out)
{
    members(std::move(object), [&](std::string_view key, od::value value) {
        if (key == "lut_pct")
            out.lutPct = number(std::move(value));
        else if (key == "ff_pct")
            out.ffPct = number(std::move(value));
        else if (key == "bram_pct")
            out.bramPct = number(std::move(value));
        else if (key == "dsp_pct")
            out.dspPct = number(std::move(value));
        else if (key == "lut_used")
            out.lutUsed = number(std::move(value));
        else if (key == "lut_total")
            out.lutTotal = number(std::move(value));
        else if (key == "ff_used")
            out.ffUsed = number(std::move(value));
        else if (key == "ff_total")
            out.ffTotal = number(std::move(value));
        else if (key == "bram_used")
            out.bramUsed = number(std::move(value));
        else if (key == "bram_total")
            out.bramTotal = number(std::move(value));
        else if (key == "dsp_used")
            out.dspUsed = number(std::move(value));
        else if (key == "dsp_total")
            out.dspTotal = number(std::move(value));
        else
            skip(std::move(value));
    });
}

// Blocks arrive as elements of the "blocks" list in `fpga()`, one call for each element that is an
// object.
void _Reader::fpgaBlock(od::object object, BoardFpgaBlock &out)
{
    members(std::move(object), [&](std::string_view key, od::value value) {
        if (key == "name")
            out.name = text(std::move(value)).value_or(QStringLiteral("?"));
        else if (key == "busy_pct")
            out.busyPct = number(std::move(value));
        else if (key == "mbps")
            out.mbps = number(std::move(value));
        else if (key == "fifo_pct")
            out.fifoPct = number(std::move(value));
        else if (key == "errors")
            out.errors = integer(std::move(value));
        else if (key == "lut_pct")
            out.lutPct = number(std::move(value));
        else if (key == "ff_pct")
            out.ffPct = number(std::move(value));
        else if (key == "bram_pct")
            out.bramPct = number(std::move(value));
        else if (key == "dsp_pct")
            out.dspPct = number(std::move(value));
        else
            skip(std::move(value));
    });
}

// Nests two more readers: `fpgaUtil()` for one object and `fpgaBlock()` for a list of them. Both
// levels are counted against the nesting limit by the helpers.
void _Reader::fpga(od::object object, BoardFpga &out)
{
    members(std::move(object), [&](std::string_view key, od::value value) {
        if (key == "load_pct")
            out.loadPct = number(std::move(value));
        else if (key == "dma_tx_mbps")
            out.dmaTxMbps = number(std::move(value));
        else if (key == "dma_rx_mbps")
            out.dmaRxMbps = number(std::move(value));
        else if (key == "dma_tx_busy_pct")
            out.dmaTxBusyPct = number(std::move(value));
        else if (key == "dma_rx_busy_pct")
            out.dmaRxBusyPct = number(std::move(value));
        else if (key == "tx_fifo_pct")
            out.txFifoPct = number(std::move(value));
        else if (key == "rx_fifo_pct")
            out.rxFifoPct = number(std::move(value));
        else if (key == "overflows")
            out.overflows = integer(std::move(value));
        else if (key == "underflows")
            out.underflows = integer(std::move(value));
        else if (key == "xadc_temp_c")
            out.xadcTempC = number(std::move(value));
        else if (key == "vccint_v")
            out.vccintV = number(std::move(value));
        else if (key == "vccaux_v")
            out.vccauxV = number(std::move(value));
        else if (key == "util")
            out.util = part(std::move(value), &_Reader::fpgaUtil);
        else if (key == "part")
            out.part = text(std::move(value));
        else if (key == "blocks")
            out.blocks = objects(std::move(value), &_Reader::fpgaBlock);
        else
            skip(std::move(value));
    });
}

// Returns the time apart from `out`, because a sample without it must not be used: the caller puts
// it in place only when there is one. `extra` has to read or skip the value it is given, as the
// branches here do.
template <class F>
OptInt _Reader::sample(od::object object, BoardPerfSample &out, F &&extra)
{
    OptInt tMs;
    members(std::move(object), [&](std::string_view key, od::value value) {
        if (key == "t_ms")
            tMs = integer(std::move(value));
        else if (key == "interval_ms")
            out.intervalMs = integer(std::move(value));
        else if (key == "cpu")
            out.cpu = part(std::move(value), &_Reader::cpu).value_or(BoardCpu());
        else if (key == "mem")
            out.mem = part(std::move(value), &_Reader::memory).value_or(BoardMemory());
        else if (key == "fpga")
            out.fpga = part(std::move(value), &_Reader::fpga);
        else if (key == "net")
            out.net = objects(std::move(value), &_Reader::net);
        else if (key == "temp_c")
            out.tempC = number(std::move(value));
        else if (key == "procs")
            out.procs = objects(std::move(value), &_Reader::process);
        else if (key == "rx")
            out.rx = part(std::move(value), &_Reader::rx);
        else if (key == "tx")
            out.tx = part(std::move(value), &_Reader::tx);
        else
            extra(key, std::move(value));
    });
    return tMs;
}

// The bytes as simdjson reads them: with room after them that it may read
// past the end, and without a leading byte-order mark, which JSON allows
// and simdjson does not skip.
simdjson::padded_string_view _padded(QByteArrayView json, std::vector<char> &buffer)
{
    // The size is tested first, so a text of fewer than three bytes is not read past its end.
    if (json.size() >= 3 && std::memcmp(json.data(), "\xEF\xBB\xBF", 3) == 0)
        json = json.sliced(3);
    const std::size_t size = std::size_t(json.size());
    // The buffer only grows here, so a steady run of similar texts allocates once. Bytes of an
    // earlier, longer text may remain after `size`; the view's length keeps them out of the parse.
    if (buffer.size() < size + simdjson::SIMDJSON_PADDING)
        buffer.resize(size + simdjson::SIMDJSON_PADDING);
    // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
    if (size > 0)
        std::memcpy(buffer.data(), json.data(), size);
    // The view points into `buffer`, so it and a document made from it are good only until the
    // buffer is filled again, resized or freed.
    return simdjson::padded_string_view(buffer.data(), size, buffer.size());
}

// A document that holds nothing after its value.
bool _ended(od::document &document)
{
    // Ask this after the value has been read to its end. For `{} 7` the parser still stands at the
    // 7, so the location is valid and the text is refused.
    return document.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

// The whole document when it is not an object: only whether it is valid JSON counts.
bool _validOther(od::document &document, od::json_type type, _Reader &reader)
{
    switch (type) {
    case od::json_type::array: {
        od::value value;
        // An array can be taken as a value and handed to `skip()`, which also counts it as the
        // first level. simdjson does not give a lone scalar out this way, so the cases below read
        // it from the document itself.
        if (document.get_value().get(value) != simdjson::SUCCESS)
            return false;
        reader.skip(std::move(value));
        return !reader.failed() && _ended(document);
    }
    case od::json_type::number: {
        double real = 0;
        return document.get_double().get(real) == simdjson::SUCCESS && _ended(document);
    }
    case od::json_type::string: {
        std::string_view text;
        return document.get_string().get(text) == simdjson::SUCCESS && _ended(document);
    }
    case od::json_type::boolean: {
        bool flag = false;
        return document.get_bool().get(flag) == simdjson::SUCCESS && _ended(document);
    }
    case od::json_type::null: {
        bool null = false;
        return document.is_null().get(null) == simdjson::SUCCESS && null && _ended(document);
    }
    // `_read()` handles objects itself and does not come here with one.
    case od::json_type::object:
        break;
    }
    return false;
}

// Each early return gives `out` as it stands, so a text that fails part way reports false for
// everything and has no sample, whatever had been read by then.
BoardPerfReading _read(od::parser &parser, simdjson::padded_string_view json, BoardPerfTexts *texts)
{
    BoardPerfReading out;
    od::document document;
    od::json_type type{};
    if (parser.iterate(json).get(document) != simdjson::SUCCESS || document.type().get(type) != simdjson::SUCCESS)
        return out;
    _Reader reader(texts);
    if (type != od::json_type::object) {
        out.json = _validOther(document, type, reader);
        return out;
    }
    od::object object;
    if (document.get_object().get(object) != simdjson::SUCCESS)
        return out;
    // The top object was opened here and not through `enter()`, so it is counted by hand. That
    // leaves room for 63 levels inside it.
    reader.setDepth(1);
    BoardPerfSample sample;
    std::optional<bool> ok;
    bool warmingUp = false;
    const OptInt tMs = reader.sample(std::move(object), sample, [&](std::string_view key, od::value value) {
        if (key == "ok") {
            ok = reader.flag(std::move(value));
        } else if (key == "error") {
            const auto error = reader.textBytes(std::move(value));
            // The comparison is made while the bytes are still valid, and it is assigned on each
            // "error", so the last one decides. An "error" that is no text gives false.
            warmingUp = error && *error == "warming up";
        } else {
            reader.skip(std::move(value));
        }
    });
    // Both tests are needed: the reader knows of defects inside the object, and `_ended()` finds
    // text after it.
    if (reader.failed() || !_ended(document))
        return out;
    out.json = true;
    out.object = true;
    // True only for an "ok" that is the value false. When it is absent or no boolean, `ok` is
    // none, which does not equal false, and the sample is used.
    out.notOk = ok == false;
    out.warmingUp = warmingUp;
    if (tMs) {
        sample.tMs = *tMs;
        out.sample = std::move(sample);
    }
    return out;
}

// Stricter than `_read()` about "ok": it must be there and be true. Elements are collected before
// that is known, since "ok" may come after "samples", and are dropped at the end if it is not.
std::optional<QList<BoardPerfSample>> _history(od::parser &parser, simdjson::padded_string_view json,
                                               BoardPerfTexts *texts)
{
    od::document document;
    od::json_type type{};
    od::object object;
    if (parser.iterate(json).get(document) != simdjson::SUCCESS || document.type().get(type) != simdjson::SUCCESS
        || type != od::json_type::object || document.get_object().get(object) != simdjson::SUCCESS)
        return std::nullopt;
    _Reader reader(texts);
    reader.setDepth(1);
    std::optional<bool> ok;
    std::optional<QList<BoardPerfSample>> samples;
    reader.members(std::move(object), [&](std::string_view key, od::value value) {
        if (key == "ok") {
            ok = reader.flag(std::move(value));
        } else if (key == "samples") {
            od::json_type kind{};
            // A repeated "samples" starts over, and one that is no list leaves none, so the last
            // one decides here too.
            samples.reset();
            // An empty list gives an empty result, which is an answer, unlike none. Looking at the
            // type leaves the value unread for `elements()`, which also skips it when it is no
            // array.
            if (value.type().get(kind) == simdjson::SUCCESS && kind == od::json_type::array)
                samples.emplace();
            reader.elements(std::move(value), [&](od::value element) {
                if (auto one = reader.sampleElement(std::move(element)); one && samples)
                    samples->append(std::move(*one));
            });
        } else {
            reader.skip(std::move(value));
        }
    });
    if (reader.failed() || !_ended(document) || ok != true)
        return std::nullopt;
    return samples;
}

// The table below fills these by position, so the order of the fields must match the order of its
// numbers.
struct PartTotals {
    double lut;
    double ff;
    double bram;
    double dsp;
};

std::optional<PartTotals> _partTotals(const std::optional<QString> &part)
{
    if (!part)
        return std::nullopt;
    // Takes what stands before the first dash, in lower case: "XC7Z010-1CLG400C" becomes
    // "xc7z010". The match is exact, so a name with a suffix but no dash finds no totals.
    const QString key = part->section(QLatin1Char('-'), 0, 0).toLower();
    if (key == QLatin1String("xc7z010"))
        return PartTotals{17600, 35200, 60, 80};
    if (key == QLatin1String("xc7z020"))
        return PartTotals{53200, 106400, 140, 220};
    return std::nullopt;
}

// A total sent by the board wins over the table's, and a used count sent by the board wins over
// one worked out from the percentage. With a total of 17600 and 25 percent, used becomes 17600 *
// 25 / 100 = 4400.
FpgaResource _resource(OptReal used, OptReal total, OptReal percent, std::optional<double> tableTotal)
{
    FpgaResource out;
    out.total = total ? total : tableTotal;
    if (used)
        out.used = used;
    else if (out.total && percent)
        out.used = *out.total * *percent / 100;
    // The percentage is passed on as reported. It is not worked out from used and total, so it
    // stays none when the board did not send it.
    out.percent = percent;
    return out;
}

// None when the result does not fit 64 bits, as with a large positive and a large negative value
// sent by a faulty board. Signed overflow would otherwise be undefined.
std::optional<qint64> _difference(qint64 later, qint64 earlier)
{
    qint64 out = 0;
    if (__builtin_sub_overflow(later, earlier, &out))
        return std::nullopt;
    return out;
}

// A tree nested no deeper than the limit, found without recursion: only such
// a tree can be written out as text, which the JSON library does recursively.
bool _shallow(const Json &value)
{
    // One pair of positions, current and end, for each open container, so the length of this list
    // is the depth reached so far.
    std::vector<std::pair<Json::const_iterator, Json::const_iterator>> open;
    if (value.is_structured())
        open.emplace_back(value.cbegin(), value.cend());
    while (!open.empty()) {
        auto &[at, end] = open.back();
        if (at == end) {
            open.pop_back();
            continue;
        }
        const Json &child = *at;
        // The step comes before the push below: `emplace_back` may move the list's storage, after
        // which `at` would refer to nothing. `child` lies in the tree and is not affected.
        ++at;
        if (!child.is_structured())
            continue;
        // The top value is the first entry, so 64 open containers are allowed and a 65th is
        // refused, the same limit as `enter()` keeps.
        if (std::ssize(open) >= maxBoardPerfNesting)
            return false;
        open.emplace_back(child.cbegin(), child.cend());
    }
    return true;
}

// The tree's own text, read back by the one set of rules.
std::string _text(const Json &value)
{
    // Bytes that are not valid UTF-8 are replaced instead of making the dump throw, so odd text in
    // a name cannot raise an exception here.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Shared by the `fromJson` functions of the parts. It does not report a failure: a value that is
// no object, is nested too deep or cannot be read gives a default `T`.
template <class T>
T _fromTree(const Json &object, void (_Reader::*read)(od::object, T &))
{
    // The depth is tested before `_text()`, which recurses through the tree.
    if (!object.is_object() || !_shallow(object))
        return T();
    const std::string text = _text(object);
    // The parser, the buffer and the document must all live until `read` is done, because
    // on-demand values are read from them as they are reached.
    od::parser parser;
    std::vector<char> buffer;
    od::document document;
    od::object root;
    if (parser.iterate(_padded(QByteArrayView(text.data(), qsizetype(text.size())), buffer)).get(document)
            != simdjson::SUCCESS
        || document.get_object().get(root) != simdjson::SUCCESS)
        return T();
    _Reader reader;
    reader.setDepth(1);
    T out;
    (reader.*read)(std::move(root), out);
    return reader.failed() ? T() : out;
}


}  // namespace

// Searches the 16 entries by their bytes, which avoids decoding a text that is already known. A
// new text takes the slots in turn, so the 17th different one replaces the first; a hit does not
// renew an entry. Strings handed out earlier keep their content when their entry is replaced.
QString BoardPerfTexts::text(QByteArrayView utf8)
{
    for (const Entry &entry : m_entries) {
        // A null key marks a slot not used yet. Without that test an empty text would match such a
        // slot by its size of zero.
        if (!entry.utf8.isNull() && entry.utf8.size() == utf8.size()
            && (utf8.isEmpty() || std::memcmp(entry.utf8.data(), utf8.data(), utf8.size()) == 0))
            return entry.text;
    }
    Entry &entry = m_entries[m_next];
    m_next = (m_next + 1) % m_entries.size();
    // The key is a copy, since the bytes belong to the parser. For an empty text it is made empty
    // but not null, or the search would take the slot for unused and store the text again each
    // time.
    entry.utf8 = utf8.isEmpty() ? QByteArray("") : utf8.toByteArray();
    entry.text = QString::fromUtf8(utf8);
    return entry.text;
}

struct BoardPerfReader::Parser {
    // A parser keeps room for the largest text it has read; after a large
    // one (a history, or a faulty board's flood) the room is given back.
    static constexpr std::size_t keptRoom = 1024 * 1024;

    od::parser parser;
    std::vector<char> buffer;

    simdjson::padded_string_view bytes(QByteArrayView json) { return _padded(json, buffer); }

    // Call this after a text has been read, never during it, because it frees the memory the
    // parser works on. A text of 2 MiB gives the room back; one of exactly 1 MiB keeps it.
    void settle(qsizetype size)
    {
        if (std::size_t(size) <= keptRoom)
            return;
        parser = od::parser();
        buffer = std::vector<char>();
    }
};

BoardPerfReader::BoardPerfReader() : m_parser(std::make_unique<Parser>()) {}

// Defined here because `Parser` is complete only in this place, and the `unique_ptr` needs the
// whole type to delete it.
BoardPerfReader::~BoardPerfReader() = default;

BoardPerfReading BoardPerfReader::read(QByteArrayView json)
{
    // The result holds strings and numbers of its own and no views into the buffer, so the buffer
    // may be given up on the next line.
    BoardPerfReading out = _read(m_parser->parser, m_parser->bytes(json), &m_texts);
    m_parser->settle(json.size());
    return out;
}

std::optional<QList<BoardPerfSample>> BoardPerfReader::history(QByteArrayView json)
{
    auto out = _history(m_parser->parser, m_parser->bytes(json), &m_texts);
    m_parser->settle(json.size());
    return out;
}

// Sets up a parser and a buffer for this one text and frees them again. For a stream of texts
// `BoardPerfReader` avoids that cost.
BoardPerfReading readBoardPerf(QByteArrayView json, BoardPerfTexts *texts)
{
    od::parser parser;
    std::vector<char> buffer;
    return _read(parser, _padded(json, buffer), texts);
}

BoardCpu BoardCpu::fromJson(const Json &object)
{
    return _fromTree(object, &_Reader::cpu);
}

qint64 BoardCpu::coreCount() const
{
    // The reported number wins over the length of the list, and the result is at least 1, so it
    // can be divided by. A report of 0 gives 1; no report and two listed cores give 2, even if a
    // core's load is none.
    return std::max<qint64>(1, ncores.value_or(cores.size()));
}

BoardMemory BoardMemory::fromJson(const Json &object)
{
    return _fromTree(object, &_Reader::memory);
}

OptReal BoardMemory::usedKb() const
{
    // Both figures are needed: with just one of them the difference would look like a measurement.
    if (!totalKb || !availableKb)
        return std::nullopt;
    return *totalKb - *availableKb;
}

BoardNet BoardNet::fromJson(const Json &object)
{
    return _fromTree(object, &_Reader::net);
}

BoardProcess BoardProcess::fromJson(const Json &object)
{
    return _fromTree(object, &_Reader::process);
}

BoardRxCpu BoardRxCpu::fromJson(const Json &object)
{
    return _fromTree(object, &_Reader::rxCpu);
}

BoardRx BoardRx::fromJson(const Json &object)
{
    return _fromTree(object, &_Reader::rx);
}

BoardTx BoardTx::fromJson(const Json &object)
{
    return _fromTree(object, &_Reader::tx);
}

bool BoardTx::wrongSampleRate() const
{
    // True only on air and with a reported rate. 6.8571 is 0.0001 away and passes; 6.86 is 0.003
    // away and counts as wrong.
    return onAir && hwFsMhz && std::fabs(*hwFsMhz - 6.857) > 0.0005;
}

BoardFpgaUtil BoardFpgaUtil::fromJson(const Json &object)
{
    return _fromTree(object, &_Reader::fpgaUtil);
}

// `part` supplies totals for the columns where the board sent none. For an unknown part those
// totals stay none, and a used count is then given only if the board sent it.
FpgaResources BoardFpgaUtil::resources(const std::optional<QString> &part) const
{
    const auto table = _partTotals(part);
    const auto column = [&](double PartTotals::*figure) -> std::optional<double> {
        if (!table)
            return std::nullopt;
        return (*table).*figure;
    };
    // The result is filled by position, so the order here must follow the fields of
    // `FpgaResources`.
    return {_resource(lutUsed, lutTotal, lutPct, column(&PartTotals::lut)),
            _resource(ffUsed, ffTotal, ffPct, column(&PartTotals::ff)),
            _resource(bramUsed, bramTotal, bramPct, column(&PartTotals::bram)),
            _resource(dspUsed, dspTotal, dspPct, column(&PartTotals::dsp))};
}

BoardFpgaBlock BoardFpgaBlock::fromJson(const Json &object)
{
    return _fromTree(object, &_Reader::fpgaBlock);
}

BoardFpga BoardFpga::fromJson(const Json &object)
{
    return _fromTree(object, &_Reader::fpga);
}

// Blocks reported by the board are returned unchanged. Without any, up to two rows are made from
// the DMA figures, the transmit row first.
QList<BoardFpgaBlock> BoardFpga::processRows() const
{
    if (!blocks.isEmpty())
        return blocks;
    QList<BoardFpgaBlock> rows;
    // One of the three figures is enough for a row, and the others stay none in it. An error count
    // alone does not make a row.
    if (dmaTxMbps || dmaTxBusyPct || txFifoPct) {
        BoardFpgaBlock row;
        row.name = QStringLiteral("TX DMA \u2192 AD9363");
        row.busyPct = dmaTxBusyPct;
        row.mbps = dmaTxMbps;
        row.fifoPct = txFifoPct;
        // The transmit side takes the underflows and the receive side below takes the overflows.
        row.errors = underflows;
        rows.append(row);
    }
    if (dmaRxMbps || dmaRxBusyPct || rxFifoPct) {
        BoardFpgaBlock row;
        row.name = QStringLiteral("RX DMA \u2190 AD9363");
        row.busyPct = dmaRxBusyPct;
        row.mbps = dmaRxMbps;
        row.fifoPct = rxFifoPct;
        row.errors = overflows;
        rows.append(row);
    }
    return rows;
}

// The throwing form of `tryParse()`, for callers that cannot go on without a sample. The exception
// covers a value that is no object or is nested too deep as well as one without a usable time.
BoardPerfSample BoardPerfSample::fromJson(const Json &object)
{
    auto sample = tryParse(object);
    if (!sample)
        throw FormatError(QStringLiteral("Performance sample without t_ms."));
    return std::move(*sample);
}

// Also none for a tree nested too deep, which has to be refused before it is written out as text.
// No shared texts are passed, so the sample gets strings of its own.
std::optional<BoardPerfSample> BoardPerfSample::tryParse(const Json &value)
{
    if (!value.is_object() || !_shallow(value))
        return std::nullopt;
    const std::string text = _text(value);
    return readBoardPerf(QByteArrayView(text.data(), qsizetype(text.size()))).sample;
}

// Gives the first match, or null when there is none. The pointer leads into this sample's own
// list, so it is good only while the sample lives and its list is not changed.
const BoardNet *BoardPerfSample::interface(const QString &iface) const
{
    for (const BoardNet &entry : net) {
        if (entry.iface == iface)
            return &entry;
    }
    return nullptr;
}

// Counts per second between two samples. From 1000 to 1500 with the times 2000 ms apart, 500 *
// 1000 / 2000 gives 250. A counter absent from either sample gives none, which is kept apart from
// a rate of 0.
OptReal counterRate(const BoardPerfSample *previous, const BoardPerfSample &current,
                    const CounterReading &read)
{
    if (!previous)
        return std::nullopt;
    const OptInt before = read(*previous);
    const OptInt now = read(current);
    if (!before || !now)
        return std::nullopt;
    const auto counted = _difference(*now, *before);
    if (!counted)
        return std::nullopt;
    // A counter that went back, for example after starting again from zero, gives 0 and not a
    // negative rate. This comes before the time is looked at, so an unchanged counter gives 0
    // whatever the clocks say.
    if (*counted <= 0)
        return 0.0;
    const auto elapsed = _difference(current.tMs, previous->tMs);
    if (!elapsed)
        return std::nullopt;
    // When the clock stood still or went back, the sample's own interval stands in, or 1000 ms if
    // it has none. With 500 counted and an interval of 250 ms the rate is 2000.
    const qint64 base = *elapsed > 0 ? *elapsed : current.intervalMs.value_or(1000);
    // Without a positive time base there is no rate to give.
    if (base <= 0)
        return std::nullopt;
    return double(*counted) * 1000.0 / double(base);
}

// One rate per sample, at the same position, so the two lists can be used side by side. The first
// is none because it has no predecessor, and the samples must be given oldest first.
QList<OptReal> counterRates(const QList<BoardPerfSample> &samples, const CounterReading &read)
{
    QList<OptReal> rates;
    rates.reserve(samples.size());
    for (qsizetype i = 0; i < samples.size(); ++i)
        rates.append(counterRate(i > 0 ? &samples[i - 1] : nullptr, samples[i], read));
    return rates;
}

}  // namespace tolvex
