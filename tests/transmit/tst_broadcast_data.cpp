/*
 * Checks how a broadcast message is cut into sections and how BroadcastDataMux sends them as
 * transport stream packets. A BroadcastMessage checks its sizes on construction and yields
 * sections of up to 140 payload bytes; the mux puts one section into each 188-byte packet, 5,875
 * µs apart, and pauses 2 s after a pass. Tests hand the time to takeDue() in microseconds, so
 * nothing waits, but calls on one mux build on each other through its schedule and packet counter.
 * The last test covers the bitrate left for video.
 */
#include "foundation/errors.h"
#include "transmit/broadcast_data_mux.h"
#include "transmit/broadcast_message.h"
#include "transmit/mpeg_crc.h"
#include "transmit/wire_bytes.h"

#include <QTest>

using namespace tolvex;
using namespace std::chrono_literals;

namespace {

QString failureOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const FormatError &error) {
        return error.message();
    }
    return {};
}

// A text-only message of exactly `sections` sections.
BroadcastMessage messageOfSections(int sections)
{
    // 140 payload bytes per section, 2 of them the text length.
    if (sections == 1)
        return BroadcastMessage(QStringLiteral("hello"), std::nullopt);
    // Two length bytes, one text byte and 140n - 3 picture bytes make exactly 140n: for 3
    // sections, 2 + 1 + 417 = 420.
    return BroadcastMessage(QStringLiteral("t"), QByteArray(140 * sections - 3, 'p'));
}

QList<int> countersOf(const QByteArray &packets)
{
    QList<int> counters;
    // Expects whole 188-byte packets. The low four bits of the fourth byte are the continuity
    // counter, which wraps after 15.
    for (qsizetype at = 0; at < packets.size(); at += 188)
        counters.append(packets[at + 3] & 0x0F);
    return counters;
}

}  // namespace

