/*
 * Checks the decoder that turns a byte stream of server-sent events into SseEvent values.
 * SseDecoder is fed pieces, hands finished events to a callback that can stop it, and keeps an
 * error text when the stream is bad. finish tells it that no more bytes will come. decodeSse does
 * the same for a list of pieces and throws SseStreamError instead. Since a network may cut a
 * stream anywhere, the tests repeat their input with many different cuts.
 */
#include <taskmanager/sse_decoder.h>

#include <QTest>

using namespace tolvex;
using namespace std::chrono_literals;

using Events = std::vector<SseEvent>;
using Retries = QList<qint64>;  // milliseconds

namespace {

// Leaving out the id means that the stream has set none so far.
SseEvent ev(const char *name, const char *data, std::optional<QString> id = std::nullopt)
{
    return SseEvent{QString::fromUtf8(name), QString::fromUtf8(data), std::move(id)};
}

// Used in failure messages only. A missing id is written out, so that it looks different from an
// empty one.
QString describe(const Events &events)
{
    QStringList out;
    for (const SseEvent &e : events)
        out << QStringLiteral("%1|%2|%3").arg(e.event, e.data, e.id.value_or(QStringLiteral("<none>")));
    return out.join(QStringLiteral(" ; "));
}

}  // namespace

class TestSseDecoder : public QObject {
    Q_OBJECT

private slots:
    // Every input is decoded whole, then cut once at every byte position, and
    // then byte by byte: the events never depend on how the stream was cut.
    void everySplit_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<Events>("events");
        QTest::addColumn<Retries>("retries");

