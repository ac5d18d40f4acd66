/*
 * Checks the RTMP chunk writer and reader against each other and against bytes written out by
 * hand, without a socket. Wire data comes from rtmp::messageChunks or a byte list, readAll feeds
 * it to a reader in pieces of a chosen size, and the chunks that come out are compared with what
 * went in. Refusals arrive as exceptions, which failureOf turns into sentences that fit in data
 * tables. A reader carries its chunk size, open messages and timestamps from one append to the
 * next, so each case starts with a new reader and the order of the bytes matters. Acknowledgement
 * counting and the handshake are tested separately.
 */
#include "foundation/errors.h"
#include "transmit/rtmp_chunk_stream.h"

#include <QTest>

using namespace tolvex;

namespace {

// Takes ints so that values such as 0xFF can be listed without a narrowing error; the cast keeps
// the low eight bits.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

// Gives 1, 8, 15 and so on modulo 256, repeating after 256 bytes. Neighbouring 128-byte chunks
// differ (the second begins with 129), so a shifted, lost or swapped piece shows up in a
// comparison.
QByteArray pattern(qsizetype size)
{
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        out[i] = static_cast<char>(i * 7 + 1);
    return out;
}

// Every chunk the reader makes of `wire`, fed in pieces of `step` bytes.
std::vector<RtmpChunk> readAll(RtmpChunkReader &reader, const QByteArray &wire, qsizetype step)
{
    // The reader is emptied after each piece, because one piece can complete several chunks or
    // none. The last piece is cut to what is left. With a step of 1, every header and payload
    // arrives broken at each possible place.
    std::vector<RtmpChunk> chunks;
    for (qsizetype at = 0; at < wire.size(); at += step) {
        reader.append(QByteArrayView(wire).sliced(at, std::min(step, wire.size() - at)));
        while (auto chunk = reader.next())
            chunks.push_back(std::move(*chunk));
    }
    return chunks;
}

// Returns the sentence of a StationError, or an empty string when nothing was thrown. Other
// exceptions pass through and fail the test.
QString failureOf(const std::function<void()> &run)
{
    try {
        run();
    } catch (const StationError &error) {
        return error.message();
    }
    return {};
}

RtmpChunkRules bridgeRules()
{
    RtmpChunkRules rules;
    rules.maxChunkStreams = 64;
    rules.maxChunkSize = 16'777'216;
    rules.fourByteChunkSize = true;
    return rules;
}

}  // namespace

