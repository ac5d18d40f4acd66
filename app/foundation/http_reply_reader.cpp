#include "http_reply_reader.h"

#include <algorithm>

namespace tolvex {

namespace {

// A reply's head and a chunk's size line are short: a peer that sends longer
// ones is not one this station talks to, and must not grow our buffers.
constexpr qsizetype maxHeadBytes = 64 * 1024;
constexpr qsizetype maxChunkLineBytes = 1024;

}  // namespace

void HttpReplyReader::feed(QByteArrayView bytes, QByteArray &body)
{
    while (!bytes.isEmpty() && (m_state == State::head || m_state == State::body)) {
        if (m_state == State::head)
            bytes = readHead(bytes);
        else
            bytes = readBody(bytes, body);
    }
}

void HttpReplyReader::end()
{
    if (m_state == State::body && m_framing == Framing::untilEnd)
        m_state = State::complete;
    else if (m_state != State::complete)
        m_state = State::failed;
}

// The head ends at its first empty line; lines end at CRLF, or at LF
// from a lax peer. It is taken line by line, so that the bytes after it are
// never copied along: a run of interim replies costs what it is long. Their
// heads count together against the one limit of a reply's head.
QByteArrayView HttpReplyReader::readHead(QByteArrayView bytes)
{
    qsizetype at = 0;
    while (at < bytes.size()) {
        const qsizetype newline = bytes.indexOf('\n', at);
        const qsizetype end = newline < 0 ? bytes.size() : newline + 1;
        m_headBytes += end - at;
        if (m_headBytes > maxHeadBytes) {
            m_state = State::failed;
            return {};
        }
        m_head.append(bytes.sliced(at, end - at));
        at = end;
        if (newline < 0)
            return {};
        const qsizetype lineStart = m_lineStart;
        m_lineStart = m_head.size();
        const qsizetype length = m_head.size() - lineStart;
        if (length != 1 && !(length == 2 && m_head[lineStart] == '\r'))
            continue;
        if (!parseHead(QByteArrayView(m_head).first(lineStart))) {
            m_state = State::failed;
            return {};
        }
        m_head.clear();
        m_lineStart = 0;
        if (m_state != State::head)
            return bytes.sliced(at);
    }
    return {};
}

bool HttpReplyReader::parseHead(QByteArrayView head)
{
    QList<QByteArrayView> lines;
    for (qsizetype from = 0; from <= head.size();) {
        qsizetype to = head.indexOf('\n', from);
        if (to < 0)
            to = head.size();
        QByteArrayView line = head.sliced(from, to - from);
        if (line.endsWith('\r'))
            line.chop(1);
        lines.append(line);
        from = to + 1;
    }
    // The head ended at an empty line, so there is a last line break.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    if (lines.isEmpty())
        return false;
    const QByteArrayView statusLine = lines.first();
    // "HTTP/1.x NNN reason"
    if (statusLine.size() < 12 || !statusLine.startsWith("HTTP/1.") || statusLine[8] != ' ')
        return false;
    bool ok = false;
    const int status = statusLine.sliced(9, 3).toInt(&ok);
    if (!ok || status < 100 || status > 999 || (statusLine.size() > 12 && statusLine[12] != ' '))
        return false;
    QList<HttpHeader> headers;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon <= 0)
            return false;
        headers.append({lines[i].first(colon).trimmed().toByteArray(),
                        lines[i].sliced(colon + 1).trimmed().toByteArray()});
    }
    // An interim reply: the real one follows.
    if (status < 200 && status != 101)
        return true;
    m_status = status;
    m_headers = std::move(headers);
    return frame();
}

std::optional<QByteArray> HttpReplyReader::header(QByteArrayView name) const
{
    for (const auto &[key, value] : m_headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

bool HttpReplyReader::frame()
{
    if (m_status == 204 || m_status == 304) {
        m_state = State::complete;
        return true;
    }
    m_state = State::body;
    const auto coding = header("transfer-encoding");
    if (coding && coding->toLower().trimmed().endsWith("chunked")) {
        m_framing = Framing::chunked;
        return true;
    }
    if (const auto length = header("content-length")) {
        bool ok = false;
        m_remaining = length->trimmed().toLongLong(&ok);
        if (!ok || m_remaining < 0)
            return false;
        m_framing = Framing::length;
        if (m_remaining == 0)
            m_state = State::complete;
        return true;
    }
    m_framing = Framing::untilEnd;
    return true;
}

QByteArrayView HttpReplyReader::readBody(QByteArrayView bytes, QByteArray &body)
{
    switch (m_framing) {
    case Framing::untilEnd:
        body.append(bytes);
        return {};
    case Framing::length: {
        const qsizetype take = qsizetype(std::min<qint64>(m_remaining, bytes.size()));
        body.append(bytes.first(take));
        m_remaining -= take;
        if (m_remaining == 0)
            m_state = State::complete;
        // Bytes past the length belong to no reply of ours.
        return {};
    }
    case Framing::chunked:
        return readChunked(bytes, body);
    }
    return {};
}

// One step of the chunked framing.
QByteArrayView HttpReplyReader::readChunked(QByteArrayView bytes, QByteArray &body)
{
    if (m_chunk == Chunk::data) {
        const qsizetype take = qsizetype(std::min<qint64>(m_remaining, bytes.size()));
        body.append(bytes.first(take));
        m_remaining -= take;
        if (m_remaining == 0)
            m_chunk = Chunk::dataEnd;
        return bytes.sliced(take);
    }
    const qsizetype newline = bytes.indexOf('\n');
    const qsizetype take = newline < 0 ? bytes.size() : newline + 1;
    m_line.append(bytes.first(take));
    if (m_line.size() > maxChunkLineBytes) {
        m_state = State::failed;
        return {};
    }
    if (newline < 0)
        return {};
    QByteArrayView line(m_line);
    line.chop(line.endsWith("\r\n") ? 2 : 1);
    switch (m_chunk) {
    case Chunk::size: {
        const qsizetype extension = line.indexOf(';');
        const QByteArrayView digits = (extension < 0 ? line : line.first(extension)).trimmed();
        bool ok = false;
        m_remaining = digits.toLongLong(&ok, 16);
        if (!ok || digits.isEmpty() || m_remaining < 0 || digits.startsWith('-') || digits.startsWith('+')) {
            m_state = State::failed;
            return {};
        }
        m_chunk = m_remaining == 0 ? Chunk::trailer : Chunk::data;
        break;
    }
    case Chunk::dataEnd:
        if (!line.isEmpty()) {
            m_state = State::failed;
            return {};
        }
        m_chunk = Chunk::size;
        break;
    case Chunk::trailer:
        if (line.isEmpty())
            m_state = State::complete;
        break;
    case Chunk::data:
        break;
    }
    m_line.clear();
    return bytes.sliced(take);
}

}  // namespace tolvex
