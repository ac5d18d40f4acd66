#include "foundation/clock.h"
#include "picture_fixtures.h"
#include "transmit/broadcast_data_decoder.h"
#include "transmit/broadcast_data_mux.h"
#include "transmit/broadcast_picture.h"
#include "transmit/broadcast_urls.h"
#include "transmit/flv_ts_muxer.h"
#include "transmit/mpeg_crc.h"
#include "transmit/wire_bytes.h"

#include <QTest>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;

namespace {

QByteArray idOf(char fill)
{
    return QByteArray(16, fill);
}

// A section as the carousel writes it, with any header values, so tests can
// state what a faulty sender would send. The section CRC is always right.
QByteArray section(const QByteArray &id, std::uint32_t total, std::uint32_t payloadCrc, int index, int count,
                   const QByteArray &piece, unsigned char tableId = 0xFC, unsigned char version = 1)
{
    QByteArray s;
    s.append(char(tableId));
    appendBigEndian(s, 0x3000 | (piece.size() + 33), 2);
    s.append(char(version));
    s.append(id);
    appendBigEndian(s, total, 4);
    appendBigEndian(s, payloadCrc, 4);
    appendBigEndian(s, index, 2);
    appendBigEndian(s, count, 2);
    s.append(piece);
    appendBigEndian(s, mpegCrc(s), 4);
    return s;
}

// Every section of any payload, right or wrong in content.
QList<QByteArray> sectionsOf(const QByteArray &id, const QByteArray &payload)
{
    QList<QByteArray> sections;
    const int count = int((payload.size() + 139) / 140);
    const std::uint32_t crc = mpegCrc(payload);
    for (int i = 0; i < count; ++i)
        sections.append(section(id, payload.size(), crc, i, count, payload.mid(i * 140, 140)));
    return sections;
}

QByteArray packetOf(const QByteArray &sectionBytes, const char *header = "47464310")
{
    QByteArray packet = QByteArray::fromHex(header) + QByteArray(1, '\0') + sectionBytes;
    packet.append(QByteArray(188 - packet.size(), '\xFF'));
    return packet;
}

QByteArray packetsOf(const QList<QByteArray> &sections)
{
    QByteArray packets;
    for (const QByteArray &s : sections)
        packets += packetOf(s);
    return packets;
}

QByteArray textPayload(const QByteArray &utf8)
{
    QByteArray payload;
    appendBigEndian(payload, utf8.size(), 2);
    return payload + utf8;
}

// A decoder with what it delivered and how often it found invalid data.
struct Receiver {
    VirtualClock clock{100s};
    QList<BroadcastMessage> messages;
    int invalid = 0;
    BroadcastDataDecoder decoder{[this](const BroadcastMessage &m) { messages.append(m); },
                                 [this] { ++invalid; }, clock};

    void add(const QByteArray &bytes) { decoder.add(bytes); }
    void addSections(const QList<QByteArray> &sections) { decoder.add(packetsOf(sections)); }
};

// A transmission as the bridge builds it: video and audio through the muxer,
// the carousel's due packets after each output on a 1 ms = 1,000 µs clock.
QByteArray muxedStream(const BroadcastMessage &message, int durationMs)
{
    FlvTsMuxer muxer(false, false, QStringLiteral("DL0ABC"));
    BroadcastDataMux carousel;
    carousel.setMessage(message);
    QByteArray stream;
    const auto send = [&](const QByteArray &out, int t) {
        if (out.isEmpty())
            return;
        stream += out;
        if (muxer.hasFirstKeyframe())
            stream += carousel.takeDue(std::int64_t(t) * 1000);
    };
    const QByteArray sps = QByteArray::fromHex("6742C01EDA0507E4");
    QByteArray header = QByteArray::fromHex("1700000000 0142C01EFFE1 0008") + sps + QByteArray::fromHex("01 0004 68CE3C80");
    send(muxer.video(0, header), 0);
    send(muxer.audio(0, QByteArray::fromHex("AF001190")), 0);
    for (int t = 0; t < durationMs; t += 20) {
        if (t % 40 == 0) {
            const bool key = t % 1000 == 0;
            QByteArray frame = QByteArray::fromHex(key ? "1701000000" : "2701000000");
            const QByteArray slice(key ? 3000 : 600, key ? '\x65' : '\x41');
            appendBigEndian(frame, slice.size(), 4);
            send(muxer.video(t, frame + slice), t);
        }
        send(muxer.audio(t, QByteArray::fromHex("AF01") + QByteArray(180, '\x21')), t);
    }
    return stream;
}

}  // namespace

