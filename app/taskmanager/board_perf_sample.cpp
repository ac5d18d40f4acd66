#include "board_perf_sample.h"
#include "board_perf_reading.h"

#include "foundation/checked_number.h"
#include "foundation/errors.h"

#include <QByteArrayView>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace tolvex {

namespace {

// Compares with a literal whose length the compiler knows, which the
// reader does for every key of every sample.
template <std::size_t N>
bool _is(QByteArrayView bytes, const char (&literal)[N])
{
    return bytes.size() == qsizetype(N - 1) && std::memcmp(bytes.data(), literal, N - 1) == 0;
}

// Reads JSON text straight into the sample's classes. It accepts exactly
// what the project's JSON parser accepts (a leading byte-order mark, no
// comments, no trailing commas, a real that overflows to infinity rejects
// the text) and gives each member the value the parser's tree would hold:
// when a key repeats, the last one counts. Any defect marks the reader failed
// and the caller drops whatever it read.
class _Reader {
public:
    explicit _Reader(QByteArrayView bytes, BoardPerfTexts *texts = nullptr)
        : m_at(bytes.data()), m_end(bytes.data() + bytes.size()), m_texts(texts)
    {
        if (m_end - m_at >= 3 && std::memcmp(m_at, "\xEF\xBB\xBF", 3) == 0)
            m_at += 3;
    }

    // The whole text was one valid JSON value.
    bool finish()
    {
        space();
        return !m_failed && m_at == m_end;
    }

    bool atObject()
    {
        space();
        return m_at < m_end && *m_at == '{';
    }

    // Calls `member` with each key; it must read or skip the member's value.
    template <class F>
    void members(F &&member)
    {
        ++m_at;  // the brace
        space();
        if (m_at < m_end && *m_at == '}') {
            ++m_at;
            return;
        }
        while (!m_failed) {
            QByteArrayView key;
            if (!key_(key))
                return;
            member(key);
            if (m_failed)
                return;
            space();
            if (m_at < m_end && *m_at == ',') {
                ++m_at;
                continue;
            }
            if (m_at < m_end && *m_at == '}') {
                ++m_at;
                return;
            }
            fail();
        }
    }

    // Calls `element` for each element, placed at its value.
    template <class F>
    void elements(F &&element)
    {
        ++m_at;  // the bracket
        space();
        if (m_at < m_end && *m_at == ']') {
            ++m_at;
            return;
        }
        while (!m_failed) {
            element();
            if (m_failed)
                return;
            space();
            if (m_at < m_end && *m_at == ',') {
                ++m_at;
                continue;
            }
            if (m_at < m_end && *m_at == ']') {
                ++m_at;
                return;
            }
            fail();
        }
    }

    // The reading rules: each reads the value whatever it is and gives the
    // rule's result, none when the value is of another type.
    OptReal number()
    {
        _Number n;
        if (!peekNumber()) {
            skip();
            return std::nullopt;
        }
        if (!number(n))
            return std::nullopt;
        switch (n.kind) {
        case _Number::unsignedInteger:
            return double(n.u);
        case _Number::signedInteger:
            return double(n.i);
        case _Number::floating:
            break;
        }
        return n.real;  // finite: an infinite one failed the text
    }

    OptInt integer()
    {
        _Number n;
        if (!peekNumber()) {
            skip();
            return std::nullopt;
        }
        if (!number(n))
            return std::nullopt;
        switch (n.kind) {
        case _Number::unsignedInteger:
            if (n.u > std::uint64_t(std::numeric_limits<qint64>::max()))
                return std::nullopt;
            return qint64(n.u);
        case _Number::signedInteger:
            return n.i;
        case _Number::floating:
            break;
        }
        return roundedInteger<qint64>(n.real);
    }

    // The text's UTF-8, valid until the next string is read.
    std::optional<QByteArrayView> textBytes()
    {
        space();
        if (m_at >= m_end || *m_at != '"') {
            skip();
            return std::nullopt;
        }
        QByteArrayView out;
        if (!string(&out))
            return std::nullopt;
        return out;
    }

