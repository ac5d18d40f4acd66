/*
 * Feeds FLV video and audio payloads to an FlvTsMuxer and takes the returned transport stream
 * apart to check it byte by byte. The helpers at the top build the input (parameter sets, frames,
 * configuration records) and split the output into 188-byte packets, from which PES packets, table
 * sections and timestamps are read back. A muxer keeps state between calls, such as continuity
 * counters and the time of the last tables and PCR, so a test's result depends on the calls before
 * it. Started supplies the common opening: both configurations, then a keyframe at 0 ms. Times are
 * compared in 90 kHz ticks, where 1 ms is 90.
 */
#include "foundation/errors.h"
#include "h264_bits.h"
#include "ts_timing.h"
#include "transmit/flv_ts_muxer.h"
#include "transmit/mpeg_crc.h"
#include "transmit/wire_bytes.h"

#include <QTest>

#include <algorithm>
#include <limits>

using namespace tolvex;
using tolvex::testing::BitString;

namespace {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// One transport packet, taken apart.
struct Packet {
    // The 13-bit PID, from the low five bits of the second header byte and the whole third byte.
    int pid = 0;
    bool unitStart = false;
    // Four bits wide, so it runs from 0 to 15 and wraps. Packets without payload repeat the last
    // value.
    int counter = 0;
    bool hasField = false;
    bool hasPayload = false;
    // Empty both when there is no field and when the field has length 0; hasField tells the two
    // apart.
    QByteArray field;    // adaptation field after its length byte
    QByteArray payload;
    QByteArray raw;

