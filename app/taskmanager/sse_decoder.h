#pragma once

#include "foundation/clock.h"
#include "foundation/errors.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringView>

#include <functional>
#include <optional>
#include <vector>

namespace tolvex {

// One event of a server-sent event stream.
struct SseEvent {
    QString event;                // "message" when the stream named none
    QString data;                 // the data lines joined with a line feed
    std::optional<QString> id;    // the last id the stream gave up to this event

    bool operator==(const SseEvent &) const = default;
};

// An event as the decoder holds it, valid only while its callback runs: the
// data stays the stream's own UTF-8, so a JSON reader takes it without a
// round trip through UTF-16 for every sample.
struct SseEventView {
    QStringView event;
    QByteArrayView data;
    const std::optional<QString> &id;

    SseEvent toEvent() const { return {event.toString(), QString::fromUtf8(data), id}; }
};

// The stream broke its format: bytes that are not UTF-8, or a line or an
// event longer than any board sends.
class SseStreamError : public StationError {
public:
    using StationError::StationError;
};

// A board's lines are short JSON samples; these bounds keep a faulty one
// from growing our buffers without end.
inline constexpr qsizetype maxSseLineBytes = 256 * 1024;
inline constexpr qsizetype maxSseEventBytes = 1024 * 1024;

// Decodes a server-sent event stream piece by piece, as the pieces arrive:
// lines end at LF, CR or CRLF (also when CR and LF arrive in different
// pieces), a byte-order mark before the first line is dropped, and a
// character split between pieces is joined. Only the current line and the
// current event's data are held.
class SseDecoder {
public:
    // `onEvent` returns false to stop decoding; `onRetry` gets the stream's
    // reconnection delay whenever it sends a usable one.
    SseDecoder(std::function<bool(const SseEventView &)> onEvent, std::function<void(Nanos)> onRetry);

    // False once decoding stopped, by the event callback or on an error.
    bool feed(QByteArrayView piece);
    // The stream ended: a last line without a line break still counts, an
    // event not closed by an empty line is dropped.
    bool finish();

    bool stopped() const { return m_stopped; }
    // The reason decoding failed; empty when it did not.
    const QString &error() const { return m_error; }

private:
    bool fail(const QString &message);
    bool validate(QByteArrayView bytes);
    bool endLine(QByteArrayView line);
    bool dispatch();

    std::function<bool(const SseEventView &)> m_onEvent;
    std::function<void(Nanos)> m_onRetry;
    QByteArray m_line;
    QByteArray m_data;
    int m_dataLines = 0;
    QString m_eventName;  // the current event's name only while m_eventNamed
    bool m_eventNamed = false;
    std::optional<QString> m_lastId;
    bool m_afterCr = false;
    bool m_firstLine = true;
    bool m_stopped = false;
    QString m_error;
    // UTF-8 check across pieces: continuation bytes still due and the range
    // the next one must fall in (which rules out overlong forms, surrogates
    // and code points past U+10FFFF).
    int m_utf8Due = 0;
    uchar m_utf8Low = 0x80;
    uchar m_utf8High = 0xBF;
};

// The events of a whole stream given as its pieces; throws SseStreamError
// when the bytes are not UTF-8 or a line is too long.
std::vector<SseEvent> decodeSse(const QList<QByteArray> &pieces, std::function<void(Nanos)> onRetry);

}  // namespace tolvex