    std::optional<QString> text()
    {
        const auto bytes = textBytes();
        if (!bytes)
            return std::nullopt;
        if (m_texts)
            return m_texts->text(*bytes);
        return QString::fromUtf8(*bytes);
    }

    std::optional<bool> flag()
    {
        space();
        if (m_at < m_end && (*m_at == 't' || *m_at == 'f')) {
            const bool value = *m_at == 't';
            if (literal(value ? "true" : "false"))
                return value;
            return std::nullopt;
        }
        skip();
        return std::nullopt;
    }

    // An object read by `read`, or none for any other value.
    template <class T>
    std::optional<T> part(void (_Reader::*read)(T &))
    {
        if (!atObject()) {
            skip();
            return std::nullopt;
        }
        T out;
        (this->*read)(out);
        return out;
    }

    // The elements that are objects, each read by `read`; other elements are
    // skipped, and anything but an array gives an empty list.
    template <class T>
    QList<T> objects(void (_Reader::*read)(T &))
    {
        QList<T> out;
        space();
        if (m_at >= m_end || *m_at != '[') {
            skip();
            return out;
        }
        // Room for a board's usual few entries at once rather than growing
        // the list entry by entry.
        out.reserve(4);
        elements([&] {
            if (atObject()) {
                out.append(T());
                (this->*read)(out.last());
            } else {
                skip();
            }
        });
        return out;
    }

    // Any value, checked and passed over. Nesting is counted, not recursed,
    // so a hostile depth cannot exhaust the stack.
    void skip()
    {
        m_closers.clear();
        while (!m_failed) {
            space();
            if (m_at >= m_end)
                return fail();
            const char c = *m_at;
            bool closed = true;
            if (c == '{' || c == '[') {
                ++m_at;
                space();
                const char closer = c == '{' ? '}' : ']';
                if (m_at < m_end && *m_at == closer) {
                    ++m_at;
                } else {
                    m_closers.push_back(closer);
                    closed = false;
                    if (closer == '}') {
                        QByteArrayView key;
                        if (!key_(key))
                            return;
                    }
                }
            } else if (c == '"') {
                if (!string(nullptr))
                    return;
            } else if (c == 't') {
                if (!literal("true"))
                    return;
            } else if (c == 'f') {
                if (!literal("false"))
                    return;
            } else if (c == 'n') {
                if (!literal("null"))
                    return;
            } else {
                _Number n;
                if (!number(n))
                    return;
            }
            if (!closed)
                continue;
            // After a value: close what ends here, then go on to the next value.
            while (!m_closers.empty()) {
                space();
                if (m_at < m_end && *m_at == m_closers.back()) {
                    ++m_at;
                    m_closers.pop_back();
                    continue;
                }
                if (m_at < m_end && *m_at == ',') {
                    ++m_at;
                    if (m_closers.back() == '}') {
                        QByteArrayView key;
                        if (!key_(key))
                            return;
                    }
                    break;
                }
                return fail();
            }
            if (m_closers.empty())
                return;
        }
    }

    // The classes, each from the object the reader stands at.
    void cpu(BoardCpu &out);
    void memory(BoardMemory &out);
    void net(BoardNet &out);
    void process(BoardProcess &out);
    void rxCpu(BoardRxCpu &out);
    void rx(BoardRx &out);
    void tx(BoardTx &out);
    void fpgaUtil(BoardFpgaUtil &out);
    void fpgaBlock(BoardFpgaBlock &out);
    void fpga(BoardFpga &out);
    // The top level of a sample; `extra` sees the members no class reads.
    template <class F>
    OptInt sample(BoardPerfSample &out, F &&extra);

private:
    struct _Number {
        enum Kind { unsignedInteger, signedInteger, floating } kind = floating;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double real = 0;
    };