    // The flags byte comes first in the field, so an empty field has no flags to test.
    bool randomAccess() const { return !field.isEmpty() && (field[0] & 0x40); }
    // The 33-bit PCR base in 90 kHz ticks; the 9-bit extension is left out.
    std::optional<std::int64_t> pcr() const
    {
        // A field with a PCR holds at least seven bytes: the flags byte and six for the PCR.
        if (field.size() < 7 || !(field[0] & 0x10))
            return std::nullopt;
        // The base is 32 bits in bytes 1 to 4 plus one more in the top bit of byte 5, hence the
        // doubling. The sum is 64-bit because 33 bits don't fit an int.
        return std::int64_t(readBigEndian(field.constData() + 1, 4)) * 2 +
               (static_cast<unsigned char>(field[5]) >> 7);
    }
};

QList<Packet> packetsOf(const QByteArray &ts)
{
    QList<Packet> packets;
    // QVERIFY can't be used here because it returns without a value, so broken framing ends the
    // whole run with qFatal.
    if (ts.size() % 188 != 0)
        qFatal("output is not whole packets");
    for (qsizetype at = 0; at < ts.size(); at += 188) {
        const QByteArray raw = ts.mid(at, 188);
        if (raw[0] != 0x47)
            qFatal("lost sync");
        Packet p;
        p.raw = raw;
        // The mask strips the flag bits above the PID, and the cast keeps a byte of 0x80 or more
        // from turning negative. Bytes 46 41 give 6 * 256 + 0x41 = 0x641.
        p.pid = (raw[1] & 0x1F) * 256 + static_cast<unsigned char>(raw[2]);
        p.unitStart = raw[1] & 0x40;
        p.counter = raw[3] & 0x0F;
        p.hasField = raw[3] & 0x20;
        p.hasPayload = raw[3] & 0x10;
        // Without an adaptation field the payload follows the four header bytes. With one it
        // starts after the length byte and the field, so a field of length 0 still moves it from 4
        // to 5.
        qsizetype payloadAt = 4;
        if (p.hasField) {
            const int length = static_cast<unsigned char>(raw[4]);
            p.field = raw.mid(5, length);
            payloadAt = 5 + length;
        }
        if (p.hasPayload)
            p.payload = raw.mid(payloadAt);
        packets.append(p);
    }
    return packets;
}

// Keeps the stream order, so index 0 is the first packet of that PID.
QList<Packet> onPid(const QList<Packet> &packets, int pid)
{
    QList<Packet> selected;
    for (const Packet &p : packets) {
        if (p.pid == pid)
            selected.append(p);
    }
    return selected;
}

// The PES packets of one PID, joined from their packets.
QList<QByteArray> pesOf(const QList<Packet> &packets, int pid)
{
    // A packet with unitStart opens a new entry and later ones extend it. Payload seen before the
    // first start is dropped, and packets without payload are skipped.
    QList<QByteArray> pes;
    for (const Packet &p : packets) {
        if (p.pid != pid || !p.hasPayload)
            continue;
        if (p.unitStart)
            pes.append(QByteArray());
        if (!pes.isEmpty())
            pes.back().append(p.payload);
    }
    return pes;
}

// The section a table packet carries, cut to its declared length.
QByteArray sectionOf(const Packet &p)
{
    // Skips the pointer byte, which is taken to be 0, so the section begins right after it.
    const QByteArray s = p.payload.mid(1);
    // The low 12 bits of bytes 1 and 2 count what follows them, CRC included, so the three bytes
    // up to there are added. For the PAT, B0 0D gives 13 + 3 = 16 bytes; the 0xFF filling after
    // that is cut off.
    const int length = ((s[1] & 0x0F) << 8 | static_cast<unsigned char>(s[2])) + 3;
    return s.left(length);
}

// Reads a PTS or DTS, whose 33 bits are split 3, 15 and 15 with a marker bit after each part. The
// bytes 21 00 05 BF 21 give 2 << 15 = 65,536, plus 191 << 7 = 24,448, plus 16, which is 90,000.
// The PTS sits at offset 9 of a PES packet and a DTS at 14.
std::int64_t timestampAt(const QByteArray &pes, int offset)
{
    const auto b = [&](int i) { return std::int64_t(static_cast<unsigned char>(pes[offset + i])); };
    return ((b(0) >> 1) & 7) << 30 | b(1) << 22 | (b(2) >> 1) << 15 | b(3) << 7 | b(4) >> 1;
}

// A Baseline SPS for 320x240: the size is coded in macroblocks minus one, so (19 + 1) * 16 = 320
// and (14 + 1) * 16 = 240. The last 0 bit says there is no VUI, so the set carries no timing of
// its own. Its 61 bits and the stop bit fill 8 bytes.
QByteArray sps()
{
    BitString b;
    b.u(8, 0x67).u(8, 66).u(8, 0xC0).u(8, 30).ue(0).ue(0).ue(2).ue(1).u(1, 0).ue(19).ue(14);
    b.u(1, 1).u(1, 1).u(1, 0).u(1, 0);
    return b.trailing().nal();
}

const QByteArray pps = hex("68CE3C80");

QByteArray avcHeader(const QByteArray &spsUnit = sps(), const QByteArray &ppsUnit = pps)
{
    // The first five bytes are the FLV header of a sequence header with composition time 0. In the
    // record after it, FF declares four-byte NAL lengths, which avcFrame relies on, and the low
    // bits of E1 announce one SPS.
    QByteArray payload = hex("1700000000" "0142C01EFFE1");
    appendBigEndian(payload, spsUnit.size(), 2);
    payload += spsUnit + hex("01");
    appendBigEndian(payload, ppsUnit.size(), 2);
    return payload + ppsUnit;
}

// The high half of the first byte is the frame type, 1 for a keyframe and 2 for others, and the 7
// is the H.264 codec number. The second byte, 1, marks NAL units rather than configuration.
QByteArray avcFrame(bool keyframe, int compositionMs, const QList<QByteArray> &units)
{
    QByteArray payload;
    payload.append(char(keyframe ? 0x17 : 0x27));
    payload.append(char(1));
    // Composition time is a signed 24-bit number, so the mask keeps the low three bytes of the
    // two's complement: -33 becomes FFFFDF.
    appendBigEndian(payload, std::uint32_t(compositionMs) & 0xFFFFFF, 3);
    for (const QByteArray &unit : units) {
        appendBigEndian(payload, unit.size(), 4);
        payload.append(unit);
    }
    return payload;
}

// The size counts the NAL header byte and must be at least 1, since that byte is overwritten. The
// filler has no zero bytes, so it can't form a start code. Type 0x41 is a non-IDR slice; keyframes
// pass 0x65 for an IDR slice.
QByteArray slice(int size, char type = 0x41)
{
    QByteArray unit(size, '\x5A');
    unit[0] = type;
    return unit;
}

// AF 00 marks an AAC configuration. Its two bytes 11 90 split into 00010 (object type 2), 0011
// (frequency index 3) and 0010 (two channels).
const QByteArray aacHeader = hex("AF001190");  // LC, 48 kHz, stereo

QByteArray aacFrame(int size)
{
    return hex("AF01") + QByteArray(size, '\x21');
}

// HEVC parameter sets of the given NAL types, as a decoder configuration record.
QByteArray hevcRecord(const QList<int> &types, int lengthSizeMinusOne = 3)
{
    // The record has a fixed head of 23 bytes, with the version at 0, the NAL length size at 21
    // and the number of arrays at 22. The arrays follow, one for each type.
    QByteArray record(23, '\0');
    record[0] = 1;
    record[21] = char(0xFC | lengthSizeMinusOne);
    record[22] = char(types.size());
    for (const int type : types) {
        record.append(char(0x80 | type));
        appendBigEndian(record, 1, 2);
        // An HEVC NAL header is two bytes with the type shifted left by one, so type 32 gives 40
        // 01. The three sets differ in just their first byte, which lets a test tell them apart in
        // the output.
        const QByteArray unit = QByteArray(1, char(type << 1)) + hex("01AABB");
        appendBigEndian(record, unit.size(), 2);
        record.append(unit);
    }
    return record;
}

// Enhanced RTMP sets the top bit, then puts the frame type in the next three bits and the packet
// type in the low four. Type 0 is configuration, 1 is a frame with a composition time and 3 is a
// frame without one.
QByteArray hevcPacket(bool keyframe, int packetType, const QByteArray &rest)
{
    QByteArray payload;
    payload.append(char(0x80 | (keyframe ? 0x10 : 0x20) | packetType));
    payload.append("hvc1");
    return payload + rest;
}

// Gives an empty string when nothing is thrown, so comparing with an expected sentence fails then
// too. Exceptions of other types pass through.
QString failureOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const FormatError &error) {
        return error.message();
    }
    return {};
}

// A muxer that has taken its configuration and sent its first keyframe at 0 ms.
struct Started {
    // H.264 input, without rewriting the timing in the SPS.
    FlvTsMuxer muxer{false, false, QStringLiteral("DL0ABC")};
    QByteArray first;
    Started()
    {
        muxer.video(0, avcHeader());
        muxer.audio(0, aacHeader);
        // Kept because this output holds the first tables and the counters that later packets
        // continue from.
        first = muxer.video(0, avcFrame(true, 0, {slice(300, 0x65)}));
    }
};

}  // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// test of the same name.
class TestFlvTsMuxer : public QObject {
    Q_OBJECT

private slots:
    void computesTheMpegCrc()
    {
        QCOMPARE(mpegCrc("123456789"), 0x0376E6E7u);
        // Without input the result is the starting value, since this CRC has no final inversion.
        QCOMPARE(mpegCrc(""), 0xFFFFFFFFu);
        QByteArray section = hex("00B00D01B3C1000001B3E640");
        // A CRC taken over data followed by its own big-endian CRC is 0. The table tests use this
        // to check whole sections.
        appendBigEndian(section, mpegCrc(section), 4);
        QCOMPARE(mpegCrc(section), 0u);
    }

