/*
 * Decodes a server-sent event stream that arrives in pieces cut anywhere. feed checks the bytes
 * and cuts them into lines, endLine reads one field from a line, and an empty line makes dispatch
 * hand the collected data to the callback. A partial line, a partial character and a carriage
 * return whose line feed may still follow are carried in members from one piece to the next. After
 * an error, or once the callback returns false, feed and finish just return false; finish belongs
 * after the last piece.
 */
#include "sse_decoder.h"

#include "foundation/checked_number.h"

#include <QAnyStringView>
#include <QUtf8StringView>

#include <cstring>

namespace tolvex {

namespace {

const QByteArray _byteOrderMark("\xEF\xBB\xBF");

// A non-negative decimal integer of ASCII digits only, when it fits.
std::optional<qint64> _retryMilliseconds(QByteArrayView value)
{
    if (value.isEmpty())
        return std::nullopt;
    qint64 out = 0;
    for (const char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // Both steps are checked, so a number too large for 64 bits is rejected instead of
        // wrapping.
        const auto scaled = checkedMultiply(out, 10);
        const auto next = scaled ? checkedAdd(*scaled, c - '0') : std::nullopt;
        if (!next)
            return std::nullopt;
        out = *next;
    }
    return out;
}

}  // namespace

SseDecoder::SseDecoder(std::function<bool(const SseEventView &)> onEvent, std::function<void(Nanos)> onRetry)
    : m_onEvent(std::move(onEvent)), m_onRetry(std::move(onRetry))
{
}

bool SseDecoder::fail(const QString &message)
{
    m_error = message;
    m_stopped = true;
    return false;
}

bool SseDecoder::validate(QByteArrayView bytes)
{
    // m_utf8Due counts the continuation bytes still expected, and the low and high members bound
    // the next one. They outlive the call, so a character split between two pieces is checked as
    // one.
    const char *at = bytes.data();
    const char *const end = at + bytes.size();
    while (at < end) {
        // Board samples are mostly ASCII: skip eight such bytes at a time.
        if (m_utf8Due == 0 && end - at >= 8) {
            quint64 eight;
            // Copied because the address need not be aligned for a 64-bit read. A set top bit in
            // any of the eight marks a byte outside ASCII.
            std::memcpy(&eight, at, sizeof eight);
            if ((eight & 0x8080808080808080ULL) == 0) {
                at += 8;
                continue;
            }
        }
        const auto b = uchar(*at++);
        if (m_utf8Due > 0) {
            if (b < m_utf8Low || b > m_utf8High)
                return false;
            // The narrower bounds set by some lead bytes hold for the first continuation byte
            // only.
            m_utf8Low = 0x80;
            m_utf8High = 0xBF;
            --m_utf8Due;
            continue;
        }
        if (b < 0x80)
            continue;
        // C0 and C1 are left out because they could only start overlong forms.
        if (b >= 0xC2 && b <= 0xDF) {
            m_utf8Due = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            m_utf8Due = 2;
            // After E0 a byte under A0 would be an overlong form, and after ED one above 9F a
            // surrogate.
            if (b == 0xE0)
                m_utf8Low = 0xA0;
            else if (b == 0xED)
                m_utf8High = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            m_utf8Due = 3;
            // After F0 a byte under 90 would be overlong, and after F4 one above 8F would pass
            // U+10FFFF.
            if (b == 0xF0)
                m_utf8Low = 0x90;
            else if (b == 0xF4)
                m_utf8High = 0x8F;
        } else {
            return false;
        }
    }
    return true;
}

bool SseDecoder::feed(QByteArrayView piece)
{
    if (m_stopped)
        return false;
    const char *at = piece.data();
    const char *const end = at + piece.size();
    while (at < end) {
        if (m_afterCr) {
            // A line feed right after a carriage return belongs to the same line end, even at the
            // start of a new piece; read on its own it would be an empty line and dispatch the
            // event early.
            m_afterCr = false;
            if (*at == '\n') {
                ++at;
                continue;
            }
        }
        const char *stop = at;
        while (stop < end && *stop != '\n' && *stop != '\r')
            ++stop;
        // Checked line by line, so the events before a bad byte still count
        // however the stream was cut into pieces.
        if (!validate(QByteArrayView(at, stop < end ? stop + 1 : stop)))
            return fail(QStringLiteral("The event stream is not valid UTF-8."));
        // Counts what earlier pieces left in m_line, and comes before the append, so the buffer
        // cannot outgrow the limit.
        if (m_line.size() + (stop - at) > maxSseLineBytes)
            return fail(QStringLiteral("The event stream sent a line that is too long."));
        if (stop == end) {
            m_line.append(at, stop - at);
            break;
        }
        m_afterCr = *stop == '\r';
        // A line whole within this piece is read where it lies.
        QByteArrayView line(at, stop);
        if (!m_line.isEmpty()) {
            m_line.append(at, stop - at);
            line = m_line;
        }
        at = stop + 1;
        const bool ok = endLine(line);
        // Emptied only after endLine, because line may point into it.
        m_line.resize(0);
        if (!ok)
            return false;
    }
    return true;
}

bool SseDecoder::finish()
{
    if (m_stopped)
        return false;
    // The stream ended in the middle of a character.
    if (m_utf8Due > 0)
        return fail(QStringLiteral("The event stream is not valid UTF-8."));
    if (!m_line.isEmpty() && !endLine(m_line))
        return false;
    m_line.resize(0);
    // An event not closed by an empty line is dropped: a stream that ends after "data: a" and one
    // line feed delivers nothing.
    m_data.resize(0);
    m_dataLines = 0;
    return true;
}

bool SseDecoder::endLine(QByteArrayView line)
{
    if (m_firstLine) {
        m_firstLine = false;
        if (line.startsWith(_byteOrderMark))
            line = line.sliced(_byteOrderMark.size());
    }
    if (line.isEmpty())
        return dispatch();
    if (line.front() == ':')
        return true;
    const qsizetype colon = line.indexOf(':');
    // A line without a colon is a field name with an empty value.
    const QByteArrayView field = colon < 0 ? line : line.first(colon);
    QByteArrayView value = colon < 0 ? QByteArrayView() : line.sliced(colon + 1);
    // One space is removed, no more: two spaces after the colon leave one in the value.
    if (value.startsWith(' '))
        value = value.sliced(1);
    if (field == "data") {
        // The extra byte allows for the line feed that joins data lines.
        if (m_data.size() + value.size() + 1 > maxSseEventBytes)
            return fail(QStringLiteral("The event stream sent an event that is too long."));
        // Lines are counted, not bytes, so an empty first line still gets its separator: two empty
        // data lines give one line feed.
        if (m_dataLines > 0)
            m_data.append('\n');
        m_data.append(value.data(), value.size());
        ++m_dataLines;
    } else if (field == "event") {
        // A stream names nearly every event alike: the name is kept between
        // events and made again only when it changes.
        if (!m_eventNamed || QAnyStringView::compare(QUtf8StringView(value), m_eventName) != 0)
            m_eventName = QString::fromUtf8(value);
        m_eventNamed = true;
    } else if (field == "id") {
        // dispatch does not reset it, so later events carry the same id until a new one arrives.
        m_lastId = QString::fromUtf8(value);
    } else if (field == "retry") {
        // A value that is not a plain number is skipped and decoding goes on.
        if (const auto ms = _retryMilliseconds(value)) {
            if (const auto delay = durationFromSeconds<Nanos>(double(*ms) / 1000.0); delay && m_onRetry)
                m_onRetry(*delay);
        }
    }
    return true;
}

bool SseDecoder::dispatch()
{
    bool keepGoing = true;
    // Without a data line nothing is delivered, but the event name is still forgotten below.
    if (m_dataLines > 0) {
        static const QString unnamed = QStringLiteral("message");
        const bool named = m_eventNamed && !m_eventName.isEmpty();
        keepGoing = m_onEvent(SseEventView{named ? m_eventName : unnamed, m_data, m_lastId});
    }
    m_data.resize(0);
    m_dataLines = 0;
    m_eventNamed = false;
    if (!keepGoing)
        m_stopped = true;
    return keepGoing;
}

std::vector<SseEvent> decodeSse(const QList<QByteArray> &pieces, std::function<void(Nanos)> onRetry)
{
    std::vector<SseEvent> events;
    SseDecoder decoder([&events](const SseEventView &event) {
        events.push_back(event.toEvent());
        return true;
    }, std::move(onRetry));
    // The result can be ignored: after a failure further calls do nothing, and the error is read
    // at the end.
    for (const QByteArray &piece : pieces)
        decoder.feed(piece);
    decoder.finish();
    // On an error the caller gets the exception alone, not the events decoded before it.
    if (!decoder.error().isEmpty())
        throw SseStreamError(decoder.error());
    return events;
}

}  // namespace tolvex