    void fail() { m_failed = true; }

    void space()
    {
        while (m_at < m_end && (*m_at == ' ' || *m_at == '\n' || *m_at == '\r' || *m_at == '\t'))
            ++m_at;
    }

    bool peekNumber()
    {
        space();
        return m_at < m_end && (*m_at == '-' || (*m_at >= '0' && *m_at <= '9'));
    }

    bool literal(const char *word)
    {
        const std::size_t size = std::strlen(word);
        if (std::size_t(m_end - m_at) < size || std::memcmp(m_at, word, size) != 0) {
            fail();
            return false;
        }
        m_at += size;
        return true;
    }

    // A key and its colon.
    bool key_(QByteArrayView &key)
    {
        space();
        if (m_at >= m_end || *m_at != '"' || !string(&key)) {
            fail();
            return false;
        }
        space();
        if (m_at >= m_end || *m_at != ':') {
            fail();
            return false;
        }
        ++m_at;
        return true;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    bool number(_Number &out)
    {
        space();
        const char *const start = m_at;
        bool integral = true;
        const bool negative = m_at < m_end && *m_at == '-';
        if (negative)
            ++m_at;
        if (m_at >= m_end || !digit(*m_at)) {
            fail();
            return false;
        }
        if (*m_at == '0') {
            ++m_at;
        } else {
            while (m_at < m_end && digit(*m_at))
                ++m_at;
        }
        if (m_at < m_end && *m_at == '.') {
            integral = false;
            ++m_at;
            if (m_at >= m_end || !digit(*m_at)) {
                fail();
                return false;
            }
            while (m_at < m_end && digit(*m_at))
                ++m_at;
        }
        if (m_at < m_end && (*m_at == 'e' || *m_at == 'E')) {
            integral = false;
            ++m_at;
            if (m_at < m_end && (*m_at == '+' || *m_at == '-'))
                ++m_at;
            if (m_at >= m_end || !digit(*m_at)) {
                fail();
                return false;
            }
            while (m_at < m_end && digit(*m_at))
                ++m_at;
        }
        // Integers that do not fit 64 bits become reals, as in the parser's tree.
        if (integral && !negative) {
            const auto [end, error] = std::from_chars(start, m_at, out.u);
            if (error == std::errc() && end == m_at) {
                out.kind = _Number::unsignedInteger;
                return true;
            }
        } else if (integral) {
            const auto [end, error] = std::from_chars(start, m_at, out.i);
            if (error == std::errc() && end == m_at) {
                out.kind = _Number::signedInteger;
                return true;
            }
        }
        out.kind = _Number::floating;
        const auto [end, error] = std::from_chars(start, m_at, out.real);
        if (error == std::errc() && end == m_at)
            return true;
        // Beyond the range of a double: the C library tells an underflow
        // (a finite result) from an overflow, which the parser rejects.
        static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
        const std::string copy(start, m_at);
        out.real = strtod_l(copy.c_str(), nullptr, c);
        if (!std::isfinite(out.real)) {
            fail();
            return false;
        }
        return true;
    }

    static int hex(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // Four hex digits after "\u".
    bool codeUnit(unsigned &out)
    {
        if (m_end - m_at < 4)
            return false;
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = hex(m_at[k]);
            if (h < 0)
                return false;
            out = out * 16 + unsigned(h);
        }
        m_at += 4;
        return true;
    }

    void appendUtf8(unsigned cp)
    {
        if (cp < 0x80) {
            m_scratch.push_back(char(cp));
        } else if (cp < 0x800) {
            m_scratch.push_back(char(0xC0 | (cp >> 6)));
            m_scratch.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            m_scratch.push_back(char(0xE0 | (cp >> 12)));
            m_scratch.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            m_scratch.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            m_scratch.push_back(char(0xF0 | (cp >> 18)));
            m_scratch.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            m_scratch.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            m_scratch.push_back(char(0x80 | (cp & 0x3F)));
        }
    }

    // One UTF-8 character of two or more bytes, with the parser's ranges
    // (no overlong forms, no surrogates, nothing past U+10FFFF).
    bool utf8Character()
    {
        const auto b = uchar(*m_at);
        int due = 0;
        uchar low = 0x80;
        uchar high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            due = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            due = 2;
            if (b == 0xE0)
                low = 0xA0;
            else if (b == 0xED)
                high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            due = 3;
            if (b == 0xF0)
                low = 0x90;
            else if (b == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        if (m_end - m_at <= due)
            return false;
        for (int k = 1; k <= due; ++k) {
            const auto next = uchar(m_at[k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF))
                return false;
        }
        m_at += due + 1;
        return true;
    }

    // A string at its opening quote; `out` gets its decoded UTF-8 (the
    // text's own bytes when it has no escapes), or nothing when null.
    bool string(QByteArrayView *out)
    {
        ++m_at;
        const char *start = m_at;
        while (m_at < m_end) {
            const auto c = uchar(*m_at);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
                break;
            ++m_at;
        }
        if (m_at < m_end && *m_at == '"') {
            if (out)
                *out = QByteArrayView(start, m_at);
            ++m_at;
            return true;
        }
        m_scratch.assign(start, m_at);
        while (m_at < m_end) {
            const auto c = uchar(*m_at);
            if (c == '"') {
                if (out)
                    *out = QByteArrayView(m_scratch.data(), qsizetype(m_scratch.size()));
                ++m_at;
                return true;
            }
            if (c < 0x20)
                break;
            if (c >= 0x80) {
                const char *from = m_at;
                if (!utf8Character())
                    break;
                m_scratch.append(from, m_at);
                continue;
            }
            if (c != '\\') {
                m_scratch.push_back(char(c));
                ++m_at;
                continue;
            }
            if (++m_at >= m_end)
                break;
            const char e = *m_at++;
            switch (e) {
            case '"':
            case '\\':
            case '/':
                m_scratch.push_back(e);
                continue;
            case 'b':
                m_scratch.push_back('\b');
                continue;
            case 'f':
                m_scratch.push_back('\f');
                continue;
            case 'n':
                m_scratch.push_back('\n');
                continue;
            case 'r':
                m_scratch.push_back('\r');
                continue;
            case 't':
                m_scratch.push_back('\t');
                continue;
            case 'u':
                break;
            default:
                fail();
                return false;
            }
            unsigned unit = 0;
            if (!codeUnit(unit) || (unit >= 0xDC00 && unit <= 0xDFFF))
                break;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                unsigned low = 0;
                if (m_end - m_at < 2 || m_at[0] != '\\' || m_at[1] != 'u')
                    break;
                m_at += 2;
                if (!codeUnit(low) || low < 0xDC00 || low > 0xDFFF)
                    break;
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            }
            appendUtf8(unit);
        }
        fail();
        return false;
    }

    const char *m_at;
    const char *const m_end;
    BoardPerfTexts *const m_texts;
    bool m_failed = false;
    std::string m_scratch;
    std::string m_closers;
};

void _Reader::cpu(BoardCpu &out)
{
    members([&](QByteArrayView key) {
        if (_is(key, "total_pct")) {
            out.totalPct = number();
        } else if (_is(key, "user_pct")) {
            out.userPct = number();
        } else if (_is(key, "sys_pct")) {
            out.sysPct = number();
        } else if (_is(key, "irq_pct")) {
            out.irqPct = number();
        } else if (_is(key, "iowait_pct")) {
            out.iowaitPct = number();
        } else if (_is(key, "cores")) {
            out.cores.clear();
            space();
            if (m_at >= m_end || *m_at != '[') {
                skip();
                return;
            }
            out.cores.reserve(4);
            elements([&] { out.cores.append(number()); });
        } else if (_is(key, "ncores")) {
            out.ncores = integer();
        } else if (_is(key, "load1")) {
            out.load1 = number();
        } else if (_is(key, "load5")) {
            out.load5 = number();
        } else if (_is(key, "load15")) {
            out.load15 = number();
        } else if (_is(key, "uptime_s")) {
            out.uptimeS = number();
        } else {
            skip();
        }
    });
}

void _Reader::memory(BoardMemory &out)
{
    members([&](QByteArrayView key) {
        if (_is(key, "total_kb"))
            out.totalKb = number();
        else if (_is(key, "available_kb"))
            out.availableKb = number();
        else if (_is(key, "used_pct"))
            out.usedPct = number();
        else
            skip();
    });
}

void _Reader::net(BoardNet &out)
{
    members([&](QByteArrayView key) {
        if (_is(key, "iface"))
            out.iface = text().value_or(QStringLiteral("?"));
        else if (_is(key, "rx_mbps"))
            out.rxMbps = number();
        else if (_is(key, "tx_mbps"))
            out.txMbps = number();
        else
            skip();
    });
}

void _Reader::process(BoardProcess &out)
{
    members([&](QByteArrayView key) {
        if (_is(key, "name"))
            out.name = text().value_or(QStringLiteral("?"));
        else if (_is(key, "cpu_pct"))
            out.cpuPct = number();
        else if (_is(key, "rss_kb"))
            out.rssKb = number();
        else if (_is(key, "threads"))
            out.threads = integer();
        else if (_is(key, "count"))
            out.count = integer();
        else
            skip();
    });
}

void _Reader::rxCpu(BoardRxCpu &out)
{
    members([&](QByteArrayView key) {
        if (_is(key, "total_pct"))
            out.totalPct = number();
        else if (_is(key, "main_pct"))
            out.mainPct = number();
        else if (_is(key, "viterbi_pct"))
            out.viterbiPct = number();
        else if (_is(key, "ber_pct"))
            out.berPct = number();
        else if (_is(key, "stage2_pct"))
            out.stage2Pct = number();
        else
            skip();
    });
}

void _Reader::rx(BoardRx &out)
{
    members([&](QByteArrayView key) {
        if (_is(key, "stale")) {
            out.stale = flag().value_or(false);
        } else if (_is(key, "ts_locked")) {
            out.tsLocked = flag();
        } else if (_is(key, "freq_hz")) {
            out.freqHz = number();
        } else if (_is(key, "bw_hz")) {
            out.bwHz = number();
        } else if (_is(key, "gain_db")) {
            out.gainDb = number();
        } else if (_is(key, "rssi_db")) {
            out.rssiDb = number();
        } else if (_is(key, "rf_port")) {
            out.rfPort = integer();
        } else if (_is(key, "fec_rate")) {
            out.fecRate = text();
        } else if (_is(key, "ok_pkts")) {
            out.okPkts = integer();
        } else if (_is(key, "bad_pkts")) {
            out.badPkts = integer();
        } else if (_is(key, "rs_fixes")) {
            out.rsFixes = integer();
        } else if (_is(key, "ts_mbps")) {
            out.tsMbps = number();
        } else if (_is(key, "pipe_used")) {
            out.pipeUsed = number();
        } else if (_is(key, "pipe_max")) {
            out.pipeMax = number();
        } else if (_is(key, "pipe_cap")) {
            out.pipeCap = number();
        } else if (_is(key, "pipe_stalls")) {
            out.pipeStalls = integer();
        } else if (_is(key, "pre_vit_ber")) {
            out.preVitBer = number();
            if (out.preVitBer && *out.preVitBer < 0)
                out.preVitBer.reset();
        } else if (_is(key, "snr_est_db")) {
            out.snrEstDb = number();
            if (out.snrEstDb && *out.snrEstDb <= -99)
                out.snrEstDb.reset();
        } else if (_is(key, "proc_cpu_pct")) {
            out.procCpuPct = number();
        } else if (_is(key, "cpu")) {
            out.cpu = part(&_Reader::rxCpu);
        } else {
            skip();
        }
    });
}

void _Reader::tx(BoardTx &out)
{
    members([&](QByteArrayView key) {
        if (_is(key, "on_air")) {
            out.onAir = flag().value_or(false);
        } else if (_is(key, "armed")) {
            out.armed = flag().value_or(false);
        } else if (_is(key, "freq_mhz")) {
            out.freqMhz = number();
        } else if (_is(key, "muxrate_bps")) {
            out.muxrateBps = number();
        } else if (_is(key, "hw_fs_mhz")) {
            out.hwFsMhz = number();
        } else if (_is(key, "in_mbps")) {
            out.inMbps = number();
        } else if (_is(key, "null_mbps")) {
            out.nullMbps = number();
        } else if (_is(key, "payload_pct")) {
            out.payloadPct = number();
            if (out.payloadPct && *out.payloadPct < 0)
                out.payloadPct.reset();
        } else if (_is(key, "ingest_backlog_ms")) {
            out.ingestBacklogMs = number();
        } else if (_is(key, "ring_drops")) {
            out.ringDrops = integer();
        } else if (_is(key, "catchup_drops")) {
            out.catchupDrops = integer();
        } else if (_is(key, "underruns")) {
            out.underruns = integer();
        } else if (_is(key, "clip_count")) {
            out.clipCount = integer();
        } else {
            skip();
        }
    });
}

void _Reader::fpgaUtil(BoardFpgaUtil &out)
{
    members([&](QByteArrayView key) {
        if (_is(key, "lut_pct"))
            out.lutPct = number();
        else if (_is(key, "ff_pct"))
            out.ffPct = number();
        else if (_is(key, "bram_pct"))
            out.bramPct = number();
        else if (_is(key, "dsp_pct"))
            out.dspPct = number();
        else if (_is(key, "lut_used"))
            out.lutUsed = number();
        else if (_is(key, "lut_total"))
            out.lutTotal = number();
        else if (_is(key, "ff_used"))
            out.ffUsed = number();
        else if (_is(key, "ff_total"))
            out.ffTotal = number();
        else if (_is(key, "bram_used"))
            out.bramUsed = number();
        else if (_is(key, "bram_total"))
            out.bramTotal = number();
        else if (_is(key, "dsp_used"))
            out.dspUsed = number();
        else if (_is(key, "dsp_total"))
            out.dspTotal = number();
        else
            skip();
    });
}

void _Reader::fpgaBlock(BoardFpgaBlock &out)
{
    members([&](QByteArrayView key) {
        if (_is(key, "name"))
            out.name = text().value_or(QStringLiteral("?"));
        else if (_is(key, "busy_pct"))
            out.busyPct = number();
        else if (_is(key, "mbps"))
            out.mbps = number();
        else if (_is(key, "fifo_pct"))
            out.fifoPct = number();
        else if (_is(key, "errors"))
            out.errors = integer();
        else if (_is(key, "lut_pct"))
            out.lutPct = number();
        else if (_is(key, "ff_pct"))
            out.ffPct = number();
        else if (_is(key, "bram_pct"))
            out.bramPct = number();
        else if (_is(key, "dsp_pct"))
            out.dspPct = number();
        else
            skip();
    });
}

void _Reader::fpga(BoardFpga &out)
{
    members([&](QByteArrayView key) {
        if (_is(key, "load_pct"))
            out.loadPct = number();
        else if (_is(key, "dma_tx_mbps"))
            out.dmaTxMbps = number();
        else if (_is(key, "dma_rx_mbps"))
            out.dmaRxMbps = number();
        else if (_is(key, "dma_tx_busy_pct"))
            out.dmaTxBusyPct = number();
        else if (_is(key, "dma_rx_busy_pct"))
            out.dmaRxBusyPct = number();
        else if (_is(key, "tx_fifo_pct"))
            out.txFifoPct = number();
        else if (_is(key, "rx_fifo_pct"))
            out.rxFifoPct = number();
        else if (_is(key, "overflows"))
            out.overflows = integer();
        else if (_is(key, "underflows"))
            out.underflows = integer();
        else if (_is(key, "xadc_temp_c"))
            out.xadcTempC = number();
        else if (_is(key, "vccint_v"))
            out.vccintV = number();
        else if (_is(key, "vccaux_v"))
            out.vccauxV = number();
        else if (_is(key, "util"))
            out.util = part(&_Reader::fpgaUtil);
        else if (_is(key, "part"))
            out.part = text();
        else if (_is(key, "blocks"))
            out.blocks = objects(&_Reader::fpgaBlock);
        else
            skip();
    });
}

template <class F>
OptInt _Reader::sample(BoardPerfSample &out, F &&extra)
{
    OptInt tMs;
    members([&](QByteArrayView key) {
        if (_is(key, "t_ms"))
            tMs = integer();
        else if (_is(key, "interval_ms"))
            out.intervalMs = integer();
        else if (_is(key, "cpu"))
            out.cpu = part(&_Reader::cpu).value_or(BoardCpu());
        else if (_is(key, "mem"))
            out.mem = part(&_Reader::memory).value_or(BoardMemory());
        else if (_is(key, "fpga"))
            out.fpga = part(&_Reader::fpga);
        else if (_is(key, "net"))
            out.net = objects(&_Reader::net);
        else if (_is(key, "temp_c"))
            out.tempC = number();
        else if (_is(key, "procs"))
            out.procs = objects(&_Reader::process);
        else if (_is(key, "rx"))
            out.rx = part(&_Reader::rx);
        else if (_is(key, "tx"))
            out.tx = part(&_Reader::tx);
        else
            extra(key);
    });
    return tMs;
}

// The tree's own text, read back by the one set of rules; a tree always
// holds valid JSON, so only a value that is not an object reads as empty.
std::string _text(const Json &value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <class T>
T _fromTree(const Json &object, void (_Reader::*read)(T &))
{
    const std::string text = _text(object);
    _Reader reader(QByteArrayView(text.data(), qsizetype(text.size())));
    return reader.part(read).value_or(T());
}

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
    const QString key = part->section(QLatin1Char('-'), 0, 0).toLower();
    if (key == QLatin1String("xc7z010"))
        return PartTotals{17600, 35200, 60, 80};
    if (key == QLatin1String("xc7z020"))
        return PartTotals{53200, 106400, 140, 220};
    return std::nullopt;
}

FpgaResource _resource(OptReal used, OptReal total, OptReal percent, std::optional<double> tableTotal)
{
    FpgaResource out;
    out.total = total ? total : tableTotal;
    if (used)
        out.used = used;
    else if (out.total && percent)
        out.used = *out.total * *percent / 100;
    out.percent = percent;
    return out;
}

std::optional<qint64> _difference(qint64 later, qint64 earlier)
{
    qint64 out = 0;
    if (__builtin_sub_overflow(later, earlier, &out))
        return std::nullopt;
    return out;
}

}  // namespace

QString BoardPerfTexts::text(QByteArrayView utf8)
{
    for (const Entry &entry : m_entries) {
        if (!entry.utf8.isNull() && entry.utf8.size() == utf8.size()
            && (utf8.isEmpty() || std::memcmp(entry.utf8.data(), utf8.data(), utf8.size()) == 0))
            return entry.text;
    }
    Entry &entry = m_entries[m_next];
    m_next = (m_next + 1) % m_entries.size();
    entry.utf8 = utf8.isEmpty() ? QByteArray("") : utf8.toByteArray();
    entry.text = QString::fromUtf8(utf8);
    return entry.text;
}

BoardPerfReading readBoardPerf(QByteArrayView json, BoardPerfTexts *texts)
{
    _Reader reader(json, texts);
    BoardPerfSample sample;
    OptInt tMs;
    std::optional<bool> ok;
    bool warmingUp = false;
    const bool object = reader.atObject();
    if (object) {
        tMs = reader.sample(sample, [&](QByteArrayView key) {
            if (_is(key, "ok")) {
                ok = reader.flag();
            } else if (_is(key, "error")) {
                const auto error = reader.textBytes();
                warmingUp = error && _is(*error, "warming up");
            } else {
                reader.skip();
            }
        });
    } else {
        reader.skip();
    }
    BoardPerfReading out;
    if (!reader.finish())
        return out;
    out.json = true;
    out.object = object;
    out.notOk = ok == false;
    out.warmingUp = warmingUp;
    if (tMs) {
        sample.tMs = *tMs;
        out.sample = std::move(sample);
    }
    return out;
}

BoardCpu BoardCpu::fromJson(const Json &object)
{
    return _fromTree(object, &_Reader::cpu);
}

qint64 BoardCpu::coreCount() const
{
    return std::max<qint64>(1, ncores.value_or(cores.size()));
}

BoardMemory BoardMemory::fromJson(const Json &object)
{
    return _fromTree(object, &_Reader::memory);
}

OptReal BoardMemory::usedKb() const
{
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
    return onAir && hwFsMhz && std::fabs(*hwFsMhz - 6.857) > 0.0005;
}

BoardFpgaUtil BoardFpgaUtil::fromJson(const Json &object)
{
    return _fromTree(object, &_Reader::fpgaUtil);
}

FpgaResources BoardFpgaUtil::resources(const std::optional<QString> &part) const
{
    const auto table = _partTotals(part);
    const auto column = [&](double PartTotals::*figure) -> std::optional<double> {
        if (!table)
            return std::nullopt;
        return (*table).*figure;
    };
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

QList<BoardFpgaBlock> BoardFpga::processRows() const
{
    if (!blocks.isEmpty())
        return blocks;
    QList<BoardFpgaBlock> rows;
    if (dmaTxMbps || dmaTxBusyPct || txFifoPct) {
        BoardFpgaBlock row;
        row.name = QStringLiteral("TX DMA \u2192 AD9363");
        row.busyPct = dmaTxBusyPct;
        row.mbps = dmaTxMbps;
        row.fifoPct = txFifoPct;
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

BoardPerfSample BoardPerfSample::fromJson(const Json &object)
{
    const std::string text = _text(object);
    auto sample = readBoardPerf(QByteArrayView(text.data(), qsizetype(text.size()))).sample;
    if (!sample)
        throw FormatError(QStringLiteral("Performance sample without t_ms."));
    return std::move(*sample);
}

std::optional<BoardPerfSample> BoardPerfSample::tryParse(const Json &value)
{
    if (!value.is_object())
        return std::nullopt;
    const std::string text = _text(value);
    return readBoardPerf(QByteArrayView(text.data(), qsizetype(text.size()))).sample;
}

const BoardNet *BoardPerfSample::interface(const QString &iface) const
{
    for (const BoardNet &entry : net) {
        if (entry.iface == iface)
            return &entry;
    }
    return nullptr;
}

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
    if (*counted <= 0)
        return 0.0;
    const auto elapsed = _difference(current.tMs, previous->tMs);
    if (!elapsed)
        return std::nullopt;
    const qint64 base = *elapsed > 0 ? *elapsed : current.intervalMs.value_or(1000);
    // Without a positive time base there is no rate to give.
    if (base <= 0)
        return std::nullopt;
    return double(*counted) * 1000.0 / double(base);
}

QList<OptReal> counterRates(const QList<BoardPerfSample> &samples, const CounterReading &read)
{
    QList<OptReal> rates;
    rates.reserve(samples.size());
    for (qsizetype i = 0; i < samples.size(); ++i)
        rates.append(counterRate(i > 0 ? &samples[i - 1] : nullptr, samples[i], read));
    return rates;
}

}  // namespace tolvex