    void waitsForTheFirstKeyframe()
    {
        FlvTsMuxer muxer(false, false, "DL0ABC");
        QVERIFY(muxer.video(0, avcHeader()).isEmpty());
        QVERIFY(muxer.audio(0, aacHeader).isEmpty());
        QVERIFY(muxer.audio(10, aacFrame(20)).isEmpty());
        QVERIFY(muxer.video(20, avcFrame(false, 0, {slice(30)})).isEmpty());
        QVERIFY(!muxer.hasFirstKeyframe());
        QVERIFY(!muxer.video(40, avcFrame(true, 0, {slice(30, 0x65)})).isEmpty());
        QVERIFY(muxer.hasFirstKeyframe());
        // This frame arrives after the keyframe but is stamped 1 ms earlier, so it is dropped. At
        // exactly the keyframe's time audio is let through.
        QVERIFY(muxer.audio(39, aacFrame(20)).isEmpty());  // before the keyframe
        QVERIFY(!muxer.audio(40, aacFrame(20)).isEmpty());
    }

    // Gathering the stream in one buffer gives the same bytes as taking each
    // message's packets on their own, after what the buffer held before.
    void appendsTheSamePacketsToAGatheringBuffer()
    {
        // Two muxers are needed because a call moves the counters and table times on, so one muxer
        // would give different bytes the second time.
        FlvTsMuxer apart(false, true, "DL0ABC");
        FlvTsMuxer gathering(false, true, "DL0ABC");
        QByteArray expected("held");
        QByteArray gathered("held");
        const QList<std::pair<bool, QByteArray>> messages{
            {true, avcHeader()}, {false, aacHeader}, {true, avcFrame(true, 0, {slice(3000, 0x65)})},
            {false, aacFrame(200)}, {true, avcFrame(false, 33, {slice(500)})}, {false, aacFrame(7)}};
        std::int64_t time = 0;
        for (const auto &[video, message] : messages) {
            expected += video ? apart.video(time, message) : apart.audio(time, message);
            if (video)
                gathering.video(time, message, gathered);
            else
                gathering.audio(time, message, gathered);
            time += 20;
        }
        // Guards against two empty outputs comparing equal. The 4 is the length of "held"; the
        // 3,000-byte keyframe and the tables account for most of the 20 packets.
        QVERIFY(expected.size() > 4 + 20 * 188);
        QCOMPARE(gathered, expected);
    }

