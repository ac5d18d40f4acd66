/*
 * Checks that AvcFrameTiming inserts fixed frame timing into H.264 parameter sets that have none
 * and leaves the other bytes as they were. A fixture states an SPS bit by bit and builds both the
 * input and the expected result from the same fields, so the two differ only in what the rewrite
 * adds; sequenceHeader or nalUnits then wraps them into the payload that rewrite() takes. A
 * rewriter remembers the NAL length size of the last sequence header, so a test with a size other
 * than 4 must first send such a header to the same object.
 */
#include "foundation/errors.h"
#include "h264_bits.h"
#include "transmit/avc_frame_timing.h"
#include "transmit/wire_bytes.h"

#include <QTest>

#include <functional>

using namespace tolvex;
using tolvex::testing::BitString;

namespace {

using Fields = std::function<void(BitString &)>;

// An SPS stated field by field: the part before the VUI, the VUI's flags up
// to timing (none for an SPS without VUI) and the fields after timing.
struct SpsFixture {
    // Ends right before the VUI flag, as vuiHead ends right before the timing flag: input() and
    // expected() write those two flags themselves.
    Fields head;
    Fields vuiHead;  // empty: no VUI
    // Must be set whenever vuiHead is, because calling an empty std::function throws.
    Fields vuiTail;

    QByteArray input() const
    {
        BitString bits;
        head(bits);
        if (vuiHead) {
            bits.u(1, 1);
            vuiHead(bits);
            bits.u(1, 0);  // timing_info_present_flag
            vuiTail(bits);
        } else {
            bits.u(1, 0);
        }
        return bits.trailing().nal();
    }

