// An HTTP/1.1 reply as a board's server sends it to a call read on the
// caller's own thread. The reply runs to the first NUL; the bytes after it
// cut it into the pieces it arrives in (without them, single bytes) and say
// whether the peer then closed the connection. What the reader gives (state,
// status, headers, body) must not depend on how the reply was cut, and the
// body is never longer than the bytes it came in.

#include "fuzz_support.h"

#include "foundation/http_reply_reader.h"

using namespace tolvex;

namespace {

struct Read {
    HttpReplyReader::State state;
    int status;
    QList<HttpHeader> headers;
    QByteArray body;

    bool operator==(const Read &) const = default;
};

Read read(const QList<QByteArrayView> &pieces, bool closed)
{
    HttpReplyReader reader;
    QByteArray body;
    for (const QByteArrayView piece : pieces)
        reader.feed(piece, body);
    if (closed)
        reader.end();
    return {reader.state(), reader.status(), reader.headers(), body};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::TextAndChoices input(data, size);
    const QByteArrayView reply(input.text);
    const bool closed = input.hasChoices() && input.choices.ConsumeBool();

    QList<QByteArrayView> pieces;
    for (qsizetype at = 0; at < reply.size();) {
        const qsizetype length = input.hasChoices()
            ? input.choices.ConsumeIntegralInRange<qsizetype>(1, std::min<qsizetype>(reply.size() - at, 4096))
            : 1;
        pieces.append(reply.sliced(at, length));
        at += length;
    }
    const Read whole = read({reply}, closed);
    const Read cut = read(pieces, closed);
    if (!(whole == cut) || whole.body.size() > reply.size())
        __builtin_trap();
    return 0;
}
