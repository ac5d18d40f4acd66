/*
 * Feeds prepared HTTP replies to HttpReplyReader and compares the state, status and body it ends
 * with. The helper read() drives a new reader over a list of pieces, gathers the body that feed()
 * hands out, and calls end() only when the row says the peer closed. everySplit() sends each row
 * of its table through read() under several ways of cutting and expects the same result from all
 * of them. A separate test looks at the parsed headers directly.
 */
#include <foundation/http_reply_reader.h>

#include <QTest>

using namespace tolvex;
using State = HttpReplyReader::State;

// State travels through a QTest data column, which stores values by meta type. The macro has to
// stand at global scope, so the name is fully qualified.
Q_DECLARE_METATYPE(tolvex::HttpReplyReader::State)

namespace {

// What a reader gave after the last piece, copied out because the reader is gone once read()
// returns.
struct Read {
    State state;
    int status;
    QByteArray body;
};

// The reply's bytes in the given pieces, then the end of the connection when asked.
Read read(const QList<QByteArrayView> &pieces, bool closed)
{
    // A new reader for each call, so no parsing state carries over from one way of cutting to the
    // next.
    HttpReplyReader reader;
    QByteArray body;
    for (const QByteArrayView piece : pieces)
        reader.feed(piece, body);
    // A body with neither length nor chunking runs until the close, so only end() can turn it from
    // body to complete. With nine bytes promised and three received, end() makes the reply failed
    // instead.
    if (closed)
        reader.end();
    return {reader.state(), reader.status(), body};
}

}  // namespace