    QByteArray expected() const
    {
        BitString bits;
        head(bits);
        bits.u(1, 1);
        // For an SPS without VUI the rewriter has to make one up: four zero flags before the
        // timing and four after it say that nothing else is present.
        if (vuiHead)
            vuiHead(bits);
        else
            bits.u(4, 0);
        // A frame lasts two ticks, so 60000 / (2 × 1001) gives about 29.97 frames per second. The
        // last bit marks the rate as fixed.
        bits.u(1, 1).u(32, 1001).u(32, 60000).u(1, 1);
        if (vuiHead)
            vuiTail(bits);
        else
            bits.u(4, 0);
        return bits.trailing().nal();
    }
};

// Takes 60 bits with sps id 0: 32 fixed ones, codes of 1, 1, 3 and 3 bits, a flag, codes of 9 and
// 7 bits and three flags. growsByTheTimingBitsOnly counts on this number, and a larger id shifts
// all that follows it.
void baselineHead(BitString &b, int spsId = 0)
{
    b.u(8, 0x67).u(8, 66).u(8, 0xC0).u(8, 30).ue(spsId);
    b.ue(0).ue(2);           // log2_max_frame_num_minus4, pic_order_cnt_type 2
    b.ue(1).u(1, 0);         // max_num_ref_frames, gaps
    b.ue(19).ue(14);         // 320 x 240
    b.u(1, 1).u(1, 1).u(1, 0);  // frame_mbs_only, direct_8x8, no cropping
}

// The code for 65535 is 16 zeros, a one and 16 zeros. Two in a row leave 32 zeros in the middle,
// which cover at least three whole bytes at any alignment and so force an escape.
void mainHeadWithCropping(BitString &b)
{
    b.u(8, 0x67).u(8, 77).u(8, 0x40).u(8, 31).ue(1);
    b.ue(2).ue(0).ue(4);     // frame num, POC type 0 and its lsb size
    b.ue(3).u(1, 0).ue(79).ue(44).u(1, 1).u(1, 1);
    // Long zero runs, so the input itself carries emulation prevention bytes.
    b.u(1, 1).ue(0).ue(65535).ue(65535).ue(4);
}

void fullVuiHead(BitString &b)
{
    b.u(1, 1).u(8, 255).u(16, 4).u(16, 3);  // aspect ratio with sample aspect
    b.u(1, 1).u(1, 0);                      // overscan
    b.u(1, 1).u(3, 5).u(1, 0).u(1, 1).u(8, 1).u(8, 1).u(8, 1);  // video signal, colour
    b.u(1, 1).ue(0).ue(1);                  // chroma location
}

void restrictionTail(BitString &b)
{
    // With both HRD flags at 0 no low-delay flag is coded, so the pic_struct flag follows them
    // directly.
    b.u(1, 0).u(1, 0).u(1, 0);  // no HRD, no pic_struct
    b.u(1, 1).u(1, 1).ue(0).ue(0).ue(9).ue(9).ue(0).ue(1);  // bitstream restriction
}

// The deltas as coded: the list must stop where its scale first reaches 0.
void scalingList(BitString &b, const std::vector<int> &deltas)
{
    for (const int delta : deltas)
        b.se(delta);
}

// Cycles through four ways of coding a scaling list, over 8 lists or, for 4:4:4, 12. A parser that
// miscounts a single delta would read the rest of the SPS from the wrong bit and put the timing in
// the wrong place.
void highHeadWithScalingMatrices(BitString &b, int chromaFormat)
{
    b.u(8, 0x67).u(8, chromaFormat == 3 ? 244 : 100).u(8, 0).u(8, 40).ue(0);
    b.ue(chromaFormat);
    if (chromaFormat == 3)
        b.u(1, 0);  // separate_colour_plane_flag
    b.ue(0).ue(0).u(1, 0);
    b.u(1, 1);  // seq_scaling_matrix_present_flag
    const int lists = chromaFormat == 3 ? 12 : 8;
    for (int i = 0; i < lists; ++i) {
        // The first six lists are 4×4 with 16 entries, the later ones 8×8 with 64.
        const int size = i < 6 ? 16 : 64;
        switch (i % 4) {
        case 0:  // every entry coded, wrapping below zero on the way
            b.u(1, 1);
            // The scale starts at 8, so -20 gives -12, which wraps to 244. The -1 deltas then
            // bring it down to 229 after 16 entries or 181 after 64, so it does not reach 0 and
            // all deltas are coded.
            scalingList(b, [&] {
                std::vector<int> d(size, -1);
                d[0] = -20;
                return d;
            }());
            break;
        case 1:  // not present
            b.u(1, 0);
            break;
        case 2:  // a first delta to 0 means the default list: nothing more is coded
            b.u(1, 1);
            scalingList(b, {-8});
            break;
        case 3:  // coded until a delta brings the scale to 0
            b.u(1, 1);
            // The scale goes 8 + 4 = 12, 12 + 3 = 15, 15 - 15 = 0, so coding stops after three
            // deltas.
            scalingList(b, {4, 3, -15});
            break;
        }
    }
    b.ue(4).ue(1);                  // frame num, POC type 1
    // The 2 is the number of offsets in the cycle, so exactly two signed values have to follow it.
    b.u(1, 0).se(-2).se(3).ue(2).se(1).se(-1);
    // The picture is 1920 x 1088: 120 macroblocks across, and 34 map units of 32 lines each, since
    // frame_mbs_only is 0 below.
    b.ue(4).u(1, 0).ue(119).ue(33);
    b.u(1, 0).u(1, 1);              // fields: frame_mbs_only 0, mb_adaptive 1
    b.u(1, 1).u(1, 0);
}

QByteArray sequenceHeader(const QList<QByteArray> &spss, const QByteArray &rest, int lengthSizeMinusOne = 3)
{
    QByteArray payload = QByteArray::fromHex("1700000000" "01640028");
    payload.append(char(0xFC | lengthSizeMinusOne));
    // The count sits in the low five bits under three bits of ones, so the list may hold at most
    // 31 entries. The byte before keeps the length size minus one in its low two bits.
    payload.append(char(0xE0 | spss.size()));
    for (const QByteArray &sps : spss) {
        appendBigEndian(payload, sps.size(), 2);
        payload.append(sps);
    }
    return payload + rest;
}

// One PPS of four bytes with its count and length, then the bytes after it. The part moves when
// the SPSs ahead of it grow, but its content must stay the same.
const QByteArray ppsPart = QByteArray::fromHex("01 0004 68EBECB2 FDF8F800");

QByteArray nalUnits(const QList<QByteArray> &units, int lengthSize = 4)
{
    // The last three bytes are a composition time of 0x21, not zero, so a rewrite that lost it
    // would show.
    QByteArray payload = QByteArray::fromHex("2701000021");
    for (const QByteArray &unit : units) {
        appendBigEndian(payload, unit.size(), lengthSize);
        payload.append(unit);
    }
    return payload;
}

// Works on the caller's rewriter, so a length size learnt earlier still applies. The overload
// below starts a fresh one, which expects four-byte lengths.
QString failureOf(AvcFrameTiming &timing, const QByteArray &payload)
{
    try {
        timing.rewrite(payload);
    } catch (const FormatError &error) {
        return error.message();
    }
    return {};
}

QString failureOf(const QByteArray &payload)
{
    AvcFrameTiming timing;
    return failureOf(timing, payload);
}

QByteArray spsWith(const Fields &fields)
{
    BitString b;
    fields(b);
    return b.trailing().nal();
}

}  // namespace

