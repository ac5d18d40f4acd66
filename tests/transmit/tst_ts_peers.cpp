// The muxer's output judged by real tools: ffprobe reads the program and its
// streams, ffmpeg decodes it without complaint and traces the rewritten SPS.

#include "flv_file.h"
#include "h264_bits.h"
#include "ts_timing.h"
#include "transmit/broadcast_data_decoder.h"
#include "transmit/wire_bytes.h"

#include <QFile>

#include <algorithm>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace tolvex;
using namespace tolvex::testing;
using tolvex::testing::BitString;

namespace {

// An exitCode of -1 stands for a program that didn't start, crashed or ran too long, so a test for
// 0 covers those cases too.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Blocks for up to two minutes. QProcess collects both output channels while it waits, so a
// talkative tool such as ffmpeg at trace level doesn't stall on a full pipe. After a timeout, out
// and err stay empty.
Run run(const QString &program, const QStringList &args)
{
    QProcess process;
    process.start(program, args);
    Run result;
    if (!process.waitForFinished(120'000)) {
        process.kill();
        // Reaps the killed process, so that the QProcess isn't destroyed while its child still
        // runs.
        process.waitForFinished(5'000);
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The file is closed, and so flushed, when the function returns; a tool started next sees the
// complete contents.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Fields of the first SPS that trace_headers shows: name → (bit position, value).
QMap<QString, QPair<int, qint64>> traceSps(const QString &path)
{
    // Stream copy leaves the SPS as it is stored, and one frame is enough to reach the first one.
    // ffmpeg writes its log to standard error, hence trace.err below.
    const Run trace = run("ffmpeg", {"-v", "trace", "-i", path, "-map", "0:v", "-c", "copy", "-bsf:v",
                                     "trace_headers", "-frames:v", "1", "-f", "null", "-"});
    // A line ending in "] 24 level_idc 00011110 = 30" gives the name level_idc with position 24
    // and value 30. Positions count from the first bit of the NAL unit, header included, and
    // editedSps() uses the same count. Names with an index in brackets and negative values don't
    // match.
    static const QRegularExpression line(R"(\] (\d+)\s+(\w+)\s+[01]+ = (\d+))");
    QMap<QString, QPair<int, qint64>> fields;
    bool inSps = false;
    for (const QByteArray &text : trace.err.split('\n')) {
        // This test has to come first, since "Sequence Parameter Set" also contains "Parameter
        // Set", the text that ends the SPS in the branch below.
        if (text.contains("Sequence Parameter Set"))
            inSps = true;
        else if (text.contains("Parameter Set") || text.contains("Slice Header"))
            inSps = false;
        const auto match = line.match(QString::fromUtf8(text));
        // The first occurrence wins, so a later SPS can't replace the positions of the first.
        if (inSps && match.hasMatch() && !fields.contains(match.captured(2)))
            fields.insert(match.captured(2), {match.captured(1).toInt(), match.captured(3).toLongLong()});
    }
    return fields;
}

// Every value that trace_headers shows for one field, across the whole stream.
QList<qint64> tracedValues(const QString &path, const QString &field)
{
    // No frame limit here, unlike traceSps(): a value is wanted from each repeated SPS, so that
    // one left unchanged in mid-stream is noticed.
    const Run trace = run("ffmpeg", {"-v", "trace", "-i", path, "-map", "0:v", "-c", "copy", "-bsf:v",
                                     "trace_headers", "-f", "null", "-"});
    // The field name goes into the pattern as it is, so it must be a plain name without regular
    // expression characters.
    const QRegularExpression line(QStringLiteral(R"(\] \d+\s+%1\s+[01]+ = (\d+))").arg(field));
    QList<qint64> values;
    for (auto match = line.globalMatch(QString::fromUtf8(trace.err)); match.hasNext();)
        values.append(match.next().captured(1).toLongLong());
    return values;
}

// What `ffmpeg -v warning -i TS -f null -` says about the stream. ffmpeg has
// no decoder for the station's private data stream (stream type 5, "TLVX")
// and says so once when it opens the file; that line is not a complaint about
// the stream, so it is the only one taken out.
QString complaintsOf(const QString &ts)
{
    // An empty result means that ffmpeg decoded the file and had nothing to say. A failed run
    // can't look like that, because its exit code is put in front of the text.
    const Run decoded = run("ffmpeg", {"-v", "warning", "-i", ts, "-f", "null", "-"});
    if (decoded.exitCode != 0)
        return QStringLiteral("exit code %1: ").arg(decoded.exitCode) + QString::fromUtf8(decoded.err);
    QString complaints = QString::fromUtf8(decoded.err);
    static const QRegularExpression dataStream(
        R"(\[mpegts @ \w+\] Could not find codec parameters for stream 2 \(Unknown: none \(TLVX / 0x58564C54\)\): )"
        R"(unknown codec\nConsider increasing the value for the 'analyzeduration' \(\d+\) and 'probesize' \(\d+\) options\n)");
    // The pattern names stream 2 and its tag, so the same message about the video or audio stream
    // remains as a complaint.
    complaints.remove(dataStream);
    return complaints;
}

// One change to an SPS: bits [from, to) become `bits`.
struct BitEdit {
    // Both positions refer to the SPS before any edit, as traceSps() reports them.
    int from;
    int to;
    QList<int> bits;
};

// The SPS with the edits made (none overlapping), re-aligned after its stop bit.
QByteArray editedSps(const QByteArray &sps, QList<BitEdit> edits)
{
    // Edits work on the RBSP, without emulation prevention bytes, because the traced positions
    // don't count those. nalOf() makes a NAL unit of the result again.
    const QByteArray rbsp = rbspOf(sps);
    // Bit 0 is the top bit of byte 0. Bit 10, for example, is read from byte 1 with a shift of 5.
    const auto bit = [&](int i) { return (static_cast<unsigned char>(rbsp[i / 8]) >> (7 - i % 8)) & 1; };
    // The stop bit is the last 1 in the data, so the search runs backwards over the alignment
    // zeros. It needs at least one set bit to end.
    int stop = int(rbsp.size()) * 8 - 1;
    while (bit(stop) == 0)
        --stop;
    QList<int> bits;
    for (int i = 0; i <= stop; ++i)
        bits.append(bit(i));
    // From back to front, so an edit that changes the length doesn't move the positions of those
    // still to come. The scaling lists, for example, lie before the VUI and are put in after the
    // VUI has been cut.
    std::sort(edits.begin(), edits.end(), [](const BitEdit &a, const BitEdit &b) { return a.from > b.from; });
    for (const BitEdit &edit : edits) {
        bits.remove(edit.from, edit.to - edit.from);
        for (int i = 0; i < edit.bits.size(); ++i)
            bits.insert(edit.from + i, edit.bits[i]);
    }
    // The old alignment zeros were left out above, since the new length may need a different
    // number of them.
    while (bits.size() % 8 != 0)
        bits.append(0);
    QByteArray out(bits.size() / 8, '\0');
    for (int i = 0; i < bits.size(); ++i)
        out[i / 8] = char(out[i / 8] | (bits[i] << (7 - i % 8)));
    return nalOf(out);
}

QList<int> bitsOf(const BitString &written)
{
    QList<int> bits;
    for (qsizetype i = 0; i < written.bitCount(); ++i)
        bits.append(written.bitAt(i));
    return bits;
}

// seq_scaling_matrix_present_flag set, followed by eight scaling-list flags:
// list 0 coded in full, list 2 as "use the default", list 6 coded until its
// scale reaches 0, the rest absent (the PPS carries the lists in use anyway).
QList<int> spsScalingMatrix()
{
    BitString b;
    // This bit replaces the encoder's own flag, so the returned bits start with the flag itself
    // and not with the first list.
    b.u(1, 1);
    // Eight lists, six of 4x4 and two of 8x8, is the count for chroma formats other than 4:4:4,
    // which would need twelve.
    for (int i = 0; i < 8; ++i) {
        const bool present = i == 0 || i == 2 || i == 6;
        b.u(1, present);
        if (i == 0) {
            // Scales start from 8 and wrap at 256: 8 - 20 gives 244, and fifteen steps of -1 lead
            // down to 229. None of them is 0, so all 16 entries are present in the bits.
            b.se(-20);
            for (int j = 1; j < 16; ++j)
                b.se(-1);
        } else if (i == 2) {
            // 8 - 8 = 0 at the very first entry is the code for the default list; no further
            // deltas follow.
            b.se(-8);
        } else if (i == 6) {
            // The scales are 12, then 15, then 0. A zero after the first entry ends the coding,
            // and the other 62 of the 64 entries repeat 15. A parser that kept reading deltas here
            // would lose its place and misread the picture size and the VUI behind the lists.
            b.se(4).se(3).se(-15);
        }
    }
    return bitsOf(b);
}

// The FLV with the SPS of its AVC sequence header replaced.
QByteArray withSps(const QByteArray &flv, const std::function<QByteArray(const QByteArray &)> &change)
{
    // In such a tag five bytes of FLV video header come first, then six bytes of decoder
    // configuration up to the SPS count, the SPS length at 11 and the SPS itself at 13.
    QList<FlvTag> tags = parseFlv(flv);
    for (FlvTag &tag : tags) {
        // A packet type of 0 in byte 1 marks the sequence header; tags with coded frames pass
        // through unchanged.
        if (tag.type != FlvTag::video || tag.payload.size() < 13 || tag.payload[1] != 0)
            continue;
        const auto length = qsizetype(readBigEndian(tag.payload.constData() + 11, 2));
        const QByteArray sps = change(tag.payload.mid(13, length));
        // An edited SPS usually differs in length, so the length field is written anew. What
        // follows the old SPS, the PPS included, is copied behind the new one.
        QByteArray payload = tag.payload.left(11);
        appendBigEndian(payload, sps.size(), 2);
        tag.payload = payload + sps + tag.payload.mid(13 + length);
    }
    return writeFlv(tags);
}

QList<QByteArray> annexBUnits(const QByteArray &stream)
{
    QList<QByteArray> units;
    // The three-byte pattern also finds four-byte start codes, as their last three bytes. Anything
    // before the first start code is dropped, and a stream without one gives an empty list.
    qsizetype at = stream.indexOf(QByteArray("\x00\x00\x01", 3));
    while (at >= 0) {
        const qsizetype start = at + 3;
        qsizetype next = stream.indexOf(QByteArray("\x00\x00\x01", 3), start);
        // The last unit has no start code after it and runs to the end of the stream. Taking zeros
        // off the end loses nothing, since a NAL unit doesn't end in a zero byte.
        qsizetype end = next < 0 ? stream.size() : next;
        while (end > start && stream[end - 1] == 0)  // a 4-byte start code's leading zero
            --end;
        units.append(stream.mid(start, end - start));
        at = next;
    }
    return units;
}

// An enhanced-FLV file ("hvc1") made from a raw HEVC stream, as the host would
// publish it, with the audio tags of another FLV file.
QByteArray enhancedFlvOf(const QByteArray &hevc, const QList<FlvTag> &audio, int *frames)
{
    // First the units are grouped into access units with the parameter sets set apart, then the
    // decoder configuration is built from those sets, and last come one tag per access unit and
    // the merge with the audio.
    QMap<int, QByteArray> parameterSets;
    QList<QList<QByteArray>> accessUnits;
    bool hasSlice = false;
    for (const QByteArray &unit : annexBUnits(hevc)) {
        // The type sits in bits 1 to 6 of the first header byte: 0x40 gives 32 (VPS) and 0x42
        // gives 33 (SPS). Types below 32 are slices.
        const int type = (static_cast<unsigned char>(unit[0]) >> 1) & 0x3F;
        const bool slice = type < 32;
        // The top bit of the byte after the two-byte header marks the first slice of a picture.
        // Parameter sets, access unit delimiters (35) and prefix SEI (39) also come before a
        // picture's slices.
        const bool startsUnit = (slice && (unit[2] & 0x80)) || (type >= 32 && type <= 35) || type == 39;
        // Only a unit that already has a slice can be closed. Without hasSlice, the VPS, SPS, PPS
        // and SEI ahead of one keyframe would each open an access unit and spoil the frame count.
        if (accessUnits.isEmpty() || (startsUnit && hasSlice)) {
            accessUnits.append(QList<QByteArray>());
            hasSlice = false;
        }
        hasSlice = hasSlice || slice;
        // "hvc1" means that parameter sets travel in the configuration record and not among the
        // frames. The first of each type is kept and the repeats at later keyframes are dropped.
        if (type >= 32 && type <= 34) {
            if (!parameterSets.contains(type))
                parameterSets.insert(type, unit);
            continue;
        }
        accessUnits.back().append(unit);
    }

    // The fixed part of the configuration record is 23 bytes long: version 1 first, and last the
    // number of arrays that follow.
    QByteArray record(23, '\0');
    record[0] = 1;
    record[21] = 0x03;  // 4-byte NAL lengths
    record[22] = 3;
    for (const int type : {32, 33, 34}) {
        // The top bit says that the array is complete, so the VPS array starts with 0xA0. Then
        // come a count of one unit, its length and its bytes.
        record.append(char(0x80 | type));
        appendBigEndian(record, 1, 2);
        appendBigEndian(record, parameterSets[type].size(), 2);
        record.append(parameterSets[type]);
    }
    // In the first byte 0x80 marks the enhanced layout, the next three bits give the frame type (1
    // key, 2 inter) and the low four the packet type: 0 for the configuration, 1 for frames with a
    // composition time, 3 for frames without. That makes 0x90 here and 0x91 or 0xA3 below.
    QList<FlvTag> tags{{FlvTag::video, 0, QByteArray("\x90hvc1", 5) + record}};
    for (int i = 0; i < accessUnits.size(); ++i) {
        bool keyframe = false;
        QByteArray units;
        for (const QByteArray &unit : accessUnits[i]) {
            const int type = (static_cast<unsigned char>(unit[0]) >> 1) & 0x3F;
            // Types 16 to 23 are the random access pictures, where a decoder can start.
            keyframe = keyframe || (type >= 16 && type <= 23);
            // Four bytes of length replace the start code, to match the length size stated in the
            // record.
            appendBigEndian(units, unit.size(), 4);
            units.append(unit);
        }
        // Keyframes as coded frames with a composition time, the rest without one.
        const QByteArray header = keyframe ? QByteArray("\x91hvc1\x00\x00\x00", 8) : QByteArray("\xA3hvc1", 5);
        // 40 ms per frame is 25 fps, so frame 49 is stamped 1960 ms. Using the index as time
        // requires a stream without B-frames.
        tags.append({FlvTag::video, i * 40, header + units});
    }
    *frames = int(accessUnits.size());
    tags += audio;
    // The sort must be stable: the configuration tag and the first keyframe both have time 0, and
    // the configuration has to stay in front.
    std::stable_sort(tags.begin(), tags.end(),
                     [](const FlvTag &a, const FlvTag &b) { return a.timestampMs < b.timestampMs; });
    return writeFlv(tags);
}

}  // namespace

// initTestCase() encodes the FLV files that the tests share. The tests turn them, or altered
// copies, into transport streams with the FLV2TS program and hand the result to ffprobe, ffmpeg or
// the project's own parsers. Later tests depend on those inputs but not on each other's output.
class TestTsPeers : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    QString path(const QString &name) const { return m_dir.filePath(name); }

    // A failed check returns from this helper alone, but it also marks initTestCase() as failed,
    // and Qt Test then runs none of the tests.
    void makeFlv(const QString &name, const QStringList &videoOptions)
    {
        // Fifty frames with keyframes at 0 s and 1 s. videoOptions are appended after these, and
        // ffmpeg takes the last value of a repeated option, so "-preset fast" overrides
        // "ultrafast".
        QStringList args{"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
                         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "2",
                         "-c:v", "libx264", "-preset", "ultrafast", "-g", "25"};
        args << videoOptions << QStringList{"-c:a", "aac", "-b:a", "64k", "-f", "flv", path(name)};
        const Run made = run("ffmpeg", args);
        QVERIFY2(made.exitCode == 0, made.err.constData());
    }

    Run flv2ts(const QString &in, const QString &out, const QStringList &options = {})
    {
        // FLV2TS is a macro from the build that holds the program's path as a string literal.
        return run(QStringLiteral(FLV2TS), QStringList{path(in), path(out)} + options);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        makeFlv("baseline.flv", {"-profile:v", "baseline"});
        // High profile with B-frames (composition times) and scaling matrices.
        makeFlv("high.flv", {"-profile:v", "high", "-preset", "fast", "-x264-params", "cqm=jvt"});
        // Without a VUI a decoder cannot learn the B-frame reordering from the
        // SPS and says so; this one has no B-frames to reorder.
        makeFlv("high-no-b.flv", {"-profile:v", "high", "-bf", "0", "-x264-params", "cqm=jvt"});
    }

    void describesTheProgram()
    {
        const Run muxed = flv2ts("baseline.flv", "program.ts", {"--callsign", "DL0ABC"});
        QVERIFY2(muxed.exitCode == 0, muxed.err.constData());
        const Run probe = run("ffprobe", {"-v", "error", "-show_programs", "-show_streams", "-of", "json", path("program.ts")});
        QCOMPARE(probe.exitCode, 0);
        const QJsonObject json = QJsonDocument::fromJson(probe.out).object();
        const QJsonArray programs = json["programs"].toArray();
        QCOMPARE(programs.size(), 1);
        const QJsonObject program = programs[0].toObject();
        QCOMPARE(program["program_num"].toInt(), 435);
        // 1600 is 0x640 and 1601 is 0x641, so the clock reference travels with the video stream
        // checked below.
        QCOMPARE(program["pmt_pid"].toInt(), 1600);
        QCOMPARE(program["pcr_pid"].toInt(), 1601);
        QCOMPARE(program["tags"].toObject()["service_name"].toString(), QStringLiteral("DL0ABC"));
        QCOMPARE(program["tags"].toObject()["service_provider"].toString(), QStringLiteral("TOLVEX"));

        QMap<QString, QJsonObject> streams;
        // Keyed by PID, so the checks don't depend on the order in which ffprobe lists the
        // streams; QMap returns its keys sorted.
        for (const QJsonValue &stream : program["streams"].toArray())
            streams.insert(stream.toObject()["id"].toString(), stream.toObject());
        QCOMPARE(streams.keys(), (QStringList{"0x641", "0x642", "0x643"}));
        QCOMPARE(streams["0x641"]["codec_name"].toString(), QStringLiteral("h264"));
        // One second on the 90 kHz clock, although the FLV timestamps start at zero: the muxer
        // shifts the stream.
        QCOMPARE(streams["0x641"]["start_pts"].toInt(), 90'000);
        QCOMPARE(streams["0x642"]["codec_name"].toString(), QStringLiteral("aac"));
        QCOMPARE(streams["0x643"]["codec_tag_string"].toString(), QStringLiteral("TLVX"));
    }

    void decodesWithoutComplaint_data()
    {
        QTest::addColumn<QString>("flv");
        QTest::addColumn<QStringList>("options");
        QTest::newRow("baseline") << "baseline.flv" << QStringList{};
        // The callsign has a letter outside ASCII, so the service name needs more than plain ASCII
        // bytes.
        QTest::newRow("high with B-frames") << "high.flv" << QStringList{"--callsign", "D\u00d61XY"};
        QTest::newRow("with a message") << "baseline.flv" << QStringList{"--message", "CQ CQ de DL0ABC"};
    }

    void decodesWithoutComplaint()
    {
        QFETCH(QString, flv);
        QFETCH(QStringList, options);
        const Run muxed = flv2ts(flv, "decode.ts", options);
        QVERIFY2(muxed.exitCode == 0, muxed.err.constData());
        QCOMPARE(complaintsOf(path("decode.ts")), QString());
    }

    void carriesTheMessage()
    {
        const Run muxed = flv2ts("baseline.flv", "message.ts", {"--message", "CQ CQ de DL0ABC"});
        QVERIFY2(muxed.exitCode == 0, muxed.err.constData());
        SteadyClock clock;
        QStringList texts;
        int invalid = 0;
        BroadcastDataDecoder decoder([&](const BroadcastMessage &m) { texts.append(m.text()); },
                                     [&] { ++invalid; }, clock);
        decoder.add(readFile(path("message.ts")));
        // Compared as a whole list, so a message reported twice would fail as well as one that is
        // missing.
        QCOMPARE(texts, QStringList{"CQ CQ de DL0ABC"});
        QCOMPARE(invalid, 0);
    }

    void writesFixedFrameTiming_data()
    {
        QTest::addColumn<QString>("flv");
        QTest::addColumn<QString>("strip");  // what to take out of the encoder's SPS first
        QTest::addColumn<bool>("scalingMatrix");  // whether to put scaling lists into it
        QTest::newRow("baseline, VUI without timing") << "baseline.flv" << "timing" << false;
        QTest::newRow("baseline without VUI") << "baseline.flv" << "vui" << false;
        QTest::newRow("high with B-frames, VUI without timing") << "high.flv" << "timing" << false;
        QTest::newRow("high with scaling matrices, VUI without timing") << "high.flv" << "timing" << true;
        QTest::newRow("high with scaling matrices, without VUI") << "high-no-b.flv" << "vui" << true;
    }

    void writesFixedFrameTiming()
    {
        QFETCH(QString, flv);
        QFETCH(QString, strip);
        QFETCH(bool, scalingMatrix);
        // Traced from the untouched file: the edits below need the bit positions of exactly the
        // SPS that they change.
        const auto fields = traceSps(path(flv));
        QVERIFY(fields.contains("fixed_frame_rate_flag"));
        QList<BitEdit> edits;
        // Without a VUI, everything from its flag up to the stop bit shrinks to a single 0, and
        // the stop bit stays. For "timing" the range runs from the present flag to the end of
        // fixed_frame_rate_flag: 1 + 32 + 32 + 1 = 66 bits become one 0, and the rest of the VUI
        // moves up.
        if (strip == u"vui")
            edits.append({fields["vui_parameters_present_flag"].first, fields["rbsp_stop_one_bit"].first, {0}});
        else
            edits.append({fields["timing_info_present_flag"].first, fields["fixed_frame_rate_flag"].first + 1, {0}});
        if (scalingMatrix) {
            const int flag = fields["seq_scaling_matrix_present_flag"].first;
            // A field that wasn't traced yields position 0, which lies in the NAL header, so this
            // also proves that the SPS has the flag. A baseline SPS doesn't.
            QVERIFY(flag > 0);
            edits.append({flag, flag + 1, spsScalingMatrix()});
        }
        QVERIFY(writeFile(path("untimed.flv"), withSps(readFile(path(flv)), [&](const QByteArray &sps) {
                              return editedSps(sps, edits);
                          })));
        // Checks the edit itself before the muxer is judged: if the encoder's timing were still
        // there, the test would pass without the muxer adding any.
        const auto untimed = traceSps(path("untimed.flv"));
        QVERIFY(!untimed.contains("time_scale"));
        QCOMPARE(untimed["seq_scaling_matrix_present_flag"].second, scalingMatrix ? 1 : 0);

        const Run muxed = flv2ts("untimed.flv", "timed.ts");
        QVERIFY2(muxed.exitCode == 0, muxed.err.constData());
        const QList<qint64> scales = tracedValues(path("timed.ts"), "time_scale");
        QVERIFY(scales.size() >= 2);  // an SPS with each keyframe, at 0 s and 1 s
        // H.264 counts two ticks per frame, so 60,000 / (2 × 1001) is about 29.97 frames per
        // second.
        QCOMPARE(scales, QList<qint64>(scales.size(), 60'000));
        // Expecting as many values as there were time scales shows that no SPS got only part of
        // the timing.
        QCOMPARE(tracedValues(path("timed.ts"), "num_units_in_tick"), QList<qint64>(scales.size(), 1001));
        QCOMPARE(tracedValues(path("timed.ts"), "fixed_frame_rate_flag"), QList<qint64>(scales.size(), 1));
        QCOMPARE(complaintsOf(path("timed.ts")), QString());
    }

    void leavesEncoderTimingAlone()
    {
        const auto original = traceSps(path("baseline.flv"));
        QVERIFY(original.contains("time_scale"));
        QVERIFY(flv2ts("baseline.flv", "kept.ts").exitCode == 0);
        // value(0) gives 0 if nothing was traced, so a missing field fails the comparison instead
        // of reading past the end of the list.
        QCOMPARE(tracedValues(path("kept.ts"), "time_scale").value(0), original["time_scale"].second);
    }

    // An encoder that restarts (timestamps back to zero) and one that jumps
    // far ahead: a receiver tuning in anywhere still finds the program at
    // once, and every stream's timestamps run on.
    void runsOnThroughTimestampJumps()
    {
        const QList<FlvTag> once = parseFlv(readFile(path("baseline.flv")));
        QList<FlvTag> tags = once;
        // After the original two seconds come the same tags again from 0, then once more from 100
        // s. The sequence headers are repeated with them, as from an encoder that connects anew.
        for (const std::int64_t shift : {std::int64_t(0), std::int64_t(100'000)}) {
            for (FlvTag tag : once) {
                tag.timestampMs += shift;
                tags.append(tag);
            }
        }
        QVERIFY(writeFile(path("jumps.flv"), writeFlv(tags)));
        const Run muxed = flv2ts("jumps.flv", "jumps.ts");
        QVERIFY2(muxed.exitCode == 0, muxed.err.constData());
        QCOMPARE(complaintsOf(path("jumps.ts")), QString());

        const QByteArray ts = readFile(path("jumps.ts"));
        const TsTiming timing = tsTimingOf(ts);
        QVERIFY(timing.wholePackets);
        // On the 90 kHz clock 13,500 is 150 ms, the span that the tuning test below relies on, and
        // 9,000 is 100 ms.
        QVERIFY2(timing.longestWithoutPat <= 13'500, qPrintable(QString::number(timing.longestWithoutPat)));
        QVERIFY2(timing.longestPcrStep <= 9'000, qPrintable(QString::number(timing.longestPcrStep)));
        QVERIFY(!timing.pcrBackwards && !timing.dtsBehindPcr);
        // The input has two joints, so fewer than two marks would mean that one of the jumps went
        // unannounced.
        QVERIFY(timing.discontinuities >= 2 && timing.discontinuities <= 4);

        // ffprobe's view: each stream's decoding times only move on, in small
        // steps (across a jump, a frame after the other stream's latest).
        const Run probe = run("ffprobe", {"-v", "error", "-show_entries", "packet=stream_index,dts_time,pos",
                                          "-of", "json", path("jumps.ts")});
        QCOMPARE(probe.exitCode, 0);
        const QJsonArray packets = QJsonDocument::fromJson(probe.out).object()["packets"].toArray();
        // The three runs have 150 video frames alone. This keeps the loop below from passing on an
        // empty or truncated list.
        QVERIFY(packets.size() > 100);
        QMap<int, double> lastDts;
        QList<QPair<double, qint64>> videoAt;  // DTS and byte position of each video packet
        for (const QJsonValue &value : packets) {
            const QJsonObject packet = value.toObject();
            const int stream = packet["stream_index"].toInt();
            const double dts = packet["dts_time"].toString().toDouble();
            if (lastDts.contains(stream)) {
                QVERIFY2(dts > lastDts[stream] && dts - lastDts[stream] <= 0.2,
                         qPrintable(QStringLiteral("stream %1: %2 after %3").arg(stream).arg(dts).arg(lastDts[stream])));
            }
            lastDts[stream] = dts;
            if (stream == 0)
                videoAt.append({dts, packet["pos"].toString().toLongLong()});
        }
        // Three runs of two seconds make about 6 s. A larger span would mean that the 100 s jump
        // had come through into the output.
        QVERIFY2(lastDts[0] - videoAt.first().first < 6.5, qPrintable(QString::number(lastDts[0])));

        // Tuning in at every half second: 150 ms of stream are enough to find the program.
        for (qsizetype i = 0; i < videoAt.size(); ++i) {
            const double start = videoAt[i].first;
            // Takes the first video packet of each half second: 1.44 s falls into slot 2 and 1.52
            // s into slot 3, so the one at 1.52 s is tried.
            if (i > 0 && int(start * 2) == int(videoAt[i - 1].first * 2))
                continue;
            qsizetype j = i;
            while (j < videoAt.size() && videoAt[j].first < start + 0.15)
                ++j;
            // Less than 150 ms of stream is left from here on, too little for a fair trial.
            if (j == videoAt.size())
                break;
            // Rounds down to a whole 188-byte packet: position 1000 becomes 940. Starting inside a
            // packet would make ffprobe look for the sync byte first.
            const qint64 from = videoAt[i].second / 188 * 188;
            QVERIFY(writeFile(path("tuned.ts"), ts.mid(from, videoAt[j].second - from)));
            // Quiet, because a stream entered between keyframes draws decoder messages that don't
            // matter here; what counts is the program and its streams.
            const Run tuned = run("ffprobe", {"-v", "quiet", "-show_programs", "-of", "json", path("tuned.ts")});
            const QJsonArray programs = QJsonDocument::fromJson(tuned.out).object()["programs"].toArray();
            QVERIFY2(!programs.isEmpty() && programs[0].toObject()["program_id"].toInt() == 435
                         && programs[0].toObject()["nb_streams"].toInt() >= 2,
                     qPrintable(QStringLiteral("tuning in at %1 s: %2").arg(start).arg(QString::fromUtf8(tuned.out))));
        }
    }

    // A file cut inside a tag gives exactly what the whole tags before the cut give.
    void keepsWhatCameBeforeACut()
    {
        const QList<FlvTag> tags = parseFlv(readFile(path("baseline.flv")));
        // Starts two thirds in and moves on to a video tag with at least 200 bytes of payload, so
        // that a cut 100 bytes into the tag is sure to fall inside it.
        qsizetype cutTag = tags.size() * 2 / 3;
        while (tags[cutTag].type != FlvTag::video || tags[cutTag].payload.size() < 200)
            ++cutTag;
        const QByteArray before = writeFlv(tags.first(cutTag));
        QVERIFY(writeFile(path("before.flv"), before));
        // The first cutTag tags are the same in both files, so before.size() is where the next tag
        // begins.
        QVERIFY(writeFile(path("cut.flv"), writeFlv(tags).left(before.size() + 100)));

        const Run whole = flv2ts("before.flv", "before.ts");
        QVERIFY2(whole.exitCode == 0, whole.err.constData());
        const Run cut = flv2ts("cut.flv", "cut.ts");
        // Exit code 3 reports the cut, yet the output written so far is kept and compared below.
        QCOMPARE(cut.exitCode, 3);
        QVERIFY2(cut.err.contains("cut short after " + QByteArray::number(cutTag) + " whole tags"), cut.err.constData());
        const QByteArray ts = readFile(path("cut.ts"));
        // Two files that are missing or empty would also be equal, so first make sure that there
        // is a real amount of output.
        QVERIFY(ts.size() > 100 * 188);
        QCOMPARE(ts, readFile(path("before.ts")));
    }

    void decodesHevc()
    {
        // No B-frames, so decoding order is display order, as enhancedFlvOf() needs for its
        // timestamps. The raw HEVC output carries none of its own.
        const Run made = run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
                                        "-t", "2", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                                        "bframes=0:keyint=25:log-level=error", "-f", "hevc", path("in.hevc")});
        QVERIFY2(made.exitCode == 0, made.err.constData());
        int frames = 0;
        QList<FlvTag> audio;
        for (const FlvTag &tag : parseFlv(readFile(path("baseline.flv")))) {
            if (tag.type == FlvTag::audio)
                audio.append(tag);
        }
        QVERIFY(writeFile(path("hevc.flv"), enhancedFlvOf(readFile(path("in.hevc")), audio, &frames)));
        // Two seconds at 25 fps. Any other count would mean that the split into access units went
        // wrong, not the muxer.
        QCOMPARE(frames, 50);

        const Run muxed = flv2ts("hevc.flv", "hevc.ts", {"--callsign", "DL0ABC"});
        QVERIFY2(muxed.exitCode == 0, muxed.err.constData());
        QCOMPARE(complaintsOf(path("hevc.ts")), QString());
        // -count_frames makes ffprobe decode the video, so nb_read_frames counts decoded pictures
        // rather than packets. It comes as a string in the JSON.
        const Run probe = run("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v", "-show_streams",
                                          "-of", "json", path("hevc.ts")});
        const QJsonObject stream = QJsonDocument::fromJson(probe.out).object()["streams"].toArray()[0].toObject();
        QCOMPARE(stream["codec_name"].toString(), QStringLiteral("hevc"));
        QCOMPARE(stream["id"].toString(), QStringLiteral("0x641"));
        QCOMPARE(stream["nb_read_frames"].toString().toInt(), frames);
    }
};

QTEST_GUILESS_MAIN(TestTsPeers)
#include "tst_ts_peers.moc"
