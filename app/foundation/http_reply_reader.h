#pragma once

#include "http_exchange.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>

namespace tolvex {

// Reads an HTTP/1.1 reply from its bytes as they arrive, however they are
// cut: the status line and headers, then the body by its framing (chunked, a
// length, or up to the end of the connection), handing out the body's own
// bytes. Interim replies (1xx) before the real one are passed over.
class HttpReplyReader {
public:
    enum class State { head, body, complete, failed };

    // Feeds bytes; the body's bytes among them are appended to `body`. Bytes
    // after a complete reply are ignored.
    void feed(QByteArrayView bytes, QByteArray &body);
    // The peer closed the connection: the end of a body framed by it, a
    // failure for any other reply not yet complete.
    void end();

    State state() const { return m_state; }
    // Valid once the head has been read.
    int status() const { return m_status; }
    const QList<HttpHeader> &headers() const { return m_headers; }

private:
    enum class Framing { untilEnd, length, chunked };
    enum class Chunk { size, data, dataEnd, trailer };

    QByteArrayView readHead(QByteArrayView bytes);
    bool parseHead(QByteArrayView head);
    std::optional<QByteArray> header(QByteArrayView name) const;
    bool frame();
    QByteArrayView readBody(QByteArrayView bytes, QByteArray &body);
    QByteArrayView readChunked(QByteArrayView bytes, QByteArray &body);

    State m_state = State::head;
    QByteArray m_head;
    qsizetype m_lineStart = 0;
    qsizetype m_headBytes = 0;  // of every head so far, interim ones included
    int m_status = 0;
    QList<HttpHeader> m_headers;
    Framing m_framing = Framing::untilEnd;
    qint64 m_remaining = 0;
    Chunk m_chunk = Chunk::size;
    QByteArray m_line;
};

}  // namespace tolvex