class TestBroadcastData : public QObject {
    Q_OBJECT

private slots:
    void checksMessageSizes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<QByteArray>>("picture");
        QTest::addColumn<std::optional<QByteArray>>("id");
        QTest::addColumn<bool>("valid");
        const std::optional<QByteArray> none;
        QTest::newRow("empty text, no picture") << "" << none << none << false;
        // An empty picture counts as no picture, so the message would carry nothing.
        QTest::newRow("empty text, empty picture") << "" << std::optional(QByteArray()) << none << false;
        QTest::newRow("513-byte text") << QString(513, u'a') << none << none << false;
        // The text limit counts UTF-8 bytes and not characters: 256 two-byte letters make 512, and
        // one more letter makes 514.
        QTest::newRow("512 bytes of two-byte letters") << QString(256, QChar(0xE4)) << none << none << true;
        QTest::newRow("514 bytes of two-byte letters") << QString(257, QChar(0xE4)) << none << none << false;
        QTest::newRow("picture over 1 MiB") << "a" << std::optional(QByteArray(1'048'577, 'x')) << none << false;
        QTest::newRow("picture of 1 MiB") << "a" << std::optional(QByteArray(1'048'576, 'x')) << none << true;
        QTest::newRow("empty text with picture") << "" << std::optional(QByteArray("pic")) << none << true;
        QTest::newRow("15-byte id") << "a" << none << std::optional(QByteArray(15, 'i')) << false;
        QTest::newRow("16-byte id") << "a" << none << std::optional(QByteArray(16, 'i')) << true;
    }

    void checksMessageSizes()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<QByteArray>, picture);
        QFETCH(std::optional<QByteArray>, id);
        QFETCH(bool, valid);
        QCOMPARE(failureOf([&] { BroadcastMessage(text, picture, id); }),
                 valid ? QString() : QStringLiteral("Invalid broadcast message size."));
    }

    void drawsASecureRandomId()
    {
        const BroadcastMessage first(QStringLiteral("a"), std::nullopt);
        const BroadcastMessage second(QStringLiteral("a"), std::nullopt);
        QCOMPARE(first.id().size(), 16);
        QVERIFY(first.id() != second.id());
        const QByteArray id(16, '\x07');
        QCOMPARE(BroadcastMessage(QStringLiteral("a"), std::nullopt, id).id(), id);
    }

    void cutsThePayloadIntoSections()
    {
        const QByteArray id = QByteArray::fromHex("00112233445566778899AABBCCDDEEFF");
        const BroadcastMessage one(QString(138, u'x'), std::nullopt, id);
        QCOMPARE(one.sections().size(), 1);
        const QByteArray section = one.sections()[0];
        // 32 header bytes, 140 payload bytes and a 4-byte CRC. The length field does not count the
        // first three bytes, so it holds 176 - 3 = 173, or 0xAD.
        QCOMPARE(section.size(), 176);
        QCOMPARE(section.left(4).toHex(' '), QByteArray("fc 30 ad 01"));  // length 140 + 33 = 173
        QCOMPARE(section.mid(4, 16), id);
        QCOMPARE(readBigEndian(section.constData() + 20, 4), 140u);
        // This checksum covers the message's whole payload, so it differs in purpose from the CRC
        // that closes the section.
        QCOMPARE(readBigEndian(section.constData() + 24, 4), mpegCrc(one.payload()));
        QCOMPARE(section.mid(28, 4), QByteArray::fromHex("00000001"));
        QCOMPARE(section.mid(32, 140), one.payload());
        QCOMPARE(one.payload().left(2), QByteArray::fromHex("008A"));
        // Running the CRC over data that ends in its own CRC gives 0, which proves the last four
        // bytes right.
        QCOMPARE(mpegCrc(section), 0u);

        // One more character makes 141 payload bytes. The second section carries the single byte
        // left over and is not padded: 32 + 1 + 4 = 37.
        const BroadcastMessage two(QString(139, u'x'), std::nullopt, id);
        QCOMPARE(two.sections().size(), 2);
        QCOMPARE(two.sections()[0].size(), 176);
        const QByteArray last = two.sections()[1];
        QCOMPARE(last.size(), 37);
        // The first half is the section's index, counted from 0, and the second half the number of
        // sections.
        QCOMPARE(last.mid(28, 4), QByteArray::fromHex("00010002"));
        QCOMPARE(last.at(32), 'x');
        QCOMPARE(mpegCrc(last), 0u);
    }

    void carriesThePictureAfterTheText()
    {
        const BroadcastMessage message(QStringLiteral("\u00e4b"), QByteArray("PICTURE"));
        // The length counts bytes, so the two letters give 3. The picture has no length of its own
        // here and simply follows the text.
        QCOMPARE(message.payload(), QByteArray::fromHex("0003C3A462") + "PICTURE");
    }

    void timesAPass()
    {
        // 5,875 µs is what a 188-byte packet takes at 256,000 bit/s: 1,504 / 256,000 s.
        QCOMPARE(broadcastPassTime(messageOfSections(1)), 5'875us + 2s);
        QCOMPARE(broadcastPassTime(messageOfSections(10)), 10 * 5'875us + 2s);
        const BroadcastMessage largest(QString(512, u'a'), QByteArray(1'048'576, 'p'));
        // 2 + 512 + 1,048,576 = 1,049,090 bytes. 7,493 full sections hold 1,049,020 of them, and
        // the other 70 need one more.
        QCOMPARE(largest.sections().size(), 7'494);
    }

    void sendsOneSectionPerPacket()
    {
        const BroadcastMessage message = messageOfSections(3);
        BroadcastDataMux mux;
        QVERIFY(mux.takeDue(10'000'000).isEmpty());  // no message yet
        mux.setMessage(message);
        const QByteArray packets = mux.takeDue(10'000'000);
        QCOMPARE(packets.size(), 3 * 188);
        for (int i = 0; i < 3; ++i) {
            const QByteArray packet = packets.mid(i * 188, 188);
            // The counter is the low digit of the fourth byte. The final 00 is the pointer field,
            // which says that the section starts right after it.
            QCOMPARE(packet.left(5).toHex(' '), QByteArray("47 46 43 1") + QByteArray::number(i) + " 00");
            const QByteArray section = message.sections()[i];
            QCOMPARE(packet.mid(5, section.size()), section);
            // FF stuffing fills the packet: 188 - 5 - 176 leaves 7 bytes.
            QCOMPARE(packet.mid(5 + section.size()), QByteArray(183 - section.size(), '\xFF'));
        }
        // The pass is over: a 2 s pause, counted from the call that ended it,
        // then the next pass at the usual pace.
        QVERIFY(mux.takeDue(11'999'999).isEmpty());
        QCOMPARE(mux.takeDue(12'000'000).size(), 188);
        QVERIFY(mux.takeDue(12'005'874).isEmpty());
        QCOMPARE(mux.takeDue(12'005'875).size(), 188);
    }

    void owesAtMostSevenSections()
    {
        BroadcastDataMux mux;
        // Twenty sections keep the pass from ending within the test, as only 7 + 1 + 1 + 7 = 16
        // are sent.
        mux.setMessage(messageOfSections(20));
        // The first due time is clamped to now - 7 × 5,875 µs: seven at once,
        // and the eighth is due at now itself.
        QCOMPARE(mux.takeDue(10'000'000).size(), 7 * 188);
        QCOMPARE(mux.takeDue(10'000'000).size(), 188);
        QVERIFY(mux.takeDue(10'000'000).isEmpty());
        QCOMPARE(mux.takeDue(10'005'875).size(), 188);
        QCOMPARE(mux.takeDue(20'000'000).size(), 7 * 188);  // a long gap still owes only 7
    }

    void keepsItsPaceAndCountersAcrossPassesAndMessages()
    {
        BroadcastDataMux mux;
        mux.setMessage(messageOfSections(10));
        std::int64_t now = 1'000'000;
        QList<int> counters = countersOf(mux.takeDue(now));  // seven at once
        counters += countersOf(mux.takeDue(now));              // and the one due now
        QList<std::int64_t> sentAt;
        for (int i = 0; i < 400; ++i) {  // 2.35 s at the section pace
            now += 5'875;
            const QByteArray packets = mux.takeDue(now);
            // Calls come exactly one section time apart, so no backlog may build up and release
            // two packets at once.
            QVERIFY(packets.size() <= 188);
            if (!packets.isEmpty()) {
                counters += countersOf(packets);
                sentAt.append(now);
            }
        }
        // The last two of the pass, the 2 s pause, then a whole pass again.
        QCOMPARE(sentAt.size(), 2 + 10);
        QCOMPARE(sentAt[1] - sentAt[0], 5'875);
        // The end of the pause is seen only at the next call, so the gap may exceed 2 s by less
        // than one step; here it is 341 steps, or 2,003,375 µs.
        QVERIFY(sentAt[2] - sentAt[1] >= 2'000'000);
        QVERIFY(sentAt[2] - sentAt[1] < 2'000'000 + 5'875);
        QCOMPARE(sentAt[11] - sentAt[2], 9 * 5'875);

        // The second pass has ended and its pause is still running, so the new message also has to
        // cut that pause short.
        mux.setMessage(messageOfSections(1));  // starts at once; the counter carries on
        counters += countersOf(mux.takeDue(now));
        QList<int> expected;
        for (int i = 0; i < counters.size(); ++i)
            expected.append(i % 16);
        QCOMPARE(counters.size(), 8 + 12 + 1);
        QCOMPARE(counters, expected);

        mux.setMessage(std::nullopt);
        QVERIFY(mux.takeDue(now + 10'000'000).isEmpty());
    }

    void leavesRoomForTheCarousel_data()
    {
        QTest::addColumn<qint64>("mux");
        QTest::addColumn<qint64>("video");
        QTest::addColumn<bool>("fits");
        QTest::newRow("fits as it is") << qint64(2'000'000) << qint64(1'300'000) << true;
        // The video rate comes back unchanged although it does not fit, so a caller needs
        // broadcastDataFits as well as the rate.
        QTest::newRow("a hair too tight") << qint64(1'811'600) << qint64(1'300'000) << false;
        // The cut is 102,000, about 7.8 % of 1,300,000 and so within the 15 % that the next row
        // exceeds.
        QTest::newRow("cut to fit") << qint64(1'700'000) << qint64(1'198'000) << true;
        QTest::newRow("cut of more than 15 % not made") << qint64(1'500'000) << qint64(1'300'000) << false;
    }

    void leavesRoomForTheCarousel()
    {
        QFETCH(qint64, mux);
        QFETCH(qint64, video);
        QFETCH(bool, fits);
        QCOMPARE(broadcastDataVideoBitrate(1'300'000, 96'000, mux), video);
        QCOMPARE(broadcastDataFits(video, 96'000, mux), fits);
    }
};

QTEST_GUILESS_MAIN(TestBroadcastData)
#include "tst_broadcast_data.moc"