Q_DECLARE_METATYPE(SpsFixture)

class TestAvcFrameTiming : public QObject {
    Q_OBJECT

private slots:
    void insertsFixedTiming_data()
    {
        QTest::addColumn<SpsFixture>("sps");
        QTest::newRow("baseline without VUI")
            << SpsFixture{[](BitString &b) { baselineHead(b); }, {}, {}};
        QTest::newRow("VUI without timing")
            << SpsFixture{mainHeadWithCropping, fullVuiHead, restrictionTail};
        QTest::newRow("High with scaling matrices")
            << SpsFixture{[](BitString &b) { highHeadWithScalingMatrices(b, 1); }, {}, {}};
        QTest::newRow("High 4:4:4 with twelve scaling lists")
            << SpsFixture{[](BitString &b) { highHeadWithScalingMatrices(b, 3); },
                          [](BitString &b) { b.u(4, 0); }, [](BitString &b) { b.u(4, 0); }};
    }

    void insertsFixedTiming()
    {
        QFETCH(SpsFixture, sps);
        const QByteArray header = sequenceHeader({sps.input()}, ppsPart);
        AvcFrameTiming timing;
        QCOMPARE(timing.rewrite(header).toHex(' '), sequenceHeader({sps.expected()}, ppsPart).toHex(' '));
        // The SPS stands between two other units, which must come through unchanged on either side
        // of the one that grows.
        const QByteArray frame = nalUnits({QByteArray::fromHex("0910"), sps.input(), QByteArray::fromHex("6588")});
        QCOMPARE(timing.rewrite(frame).toHex(' '),
                 nalUnits({QByteArray::fromHex("0910"), sps.expected(), QByteArray::fromHex("6588")}).toHex(' '));
    }

    void growsByTheTimingBitsOnly()
    {
        // 75 bits replace the VUI flag, a gain of 74 bits before alignment;
        // with a VUI, 66 bits replace the timing flag, a gain of 65.
        const SpsFixture noVui{[](BitString &b) { baselineHead(b); }, {}, {}};
        // baselineHead ends at bit 60, where the VUI flag sits.
        QCOMPARE(noVui.expected().size(), (60 + 75 + 1 + 7) / 8);

        // The byte counts hold because no escape byte is needed at this alignment. The input's 70
        // bits and stop bit take 9 bytes; 135 bits and the stop bit fill exactly 17.
        const SpsFixture withVui{[](BitString &b) { baselineHead(b); }, [](BitString &b) { b.u(4, 0); },
                                 [](BitString &b) { b.u(4, 0); }};
        QCOMPARE(withVui.input().size(), (60 + 1 + 4 + 1 + 4 + 1 + 7) / 8);
        QCOMPARE(withVui.expected().size(), (60 + 1 + 4 + 66 + 4 + 1 + 7) / 8);
    }