    void startsWithTablesAndTimesTheFirstKeyframe()
    {
        Started s;
        const QList<Packet> packets = packetsOf(s.first);
        QCOMPARE(packets[0].pid, 0);
        // The four header bytes, the pointer byte and the 16-byte section with its CRC make 21
        // bytes. The rest of the packet is 0xFF.
        QCOMPARE(packets[0].raw.left(21).toHex(' '),
                 hex("4740001000" "00B00D01B3C1000001B3E640304E3BF2").toHex(' '));
        QCOMPARE(packets[0].raw.mid(21), QByteArray(188 - 21, '\xFF'));
        QCOMPARE(packets[1].pid, 0x640);
        QCOMPARE(packets[2].pid, 0x11);
        QCOMPARE(packets[3].pid, 0x641);
        QVERIFY(packets[3].unitStart);
        QVERIFY(packets[3].randomAccess());
        // RTMP time 0 maps to 90,000 ticks, and the PCR runs 9,000 ticks or 100 ms behind it,
        // which gives the receiver time to buffer.
        QCOMPARE(packets[3].pcr(), std::optional<std::int64_t>(81'000));

        const QByteArray pes = pesOf(packets, 0x641).first();
        // The length 0000 leaves the size open, which is allowed for video. 80 05 announces a PTS
        // in five header bytes, so the elementary stream starts at 9 + 5 = 14.
        QCOMPARE(pes.left(9).toHex(' '), hex("000001E0000084 8005").toHex(' '));
        QCOMPARE(pes[9] >> 4, 2);  // PTS alone
        QCOMPARE(timestampAt(pes, 9), 90'000);
        // Delimiter, then the parameter sets, then the frame.
        QCOMPARE(pes.mid(14, 6), hex("00000001 09F0"));
        QCOMPARE(pes.mid(20), hex("00000001") + sps() + hex("00000001") + pps + hex("00000001") + slice(300, 0x65));
    }

    void writesTheProgramMapAndServiceTables()
    {
        Started s;
        const QList<Packet> packets = packetsOf(s.first);
        const QByteArray pmt = sectionOf(packets[1]);
        // The entries for video, audio and broadcast data take 5, 5 and 11 bytes after the 12-byte
        // head, 33 in all. With the CRC that makes 37, and the length 0x22 = 34 leaves out the
        // first three.
        QCOMPARE(pmt.left(33).toHex(' '), (hex("02B02201B3C10000E641F000" "1BE641F000" "0FE642F000") +
                                           broadcastDataPmtEntry()).toHex(' '));
        QCOMPARE(broadcastDataPmtEntry(), hex("05E643F0060504") + "TLVX");
        QCOMPARE(pmt.size(), 34 + 3);
        QCOMPARE(mpegCrc(pmt), 0u);
        const QByteArray sdt = sectionOf(packets[2]);
        // The lengths nest: 0F = 15 covers the type, both names and their two length bytes, and 11
        // = 17 adds the descriptor's own two bytes.
        QCOMPARE(sdt.left(27).toHex(' '),
                 (hex("42F02201B3C1000001B3FF" "01B3FC8011" "480F0106") + "TOLVEX" + hex("06")).toHex(' '));
        QCOMPARE(sdt.mid(27, 6), QByteArray("DL0ABC"));
        QCOMPARE(mpegCrc(sdt), 0u);
    }

    void namesTheServiceInPrintableAscii_data()
    {
        // Characters outside printable ASCII are dropped, an empty result becomes a single space,
        // and the name is cut at 32 characters.
        QTest::addColumn<QString>("callsign");
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("plain") << "DL0ABC" << QByteArray("DL0ABC");
        QTest::newRow("umlaut dropped") << QStringLiteral("D\u00d61XY") << QByteArray("D1XY");
        QTest::newRow("empty") << "" << QByteArray(" ");
        QTest::newRow("nothing printable") << QStringLiteral("\u00c4\u00d6\t") << QByteArray(" ");
        QTest::newRow("40 characters") << QString(40, u'A') << QByteArray(32, 'A');
    }

    void namesTheServiceInPrintableAscii()
    {
        QFETCH(QString, callsign);
        QFETCH(QByteArray, name);
        FlvTsMuxer muxer(false, false, callsign);
        muxer.video(0, avcHeader());
        // The third packet is the SDT, after the PAT and PMT.
        const QByteArray sdt = sectionOf(packetsOf(muxer.video(0, avcFrame(true, 0, {slice(10, 0x65)})))[2]);
        const int n = int(name.size());
        QCOMPARE(sdt.size(), n + 28 + 3);
        // The descriptor length counts the type, the provider's length and six letters, the name's
        // length byte and the name: 1 + 1 + 6 + 1 + n.
        QCOMPARE(int(sdt[17]), n + 9);
        QCOMPARE(int(sdt[26]), n);
        QCOMPARE(sdt.mid(27, n), name);
        QCOMPARE(mpegCrc(sdt), 0u);
    }

    void timesFramesByCompositionTime_data()
    {
        QTest::addColumn<int>("timestampMs");
        QTest::addColumn<int>("compositionMs");
        QTest::addColumn<qint64>("dts");
        QTest::addColumn<qint64>("pts");
        // DTS is 90,000 + 40 * 90 = 93,600. The PTS adds the composition time, so 33 ms puts it
        // 2,970 ticks later.
        QTest::newRow("no composition time") << 40 << 0 << qint64(93'600) << qint64(93'600);
        QTest::newRow("33 ms") << 40 << 33 << qint64(93'600) << qint64(96'570);
        QTest::newRow("negative") << 40 << -33 << qint64(93'600) << qint64(90'630);
        // -1000 ms is exactly DTS 0 and still counts as continuous. The PTS would be -2,970, which
        // wraps to 2^33 - 2,970.
        QTest::newRow("PTS wraps below zero") << -1000 << -33 << qint64(0) << (qint64(1) << 33) - 2'970;
        // Further back is a discontinuity: the frame follows the keyframe by about a frame.
        QTest::newRow("more than a second back") << -1001 << 0 << qint64(92'970) << qint64(92'970);
    }

    void timesFramesByCompositionTime()
    {
        QFETCH(int, timestampMs);
        QFETCH(int, compositionMs);
        QFETCH(qint64, dts);
        QFETCH(qint64, pts);
        Started s;
        const QByteArray pes = pesOf(packetsOf(s.muxer.video(timestampMs, avcFrame(false, compositionMs, {slice(50)}))), 0x641).first();
        // Equal times are written once, with flags 80 and five bytes. Otherwise C0 0A announces
        // ten bytes, PTS first, and the two are told apart by their prefixes 3 and 1.
        if (pts == dts) {
            QCOMPARE(pes.mid(7, 2), hex("8005"));
            QCOMPARE(timestampAt(pes, 9), pts);
        } else {
            QCOMPARE(pes.mid(7, 2), hex("C00A"));
            QCOMPARE(pes[9] >> 4, 3);
            QCOMPARE(pes[14] >> 4, 1);
            QCOMPARE(timestampAt(pes, 9), pts);
            QCOMPARE(timestampAt(pes, 14), dts);
        }
    }

    void stuffsPacketsInTheAdaptationField_data()
    {
        // A later frame: PCR but no random access. PES = 14 header bytes + 6
        // delimiter bytes + 4 start code bytes + the slice.
        QTest::addColumn<int>("sliceSize");
        QTest::addColumn<QList<int>>("fieldLengths");  // -1: no field
        // A packet has 184 bytes after its header. The PCR takes eight of them (length byte, flags
        // and six for the time), which leaves 176 = 14 + 6 + 4 + 152.
        QTest::newRow("176 bytes with PCR fill one packet") << 152 << QList<int>{7};
        QTest::newRow("175 bytes get one stuffing byte") << 151 << QList<int>{8};
        // The second packet holds 183 bytes, so the one spare byte is the length byte itself, with
        // value 0. With two spare bytes a flags byte joins it and the length is 1.
        QTest::newRow("one missing byte without PCR") << 152 + 183 << QList<int>{7, 0};
        QTest::newRow("two missing bytes without PCR") << 152 + 182 << QList<int>{7, 1};
        QTest::newRow("full second packet") << 152 + 184 << QList<int>{7, -1};
    }

    void stuffsPacketsInTheAdaptationField()
    {
        QFETCH(int, sliceSize);
        QFETCH(QList<int>, fieldLengths);
        Started s;
        const QList<Packet> video = onPid(packetsOf(s.muxer.video(40, avcFrame(false, 0, {slice(sliceSize)}))), 0x641);
        QCOMPARE(video.size(), fieldLengths.size());
        for (int i = 0; i < video.size(); ++i) {
            QCOMPARE(video[i].hasField ? int(static_cast<unsigned char>(video[i].raw[4])) : -1, fieldLengths[i]);
            // A field of length 0 has no flags byte to look at, and the first packet's flags are
            // not 0 because it carries the PCR.
            if (fieldLengths[i] >= 1 && i > 0)
                QCOMPARE(video[i].field[0], char(0));  // flags byte of a pure stuffing field
        }
        if (fieldLengths[0] == 8)
            QCOMPARE(video[0].field.back(), char(0xFF));
        // Joins the packets again to show that no stuffing got into the payload and no payload was
        // lost.
        QCOMPARE(pesOf(packetsOf(video[0].raw + (video.size() > 1 ? video[1].raw : QByteArray())), 0x641)
                     .first().size(),
                 14 + 10 + sliceSize);
    }

    void writesAudioAsAdts()
    {
        Started s;
        const QList<Packet> packets = packetsOf(s.muxer.audio(10, aacFrame(100)));
        const QList<QByteArray> pes = pesOf(packets, 0x642);
        QCOMPARE(pes.size(), 1);
        // Unlike video, audio states its length: 0x73 = 115, from three flag and length bytes,
        // five of PTS, seven of ADTS header and 100 of data.
        QCOMPARE(pes[0].left(9), hex("000001C0 0073 808005"));
        QCOMPARE(timestampAt(pes[0], 9), 90'900);
        // The ADTS frame length counts its own header. Its 13 bits are spread over 80 0D 7F and
        // read 0, 13 * 8 = 104 and 3, together 107 = 7 + 100.
        QCOMPARE(pes[0].mid(14, 7).toHex(' '), hex("FFF14C800D7FFC").toHex(' '));
        QCOMPARE(pes[0].mid(21), QByteArray(100, '\x21'));
        QVERIFY(!onPid(packets, 0x642)[0].pcr());
    }

    void sendsPcrDuringAudioOnlyStretches()
    {
        Started s;
        const int videoCounter = onPid(packetsOf(s.first), 0x641).back().counter;
        QVERIFY(onPid(packetsOf(s.muxer.audio(10, aacFrame(50))), 0x641).isEmpty());  // 0.9 ms of PCR
        // By 30 ms the last PCR is 2,700 ticks old, so the audio call adds a packet on the video
        // PID just for the PCR. The next audio, 10 ms later, needs none.
        const QList<Packet> pcrOnly = onPid(packetsOf(s.muxer.audio(30, aacFrame(50))), 0x641);
        QCOMPARE(pcrOnly.size(), 1);
        // 0x20 says field without payload, so the counter repeats that of the last video packet.
        // The length B7 = 183 fills the whole packet, and the flags 10 announce the PCR alone.
        QCOMPARE(pcrOnly[0].raw.left(6).toHex(' '),
                 (hex("470641") + QByteArray(1, char(0x20 | videoCounter)) + hex("B710")).toHex(' '));
        QCOMPARE(pcrOnly[0].pcr(), std::optional<std::int64_t>(81'000 + 2'700));
        QVERIFY(onPid(packetsOf(s.muxer.audio(40, aacFrame(50))), 0x641).isEmpty());
    }

    void repeatsTablesByStreamTime()
    {
        Started s;
        QList<int> patAt;
        QList<int> sdtAt;
        // Tables go out with a frame, so an interval is rounded up to the next 40 ms step. For the
        // PAT 80 ms is too soon and 120 is the first step past 100; for the SDT 480 is too soon
        // and 520 is the first past 500.
        for (int t = 40; t <= 1000; t += 40) {
            const QList<Packet> packets = packetsOf(s.muxer.video(t, avcFrame(false, 0, {slice(20)})));
            if (!onPid(packets, 0).isEmpty())
                patAt.append(t);
            if (!onPid(packets, 0x11).isEmpty())
                sdtAt.append(t);
        }
        // PCR = t × 90 + 81,000: PAT and PMT once 100 ms passed, SDT once 500 ms passed.
        QCOMPARE(patAt, (QList<int>{120, 240, 360, 480, 600, 720, 840, 960}));
        QCOMPARE(sdtAt, (QList<int>{520}));
    }

    // An encoder that restarts sends timestamps that jump back, or ahead;
    // receivers must still find the tables and a running PCR throughout.
    void runsOnThroughTimestampJumps_data()
    {
        QTest::addColumn<QList<qint64>>("starts");  // RTMP time of each stretch's first frame
        QTest::addColumn<int>("jumps");
        QTest::newRow("steady") << QList<qint64>{5'000} << 0;
        QTest::newRow("back to zero, then far ahead") << QList<qint64>{60'000, 0, 40'000'000} << 2;
        // The second start is about 1.7 * 10^17 ms, which times 90 no longer fits in 64 signed
        // bits. The third leaves 2,000 ms below the maximum so that start + ms, at most 1,999
        // more, does not overflow.
        QTest::newRow("into the extended range and back")
            << QList<qint64>{100, 0xFFFFFFFFll * 40'000'000, std::numeric_limits<qint64>::max() - 2'000, 0} << 3;
    }
    void runsOnThroughTimestampJumps()
    {
        QFETCH(QList<qint64>, starts);
        QFETCH(int, jumps);
        FlvTsMuxer muxer(false, false, QStringLiteral("DL0ABC"));
        QByteArray ts = muxer.video(starts[0], avcHeader()) + muxer.audio(starts[0], aacHeader);
        for (const qint64 start : starts) {
            // Two seconds of 30 fps video (a keyframe each second) and 48 kHz AAC.
            for (int ms = 0, frame = 0, audio = 0; ms < 2'000; ++ms) {
                // Frame times without rounding drift: 0, 33, 66, 100 ms and so on.
                if (ms == frame * 100 / 3) {
                    ts += muxer.video(start + ms, avcFrame(frame % 30 == 0, 0, {slice(400, frame % 30 ? 0x41 : 0x65)}));
                    ++frame;
                }
                // An AAC frame is 1,024 samples, at 48 kHz 64/3 ms, so frames fall at 0, 21, 42,
                // 64 ms.
                if (ms == audio * 64 / 3) {
                    ts += muxer.audio(start + ms, aacFrame(200));
                    ++audio;
                }
            }
        }
        const tolvex::testing::TsTiming report = tolvex::testing::tsTimingOf(ts);
        QVERIFY(report.wholePackets);
        // Read as 90 kHz ticks, the limits are 150 ms for the PAT, 600 ms for the SDT and 100 ms
        // between PCRs. They lie above the repeat intervals because tables wait for the next
        // message.
        QVERIFY2(report.longestWithoutPat <= 13'500, qPrintable(QString::number(report.longestWithoutPat)));
        QVERIFY2(report.longestWithoutSdt <= 45'000 + 9'000, qPrintable(QString::number(report.longestWithoutSdt)));
        QVERIFY2(report.longestPcrStep <= 9'000, qPrintable(QString::number(report.longestPcrStep)));
        QVERIFY(!report.pcrBackwards);
        QVERIFY(!report.dtsBehindPcr);
        // Each stream marks its own jump; both may fall before one PCR.
        QVERIFY2(report.discontinuities >= jumps && report.discontinuities <= 2 * jumps,
                 qPrintable(QString::number(report.discontinuities)));
    }

    void countsContinuityPerPid()
    {
        Started s;
        // A PID not seen yet reads as 0 from the map, so the first audio packet is expected to
        // start at counter 0.
        QMap<int, int> next;
        for (const Packet &p : packetsOf(s.first))
            next[p.pid] = (p.counter + 1) % 16;
        for (int t = 40; t < 2000; t += 40) {
            QByteArray out = s.muxer.video(t, avcFrame(false, 0, {slice(400)}));
            out += s.muxer.audio(t + 10, aacFrame(200));
            // 30 ms after the video frame's PCR this call brings a PCR-only packet, so the branch
            // without payload below is exercised.
            out += s.muxer.audio(t + 30, aacFrame(200));
            for (const Packet &p : packetsOf(out)) {
                if (!p.hasPayload) {
                    // Adding 15 modulo 16 steps back by one: a packet without payload carries the
                    // counter of the one before it.
                    QCOMPARE(p.counter, (next[p.pid] + 15) % 16);
                    continue;
                }
                QCOMPARE(p.counter, next[p.pid]);
                next[p.pid] = (p.counter + 1) % 16;
            }
        }
    }

    void bumpsThePmtVersionOnNewParameterSets()
    {
        Started s;
        // Sends a frame at t and reads the version from the PMT that comes with it, or gives -1 if
        // none does. The call moves the muxer's clock on, so times must rise and be at least 100
        // ms apart. The version is the five bits above the lowest in byte 5; C1 is version 0.
        const auto pmtVersionAt = [&](int t) {
            const QList<Packet> pmt = onPid(packetsOf(s.muxer.video(t, avcFrame(false, 0, {slice(20)}))), 0x640);
            return pmt.isEmpty() ? -1 : (sectionOf(pmt[0])[5] >> 1) & 0x1F;
        };
        QCOMPARE(pmtVersionAt(120), 0);
        s.muxer.video(130, avcHeader());  // the same sets again
        QCOMPARE(pmtVersionAt(240), 0);
        BitString other;
        // The same SPS but for the size, (39 + 1) * 16 = 640 by (29 + 1) * 16 = 480.
        other.u(8, 0x67).u(8, 66).u(8, 0xC0).u(8, 30).ue(0).ue(0).ue(2).ue(1).u(1, 0).ue(39).ue(29);
        other.u(1, 1).u(1, 1).u(1, 0).u(1, 0).trailing();
        // The configuration alone is not looked at for tables; the new version shows in the next
        // PMT due, at 360 ms.
        s.muxer.video(250, avcHeader(other.nal()));
        QCOMPARE(pmtVersionAt(360), 1);
        const QByteArray keyframe = s.muxer.video(400, avcFrame(true, 0, {slice(20, 0x65)}));
        QVERIFY(pesOf(packetsOf(keyframe), 0x641).first().contains(other.nal()));
    }

    void keepsOnlyItsOwnDelimiterAndParameterSets()
    {
        Started s;
        const QByteArray aud = hex("0910");
        const QByteArray sei = hex("0605FFAA80");
        const QByteArray key = pesOf(packetsOf(s.muxer.video(40, avcFrame(true, 0, {aud, sps(), pps, sei, slice(20, 0x65)}))), 0x641).first();
        // The frame's own delimiter and sets are gone, replaced by one delimiter and the
        // configured sets. The SEI stays in its place before the slice.
        QCOMPARE(key.mid(14), hex("0000000109F0 00000001") + sps() + hex("00000001") + pps + hex("00000001") + sei +
                                  hex("00000001") + slice(20, 0x65));
        const QByteArray later = pesOf(packetsOf(s.muxer.video(80, avcFrame(false, 0, {aud, sps(), slice(20)}))), 0x641).first();
        // Outside a keyframe the SPS in the frame is kept and no PPS is added; just the delimiter
        // is replaced.
        QCOMPARE(later.mid(14), hex("0000000109F0 00000001") + sps() + hex("00000001") + slice(20));
    }

    void rewritesTimingWhenAsked()
    {
        for (const bool timing : {false, true}) {
            FlvTsMuxer muxer(false, timing, "DL0ABC");
            muxer.video(0, avcHeader());
            const QByteArray pes = pesOf(packetsOf(muxer.video(0, avcFrame(true, 0, {slice(20, 0x65)}))), 0x641).first();
            // The start codes on both sides match the SPS as a whole unit, not as the beginning of
            // a longer one.
            QCOMPARE(pes.contains(hex("00000001") + sps() + hex("00000001")), !timing);
            // The 62-bit SPS grows by 74 bits to 17 bytes.
            QCOMPARE(pes.size(), 14 + 6 + 8 + sps().size() + pps.size() + 24 + (timing ? 9 : 0));
        }
    }

    void muxesHevc()
    {
        FlvTsMuxer muxer(true, true, "DL0ABC");
        // The array of type 39 sits between the SPS and PPS to show that other units in the record
        // are not sent with the parameter sets.
        QVERIFY(muxer.video(0, hevcPacket(true, 0, hevcRecord({32, 33, 39, 34}))).isEmpty());
        const QByteArray idr = hex("2601AF");
        QByteArray frame = hex("000021");  // composition time 33 ms
        appendBigEndian(frame, idr.size(), 4);
        frame += idr;
        const QList<Packet> packets = packetsOf(muxer.video(0, hevcPacket(true, 1, frame)));
        QCOMPARE(sectionOf(packets[1]).mid(12, 5), hex("24E641F000"));
        const QByteArray pes = pesOf(packets, 0x641).first();
        QCOMPARE(pes.mid(7, 2), hex("C00A"));
        // With a DTS the header is five bytes longer, so the stream starts at 19. The SPS 42 01 AA
        // BB comes out unchanged although timing was asked for.
        QCOMPARE(pes.mid(19), hex("00000001 460150 00000001 4001AABB 00000001 4201AABB 00000001 4401AABB 00000001") + idr);

        // Packet type 3 has no composition time, so the NAL lengths begin at once and the PTS
        // equals the DTS.
        QByteArray later;
        appendBigEndian(later, 3, 4);
        later += hex("0201BB");
        appendBigEndian(later, 3, 4);
        later += hex("4601AA");  // a delimiter of its own is dropped
        const QByteArray pes3 = pesOf(packetsOf(muxer.video(40, hevcPacket(false, 3, later))), 0x641).first();
        QCOMPARE(pes3.mid(7, 2), hex("8005"));
        QCOMPARE(pes3.mid(14), hex("00000001 460150 00000001 0201BB"));
    }

    void rejectsBadVideo_data()
    {
        QTest::addColumn<bool>("hevc");
        QTest::addColumn<QList<QByteArray>>("payloads");
        QTest::addColumn<QString>("sentence");
        const QString hevcConfig = QStringLiteral("Invalid HEVC decoder configuration.");
        // A braced list can't follow the << operator, so this turns it into the list type the
        // column was declared with.
        const auto rows = [](std::initializer_list<QByteArray> list) { return QList<QByteArray>(list); };
        // Four bytes, one fewer than the frame type, packet type and three composition bytes need.
        QTest::newRow("short") << false << rows({hex("27010000")}) << "Invalid FLV video.";
        QTest::newRow("not H.264") << false << rows({hex("2C01000000")}) << "DVB UDP transmission requires H.264.";
        QTest::newRow("enhanced into H.264") << false << rows({hevcPacket(true, 1, hex("000000"))})
                                             << "DVB UDP transmission requires H.264.";
        QTest::newRow("classic into HEVC") << true << rows({avcHeader()})
                                           << "Expected an enhanced RTMP hvc1 video packet.";
        QTest::newRow("other FourCC") << true << rows({hex("90617663310000")})
                                      << "Expected an enhanced RTMP hvc1 video packet.";
        QTest::newRow("no composition time") << true << rows({hevcPacket(true, 1, hex("0000"))})
                                             << "Missing video composition time.";
        QTest::newRow("short configuration") << false << rows({hex("1700000000 014200")})
                                             << "Invalid H.264 configuration.";
        QTest::newRow("configuration version 0") << false << rows({hex("1700000000 004200FFE1000167")})
                                                 << "Invalid H.264 configuration.";
        QTest::newRow("no SPS") << false << rows({hex("1700000000 0142C01EFFE0 01000168")}) << "H.264 SPS is missing.";
        QTest::newRow("SPS length 0") << false << rows({hex("1700000000 0142C01EFFE1 0000")})
                                      << "Invalid H.264 configuration.";
        QTest::newRow("SPS past end") << false << rows({hex("1700000000 0142C01EFFE1 0009 67")})
                                      << "Invalid H.264 configuration.";
        QTest::newRow("PPS count missing") << false << rows({hex("1700000000 0142C01EFFE1 0001 67")})
                                           << "H.264 PPS is missing.";
        QTest::newRow("PPS count 0") << false << rows({hex("1700000000 0142C01EFFE1 0001 67 00")})
                                     << "H.264 PPS is missing.";
        // The configuration comes first in these rows so that the failure is the frame's own. An
        // empty unit is written as length 0 with nothing after it.
        QTest::newRow("NAL length 0") << false << rows({avcHeader(), avcFrame(true, 0, {QByteArray()})})
                                      << "Invalid video NAL unit length.";
        QTest::newRow("NAL past end") << false << rows({avcHeader(), hex("1701000000 00000009 65")})
                                      << "Invalid video NAL unit length.";
        QTest::newRow("NAL length cut short") << false << rows({avcHeader(), hex("1701000000 000000")})
                                              << "Invalid video NAL unit length.";
        // An HEVC NAL header alone takes two bytes, so a unit of one byte is refused although its
        // length fits the payload.
        QTest::newRow("HEVC NAL of one byte")
            << true << rows({hevcPacket(true, 0, hevcRecord({32, 33, 34})), hevcPacket(true, 3, hex("0000000126"))})
            << "Invalid video NAL unit length.";
        QTest::newRow("HEVC without VPS") << true << rows({hevcPacket(true, 0, hevcRecord({33, 34}))}) << hevcConfig;
        // One byte less than the fixed head of the record.
        QTest::newRow("HEVC record short") << true << rows({hevcPacket(true, 0, QByteArray(22, '\x01'))}) << hevcConfig;
        QByteArray version2 = hevcRecord({32, 33, 34});
        version2[0] = 2;
        QTest::newRow("HEVC version 2") << true << rows({hevcPacket(true, 0, version2)}) << hevcConfig;
        QTest::newRow("HEVC trailing byte") << true << rows({hevcPacket(true, 0, hevcRecord({32, 33, 34}) + "x")})
                                            << hevcConfig;
        QByteArray truncated = hevcRecord({32, 33, 34});
        truncated.chop(1);
        QTest::newRow("HEVC unit cut short") << true << rows({hevcPacket(true, 0, truncated)}) << hevcConfig;
        QByteArray mismatch = hevcRecord({32, 33, 34});
        // Index 23 is the header of the first array, right after the fixed head.
        mismatch[23] = char(0x80 | 39);  // the array claims SEI, its unit is a VPS
        QTest::newRow("HEVC type mismatch") << true << rows({hevcPacket(true, 0, mismatch)}) << hevcConfig;
        QByteArray tooShortUnit(23, '\0');
        tooShortUnit[0] = 1;
        tooShortUnit[22] = 1;
        tooShortUnit += hex("A0 0001 0001 40");
        QTest::newRow("HEVC unit of one byte") << true << rows({hevcPacket(true, 0, tooShortUnit)}) << hevcConfig;
    }

    void rejectsBadVideo()
    {
        QFETCH(bool, hevc);
        QFETCH(QList<QByteArray>, payloads);
        QFETCH(QString, sentence);
        FlvTsMuxer muxer(hevc, false, "DL0ABC");
        // A throw ends the loop, so a row puts its bad payload last and whatever it depends on
        // before it.
        QCOMPARE(failureOf([&] {
                     for (const QByteArray &payload : payloads)
                         muxer.video(0, payload);
                 }),
                 sentence);
    }

    void rejectsBadAudio_data()
    {
        QTest::addColumn<QList<QByteArray>>("payloads");
        QTest::addColumn<QString>("sentence");
        const QString unsupported = QStringLiteral("Unsupported AAC configuration.");
        QTest::newRow("short") << QList<QByteArray>{hex("AF")} << "Invalid FLV audio.";
        QTest::newRow("MP3") << QList<QByteArray>{hex("2F01")} << "DVB UDP transmission requires AAC.";
        QTest::newRow("short config") << QList<QByteArray>{hex("AF0012")} << "Invalid AAC config.";
        // The next four rows change one field of 11 90 each. 29 90 begins 00101, object type 5; 01
        // 90 has type 0; 16 90 has frequency index 1101 = 13; 11 C0 has channels 1000 = 8.
        QTest::newRow("object type 5") << QList<QByteArray>{hex("AF002990")} << unsupported;
        QTest::newRow("object type 0") << QList<QByteArray>{hex("AF000190")} << unsupported;
        QTest::newRow("frequency index 13") << QList<QByteArray>{hex("AF001690")} << unsupported;
        QTest::newRow("channels 8") << QList<QByteArray>{hex("AF0011C0")} << unsupported;
        // With the seven header bytes this is 8,192, one more than the 13-bit ADTS length can
        // hold.
        QTest::newRow("frame too large") << QList<QByteArray>{aacHeader, aacFrame(8'185)} << "AAC frame too large.";
    }

    void rejectsBadAudio()
    {
        QFETCH(QList<QByteArray>, payloads);
        QFETCH(QString, sentence);
        // The muxer has already sent its keyframe, because audio frames before that are dropped
        // without output.
        Started s;
        QCOMPARE(failureOf([&] {
                     for (const QByteArray &payload : payloads)
                         s.muxer.audio(10, payload);
                 }),
                 sentence);
    }

    void acceptsTheLargestAacFrame()
    {
        Started s;
        // 8,184 + 7 = 8,191 is the largest 13-bit value, so this is the last size that fits.
        const QByteArray pes = pesOf(packetsOf(s.muxer.audio(10, aacFrame(8'184))), 0x642).first();
        QCOMPARE(pes.size(), 21 + 8'184);
        // The PES length adds three flag and length bytes, five of PTS and seven of ADTS header to
        // the data.
        QCOMPARE(readBigEndian(pes.constData() + 4, 2), std::uint64_t(8'184 + 15));
    }
};

// Runs without a GUI application. The moc include must follow because the Q_OBJECT class is
// defined in this source file rather than in a header.
QTEST_GUILESS_MAIN(TestFlvTsMuxer)
#include "tst_flv_ts_muxer.moc"