class TestRtmpChunkStream : public QObject {
    Q_OBJECT

private slots:
    // Ids up to 63 fit in the first byte. From 64 on, that byte says how many follow, and they
    // hold the id minus 64, low byte first: 320 gives 256, written 00 01, and 65599 gives 65535,
    // written FF FF.
    void basicHeaderForms_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<QByteArray>("header");
        QTest::newRow("2: one byte") << 2 << bytes({0x02});
        QTest::newRow("63: one byte") << 63 << bytes({0x3F});
        QTest::newRow("64: two bytes") << 64 << bytes({0x00, 0x00});
        QTest::newRow("319: two bytes") << 319 << bytes({0x00, 0xFF});
        QTest::newRow("320: three bytes") << 320 << bytes({0x01, 0x00, 0x01});
        QTest::newRow("65599: three bytes") << 65599 << bytes({0x01, 0xFF, 0xFF});
    }
    void basicHeaderForms()
    {
        QFETCH(int, id);
        QFETCH(QByteArray, header);
        QByteArray written;
        rtmp::appendBasicHeader(written, 0, id);
        QCOMPARE(written, header);

        // 200 bytes at the default chunk size of 128 make two chunks, of 128 and 72 bytes. The
        // second carries a format-3 header, and the whole message is found on it.
        const QByteArray wire = rtmp::messageChunks(id, rtmp::type::amf0Command, 5, 1, pattern(200));
        QVERIFY(wire.startsWith(header));
        RtmpChunkReader reader;
        const auto chunks = readAll(reader, wire, 1);
        QCOMPARE(chunks.size(), size_t(2));
        QCOMPARE(chunks[1].format, 3);
        for (const auto &chunk : chunks)
            QCOMPARE(chunk.chunkStreamId, id);
        QCOMPARE(chunks[1].message, pattern(200));
        QCOMPARE(chunks[1].timestamp, std::int64_t(5));
        // Each chunk keeps the bytes it was read from; joined, they give the input again with
        // nothing lost or rewritten.
        QCOMPARE(chunks[0].wire + chunks[1].wire, wire);
    }

    void extendedTimestampAfterEveryContinuation()
    {
        // One more than the 24-bit field can hold. The field is therefore filled with FF FF FF and
        // the real value follows as four bytes.
        const std::int64_t timestamp = 16'777'216;
        const QByteArray wire = rtmp::messageChunks(6, rtmp::type::video, timestamp, 1, pattern(300), 128);
        const QByteArray stamp = bytes({0x01, 0x00, 0x00, 0x00});
        // Format 0 on stream 6: the full timestamp field, length 0x00012C = 300, type 9 for video,
        // and message stream 1 with its low byte first.
        QByteArray expected = bytes({0x06, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x2C, 0x09, 0x01, 0x00, 0x00, 0x00});
        expected += stamp + pattern(300).first(128);
        // 0xC6 is format 3 on stream 6. The four timestamp bytes come again in each continuation;
        // a reader that did not expect them would take them for payload.
        expected += bytes({0xC6}) + stamp + pattern(300).mid(128, 128);
        expected += bytes({0xC6}) + stamp + pattern(300).mid(256);
        QCOMPARE(wire, expected);

        RtmpChunkReader reader;
        const auto chunks = readAll(reader, wire, 7);
        QCOMPARE(chunks.size(), size_t(3));
        QCOMPARE(chunks[2].timestamp, timestamp);
        QCOMPARE(chunks[2].messageStreamId, 1u);
        QCOMPARE(chunks[2].message, pattern(300));
    }

    void timestampsFromDeltas()
    {
        // Format 0 at 1000, format 1 with delta 40, then a format-3 message that
        // repeats the delta.
        QByteArray wire = bytes({0x04, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x02, 0x08, 0x01, 0x00, 0x00, 0x00, 0xAF, 0x01});
        // 0x44 is format 1 on stream 4: delta 0x28 = 40, length 2, type 8, and no message stream
        // id, which stays as it was. 1000 + 40 gives 1040.
        wire += bytes({0x44, 0x00, 0x00, 0x28, 0x00, 0x00, 0x02, 0x08, 0xAF, 0x01});
        // Format 3 after a finished message begins a new one, with length, type and delta taken
        // over: 1040 + 40 gives 1080.
        wire += bytes({0xC4, 0xAF, 0x01});
        RtmpChunkReader reader;
        const auto chunks = readAll(reader, wire, 3);
        QCOMPARE(chunks.size(), size_t(3));
        QCOMPARE(chunks[0].timestamp, std::int64_t(1000));
        QCOMPARE(chunks[1].timestamp, std::int64_t(1040));
        QCOMPARE(chunks[2].timestamp, std::int64_t(1080));
        QVERIFY(chunks[2].beginsMessage && chunks[2].completesMessage);
        // 14, 10 and 3 bytes: all 27 are counted as consumed.
        QCOMPARE(reader.consumed(), wire.size());
    }

    void chunkSizes_data()
    {
        QTest::addColumn<bool>("fourByteRule");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("size");  // 0: refused
        QTest::newRow("0") << false << rtmp::u32(0) << 0;
        QTest::newRow("65,536") << false << rtmp::u32(65'536) << 65'536;
        QTest::newRow("65,537") << false << rtmp::u32(65'537) << 0;
        QTest::newRow("1") << false << rtmp::u32(1) << 1;
        // Under this rule the payload must be four bytes long and its top bit does not count:
        // 0x80000080 is read as 128. The limit is 16,777,216 in place of the default 65,536.
        QTest::newRow("four-byte rule: top bit cleared") << true << bytes({0x80, 0x00, 0x00, 0x80}) << 128;
        QTest::newRow("four-byte rule: 16,777,217") << true << bytes({0x01, 0x00, 0x00, 0x01}) << 0;
        QTest::newRow("four-byte rule: 16,777,216") << true << bytes({0x01, 0x00, 0x00, 0x00}) << 16'777'216;
        QTest::newRow("four-byte rule: three bytes") << true << bytes({0x00, 0x10, 0x00}) << 0;
        QTest::newRow("four-byte rule: 0") << true << rtmp::u32(0) << 0;
    }
    void chunkSizes()
    {
        QFETCH(bool, fourByteRule);
        QFETCH(QByteArray, payload);
        QFETCH(int, size);
        RtmpChunkReader reader(fourByteRule ? bridgeRules() : RtmpChunkRules{});
        // The size is announced first and the 4,000-byte message is then cut by it. In refused
        // rows the 128 is just a valid size to build with; the reader throws at the announcement.
        const QByteArray wire = rtmp::messageChunks(2, rtmp::type::setChunkSize, 0, 0, payload)
            + rtmp::messageChunks(3, rtmp::type::amf0Command, 0, 0, pattern(4000), size ? size : 128);
        if (size == 0) {
            QCOMPARE(failureOf([&] { readAll(reader, wire, 64); }), QStringLiteral("Invalid RTMP chunk size."));
            return;
        }
        const auto chunks = readAll(reader, wire, 64);
        QCOMPARE(reader.chunkSize(), size);
        QCOMPARE(chunks.back().message, pattern(4000));
        // One chunk for the announcement plus 4000 / size rounded up: 33 chunks for size 128,
        // 4,001 for size 1, and 2 for 65,536.
        QCOMPARE(qsizetype(chunks.size()), 1 + (4000 + size - 1) / size);
    }

    void refusedChunks_data()
    {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<QString>("failure");
        // 12 header bytes and 128 payload bytes: exactly the first chunk of a 300-byte message.
        // 172 bytes are still due when the next header arrives, and there a continuation is
        // required.
        QByteArray started = rtmp::messageChunks(4, rtmp::type::video, 0, 1, pattern(300)).first(140);
        QTest::newRow("format 0 over a message in progress")
            << started + bytes({0x04, 0, 0, 0, 0, 0, 1, 9, 1, 0, 0, 0, 0}) << "Invalid RTMP chunk.";
        QTest::newRow("format 1 over a message in progress")
            << started + bytes({0x44, 0, 0, 0, 0, 0, 1, 9, 0}) << "Invalid RTMP chunk.";
        // 0x400001 is one byte above 4 MiB. The row holds a header without payload, so the refusal
        // must come from the announced length, before anything is collected.
        QTest::newRow("4,194,305 bytes") << bytes({0x04, 0, 0, 0, 0x40, 0x00, 0x01, 9, 1, 0, 0, 0})
                                         << "Invalid RTMP chunk.";
        QByteArray channels;
        for (int id = 3; id < 3 + 65; ++id)
            channels += rtmp::messageChunks(id, rtmp::type::amf0Data, 0, 0, pattern(1));
        QTest::newRow("65th chunk stream") << channels << "Too many RTMP chunk channels.";
    }
    void refusedChunks()
    {
        QFETCH(QByteArray, wire);
        QFETCH(QString, failure);
        RtmpChunkReader reader(bridgeRules());
        QCOMPARE(failureOf([&] { readAll(reader, wire, 5); }), failure);
    }

    void largestMessageAndSixtyFourStreams()
    {
        RtmpChunkReader reader(bridgeRules());
        // 4,194,304 bytes in chunks of 65,536 make 64 chunks, so the message is completed by
        // chunks[63].
        QByteArray wire = rtmp::messageChunks(4, rtmp::type::video, 0, 1, pattern(4'194'304), 65'536);
        for (int id = 5; id <= 66; ++id)  // with 2 and 4: the 64th stream
            wire += rtmp::messageChunks(id, rtmp::type::amf0Data, 0, 0, pattern(1));
        // The reader must know the larger size before the big message arrives. Taking this chunk
        // here keeps it out of the count below, while its stream 2 still uses up one of the 64
        // places.
        reader.append(rtmp::messageChunks(2, rtmp::type::setChunkSize, 0, 0, rtmp::u32(65'536)));
        QVERIFY(reader.next());
        const auto chunks = readAll(reader, wire, 1 << 20);
        QCOMPARE(chunks.size(), size_t(64 + 62));
        QCOMPARE(chunks[63].message.size(), 4'194'304);
    }

    // A publishing client reads its server's replies on 64 chunk streams of
    // at most 65,536 bytes a message.
    void serverReplyBounds_data()
    {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<QString>("failure");
        QByteArray streams;
        for (int id = 3; id < 3 + 64; ++id)
            streams += rtmp::messageChunks(id, rtmp::type::amf0Command, 0, 0, pattern(1));
        QTest::newRow("64 chunk streams") << streams << "";
        QTest::newRow("65th chunk stream")
            << streams + rtmp::messageChunks(67, rtmp::type::amf0Command, 0, 0, pattern(1))
            << "Too many RTMP chunk channels.";
        QTest::newRow("65,536 bytes") << rtmp::messageChunks(3, rtmp::type::amf0Command, 0, 0, pattern(65'536)) << "";
        QTest::newRow("65,537 bytes") << rtmp::messageChunks(3, rtmp::type::amf0Command, 0, 0, pattern(65'537))
                                      << "Invalid RTMP chunk.";
    }
    void serverReplyBounds()
    {
        QFETCH(QByteArray, wire);
        QFETCH(QString, failure);
        RtmpChunkReader reader(serverReplyRules());
        QCOMPARE(failureOf([&] { readAll(reader, wire, 1000); }), failure);
    }

    void endOfStreamSentence()
    {
        // finish() reports the end of the stream by throwing, and the sentence comes from the
        // rules given to the reader.
        RtmpChunkRules rules;
        rules.endOfStream = QStringLiteral("RTMP publisher closed the connection.");
        const RtmpChunkReader reader(rules);
        try {
            reader.finish();
            QFAIL("finish returned");
        } catch (const MediaFailure &failure) {
            QCOMPARE(failure.message(), rules.endOfStream);
        }
    }

    void acknowledgementWindow_data()
    {
        QTest::addColumn<QByteArray>("window");
        QTest::addColumn<QList<qint64>>("received");
        QTest::addColumn<QList<qint64>>("acknowledged");  // -1: none due
        // With a window of 2,500,000 an acknowledgement falls due at exactly that count, and the
        // next one another 2,500,000 bytes later: 4,999,999 is still one byte short.
        QTest::newRow("default 2,500,000") << QByteArray() << QList<qint64>{2'499'999, 2'500'000, 4'999'999, 5'000'000}
                                           << QList<qint64>{-1, 2'500'000, -1, 5'000'000};
        QTest::newRow("window 0 acknowledges every chunk") << rtmp::u32(0) << QList<qint64>{1, 140, 141, 300}
                                                          << QList<qint64>{1, 140, 141, 300};
        QTest::newRow("short payload ignored") << bytes({0, 0, 1}) << QList<qint64>{1, 2'500'001}
                                              << QList<qint64>{-1, 2'500'001};
        // The count sent is 32 bits wide, so 4,294,967,296 + 5,000 bytes received are acknowledged
        // as 5,000.
        QTest::newRow("count wraps at 2^32") << rtmp::u32(1000) << QList<qint64>{4'294'967'296 + 5'000}
                                            << QList<qint64>{5'000};
    }
    void acknowledgementWindow()
    {
        QFETCH(QByteArray, window);
        QFETCH(QList<qint64>, received);
        QFETCH(QList<qint64>, acknowledged);
        // One object takes the whole list, because due() measures from the last count it
        // acknowledged. The counts must therefore be given in rising order.
        RtmpAcknowledgements acknowledgements;
        acknowledgements.setWindow(window);
        for (qsizetype i = 0; i < received.size(); ++i) {
            const auto due = acknowledgements.due(received[i]);
            QCOMPARE(due ? qint64(*due) : -1, acknowledged[i]);
        }
    }

    void handshake()
    {
        const QByteArray hello = rtmp::clientHello();
        // One version byte and a 1,536-byte block. The server answers with its version byte, its
        // own block and an echo of the client's, which makes 1 + 1536 + 1536 = 3073.
        QCOMPARE(hello.size(), 1537);
        QCOMPARE(hello.first(9), bytes({3, 0, 0, 0, 0, 0, 0, 0, 0}));
        const QByteArray reply = rtmp::serverHandshake(hello);
        QCOMPARE(reply.size(), 3073);
        QCOMPARE(reply.mid(1, 8), QByteArray(8, '\0'));
        QCOMPARE(reply.mid(1537), hello.mid(1));
        // The client closes the handshake by returning the server's own block, which stands right
        // after the version byte.
        QCOMPARE(rtmp::clientAcknowledgement(reply), reply.mid(1, 1536));

        QByteArray wrongVersion = hello;
        wrongVersion[0] = 6;
        QCOMPARE(failureOf([&] { rtmp::serverHandshake(wrongVersion); }), QStringLiteral("Unsupported RTMP version."));
    }
};

QTEST_GUILESS_MAIN(TestRtmpChunkStream)
#include "tst_rtmp_chunk_stream.moc"