    void redoesEmulationPrevention()
    {
        // With sps id 7 the 32-bit 1001 starts on a byte: 00 00 03 E9 needs an escape.
        const SpsFixture aligned{[](BitString &b) { baselineHead(b, 7); }, {}, {}};
        // Id 7 takes 7 bits where id 0 takes 1, so the head ends at bit 66. The VUI flag, four
        // zeros and the timing flag then fill up to bit 72, a byte boundary.
        QVERIFY(aligned.expected().contains(QByteArray::fromHex("00000303E9")));
        AvcFrameTiming timing;
        QCOMPARE(timing.rewrite(sequenceHeader({aligned.input()}, ppsPart)),
                 sequenceHeader({aligned.expected()}, ppsPart));

        // This only proves that the fixture does contain an escape; its rewrite is compared in the
        // "VUI without timing" row of insertsFixedTiming.
        const SpsFixture escapedInput{mainHeadWithCropping, fullVuiHead, restrictionTail};
        QVERIFY(escapedInput.input().contains(QByteArray::fromHex("000003")));
    }

    void leavesTimedPayloadsAlone_data()
    {
        QTest::addColumn<QByteArray>("payload");
        const QByteArray timed = spsWith([](BitString &b) {
            baselineHead(b);
            // Timing of 1 over 50 without a fixed rate differs from the inserted values, so
            // replacing existing timing would be noticed.
            b.u(1, 1).u(4, 0).u(1, 1).u(32, 1).u(32, 50).u(1, 0).u(4, 0);
        });
        QTest::newRow("timed sequence header") << sequenceHeader({timed}, ppsPart);
        QTest::newRow("timed SPS among NAL units") << nalUnits({timed, QByteArray::fromHex("6588")});
        QTest::newRow("frame without SPS") << nalUnits({QByteArray::fromHex("0910"), QByteArray::fromHex("4188")});
        QTest::newRow("end of sequence") << QByteArray::fromHex("1702000000");
        QTest::newRow("header without SPS") << sequenceHeader({}, ppsPart);
    }

    void leavesTimedPayloadsAlone()
    {
        QFETCH(QByteArray, payload);
        AvcFrameTiming timing;
        const QByteArray out = timing.rewrite(payload);
        // Sharing is stricter than equality: a payload that needs no change has to come back as
        // the same buffer, without a copy.
        QVERIFY(out.isSharedWith(payload));
    }

    void rewritesEverySpsAndKeepsThePpsPart()
    {
        const SpsFixture first{[](BitString &b) { baselineHead(b); }, {}, {}};
        const SpsFixture second{mainHeadWithCropping, fullVuiHead, restrictionTail};
        AvcFrameTiming timing;
        QCOMPARE(timing.rewrite(sequenceHeader({first.input(), second.input()}, ppsPart)),
                 sequenceHeader({first.expected(), second.expected()}, ppsPart));
    }

    void takesTheNalLengthSizeFromTheSequenceHeader()
    {
        const SpsFixture sps{[](BitString &b) { baselineHead(b); }, {}, {}};
        AvcFrameTiming timing;
        // Four is the size assumed until a sequence header arrives. The 1 passed below is the size
        // minus one, hence 2.
        QCOMPARE(timing.nalLengthSize(), 4);
        timing.rewrite(sequenceHeader({sps.input()}, ppsPart, 1));
        QCOMPARE(timing.nalLengthSize(), 2);
        QCOMPARE(timing.rewrite(nalUnits({sps.input()}, 2)), nalUnits({sps.expected()}, 2));

        // A length field of one byte cannot carry a rewritten SPS of 256 bytes.
        timing.rewrite(sequenceHeader({sps.input()}, ppsPart, 0));
        // The filler keeps the input just under 256 bytes, so it still fits a one-byte length; the
        // 74 added bits, a little over nine bytes, take it past 255.
        const QByteArray large = spsWith([](BitString &b) {
            baselineHead(b);
            b.u(1, 0).bytes(QByteArray(240, '\xAA'));
        });
        QVERIFY(large.size() < 256);
        QCOMPARE(failureOf(timing, nalUnits({large}, 1)), QStringLiteral("AVC NAL exceeds its length field."));
    }