class TestHttpReplyReader : public QObject {
    Q_OBJECT

private slots:
    // Each reply is read whole, cut once at every byte, and byte by byte:
    // what it gives never depends on how the connection cut it.
    void everySplit_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("closed");  // the peer closed after the bytes
        QTest::addColumn<State>("state");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // The typed parameters turn the literals into QByteArray before they are streamed. A bare
        // literal would be stored as a QString and not match its column.
        const auto row = [](const char *name, const QByteArray &reply, bool closed, State state, int status,
                            const QByteArray &body) {
            QTest::newRow(name) << reply << closed << state << status << body;
        };
        row("length", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello", false, State::complete, 200, "hello");
        row("bytes past the length", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nhello", false, State::complete,
            200, "he");
        row("zero length", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, State::complete, 404, "");
        // The size a is hexadecimal for the ten bytes of "lo, world!", and the extension after the
        // semicolon is ignored. The trailer line stays out of the body.
        row("chunked", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nhel\r\na;x=1\r\nlo, world!\r\n"
                       "0\r\nx-trailer: 1\r\n\r\n",
            false, State::complete, 200, "hello, world!");
        row("chunked, more to come", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nhel\r\n", false,
            State::body, 200, "hel");
        row("chunked, cut by the peer", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhel", true,
            State::failed, 200, "hel");
        row("chunk size not hex", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nzz\r\nab\r\n", false,
            State::failed, 200, "");
        // A signed number parser would accept -2, so the sign itself has to be refused.
        row("chunk size negative", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n-2\r\nab\r\n", false,
            State::failed, 200, "");
        // The two bytes are handed out before the wrong line end is seen, so a failed reply can
        // still have a body.
        row("chunk without its line end", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nabX\r\n",
            false, State::failed, 200, "ab");
        row("chunk line too long",
            "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n1" + QByteArray(2000, ' ') + "\r\n", false,
            State::failed, 200, "");
        row("up to the end, open", "HTTP/1.1 200 OK\r\n\r\nevent: perf\n", false, State::body, 200,
            "event: perf\n");
        row("up to the end, closed", "HTTP/1.1 200 OK\r\n\r\nabc", true, State::complete, 200, "abc");
        row("length cut by the peer", "HTTP/1.1 200 OK\r\ncontent-length: 9\r\n\r\nabc", true, State::failed, 200,
            "abc");
        row("bad length", "HTTP/1.1 200 OK\r\ncontent-length: x\r\n\r\nabc", false, State::failed, 200, "");
        row("interim reply first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\ncontent-length: 1\r\n\r\n!",
            false, State::complete, 201, "!");
        row("interim replies in a row",
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\nx: 1\n\nHTTP/1.1 100 Continue\r\n\r\n"
            "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok",
            false, State::complete, 200, "ok");
        // One interim reply is 25 bytes, so the loop stops at 2622 of them, 65,550 bytes in all.
        // Each is valid and short, so a limit on single heads would let them through; their total
        // has to count.
        QByteArray flood;
        while (flood.size() <= 64 * 1024)
            flood += "HTTP/1.1 100 Continue\r\n\r\n";
        row("a flood of interim replies", flood + "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok", false,
            State::failed, 0, "");
        row("no content", "HTTP/1.1 204 No Content\r\n\r\nstray", false, State::complete, 204, "");
        row("lines ended by LF", "HTTP/1.0 200 OK\ncontent-length: 2\n\nok", false, State::complete, 200, "ok");
        row("head cut by the peer", "HTTP/1.1 200 OK\r\ncontent-le", true, State::failed, 0, "");
        row("not HTTP", "SSH-2.0-server\r\n\r\n", false, State::failed, 0, "");
        row("status not a number", "HTTP/1.1 2x0 OK\r\n\r\n", false, State::failed, 0, "");
        row("header without a colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", false, State::failed, 0, "");
        row("head too long", "HTTP/1.1 200 OK\r\nx: " + QByteArray(70 * 1024, 'a'), false, State::failed, 0, "");
    }
    void everySplit()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, closed);
        QFETCH(State, state);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        const auto check = [&](const QList<QByteArrayView> &pieces, const QString &how) {
            const Read got = read(pieces, closed);
            QVERIFY2(got.state == state, qPrintable(how));
            // A row that expects failed with status 0 leaves the status unchecked; with any other
            // status, a failed reply must still report it.
            if (state != State::failed || status != 0)
                QVERIFY2(got.status == status, qPrintable(how));
            QVERIFY2(got.body == body, qPrintable(how + QStringLiteral(": ") + QString::fromLatin1(got.body)));
        };
        check({reply}, QStringLiteral("whole"));
        // A long reply is cut at fewer places; its lines are what matter.
        const qsizetype step = reply.size() > 4096 ? 997 : 1;
        // The cut runs from 1 to size - 1, so neither piece is empty. With steps of 997 the 70 KiB
        // head is cut at 72 places instead of some 71,700.
        for (qsizetype cut = 1; cut < reply.size(); cut += step) {
            check({QByteArrayView(reply).first(cut), QByteArrayView(reply).sliced(cut)},
                  QStringLiteral("cut at %1").arg(cut));
            // QVERIFY2 inside the lambda returns from the lambda only, so the loop has to ask
            // whether a check failed.
            if (QTest::currentTestFailed())
                return;
        }
        if (reply.size() > 4096)
            return;
        QList<QByteArrayView> bytes;
        for (qsizetype i = 0; i < reply.size(); ++i)
            bytes.append(QByteArrayView(reply).sliced(i, 1));
        check(bytes, QStringLiteral("byte by byte"));
    }

    void headersKeepTheirOrderAndValues()
    {
        HttpReplyReader reader;
        QByteArray body;
        // Blanks around a value are dropped and the one inside is kept, names keep their case, and
        // an empty value still makes an entry.
        reader.feed("HTTP/1.1 401 Unauthorized\r\nX-One:  a b \r\nx-two:\r\n\r\n", body);
        QCOMPARE(reader.status(), 401);
        QCOMPARE(reader.headers(), (QList<HttpHeader>{{"X-One", "a b"}, {"x-two", ""}}));
    }
};

QTEST_GUILESS_MAIN(TestHttpReplyReader)
#include "tst_http_reply_reader.moc"
