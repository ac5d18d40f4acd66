/*
 * Checks how a board's performance JSON becomes a BoardPerfSample by two routes: from a parsed
 * tree (tryParse, fromJson) and straight from the bytes (readBoardPerf, BoardPerfReader). One
 * large table sends the same bytes down both routes and compares the results through
 * fingerprint(), so a change to one route that the other lacks shows up there. Other tables pin
 * the value that a missing, mistyped or repeated member must give. The remaining tests take
 * samples as read and check what is worked out from them, such as counter rates, used memory, FPGA
 * resources and process rows.
 */
#include <foundation/errors.h>
#include <foundation/json_nesting.h>
#include <taskmanager/board_perf_csv.h>
#include <taskmanager/board_perf_reading.h>
#include <taskmanager/board_perf_sample.h>

#include <QTest>
#include <QVariant>

using namespace tolvex;

namespace {

Json parse(const char *text)
{
    return Json::parse(text);
}

// Goes through fromJson, which throws FormatError when there is no usable t_ms, so a text given
// here must carry one even if the test is about something else.
BoardPerfSample sample(const char *text)
{
    return BoardPerfSample::fromJson(parse(text));
}

// Everything a sample holds that the checks below tell apart.
QString fingerprint(const std::optional<BoardPerfSample> &s)
{
    // An absent sample gets a text of its own, which no CSV equals, so a reader that drops a
    // sample cannot match one that keeps it.
    if (!s)
        return QStringLiteral("none");
    QString out = boardPerfCsv({*s});
    // A missing figure is written as -1, so a missing value and a real -1 look the same here. A
    // row meant to tell those two apart needs another check.
    for (const BoardProcess &p : s->procs)
        out += QStringLiteral("|%1 %2 %3").arg(p.name).arg(p.cpuPct.value_or(-1)).arg(p.threads.value_or(-1));
    if (s->fpga) {
        for (const BoardFpgaBlock &b : s->fpga->blocks)
            out += QStringLiteral("|%1 %2").arg(b.name).arg(b.errors.value_or(-1));
        out += QStringLiteral("|%1").arg(s->fpga->part.value_or(QStringLiteral("-")));
    }
    // An rx part that is present but empty still adds a piece to the text, which keeps it apart
    // from a sample without rx.
    if (s->rx)
        out += QStringLiteral("|%1 %2").arg(s->rx->fecRate.value_or(QStringLiteral("-"))).arg(s->rx->stale);
    return out;
}

// The JSON library's tree of the text, discarded when the library refuses
// the text or when it nests deeper than the sample reader takes.
Json parseWithinNesting(const QByteArray &text)
{
    // A refusal comes back as a discarded value instead of an exception, so the test can compare
    // it directly with the reader's json flag.
    return parseJsonWithin(text, maxBoardPerfNesting);
}

// The counter picked out by counterRate and counterRates in the tests below. A sample without rx
// gives none, and the rate to or from it is then none too.
OptInt badPackets(const BoardPerfSample &s)
{
    return s.rx ? s.rx->badPkts : std::nullopt;
}

QString shown(const OptReal &v)
{
    // Seventeen significant digits are enough to tell any two doubles apart. That is why 1e300
    // appears in the table below as 1.0000000000000001e+300.
    return v ? QString::number(*v, 'g', 17) : QStringLiteral("none");
}

QString shown(const OptInt &v)
{
    return v ? QString::number(*v) : QStringLiteral("none");
}

// One member of a sample as text, by a short path.
QString member(const BoardPerfSample &s, const QString &path)
{
    if (path == u"t_ms")
        return QString::number(s.tMs);
    if (path == u"temp_c")
        return shown(s.tempC);
    if (path == u"cpu.total_pct")
        return shown(s.cpu.totalPct);
    if (path == u"rx")
        return s.rx ? QStringLiteral("present") : QStringLiteral("none");
    // A missing part answers "no rx" and a missing member inside a present part answers "none", so
    // a row can tell at which level the value was lost.
    if (path == u"rx.ok_pkts")
        return s.rx ? shown(s.rx->okPkts) : QStringLiteral("no rx");
    if (path == u"rx.stale")
        return s.rx ? QVariant(s.rx->stale).toString() : QStringLiteral("no rx");
    if (path == u"rx.fec_rate")
        return s.rx ? s.rx->fecRate.value_or(QStringLiteral("none")) : QStringLiteral("no rx");
    if (path == u"procs") {
        QStringList names;
        for (const BoardProcess &p : s.procs)
            names << p.name;
        return names.join(u',');
    }
    // No row expects this text, so a misspelt path fails its row instead of passing unnoticed.
    return QStringLiteral("unknown path");
}

}  // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills the table for the slot of
// the same name, which then runs once for each row, so a column's name and type must match its
// QFETCH.
class TestBoardPerfSample : public QObject {
    Q_OBJECT

private slots:
    void timeStamp_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<qint64>("tMs");  // -1: rejected
        QTest::newRow("rounds down") << QByteArray(R"({"t_ms":1000.4})") << qint64(1000);
        QTest::newRow("half rounds away") << QByteArray(R"({"t_ms":1000.5})") << qint64(1001);
        // This is 2^63 - 1, which a double cannot hold: the nearest one is 2^63. The value
        // survives only if integers are read without passing through a real.
        QTest::newRow("largest signed") << QByteArray(R"({"t_ms":9223372036854775807})")
                                        << qint64(9223372036854775807);
        // One more than the row above. It must be refused, neither wrapped to a negative time nor
        // held at the largest value.
        QTest::newRow("beyond 64 bits") << QByteArray(R"({"t_ms":9223372036854775808})") << qint64(-1);
        // A real is rounded into 64 bits, and 1e19 lies above the limit of about 9.22e18, so there
        // is no integer to round to.
        QTest::newRow("real beyond 64 bits") << QByteArray(R"({"t_ms":1e19})") << qint64(-1);
        QTest::newRow("string") << QByteArray(R"({"t_ms":"1000"})") << qint64(-1);
        // The other members are well formed, which shows that they cannot make up for a missing
        // time stamp.
        QTest::newRow("missing") << QByteArray(R"({"cpu":{"total_pct":5},"mem":{},"net":[]})") << qint64(-1);
    }
    void timeStamp()
    {
        QFETCH(QByteArray, json);
        QFETCH(qint64, tMs);
        const Json value = Json::parse(json.toStdString());
        const auto parsed = BoardPerfSample::tryParse(value);
        // The sign marks acceptance in this table, so a row here cannot expect a negative stamp,
        // although the reader takes one: eachMemberDefect reads -5 as -5.
        QCOMPARE(parsed.has_value(), tMs >= 0);
        if (parsed) {
            QCOMPARE(parsed->tMs, tMs);
            return;
        }
        // tryParse and fromJson must refuse the same values, the first by returning nothing and
        // the second by throwing. QFAIL is reached only if nothing was thrown.
        try {
            BoardPerfSample::fromJson(value);
            QFAIL("accepted a sample without a usable t_ms");
        } catch (const FormatError &e) {
            QCOMPARE(e.message(), QStringLiteral("Performance sample without t_ms."));
        }
    }

    // The feed reads each event's bytes in one pass; whatever the text, it
    // must come to what the JSON parser's tree and the rules above give.
    void bytesReadAsTheParserReads_data()
    {
        QTest::addColumn<QByteArray>("json");
        // A row states no expected result, because the test derives it from the parser's tree; a
        // new case needs just a name and its bytes. A literal turns into a QByteArray up to its
        // first zero byte, so a text with a raw zero in it would need an explicit length.
        const auto row = [](const char *name, const QByteArray &json) { QTest::newRow(name) << json; };
        // The rx part holds a cpu object of its own with total_pct 55. A reader that matched names
        // without regard to the enclosing part would let it replace the board's own 45.
        row("full sample",
            R"({"ok":true,"t_ms":3600000,"interval_ms":1,"cpu":{"total_pct":45.0,"cores":[5.5,95],"ncores":2,)"
            R"("load1":0.1},"mem":{"total_kb":515000,"available_kb":250000.5,"used_pct":51.46},)"
            R"("net":[{"iface":"eth0","rx_mbps":6.25,"tx_mbps":1.5,"rx_pps":900}],"temp_c":53.5,)"
            R"("procs":[{"name":"dvbt-tx","cpu_pct":35.0,"rss_kb":48000,"threads":6,"count":1}],)"
            R"("rx":{"stale":false,"ts_locked":true,"freq_hz":435250000.0,"fec_rate":"1/2","ok_pkts":1300,)"
            R"("snr_est_db":15.5,"cpu":{"total_pct":55.0}},"tx":{"on_air":true,"hw_fs_mhz":6.857,"ring_drops":0},)"
            R"("fpga":{"load_pct":40,"part":"XC7Z020-CLG400","util":{"lut_pct":41.5},)"
            R"("blocks":[{"name":"dvbt_mod","errors":0},{"name":"ofdm_demod","errors":3}]}})");
        row("spaces everywhere", " \t\r\n{ \"t_ms\" : 7 , \"cpu\" : { \"cores\" : [ 1 , null ] } }\n ");
        row("byte-order mark", "\xEF\xBB\xBF{\"t_ms\":7}");
        // Two of the mark's three bytes. A reader that skips the mark has to check all three
        // before moving on.
        row("half a byte-order mark", "\xEF\xBB{\"t_ms\":7}");
        // The last value decides even when it is unusable: the good 7 gives way to "x", and no
        // time stamp is left.
        row("last of a repeated key counts", R"({"t_ms":7,"t_ms":"x"})");
        // The reverse of the row above: a bad value must not end the reading, since a good one may
        // still follow.
        row("repeated key after a bad one", R"({"t_ms":"x","t_ms":8})");
        // The second cpu replaces the first as a whole. total_pct must be gone afterwards, not
        // carried over beside the new ncores of 4.
        row("repeated part replaces", R"({"t_ms":1,"cpu":{"total_pct":5,"ncores":2},"cpu":{"ncores":4}})");
        // A part that is later given as a number is absent, so what the first rx left must be
        // cleared.
        row("repeated part by a number", R"({"t_ms":1,"rx":{"ok_pkts":5},"rx":3})");
        row("repeated list", R"({"t_ms":1,"procs":[{"name":"a"},{"name":"b"}],"procs":[{"name":"c"}]})");
        row("escaped key", R"({"t\u005fms":9,"rx":{"fec\u005Frate":"3\/4"}})");
        row("escapes in a name", "{\"t_ms\":1,\"procs\":[{\"name\":\"a\\\"b\\\\c\\n\\t\\u00e9\\ud83d\\ude00\"}]}");
        row("raw UTF-8 in a name", "{\"t_ms\":1,\"procs\":[{\"name\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}]}");
        row("lone high surrogate", R"({"t_ms":1,"procs":[{"name":"\ud83d"}]})");
        row("lone low surrogate", R"({"t_ms":1,"procs":[{"name":"\ude00x"}]})");
        row("bad escape", R"({"t_ms":1,"x":"\q"})");
        row("short unicode escape", R"({"t_ms":1,"x":"\u12"})");
        row("control character in a text", "{\"t_ms\":1,\"x\":\"a\x01\"}");
        // C0 80 spells U+0000 in two bytes. UTF-8 allows just the shortest form, so these bytes
        // are invalid even though their pattern looks right.
        row("overlong UTF-8", "{\"t_ms\":1,\"x\":\"\xC0\x80\"}");
        // These three bytes would encode U+D800, a surrogate, which UTF-8 does not allow.
        row("surrogate as UTF-8", "{\"t_ms\":1,\"x\":\"\xED\xA0\x80\"}");
        // E2 opens a sequence of three bytes, but the closing quote stands where the third should
        // be. The check must not swallow that quote.
        row("cut UTF-8", "{\"t_ms\":1,\"x\":\"\xE2\x82\"}");
        // Doubles end near 1.8e308. The member is one that samples do not use, so a reader that
        // skips it without looking at the number could disagree with the parser.
        row("real overflows in an ignored member", R"({"t_ms":1,"x":1e400})");
        row("real overflows in a number member", R"({"t_ms":1,"temp_c":-1e309})");
        // 1e-400 is too small for any double, while 4.9e-324 is about the smallest positive one,
        // so the two sit on either side of the lower edge.
        row("real underflows", R"({"t_ms":1,"temp_c":1e-400,"cpu":{"load1":4.9e-324}})");
        // The first is 2^64, one past the largest unsigned value, and the second is one below the
        // smallest signed value.
        row("integer beyond 64 bits", R"({"t_ms":1,"rx":{"ok_pkts":18446744073709551616,"bad_pkts":-9223372036854775809}})");
        row("integer of many digits", R"({"t_ms":1000000000000000000000000000000,"temp_c":123456789012345678901234567890})");
        row("negative zero", R"({"t_ms":-0,"temp_c":-0.0})");
        row("exponents", R"({"t_ms":1E3,"temp_c":2.5e+1,"cpu":{"load1":5e-1}})");
        row("leading zero", R"({"t_ms":01})");
        row("bare point", R"({"t_ms":1.})");
        row("leading point", R"({"t_ms":.5})");
        row("plus sign", R"({"t_ms":+1})");
        row("lone minus", R"({"t_ms":-})");
        row("bad literal", R"({"t_ms":1,"rx":{"stale":tru}})");
        row("literals", R"({"t_ms":1,"rx":{"stale":true,"ts_locked":null},"tx":{"on_air":false,"armed":true}})");
        row("trailing comma in object", R"({"t_ms":1,})");
        row("trailing comma in array", R"({"t_ms":1,"net":[{},]})");
        row("missing colon", R"({"t_ms" 1})");
        row("text after the value", R"({"t_ms":1} {})");
        row("comment", R"({"t_ms":1} // board)");
        row("unclosed", R"({"t_ms":1)");
        row("empty", "");
        row("only spaces", "  ");
        row("array", "[1,2]");
        row("number", "42");
        // A lone text is valid JSON but no object, so the json flag has to be set while the object
        // flag is not.
        row("text", R"("warming up")");
        // The text begins with a complete value and goes on after it. Stopping at the end of the
        // first value would accept it wrongly.
        row("text then a member", R"("payload_pct":83.04,"ring_drops":0})");
        row("number then text", "42 x");
        row("flag then number", "true 1");
        row("null then comma", "null,");
        row("deep nesting refused", "{\"t_ms\":1,\"x\":" + QByteArray(5000, '[') + QByteArray(5000, ']') + "}");
        row("deep nesting unclosed", "{\"t_ms\":1,\"x\":" + QByteArray(5000, '[') + "}");
        // The sample's own object counts as one container, so this many arrays inside it reach the
        // limit exactly.
        const int inner = maxBoardPerfNesting - 1;
        row("nesting at the limit", "{\"t_ms\":1,\"x\":" + QByteArray(inner, '[') + QByteArray(inner, ']') + "}");
        row("nesting one past the limit",
            "{\"t_ms\":1,\"x\":" + QByteArray(inner + 1, '[') + QByteArray(inner + 1, ']') + "}");
        // Each of the 200 braces is turned into an opening of {"a":, which gives 200 objects
        // inside one another around the 1. With the sample's own object that makes 201 containers.
        row("deep objects in a part", "{\"t_ms\":1,\"rx\":" + QByteArray(200, '{').replace("{", "{\"a\":")
                                          + "1" + QByteArray(200, '}') + "}");
        row("deep array of a list", "{\"t_ms\":1,\"procs\":[" + QByteArray(100, '[') + QByteArray(100, ']') + "]}");
        // The time stamp comes after the ignored member, so it is found only if the skipping ends
        // at exactly the right bracket.
        row("nested objects ignored", R"({"x":{"a":[{"b":{}},[],{"c":[1,{"d":null}]}]},"t_ms":2})");
        row("key that is not text", R"({"t_ms":1,{"a":1}:2})");
        row("warming up", R"({"ok":false,"error":"warming up"})");
        row("warming up, escaped", R"({"ok":false,"error":"warming\u0020up","t_ms":4})");
        row("other error", R"({"ok":false,"error":"collector failed"})");
        // Here ok is the number 0 and not the flag false, so notOk must stay unset although the
        // error text still counts as warming up.
        row("ok not a flag", R"({"ok":0,"error":"warming up","t_ms":3})");
        row("ok repeated", R"({"ok":false,"ok":true,"t_ms":3})");
        // Forty processes share 23 names: p0 to p22 appear first, then p0 to p16 again. Repeats
        // therefore come after more names than the row's title says are kept.
        QByteArray manyNames = "{\"t_ms\":1,\"procs\":[";
        for (int i = 0; i < 40; ++i)
            manyNames += QByteArray(i ? "," : "") + "{\"name\":\"p" + QByteArray::number(i % 23) + "\"}";
        // An empty name and a name made of a single zero character must stay different, which
        // fails if texts are compared only up to a zero.
        row("more names than are kept", manyNames + "],\"net\":[{\"iface\":\"\"},{\"iface\":\"\\u0000\"}]}");
        row("wrong types", R"({"t_ms":1,"cpu":[1],"mem":"x","net":{"iface":"a"},"procs":[1,"a",{"count":2.5}],)"
                           R"("fpga":{"blocks":{},"util":[],"part":5},"tx":{"on_air":"yes"}})");
    }
    void bytesReadAsTheParserReads()
    {
        QFETCH(QByteArray, json);
        const Json tree = parseWithinNesting(json);
        const BoardPerfReading reading = readBoardPerf(json);
        QCOMPARE(reading.json, !tree.is_discarded());
        // A refused text has to give no sample at all, and the reading's other flags are left
        // unchecked in that case.
        if (tree.is_discarded()) {
            QVERIFY(!reading.sample);
            return;
        }
        QCOMPARE(reading.object, tree.is_object());
        const Json &ok = boardjson::member(tree, "ok");
        QCOMPARE(reading.notOk, ok.is_boolean() && !ok.get<bool>());
        QCOMPARE(reading.warmingUp, boardjson::text(tree, "error") == QStringLiteral("warming up"));
        // Both sides read "none" when the text is valid but holds no sample, so this also checks
        // that the two routes reject the same objects.
        QCOMPARE(fingerprint(reading.sample), fingerprint(BoardPerfSample::tryParse(tree)));
        // Texts shared with earlier samples read the same, the second time
        // from what the first left.
        BoardPerfTexts texts;
        for (int pass = 0; pass < 2; ++pass)
            QCOMPARE(fingerprint(readBoardPerf(json, &texts).sample), fingerprint(reading.sample));
    }

    // Each defect a board's member can show, read into the one value the
    // rules give, with and without texts shared from earlier samples.
    void eachMemberDefect_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("value");  // "rejected": no sample
        // Expected values are spelled out in this table, so it still catches a mistake that the
        // tree route and the byte route have in common.
        const auto row = [](const char *name, const char *json, const char *path, const char *value) {
            QTest::newRow(name) << QByteArray(json) << QString::fromUtf8(path) << QString::fromUtf8(value);
        };
        row("missing member", R"({"t_ms":1})", "temp_c", "none");
        row("number as text", R"({"t_ms":1,"temp_c":"48.5"})", "temp_c", "none");
        row("null number", R"({"t_ms":1,"temp_c":null})", "temp_c", "none");
        row("counter as text", R"({"t_ms":1,"rx":{"ok_pkts":"5"}})", "rx.ok_pkts", "none");
        // A real given for a counter is rounded, halves away from zero, so 2.5 becomes 3.
        row("counter as real", R"({"t_ms":1,"rx":{"ok_pkts":2.5}})", "rx.ok_pkts", "3");
        row("negative counter", R"({"t_ms":1,"rx":{"ok_pkts":-5}})", "rx.ok_pkts", "-5");
        // A counter too large for 64 bits becomes none instead of being held at the limit, and the
        // rest of the sample stands.
        row("counter beyond 64 bits as real", R"({"t_ms":1,"rx":{"ok_pkts":1e300}})", "rx.ok_pkts", "none");
        row("huge real", R"({"t_ms":1,"temp_c":1e300})", "temp_c", "1.0000000000000001e+300");
        row("null part", R"({"t_ms":1,"rx":null})", "rx", "none");
        row("part as text", R"({"t_ms":1,"rx":"on"})", "rx", "none");
        // An empty object gives a part that exists with its defaults, whereas null, two rows
        // above, gives no part.
        row("empty part", R"({"t_ms":1,"rx":{}})", "rx.stale", "false");
        // The cpu part is a plain member of the sample, not an optional one, so null leaves it in
        // place with its figures empty.
        row("null part with defaults", R"({"t_ms":1,"cpu":null})", "cpu.total_pct", "none");
        row("null flag", R"({"t_ms":1,"rx":{"stale":null}})", "rx.stale", "false");
        row("null text", R"({"t_ms":1,"rx":{"fec_rate":null}})", "rx.fec_rate", "none");
        row("text as number", R"({"t_ms":1,"rx":{"fec_rate":12}})", "rx.fec_rate", "none");
        row("nested junk in a part", R"({"t_ms":1,"rx":{"junk":[[{"a":[]}],{}],"ok_pkts":5}})", "rx.ok_pkts", "5");
        // Members count only directly inside the sample's own object: neither the temp_c of 5 in x
        // nor the t_ms of 9 in y may be picked up.
        row("extra members around", R"({"x":{"temp_c":5},"temp_c":7,"y":[{"t_ms":9}],"t_ms":1})", "temp_c", "7");
        row("extra member is no time stamp", R"({"x":{"t_ms":9},"t_ms":1})", "t_ms", "1");
        row("repeated member, last counts", R"({"t_ms":1,"temp_c":1,"temp_c":null})", "temp_c", "none");
        row("repeated part, last counts", R"({"t_ms":1,"rx":{"ok_pkts":1},"rx":{"bad_pkts":2}})", "rx.ok_pkts",
            "none");
        // Elements that are not objects are dropped and the others keep their order, so five
        // elements leave a and c.
        row("list with nulls and junk", R"({"t_ms":1,"procs":[null,{"name":"a"},[],"b",{"name":"c"}]})", "procs",
            "a,c");
        row("null list", R"({"t_ms":1,"procs":null})", "procs", "");
        // An object without a usable name still counts as a process and is listed as "?", unlike
        // the elements dropped above.
        row("null or numeric name", R"({"t_ms":1,"procs":[{"name":null},{"name":5},{}]})", "procs", "?,?,?");
        // Sharing the text of a name must not merge the processes that bear it.
        row("repeated name, same text", R"({"t_ms":1,"procs":[{"name":"a"},{"name":"a"},{"name":"b"}]})", "procs",
            "a,a,b");
        row("null time stamp", R"({"t_ms":null})", "t_ms", "rejected");
        row("flag as time stamp", R"({"t_ms":true})", "t_ms", "rejected");
        row("negative time stamp", R"({"t_ms":-5})", "t_ms", "-5");
        row("time stamp in a part only", R"({"rx":{"t_ms":5}})", "t_ms", "rejected");
    }
    void eachMemberDefect()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, path);
        QFETCH(QString, value);
        BoardPerfTexts texts;
        // Pass 0 reads without shared texts, pass 1 starts with an empty store of them, and pass 2
        // reads with what pass 1 left. The three must agree.
        for (int pass = 0; pass < 3; ++pass) {
            const BoardPerfReading reading = pass == 0 ? readBoardPerf(json) : readBoardPerf(json, &texts);
            // A defect in a member does not make the text invalid, so a row of this table must be
            // well-formed JSON, including those expected to be rejected.
            QVERIFY(reading.json);
            QCOMPARE(reading.sample ? member(*reading.sample, path) : QStringLiteral("rejected"), value);
        }
    }

    // A tree of some 65,000 nested arrays inside a sample (130 KB of text)
    // is no sample: it is neither written out nor copied recursively.
    void deepTreeIsNoSample()
    {
        const QByteArray text =
            "{\"t_ms\":1,\"x\":" + QByteArray(65000, '[') + QByteArray(65000, ']') + "}";
        const Json tree = Json::parse(text.cbegin(), text.cend());
        // The time stamp is a good one, so the nesting is the sole ground for refusing this tree.
        QVERIFY(!BoardPerfSample::tryParse(tree));
        QVERIFY_THROWS_EXCEPTION(FormatError, BoardPerfSample::fromJson(tree));
        QVERIFY(!readBoardPerf(text).json);
        BoardPerfReader reader;
        QVERIFY(!reader.read(text).json);
        // Nesting that is too deep refuses the whole reply. It is not passed over like an element
        // that merely is no sample.
        QVERIFY(!reader.history("{\"ok\":true,\"samples\":[" + text + "]}"));
        // The reader goes on with the next text as if nothing had happened.
        QCOMPARE(reader.read(R"({"t_ms":5})").sample->tMs, qint64(5));
    }

    void nestingLimit()
    {
        const auto nested = [](int containers) {
            // The sample's own object is the first container.
            const int inner = containers - 1;
            return "{\"t_ms\":1,\"x\":" + QByteArray(inner, '[') + QByteArray(inner, ']') + "}";
        };
        // The limit itself is still allowed; one container more is refused below.
        const BoardPerfReading within = readBoardPerf(nested(maxBoardPerfNesting));
        QVERIFY(within.json);
        QVERIFY(within.sample);
        QVERIFY(!readBoardPerf(nested(maxBoardPerfNesting + 1)).json);
        // Inside a block of the FPGA four containers are open already.
        const auto inBlock = [](int arrays) {
            // The four are the sample, fpga, the blocks list and the block. With the limit less
            // four arrays the depth is exactly the limit, and with one more it is past it.
            return "{\"t_ms\":1,\"fpga\":{\"blocks\":[{\"name\":" + QByteArray(arrays, '[')
                   + QByteArray(arrays, ']') + "}]}}";
        };
        // The name is a list here, a wrong type, yet the sample stands because only the depth
        // decides whether the text is refused.
        QVERIFY(readBoardPerf(inBlock(maxBoardPerfNesting - 4)).sample);
        QVERIFY(!readBoardPerf(inBlock(maxBoardPerfNesting - 3)).json);
    }

    void historyReply_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QList<qint64>>("samples");  // {-1}: no history
        const QList<qint64> none{-1};
        // Samples keep the order of the reply and are not sorted by time.
        QTest::newRow("samples in order") << QByteArray(R"({"ok":true,"samples":[{"t_ms":3},{"t_ms":1},{"t_ms":2}]})")
                                          << QList<qint64>{3, 1, 2};
        // An empty list is a valid history with nothing in it, which differs from no history.
        QTest::newRow("no samples") << QByteArray(R"({"ok":true,"samples":[]})") << QList<qint64>{};
        // Here ok follows the samples, so the reader cannot judge the reply before its end. The
        // time stamp "4" is text, which leaves one usable element.
        QTest::newRow("elements that are no sample") << QByteArray(R"({"samples":[1,{"x":1},{"t_ms":"4"},{"t_ms":4}],"ok":true})")
                                                     << QList<qint64>{4};
        QTest::newRow("ok false") << QByteArray(R"({"ok":false,"samples":[{"t_ms":1}]})") << none;
        QTest::newRow("ok missing") << QByteArray(R"({"samples":[{"t_ms":1}]})") << none;
        QTest::newRow("ok not a flag") << QByteArray(R"({"ok":1,"samples":[{"t_ms":1}]})") << none;
        QTest::newRow("samples not a list") << QByteArray(R"({"ok":true,"samples":{"t_ms":1}})") << none;
        QTest::newRow("last samples count") << QByteArray(R"({"ok":true,"samples":[{"t_ms":1}],"samples":[{"t_ms":2}]})")
                                            << QList<qint64>{2};
        // The first list has been read in full by the time the 0 arrives, and has to be discarded
        // again.
        QTest::newRow("last samples not a list") << QByteArray(R"({"ok":true,"samples":[{"t_ms":1}],"samples":0})")
                                                 << none;
        // The number 01 is not valid JSON. Samples already read before the fault must not be
        // handed out.
        QTest::newRow("invalid after the samples") << QByteArray(R"({"ok":true,"samples":[{"t_ms":1}],"x":01})") << none;
        QTest::newRow("text after the reply") << QByteArray(R"({"ok":true,"samples":[{"t_ms":1}]} x)") << none;
        QTest::newRow("a list") << QByteArray(R"([{"t_ms":1}])") << none;
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF{\"ok\":true,\"samples\":[{\"t_ms\":7}]}")
                                         << QList<qint64>{7};
    }
    void historyReply()
    {
        QFETCH(QByteArray, json);
        QFETCH(QList<qint64>, samples);
        BoardPerfReader reader;
        const auto history = reader.history(json);
        QCOMPARE(history.has_value(), samples != QList<qint64>{-1});
        if (!history)
            return;
        QList<qint64> times;
        for (const BoardPerfSample &sample : *history)
            times.append(sample.tMs);
        QCOMPARE(times, samples);
    }

    void onlyTimeStampGivesEmptyParts()
    {
        const BoardPerfSample s = sample(R"({"t_ms":1000.4})");
        // fpga, rx and tx are absent as whole parts, while cpu and mem are there with their
        // figures empty, so callers may use those two without a check.
        QVERIFY(!s.intervalMs && !s.fpga && !s.rx && !s.tx && !s.tempC);
        QVERIFY(s.cpu.cores.isEmpty() && !s.cpu.totalPct && !s.mem.usedPct);
        QVERIFY(s.net.isEmpty() && s.procs.isEmpty());
        QVERIFY(!BoardPerfSample::tryParse(parse("[1]")));
        QVERIFY(!BoardPerfSample::tryParse(parse("null")));
    }

    void cores()
    {
        const BoardPerfSample s = sample(R"({"t_ms":1,"cpu":{"cores":[12.5,null,"x",40]}})");
        // An unusable entry keeps its place as an empty value, so a position in the list still
        // means the same core.
        QCOMPARE(s.cpu.cores, (QList<OptReal>{12.5, std::nullopt, std::nullopt, 40.0}));
        QCOMPARE(s.cpu.coreCount(), qint64(4));
        // A count sent by the board wins over the length of the list, 3 against 2.
        QCOMPARE(sample(R"({"t_ms":1,"cpu":{"cores":[1,2],"ncores":3}})").cpu.coreCount(), qint64(3));
        // With a count of 0 and no list the answer is 1, not 0.
        QCOMPARE(sample(R"({"t_ms":1,"cpu":{"ncores":0}})").cpu.coreCount(), qint64(1));
        QCOMPARE(sample(R"({"t_ms":1,"cpu":{"cores":"four"}})").cpu.cores.size(), 0);
    }

    void placeholders_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<OptReal>("snr");
        QTest::addColumn<OptReal>("ber");
        QTest::addColumn<OptReal>("payload");
        // These are values the board sends in place of a measurement, and they must read as none.
        // The next row holds near neighbours, -98.9 and two zeros, which are real and must be
        // kept.
        QTest::newRow("no estimate") << QByteArray(R"({"rx":{"snr_est_db":-99,"pre_vit_ber":-1},"tx":{"payload_pct":-0.1}})")
                                     << OptReal() << OptReal() << OptReal();
        QTest::newRow("real values") << QByteArray(R"({"rx":{"snr_est_db":-98.9,"pre_vit_ber":0},"tx":{"payload_pct":0}})")
                                     << OptReal(-98.9) << OptReal(0.0) << OptReal(0.0);
    }
    void placeholders()
    {
        QFETCH(QByteArray, json);
        QFETCH(OptReal, snr);
        QFETCH(OptReal, ber);
        QFETCH(OptReal, payload);
        Json value = Json::parse(json.toStdString());
        // The rows leave out t_ms, and without it fromJson would throw before any placeholder was
        // looked at.
        value["t_ms"] = 5;
        const BoardPerfSample s = BoardPerfSample::fromJson(value);
        QCOMPARE(s.rx->snrEstDb, snr);
        QCOMPARE(s.rx->preVitBer, ber);
        QCOMPARE(s.tx->payloadPct, payload);
    }

    void wrongTypesReadAsAbsent()
    {
        const BoardPerfSample s = sample(
            R"({"t_ms":1,"rx":{"stale":"yes","ts_locked":1,"ok_pkts":18446744073709551615,"bad_pkts":2.5},)"
            R"("net":[3,{"rx_mbps":1.5}],"mem":{"total_kb":100,"available_kb":40},"temp_c":"hot"})");
        QVERIFY(!s.rx->stale);
        QVERIFY(!s.rx->tsLocked);
        // The number is 2^64 - 1. It fits an unsigned integer but not the signed counter, so it
        // reads as absent.
        QVERIFY(!s.rx->okPkts);
        QCOMPARE(s.rx->badPkts, OptInt(3));
        QCOMPARE(s.net.size(), 1);
        QCOMPARE(s.net[0].iface, QStringLiteral("?"));
        // Used memory is total less available, 100 - 40 = 60. Without those two figures it is
        // none, as the empty BoardMemory below shows.
        QCOMPARE(s.mem.usedKb(), OptReal(60.0));
        QVERIFY(!s.tempC);
        QVERIFY(!BoardMemory{}.usedKb());
    }

    void interfaceLookup()
    {
        const BoardPerfSample s = sample(
            R"({"t_ms":1,"net":[{"iface":"eth0","rx_mbps":1},{"iface":"eth0","rx_mbps":2},{"iface":"usb0"}]})");
        // When two interfaces have the same name, the first one in the list is returned.
        QCOMPARE(s.interface(QStringLiteral("eth0"))->rxMbps, OptReal(1.0));
        QVERIFY(s.interface(QStringLiteral("usb0")));
        QVERIFY(!s.interface(QStringLiteral("wlan0")));
    }

    void counterRate_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<OptReal>("rate");
        // A counter that falls from 500 to 400 gives a rate of 0, not -100.
        QTest::newRow("falling counter") << QByteArray(R"({"t_ms":0,"rx":{"bad_pkts":500}})")
                                         << QByteArray(R"({"t_ms":1000,"rx":{"bad_pkts":400}})") << OptReal(0.0);
        // The count rises by 150 in 2000 ms, which is 75 per second.
        QTest::newRow("per second") << QByteArray(R"({"t_ms":0,"rx":{"bad_pkts":100}})")
                                    << QByteArray(R"({"t_ms":2000,"rx":{"bad_pkts":250}})") << OptReal(75.0);
        // The time stamps are equal, so the board's interval of 500 ms takes their place: 30 in
        // half a second is 60 per second.
        QTest::newRow("same time, board interval")
            << QByteArray(R"({"t_ms":10,"rx":{"bad_pkts":100}})")
            << QByteArray(R"({"t_ms":10,"interval_ms":500,"rx":{"bad_pkts":130}})") << OptReal(60.0);
        // With neither a positive time span nor an interval, one second is assumed, so the 30
        // packets give 30 per second.
        QTest::newRow("time went back, no interval")
            << QByteArray(R"({"t_ms":10,"rx":{"bad_pkts":100}})")
            << QByteArray(R"({"t_ms":5,"rx":{"bad_pkts":130}})") << OptReal(30.0);
        // An interval that is sent but is not positive gives none; the one-second assumption
        // applies only when it is missing.
        QTest::newRow("zero interval gives none")
            << QByteArray(R"({"t_ms":10,"rx":{"bad_pkts":100}})")
            << QByteArray(R"({"t_ms":10,"interval_ms":0,"rx":{"bad_pkts":130}})") << OptReal();
        QTest::newRow("negative interval gives none")
            << QByteArray(R"({"t_ms":10,"rx":{"bad_pkts":100}})")
            << QByteArray(R"({"t_ms":10,"interval_ms":-5,"rx":{"bad_pkts":130}})") << OptReal();
        QTest::newRow("counter missing") << QByteArray(R"({"t_ms":0})")
                                         << QByteArray(R"({"t_ms":1000,"rx":{"bad_pkts":400}})") << OptReal();
        // The difference is 2^64 - 2, beyond a signed 64-bit integer, so it must be caught before
        // it overflows.
        QTest::newRow("span beyond 64 bits")
            << QByteArray(R"({"t_ms":0,"rx":{"bad_pkts":-9223372036854775807}})")
            << QByteArray(R"({"t_ms":1000,"rx":{"bad_pkts":9223372036854775807}})") << OptReal();
    }
    void counterRate()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        QFETCH(OptReal, rate);
        const BoardPerfSample a = BoardPerfSample::fromJson(Json::parse(first.toStdString()));
        const BoardPerfSample b = BoardPerfSample::fromJson(Json::parse(second.toStdString()));
        // The name needs its namespace because the test slot of the same name hides the function
        // inside this class.
        QCOMPARE(tolvex::counterRate(&a, b, badPackets), rate);
        // The list is as long as the samples. The first entry is none, since nothing comes before
        // it.
        QCOMPARE(counterRates({a, b}, badPackets), (QList<OptReal>{std::nullopt, rate}));
        QVERIFY(!tolvex::counterRate(nullptr, b, badPackets));
    }

    void sampleRate_data()
    {
        QTest::addColumn<QByteArray>("tx");
        QTest::addColumn<bool>("wrong");
        // A rate of 6.8574 passes and 6.858 in the next row does not, so the limit lies between
        // the two.
        QTest::newRow("within tolerance") << QByteArray(R"({"on_air":true,"hw_fs_mhz":6.8574})") << false;
        QTest::newRow("6.858 on air") << QByteArray(R"({"on_air":true,"hw_fs_mhz":6.858})") << true;
        // The same 6.858 that is wrong on air is not reported while nothing is being sent.
        QTest::newRow("off air") << QByteArray(R"({"on_air":false,"hw_fs_mhz":6.858})") << false;
        QTest::newRow("no rate") << QByteArray(R"({"on_air":true})") << false;
    }
    void sampleRate()
    {
        QFETCH(QByteArray, tx);
        QFETCH(bool, wrong);
        QCOMPARE(BoardTx::fromJson(Json::parse(tx.toStdString())).wrongSampleRate(), wrong);
    }

    void resources()
    {
        const BoardFpga known = BoardFpga::fromJson(parse(R"({"part":"XC7Z020-CLG400","util":{"lut_pct":10}})"));
        const FpgaResources r = known.util->resources(known.part);
        // The board sent just a percentage here. The total of 53200 comes from the part's name,
        // and 10 % of it gives 5320 used.
        QCOMPARE(r.lut.total, OptReal(53200.0));
        QCOMPARE(r.lut.used, OptReal(5320.0));
        QCOMPARE(r.lut.percent, OptReal(10.0));
        QCOMPARE(r.dsp.total, OptReal(220.0));
        // The part's total is known without any figure from the board, but the amount used needs a
        // percentage, and none was sent for dsp.
        QVERIFY(!r.dsp.used);

        // Figures sent by the board win over derived ones: used stays 7 although 10 % of 1000
        // would be 100.
        const BoardFpgaUtil sent = BoardFpgaUtil::fromJson(parse(R"({"lut_pct":10,"lut_total":1000,"lut_used":7})"));
        QCOMPARE(sent.resources(QStringLiteral("xc7z010")).lut.used, OptReal(7.0));
        QCOMPARE(sent.resources(QStringLiteral("xc7z010")).lut.total, OptReal(1000.0));

        // For a part with no known totals the percentage is still passed on, while total and used
        // stay empty.
        const FpgaResources unknown = BoardFpgaUtil::fromJson(parse(R"({"ff_pct":3})")).resources(QStringLiteral("xc7a35t"));
        QVERIFY(!unknown.ff.total && !unknown.ff.used);
        QCOMPARE(unknown.ff.percent, OptReal(3.0));
        QVERIFY(!BoardFpgaUtil{}.resources(std::nullopt).lut.total);
    }

    void processRows()
    {
        // With no blocks to list, the rows are made from the DMA figures. Only receive figures are
        // given, so there is one row, and overflows are shown as its errors.
        const BoardFpga rxOnly = BoardFpga::fromJson(parse(R"({"blocks":[],"dma_rx_mbps":12,"overflows":2})"));
        const auto rows = rxOnly.processRows();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].name, QStringLiteral("RX DMA \u2190 AD9363"));
        QCOMPARE(rows[0].mbps, OptReal(12.0));
        QCOMPARE(rows[0].errors, OptInt(2));

        const BoardFpga both = BoardFpga::fromJson(parse(R"({"tx_fifo_pct":5,"rx_fifo_pct":6})"));
        QCOMPARE(both.processRows().size(), 2);
        QCOMPARE(both.processRows()[0].name, QStringLiteral("TX DMA \u2192 AD9363"));
        QVERIFY(BoardFpga{}.processRows().isEmpty());

        // As soon as there is a block, the DMA figures make no row of their own. The 7 is no
        // object and is dropped, and the unnamed block is listed as "?".
        const BoardFpga blocks = BoardFpga::fromJson(parse(R"({"dma_rx_mbps":1,"blocks":[{"busy_pct":3},7]})"));
        QCOMPARE(blocks.processRows().size(), 1);
        QCOMPARE(blocks.processRows()[0].name, QStringLiteral("?"));
    }
};

QTEST_GUILESS_MAIN(TestBoardPerfSample)
#include "tst_board_perf_sample.moc"
#include "foundation/json_nesting.h"