    void refusesAnSpsThatOutgrowsTheRecordLengthField()
    {
        // The configuration record gives each SPS two length bytes; a rewrite
        // that no longer fits them would corrupt the record.
        const QByteArray huge = spsWith([](BitString &b) {
            // About 65,528 bytes go in, which two length bytes can still state, and the nine or so
            // that timing adds exceed 65,535. The check on the input size shows that the growth
            // causes the failure.
            baselineHead(b);
            b.u(1, 0).bytes(QByteArray(65'520, '\xAA'));
        });
        QVERIFY(huge.size() <= 0xFFFF);
        QCOMPARE(failureOf(sequenceHeader({huge}, ppsPart)), QStringLiteral("Invalid AVC sequence header length."));
    }

    void rejectsMalformedInput_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("sentence");
        const auto h = [](const char *text) { return QByteArray::fromHex(text); };
        const auto inFrame = [&](const QByteArray &sps) { return nalUnits({sps}); };
        QTest::newRow("too short") << h("17000000") << "Invalid AVC video packet.";
        QTest::newRow("not AVC") << h("1C00000000") << "Invalid AVC video packet.";
        QTest::newRow("short configuration") << h("1700000000016400") << "Invalid AVC configuration.";
        QTest::newRow("configuration version 2") << h("1700000000 02640028FFE1") << "Invalid AVC configuration.";
        QTest::newRow("SPS length missing") << h("1700000000 01640028FFE1 00") << "Truncated AVC sequence header.";
        QTest::newRow("SPS length 0") << h("1700000000 01640028FFE1 0000") << "Invalid AVC sequence header length.";
        QTest::newRow("SPS past the end") << h("1700000000 01640028FFE1 0009 6742") << "Invalid AVC sequence header length.";
        QTest::newRow("NAL length cut short") << h("2701000000 0000") << "Truncated AVC NAL length.";
        QTest::newRow("NAL length 0") << h("2701000000 00000000") << "Invalid AVC NAL length.";
        QTest::newRow("NAL past the end") << h("2701000000 00000005 6742") << "Invalid AVC NAL length.";
        QTest::newRow("not an SPS") << sequenceHeader({h("68EBECB2")}, ppsPart) << "Invalid H.264 sequence parameter set.";
        // An escape has to protect a byte from 00 to 03, so 00 00 03 may neither end this unit nor
        // be followed by 04.
        QTest::newRow("escape as last byte") << inFrame(h("6742000003")) << "Invalid H.264 emulation prevention.";
        QTest::newRow("escape before 04") << inFrame(h("674200000304")) << "Invalid H.264 emulation prevention.";
        // A code for a 32-bit field has at most 31 leading zeros, so the run of 32 is refused even
        // though a one bit follows.
        QTest::newRow("Exp-Golomb of 32 zeros") << inFrame(h("6742C01E0000000080")) << "Invalid H.264 Exp-Golomb.";
        // The unit ends after the constraint flags, where the level byte should be read.
        QTest::newRow("truncated") << inFrame(h("6742C0")) << "Truncated H.264 sequence parameter set.";
        QTest::newRow("chroma format 4")
            << inFrame(spsWith([](BitString &b) { b.u(8, 0x67).u(8, 100).u(16, 0).ue(0).ue(4); }))
            << "Invalid H.264 chroma format.";
        // One more than the 255 offsets a cycle may have, refused before any offset is read.
        QTest::newRow("POC cycle of 256")
            << inFrame(spsWith([](BitString &b) { b.u(8, 0x67).u(8, 66).u(16, 0).ue(0).ue(0).ue(1).u(1, 0).se(0).se(0).ue(256); }))
            << "Invalid H.264 POC cycle.";
        QTest::newRow("POC type 3")
            << inFrame(spsWith([](BitString &b) { b.u(8, 0x67).u(8, 66).u(16, 0).ue(0).ue(0).ue(3); }))
            << "Invalid H.264 picture order count.";
        BitString noStop;
        baselineHead(noStop);
        // The VUI flag and 11 more zero bits fill the SPS up to 72 bits. As trailing() is not
        // called, no one bit marks where the fields end.
        noStop.u(1, 0).u(3, 0).u(8, 0);
        QTest::newRow("no stop bit") << inFrame(noStop.nal()) << "Missing H.264 trailing bits.";
    }

    void rejectsMalformedInput()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QString, sentence);
        QCOMPARE(failureOf(payload), sentence);
    }
};

QTEST_GUILESS_MAIN(TestAvcFrameTiming)
#include "tst_avc_frame_timing.moc"