class TestBroadcastDataDecoder : public QObject {
    Q_OBJECT

private slots:
    void rebuildsAPictureMessageFromAnyByteSplit_data()
    {
        QTest::addColumn<int>("blockSize");
        QTest::addColumn<QByteArray>("lead");
        QTest::newRow("one byte at a time") << 1 << QByteArray();
        QTest::newRow("7-byte blocks") << 7 << QByteArray();
        QTest::newRow("packets") << 188 << QByteArray();
        QTest::newRow("1000-byte blocks") << 1000 << QByteArray();
        QTest::newRow("all at once") << 0 << QByteArray();
        QTest::newRow("after out-of-sync bytes") << 188 << QByteArray("\x47\x00\x12\x47junk", 8);
    }

    void rebuildsAPictureMessageFromAnyByteSplit()
    {
        QFETCH(int, blockSize);
        QFETCH(QByteArray, lead);
        static const BroadcastMessage sent(QStringLiteral("CQ DX de DL0ABC \u00e4"),
                                           prepareBroadcastPicture(noisePng(120, 90)));
        static const QByteArray stream = muxedStream(sent, 3000);
        QVERIFY(sent.sections().size() > 20);
        QVERIFY(stream.size() > 50'000);  // video and audio around the data

        Receiver receiver;
        const QByteArray bytes = lead + stream;
        const qsizetype step = blockSize > 0 ? blockSize : bytes.size();
        for (qsizetype at = 0; at < bytes.size(); at += step)
            receiver.add(bytes.mid(at, step));
        QCOMPARE(receiver.invalid, 0);
        QCOMPARE(receiver.messages.size(), 1);
        QCOMPARE(receiver.messages[0].text(), sent.text());
        QCOMPARE(receiver.messages[0].picture(), sent.picture());
        QCOMPARE(receiver.messages[0].id(), sent.id());
    }

    void deliversEachMessageOnce()
    {
        Receiver receiver;
        const BroadcastMessage message(QStringLiteral("hello"), std::nullopt);
        receiver.addSections(message.sections());
        QCOMPARE(receiver.messages.size(), 1);
        receiver.addSections(message.sections());  // the next pass
        QCOMPARE(receiver.messages.size(), 1);
        for (int i = 0; i < 255; ++i)
            receiver.addSections(BroadcastMessage(QString::number(i), std::nullopt).sections());
        receiver.addSections(message.sections());
        QCOMPARE(receiver.messages.size(), 256);  // still remembered
        receiver.addSections(BroadcastMessage(QStringLiteral("one more"), std::nullopt).sections());
        receiver.addSections(message.sections());
        QCOMPARE(receiver.messages.size(), 258);  // forgotten, so delivered again
        QCOMPARE(receiver.invalid, 0);
    }

    void completesWithALastSectionOfOneByte()
    {
        Receiver receiver;
        const BroadcastMessage message(QString(139, u'x'), std::nullopt);
        QCOMPARE(message.sections()[1].size(), 37);
        receiver.addSections(message.sections());
        QCOMPARE(receiver.messages.size(), 1);
        QCOMPARE(receiver.messages[0].text(), message.text());
    }

    void dropsAFlippedBit()
    {
        Receiver receiver;
        const BroadcastMessage message(QStringLiteral("hello"), std::nullopt);
        QByteArray packet = packetOf(message.sections()[0]);
        packet[40] = char(packet[40] ^ 0x04);
        receiver.add(packet);
        QCOMPARE(receiver.invalid, 1);
        QVERIFY(receiver.messages.isEmpty());
        receiver.addSections(message.sections());
        QCOMPARE(receiver.messages.size(), 1);
    }

    void skipsOtherPacketsSilently_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::newRow("other PID") << QByteArray("47464410");
        QTest::newRow("not a unit start") << QByteArray("47064310");
        QTest::newRow("transport error") << QByteArray("47C64310");
        QTest::newRow("scrambled") << QByteArray("47464390");
        QTest::newRow("adaptation field") << QByteArray("47464330");
    }