        QTest::newRow("lf") << QByteArray("data: a\n\ndata: b\n\n") << Events{ev("message", "a"), ev("message", "b")}
                            << Retries{};
        QTest::newRow("cr") << QByteArray("data: a\r\rdata: b\r\r") << Events{ev("message", "a"), ev("message", "b")}
                            << Retries{};
        // A cut between CR and LF must not make two line ends of them. The second would read as a
        // blank line and end the event early.
        QTest::newRow("crlf, two events in one piece")
            << QByteArray("event: perf\r\ndata: 1\r\n\r\nevent: perf\r\ndata: 2\r\n\r\n")
            << Events{ev("perf", "1"), ev("perf", "2")} << Retries{};
        // The three data lines are joined with line feeds, whatever ended them in the stream; the
        // last CR LF is the blank line that ends the event.
        QTest::newRow("mixed line ends") << QByteArray("data: a\r\ndata: b\rdata: c\n\r\n")
                                         << Events{ev("message", "a\nb\nc")} << Retries{};
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF" "data: x\n\n") << Events{ev("message", "x")}
                                         << Retries{};
        // Later in the stream the mark is ordinary text. It becomes part of the field name, which
        // is then not "data", so the second block has no data and gives no event.
        QTest::newRow("mark only at the start")
            << QByteArray("\xEF\xBB\xBF" "data: x\n\n" "\xEF\xBB\xBF" "data: y\n\n")
            << Events{ev("message", "x")} << Retries{};
        QTest::newRow("split UTF-8") << QByteArray("data: gr\xC3\xBC\xC3\x9F \xE2\x80\xA6 \xF0\x9F\x93\xA1\n\n")
                                     << Events{ev("message", "gr\u00fc\u00df \u2026 \U0001F4E1")} << Retries{};
        QTest::newRow("comment") << QByteArray(": keep-alive\ndata: a\n: more\n\n") << Events{ev("message", "a")}
                                 << Retries{};
        // A block without data delivers nothing, but its id 7 is kept for the next event. An id
        // after the data line still belongs to the same event, as 8 does.
        QTest::newRow("id without data") << QByteArray("id: 7\n\ndata: a\n\ndata: b\nid: 8\n\n")
                                         << Events{ev("message", "a", u"7"_qs), ev("message", "b", u"8"_qs)}
                                         << Retries{};
        QTest::newRow("event name resets, id stays")
            << QByteArray("event: other\nid: 3\ndata: a\n\ndata: b\n\n")
            << Events{ev("other", "a", u"3"_qs), ev("message", "b", u"3"_qs)} << Retries{};
        // An empty name means "message". The name x is dropped with its block, which has no data,
        // so 7 is a "message" again.
        QTest::newRow("names kept, changed and dropped")
            << QByteArray("event: perf\ndata: 1\n\nevent: perf\ndata: 2\n\nevent: other\ndata: 3\n\n"
                          "event: perf\ndata: 4\n\ndata: 5\n\nevent:\ndata: 6\n\nevent: x\n\ndata: 7\n\n")
            << Events{ev("perf", "1"), ev("perf", "2"), ev("other", "3"), ev("perf", "4"), ev("message", "5"),
                      ev("message", "6"), ev("message", "7")}
            << Retries{};
        // A bare "data" adds an empty line, and only one space after the colon is removed, so "
        // y" keeps one. Unknown fields are skipped.
        QTest::newRow("field forms") << QByteArray("data\ndata:x\ndata:  y\nnonsense: 1\n\n")
                                     << Events{ev("message", "\nx\n y")} << Retries{};
        QTest::newRow("retry 5000") << QByteArray("retry: 5000\ndata: a\n\n") << Events{ev("message", "a")}
                                    << Retries{5000};
        // A retry is reported without any event. Only digits count, and the last number is too
        // large for 64 bits, so just the 20 remains.
        QTest::newRow("retry 20, -1, x")
            << QByteArray("retry: 20\nretry: -1\nretry: x\nretry: 99999999999999999999\n")
            << Events{} << Retries{20};
        // The end of the stream also ends its last line, so the retry is read. An event still
        // needs its blank line, as the next row shows.
        QTest::newRow("last line without a break") << QByteArray("data: a\n\nretry: 300")
                                                   << Events{ev("message", "a")} << Retries{300};
        QTest::newRow("unterminated event dropped") << QByteArray("data: a\n\ndata: b\n")
                                                    << Events{ev("message", "a")} << Retries{};
    }
    void everySplit()
    {
        QFETCH(QByteArray, stream);
        QFETCH(Events, events);
        QFETCH(Retries, retries);
        const auto run = [&](const QList<QByteArray> &pieces, const QString &how) {
            Retries seen;
            const Events got = decodeSse(pieces, [&](Nanos delay) {
                seen.append(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
            });
            QVERIFY2(got == events, qPrintable(how + QStringLiteral(": ") + describe(got)));
            QCOMPARE(seen, retries);
        };
        run({stream}, QStringLiteral("whole"));
        // Both pieces hold at least one byte here; the uncut stream has had its own run.
        for (qsizetype cut = 1; cut < stream.size(); ++cut) {
            run({stream.left(cut), stream.mid(cut)}, QStringLiteral("cut at %1").arg(cut));
            // A failed check inside the lambda returns from the lambda only, so the loop has to
            // ask and stop by itself.
            if (QTest::currentTestFailed())
                return;
        }
        QList<QByteArray> bytes;
        for (const char c : stream)
            bytes.append(QByteArray(1, c));
        run(bytes, QStringLiteral("byte by byte"));
    }

    void invalidUtf8EndsTheStream_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::newRow("stray continuation") << QByteArray("data: a\n\ndata: \x80\n\n");
        QTest::newRow("overlong") << QByteArray("data: a\n\ndata: \xC0\xAF\n\n");
        QTest::newRow("surrogate") << QByteArray("data: a\n\ndata: \xED\xA0\x80\n\n");
        QTest::newRow("beyond U+10FFFF") << QByteArray("data: a\n\ndata: \xF4\x90\x80\x80\n\n");
        // The bytes are valid as far as they go. Only the end of the stream shows that the
        // character is incomplete.
        QTest::newRow("cut character at the end") << QByteArray("data: a\n\ndata: \xE2\x80");
        QTest::newRow("character cut by a line end") << QByteArray("data: a\n\ndata: \xE2\x80\n\n");
    }
    void invalidUtf8EndsTheStream()
    {
        QFETCH(QByteArray, stream);
        // The last cut is the full length, so the second piece is empty.
        for (qsizetype cut = 1; cut <= stream.size(); ++cut) {
            Events got;
            SseDecoder decoder([&](const SseEventView &e) { got.push_back(e.toEvent()); return true; }, {});
            decoder.feed(QByteArrayView(stream).first(cut));
            // Fed even if the first piece already held the bad bytes: a decoder that has failed
            // must keep its error and deliver nothing more.
            decoder.feed(QByteArrayView(stream).sliced(cut));
            QVERIFY(!decoder.finish());
            QCOMPARE(decoder.error(), QStringLiteral("The event stream is not valid UTF-8."));
            // What came before the bad bytes was delivered.
            QVERIFY2(got == Events{ev("message", "a")}, qPrintable(describe(got)));
        }
        QVERIFY_THROWS_EXCEPTION(SseStreamError, decodeSse({stream}, {}));
    }

    void longLinesAreRefused()
    {
        // The line never ends. The decoder has to give up by length alone, or it would go on
        // collecting bytes for as long as they came.
        QByteArray line = "data: " + QByteArray(maxSseLineBytes, 'x');
        Events got;
        SseDecoder decoder([&](const SseEventView &e) { got.push_back(e.toEvent()); return true; }, {});
        // The last piece is shorter than 4096, hence the minimum. Pieces may still follow after
        // the decoder has stopped.
        for (qsizetype at = 0; at < line.size(); at += 4096)
            decoder.feed(QByteArrayView(line).sliced(at, std::min<qsizetype>(4096, line.size() - at)));
        QVERIFY(decoder.stopped());
        QCOMPARE(decoder.error(), QStringLiteral("The event stream sent a line that is too long."));

        // Many short data lines add up to one event no board would send.
        QByteArray many;
        const QByteArray shortLine = "data: " + QByteArray(1000, 'y') + "\n";
        // Twice the limit leaves ample margin, even if the "data: " in front of each line does not
        // count.
        while (many.size() <= 2 * maxSseEventBytes)
            many += shortLine;
        SseDecoder events([&](const SseEventView &e) { got.push_back(e.toEvent()); return true; }, {});
        // The added line feed would complete the event, so an empty list below shows that the
        // event was refused and not just unfinished.
        QVERIFY(!events.feed(many + "\n"));
        QCOMPARE(events.error(), QStringLiteral("The event stream sent an event that is too long."));
        QVERIFY(got.empty());
    }

    void callbackStopsDecoding()
    {
        int seen = 0;
        // The callback returns true for the first event and false for the second. The third is in
        // the same piece and must not be delivered.
        SseDecoder decoder([&](const SseEventView &) { return ++seen < 2; }, {});
        QVERIFY(!decoder.feed("data: 1\n\ndata: 2\n\ndata: 3\n\n"));
        QCOMPARE(seen, 2);
        // The empty error tells a stop the callback asked for from a bad stream; feed returns
        // false for both.
        QVERIFY(decoder.error().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestSseDecoder)
#include "tst_sse_decoder.moc"