    void skipsOtherPacketsSilently()
    {
        QFETCH(QByteArray, header);
        Receiver receiver;
        receiver.add(packetOf(BroadcastMessage(QStringLiteral("hello"), std::nullopt).sections()[0], header));
        QByteArray pointer = packetOf(BroadcastMessage(QStringLiteral("hello"), std::nullopt).sections()[0]);
        pointer[4] = 1;
        receiver.add(pointer);
        QCOMPARE(receiver.invalid, 0);
        QVERIFY(receiver.messages.isEmpty());
    }

    void reportsInvalidData_data()
    {
        QTest::addColumn<QList<QByteArray>>("sections");
        const QByteArray id = idOf('a');
        const QByteArray hello = textPayload("hello");
        const std::uint32_t crc = mpegCrc(hello);
        const auto one = [](const QByteArray &s) { return QList<QByteArray>{s}; };
        QTest::newRow("table id") << one(section(id, 7, crc, 0, 1, hello, 0xFD));
        QTest::newRow("format version") << one(section(id, 7, crc, 0, 1, hello, 0xFC, 2));
        QTest::newRow("total below 2") << one(section(id, 1, crc, 0, 1, "h"));
        QTest::newRow("total too large") << one(section(id, 1'049'091, crc, 0, 7'494, QByteArray(140, 'x')));
        QTest::newRow("count wrong") << one(section(id, 7, crc, 0, 2, hello));
        QTest::newRow("index beyond count") << one(section(id, 7, crc, 1, 1, hello));
        QTest::newRow("piece length wrong") << one(section(id, 8, crc, 0, 1, hello));
        QTest::newRow("payload CRC wrong") << one(section(id, 7, crc ^ 1, 0, 1, hello));
        QTest::newRow("text over 512 bytes") << sectionsOf(id, textPayload(QByteArray(513, 'a')));
        QByteArray shortText = textPayload("hello");
        shortText[1] = 9;
        QTest::newRow("text past the payload") << sectionsOf(id, shortText);
        QTest::newRow("malformed UTF-8") << sectionsOf(id, textPayload("\xC3\x28"));
        QTest::newRow("empty message") << sectionsOf(id, textPayload(""));
        QTest::newRow("GIF picture") << sectionsOf(id, textPayload("a") + animatedGif());
        QTest::newRow("PNG of 1921 x 10") << sectionsOf(id, textPayload("a") + withPngSize(pngPicture(8, 8), 1921, 10));
        QTest::newRow("animated PNG") << sectionsOf(id, textPayload("a") + animatedPng());
        QTest::newRow("picture over 1 MiB") << sectionsOf(id, textPayload("") + QByteArray(1'048'577, '\xFF'));
    }

    void reportsInvalidData()
    {
        QFETCH(QList<QByteArray>, sections);
        Receiver receiver;
        receiver.addSections(sections);
        QCOMPARE(receiver.invalid, 1);
        QVERIFY(receiver.messages.isEmpty());
    }

    void reportsSectionLengthsThatCannotBe()
    {
        Receiver receiver;
        QByteArray tooShort = packetOf(section(idOf('a'), 7, 0, 0, 1, "hello"));
        tooShort[7] = char(33);  // 36 bytes: no room for a piece
        QByteArray tooLong = packetOf(section(idOf('a'), 7, 0, 0, 1, "hello"));
        tooLong[6] = char(0x30);
        tooLong[7] = char(181);  // 184 bytes: more than a packet holds
        receiver.add(tooShort + tooLong);
        QCOMPARE(receiver.invalid, 2);
    }

    void keepsFourAssembliesAtMost()
    {
        Receiver receiver;
        QList<BroadcastMessage> messages;
        for (int i = 0; i < 5; ++i)
            messages.append(BroadcastMessage(QString(200, QChar(u'a' + i)), std::nullopt));
        for (const BroadcastMessage &m : messages)
            receiver.addSections({m.sections()[0]});  // the fifth drops the first
        for (int i = 1; i < 5; ++i)
            receiver.addSections({messages[i].sections()[1]});
        QCOMPARE(receiver.messages.size(), 4);
        receiver.addSections({messages[0].sections()[1]});
        QCOMPARE(receiver.messages.size(), 4);  // its first piece is gone
        receiver.addSections({messages[0].sections()[0]});
        QCOMPARE(receiver.messages.size(), 5);
        QCOMPARE(receiver.messages.back().id(), messages[0].id());
        QCOMPARE(receiver.invalid, 0);
    }

    void dropsAnAssemblyWhoseHeaderChanges()
    {
        Receiver receiver;
        const BroadcastMessage message(QString(300, u'x'), std::nullopt);
        receiver.addSections({message.sections()[0]});
        const QByteArray other = textPayload(QByteArray(139, 'y'));
        receiver.addSections({section(message.id(), other.size(), mpegCrc(other), 0, 2, other.left(140))});
        QCOMPARE(receiver.invalid, 1);
        receiver.addSections({message.sections()[1], message.sections()[2]});
        QVERIFY(receiver.messages.isEmpty());  // its first piece went with the assembly
        receiver.addSections({message.sections()[0]});
        QCOMPARE(receiver.messages.size(), 1);
    }

    void expiresAssembliesAfterTwoPassesAndAMargin_data()
    {
        QTest::addColumn<qint64>("waitUs");
        QTest::addColumn<bool>("delivered");
        // 2 × (10 × 5,875 µs + 2 s) + 45 s = 49.1175 s
        QTest::newRow("at the lifetime") << qint64(49'117'500) << true;
        QTest::newRow("just past it") << qint64(49'117'501) << false;
    }

    void expiresAssembliesAfterTwoPassesAndAMargin()
    {
        QFETCH(qint64, waitUs);
        QFETCH(bool, delivered);
        Receiver receiver;
        // A picture with bytes after its end, so the payload needs 10 sections.
        QByteArray picture = pngPicture(16, 16);
        picture.append(QByteArray(1'347 - picture.size(), '\0'));
        const BroadcastMessage message(QStringLiteral("x"), picture);
        QCOMPARE(message.sections().size(), 10);
        receiver.addSections(message.sections().mid(0, 9));
        receiver.clock.advance(std::chrono::microseconds(waitUs));
        receiver.addSections({message.sections()[9]});
        QCOMPARE(receiver.messages.size(), delivered ? 1 : 0);
        if (!delivered) {
            receiver.addSections(message.sections().mid(0, 9));  // the next pass completes it
            QCOMPARE(receiver.messages.size(), 1);
        }
        QCOMPARE(receiver.invalid, 0);
    }

    void findsLinksInTheText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("urls");
        QTest::newRow("end of sentence") << "See https://example.org/a." << QStringList{"https://example.org/a"};
        QTest::newRow("in parentheses") << "Info (see http://example.org/x)." << QStringList{"http://example.org/x"};
        QTest::newRow("upper case") << "HTTPS://EXAMPLE.ORG/Path" << QStringList{"https://example.org/Path"};
        QTest::newRow("two links") << "a http://a.example/1, then https://b.example/2!"
                                   << QStringList{"http://a.example/1", "https://b.example/2"};
        QTest::newRow("angle brackets and quotes") << "<http://a.example/x> 'https://b.example/y'"
                                                   << QStringList{"http://a.example/x", "https://b.example/y"};
        QTest::newRow("user information") << "http://user:secret@example.org/ http://op@example.org/" << QStringList{};
        QTest::newRow("other schemes") << "ftp://example.org/f mailto:op@example.org" << QStringList{};
        QTest::newRow("no host") << "http:///path" << QStringList{};
        QTest::newRow("query kept") << "https://example.org/q?a=1;b=2;" << QStringList{"https://example.org/q?a=1;b=2"};
    }

    void findsLinksInTheText()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, urls);
        QStringList found;
        for (const QUrl &url : broadcastUrls(text))
            found.append(url.toString());
        QCOMPARE(found, urls);
    }
};

QTEST_GUILESS_MAIN(TestBroadcastDataDecoder)
#include "tst_broadcast_data_decoder.moc"
