#include <taskmanager/board_perf_feed.h>

#include <board_sim.h>

#include <QSignalSpy>
#include <QTest>

using namespace tolvex;
using namespace std::chrono_literals;
using Stream = sim::PerfSimOptions::Stream;
using Status = BoardPerfStatus;

Q_DECLARE_METATYPE(tolvex::BoardPerfStatus)

namespace {

const QHostAddress simAddress(QStringLiteral("127.0.7.61"));

// What each publication showed.
struct Published {
    Status status;
    qsizetype samples;
};

}  // namespace

class TestBoardPerfFeed : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<VirtualClock> m_clock;
    std::unique_ptr<sim::BoardSim> m_board;
    std::unique_ptr<BoardPerfFeed> m_feed;
    QList<Published> m_published;

    sim::PerfSim &perf() { return m_board->perf(); }
    sim::SimHttpServer &server() { return m_board->controlServer(); }
    QList<sim::SeenRequest> streams() const { return m_board->controlServer().requestsTo(u"/api/perf/stream"_qs); }
    QList<sim::SeenRequest> polls() const { return m_board->controlServer().requestsTo(u"/api/perf"_qs); }

    void makeFeed(bool withToken = true)
    {
        m_feed = std::make_unique<BoardPerfFeed>(m_board->controlUrl(u"/api/tx/?x=1"_qs), *m_clock);
        if (withToken)
            m_feed->setToken(m_board->addPairing(u"task manager"_qs));
        connect(m_feed.get(), &BoardPerfFeed::changed, this, [this] {
            m_published.append({m_feed->value().status(), m_feed->value().samples().size()});
        });
    }
    // The feed's wait has begun, so that advancing the clock ends it.
    bool feedWaits() { return QTest::qWaitFor([this] { return m_feed->isWaiting(); }, 5000); }
    // Board time passes one second at a time, each step's effects given a
    // moment to travel over loopback.
    void advance(int seconds)
    {
        for (int i = 0; i < seconds; ++i) {
            m_clock->advance(1s);
            QTest::qWait(5);
        }
    }
    Status status() const { return m_feed->value().status(); }
    qsizetype held() const { return m_feed->value().samples().size(); }
    qint64 newest() const { return m_feed->value().samples().constLast()->tMs; }

private slots:
    void init()
    {
        m_clock = std::make_unique<VirtualClock>();
        sim::BoardSimOptions options;
        options.address = simAddress;
        options.udpPort = 0;
        m_board = std::make_unique<sim::BoardSim>(options, *m_clock, *m_clock);
        QString error;
        QVERIFY2(m_board->start(&error), qPrintable(error));
        m_published.clear();
    }
    void cleanup()
    {
        m_feed.reset();
        m_board.reset();
        m_clock.reset();
    }

    void addresses()
    {
        makeFeed();
        QCOMPARE(m_feed->streamUrl().toString(), u"http://127.0.7.61:8088/api/perf/stream"_qs);
        QCOMPARE(m_feed->pollUrl().toString(), u"http://127.0.7.61:8088/api/perf"_qs);
        QCOMPARE(m_feed->value().status(), Status::connecting);
        QCOMPARE(m_feed->value().message(), std::optional<QString>(u"Connecting to the board\u2026"_qs));
        QTest::qWait(20);
        QVERIFY(server().requests().isEmpty());
    }

    void liveStream()
    {
        makeFeed();
        m_feed->start();
        m_feed->start();
        QTRY_COMPARE(perf().openStreams(), 1);
        advance(3);
        QTRY_COMPARE(held(), 3);
        QCOMPARE(status(), Status::live);
        QVERIFY(!m_feed->value().message());
        QCOMPARE(streams().size(), 1);
        const sim::SeenRequest request = streams().constFirst();
        QCOMPARE(request.header("accept"), std::optional<QByteArray>("text/event-stream"));
        QCOMPARE(request.header("cache-control"), std::optional<QByteArray>("no-cache"));
        QVERIFY(request.header("authorization")->startsWith("Bearer "));
        QVERIFY(!request.header("last-event-id"));
    }

    void refusedBoards_data()
    {
        QTest::addColumn<bool>("withToken");
        QTest::addColumn<int>("faultStatus");  // 0: the board's own answer
        QTest::addColumn<Status>("expected");
        QTest::newRow("no token: 401") << false << 0 << Status::unauthorized;
        QTest::newRow("403") << true << 403 << Status::unauthorized;
        QTest::newRow("no performance API: 404") << true << 404 << Status::unsupported;
    }
    void refusedBoards()
    {
        QFETCH(bool, withToken);
        QFETCH(int, faultStatus);
        QFETCH(Status, expected);
        if (faultStatus) {
            sim::Fault fault;
            fault.status = faultStatus;
            server().setFault(u"/api/perf/stream"_qs, fault);
        }
        makeFeed(withToken);
        m_feed->start();
        QTRY_COMPARE(status(), expected);
        advance(10);
        QTest::qWait(50);
        QCOMPARE(streams().size(), 1);
        QCOMPARE(polls().size(), 0);
        QCOMPARE(status(), expected);
        QVERIFY(QTest::qWaitFor([&] { return !m_published.isEmpty(); }, 1000));
        QCOMPARE(m_published.constLast().status, expected);
    }

    void refusedStreamFallsBackToPolling()
    {
        perf().options().stream = Stream::Refused;
        perf().reconfigure();
        makeFeed();
        m_feed->start();
        QTRY_COMPARE(status(), Status::offline);
        QCOMPARE(m_feed->value().message(), std::optional<QString>(u"The board is not answering; reconnecting\u2026"_qs));
        advance(1);
        QTest::qWait(50);
        QCOMPARE(status(), Status::offline);
        QCOMPARE(polls().size(), 0);
        advance(1);
        QTRY_COMPARE(status(), Status::polling);
        QTRY_COMPARE(polls().size(), 2);
        QCOMPARE(polls()[0].target, QByteArray("/api/perf?history=120"));
        QCOMPARE(polls()[1].target, QByteArray("/api/perf"));
        QVERIFY(polls()[1].header("authorization"));
        QCOMPARE(polls()[1].header("accept"), std::optional<QByteArray>("application/json"));
        QTRY_COMPARE(held(), 3);  // the history so far, then the first poll's newest (a duplicate) dropped
        for (int second = 1; second <= 3; ++second) {
            QVERIFY(feedWaits());
            advance(1);
            QTRY_COMPARE(polls().size(), 2 + second);
        }
        QTRY_COMPARE(held(), 6);
        QCOMPARE(polls().size(), 5);
        const qsizetype streamRequests = streams().size();
        for (int second = 1; second <= 3; ++second) {
            QVERIFY(feedWaits());
            advance(1);
        }
        QTRY_COMPARE(polls().size(), 8);
        QCOMPARE(streams().size(), streamRequests);
        QCOMPARE(status(), Status::polling);
        QVERIFY(m_published.size() >= 2);
        QCOMPARE(m_published[0].status, Status::offline);
    }

    void failedPollsGoOffline()
    {
        perf().options().stream = Stream::Refused;
        perf().reconfigure();
        makeFeed();
        m_feed->start();
        QTRY_COMPARE(status(), Status::offline);
        advance(2);
        QTRY_COMPARE(polls().size(), 2);
        QTRY_COMPARE(status(), Status::polling);
        sim::Fault broken;
        broken.drop = sim::Fault::Drop::OnRequest;
        server().setFault(u"/api/perf"_qs, broken);
        QVERIFY(feedWaits());
        advance(1);
        QTRY_COMPARE(status(), Status::offline);
        server().setFault(u"/api/perf"_qs, sim::Fault{});
        QVERIFY(feedWaits());
        advance(1);
        QTRY_COMPARE(status(), Status::polling);
    }

    void reconnectCarriesLastEventId()
    {
        perf().options().closeAfterEvents = 2;
        perf().options().retryMs = 5000;
        perf().reconfigure();
        makeFeed();
        m_feed->start();
        QTRY_COMPARE(perf().openStreams(), 1);
        advance(2);
        QTRY_COMPARE(status(), Status::offline);
        QTRY_COMPARE(held(), 2);  // samples are published on the next turn of the loop
        const QByteArray lastId = QByteArray::number(newest());
        // The board asked for 5 s between reconnections.
        advance(4);
        QTest::qWait(50);
        QCOMPARE(streams().size(), 1);
        advance(1);
        QTRY_COMPARE(streams().size(), 2);
        QCOMPARE(streams()[1].header("last-event-id"), std::optional<QByteArray>(lastId));
        // The board replays what was missed while away.
        QTRY_COMPARE(held(), 7);
        QCOMPARE(status(), Status::live);
    }

    void failedWarmUpFailedPolls()
    {
        perf().options().stream = Stream::ServerError;
        perf().reconfigure();
        makeFeed();
        m_feed->start();
        QTRY_COMPARE(status(), Status::offline);
        perf().options().stream = Stream::Serve;
        perf().options().warmUp = 60s;
        perf().reconfigure();
        advance(2);
        QTRY_COMPARE(status(), Status::warmingUp);
        QCOMPARE(m_feed->value().message(), std::optional<QString>(u"The board is warming up; retrying\u2026"_qs));
        QCOMPARE(streams().size(), 2);
        perf().options().stream = Stream::ServerError;
        perf().options().warmUp = 0s;
        perf().reconfigure();
        advance(1);
        QTRY_COMPARE(streams().size(), 3);
        QTRY_COMPARE(status(), Status::polling);
        QTRY_COMPARE(polls().size(), 2);
    }

    void warmUpEventRetriesEverySecond()
    {
        perf().options().warmUp = 60s;
        perf().options().warmUpAsEvent = true;
        perf().reconfigure();
        makeFeed();
        m_feed->start();
        QTRY_COMPARE(status(), Status::warmingUp);
        for (int attempt = 2; attempt <= 4; ++attempt) {
            QVERIFY(feedWaits());
            advance(1);
            QTRY_COMPARE(streams().size(), attempt);
        }
        QCOMPARE(status(), Status::warmingUp);
        QCOMPARE(polls().size(), 0);
    }

    void silentStreamEndsAfterIdle()
    {
        perf().options().silent = true;
        perf().reconfigure();
        makeFeed();
        m_feed->start();
        QTRY_COMPARE(perf().openStreams(), 1);
        // The board has answered; its answer needs a moment over loopback to
        // reach the feed, or the feed's 5 s wait for it runs out first.
        QTest::qWait(200);
        m_clock->advance(14s + 900ms);
        QTest::qWait(50);
        QCOMPARE(status(), Status::connecting);
        m_clock->advance(100ms);
        QTRY_COMPARE(status(), Status::offline);
        QTRY_COMPARE(perf().openStreams(), 0);
    }

    void keepAliveCommentsKeepTheStream()
    {
        perf().options().silent = true;
        perf().options().keepAlive = 2s;
        perf().reconfigure();
        makeFeed();
        m_feed->start();
        QTRY_COMPARE(perf().openStreams(), 1);
        advance(40);
        QTest::qWait(50);
        QCOMPARE(status(), Status::connecting);
        QCOMPARE(streams().size(), 1);
    }

    void oddFramingStillDelivers_data()
    {
        QTest::addColumn<QByteArray>("lineEnd");
        QTest::addColumn<bool>("mark");
        QTest::addColumn<int>("pieceBytes");
        QTest::newRow("cr, pieces of 7") << QByteArray("\r") << false << 7;
        QTest::newRow("crlf with mark, pieces of 1") << QByteArray("\r\n") << true << 1;
    }
    void oddFramingStillDelivers()
    {
        QFETCH(QByteArray, lineEnd);
        QFETCH(bool, mark);
        QFETCH(int, pieceBytes);
        perf().options().lineEnd = lineEnd;
        perf().options().byteOrderMark = mark;
        perf().options().pieceBytes = pieceBytes;
        perf().reconfigure();
        makeFeed();
        m_feed->start();
        QTRY_COMPARE(perf().openStreams(), 1);
        advance(3);
        QTRY_COMPARE(held(), 3);
        QCOMPARE(status(), Status::live);
    }

    void streamResynchronisesAfterClockJump()
    {
        makeFeed();
        m_feed->start();
        QTRY_COMPARE(perf().openStreams(), 1);
        advance(3);
        QTRY_COMPARE(held(), 3);
        const qint64 before = newest();
        perf().jumpClockBack(200000);
        perf().options().closeAfterEvents = 1;
        advance(1);
        // On the same stream the older sample is dropped ...
        QTRY_COMPARE(status(), Status::offline);
        QCOMPARE(held(), 3);
        QCOMPARE(newest(), before);
        perf().options().closeAfterEvents = 0;
        advance(2);
        // ... and a new stream starts the list over.
        QTRY_COMPARE(streams().size(), 2);
        advance(1);
        QTRY_COMPARE(status(), Status::live);
        // The board replays what it measured since the sample last seen
        // (the dropped one) and the list holds only the new clock's samples.
        QTRY_COMPARE(held(), 3);
        QVERIFY(m_feed->value().samples().constFirst()->tMs < before - 130000);
    }

    void pollingResynchronisesAfterClockJump()
    {
        perf().options().stream = Stream::Refused;
        perf().reconfigure();
        makeFeed();
        m_feed->start();
        QTRY_COMPARE(status(), Status::offline);
        advance(2);
        QTRY_COMPARE(polls().size(), 2);
        QTRY_COMPARE(held(), 3);
        for (int second = 1; second <= 2; ++second) {
            QVERIFY(feedWaits());
            advance(1);
            QTRY_COMPARE(held(), 3 + second);
        }
        const qint64 before = newest();
        perf().jumpClockBack(200000);
        QVERIFY(feedWaits());
        advance(1);
        QTRY_COMPARE(polls().size(), 5);
        QTRY_COMPARE(held(), 1);
        QVERIFY(newest() < before - 130000);
        QVERIFY(feedWaits());
        advance(1);
        QTRY_COMPARE(held(), 2);
        QCOMPARE(status(), Status::polling);
    }

    void historyIsOnePublication()
    {
        advance(150);  // the board has long been up
        QCOMPARE(perf().history().size(), std::size_t(120));
        perf().options().stream = Stream::Refused;
        perf().reconfigure();
        makeFeed();
        m_feed->start();
        QTRY_COMPARE(status(), Status::offline);
        advance(2);
        QTRY_COMPARE(held(), 120);
        QTRY_COMPARE(polls().size(), 2);
        for (const Published &p : m_published)
            QVERIFY2(p.samples == 0 || p.samples == 120, qPrintable(QString::number(p.samples)));
        QCOMPARE(m_feed->value().samples().constLast()->tMs - m_feed->value().samples().constFirst()->tMs, 119000);
    }

    // A board whose history and poll replies nest arrays some 65,000 deep
    // inside a sample: the replies are no JSON the feed takes, and nothing
    // reads or writes them recursively.
    void deeplyNestedRepliesAreRefused()
    {
        advance(3);
        perf().options().stream = Stream::Refused;
        perf().reconfigure();
        const QByteArray deep = QByteArray(65000, '[') + QByteArray(65000, ']');
        sim::Fault nested;
        nested.body = R"({"ok":true,"t_ms":9000000,"samples":[{"t_ms":9000000,"x":)" + deep + R"(}],"x":)" + deep + "}";
        server().setFault(u"/api/perf"_qs, nested);
        makeFeed();
        m_feed->start();
        QTRY_COMPARE(status(), Status::offline);
        advance(2);
        QTRY_COMPARE(polls().size(), 2);
        QTRY_COMPARE(status(), Status::offline);
        QVERIFY(feedWaits());
        advance(1);
        QTRY_COMPARE(polls().size(), 3);
        QCOMPARE(held(), 0);
        // The same reply nested no deeper than a board's is read.
        server().setFault(u"/api/perf"_qs, sim::Fault{});
        QVERIFY(feedWaits());
        advance(1);
        QTRY_COMPARE(status(), Status::polling);
        QCOMPARE(held(), 1);
    }

    // A state keeps the samples it was published with, whether a listener
    // kept it or not, while the window of 120 slides on.
    void statesKeepTheirSamples()
    {
        struct Seen {
            BoardPerfState state;
            qint64 first;
            qint64 last;
            qsizetype size;
        };
        QList<Seen> kept;
        int publications = 0;
        makeFeed();
        connect(m_feed.get(), &BoardPerfFeed::changed, this, [&] {
            const BoardPerfSamples &samples = m_feed->value().samples();
            if (samples.isEmpty())
                return;
            for (qsizetype i = 1; i < samples.size(); ++i)
                QCOMPARE(samples[i]->tMs - samples[i - 1]->tMs, 1000);
            if (++publications % 7 == 0) {
                kept.append({m_feed->value(), samples.constFirst()->tMs, samples.constLast()->tMs,
                             samples.size()});
            }
        });
        m_feed->start();
        QTRY_COMPARE(perf().openStreams(), 1);
        advance(135);
        QTRY_COMPARE(held(), 120);
        QTRY_COMPARE(newest() - m_feed->value().samples().constFirst()->tMs, 119000);
        QVERIFY(kept.size() >= 15);
        for (const Seen &seen : kept) {
            QCOMPARE(seen.state.samples().size(), seen.size);
            QCOMPARE(seen.state.samples().constFirst()->tMs, seen.first);
            QCOMPARE(seen.state.samples().constLast()->tMs, seen.last);
        }
    }

    void closeDuringWait()
    {
        perf().options().stream = Stream::ServerError;
        perf().reconfigure();
        makeFeed();
        m_feed->start();
        QTRY_COMPARE(status(), Status::offline);
        QTest::qWait(20);
        const qsizetype published = m_published.size();
        m_feed->close();
        m_feed->close();
        QCOMPARE(m_clock->pendingTimers(), 1);  // only the board's own sample timer
        advance(10);
        QTest::qWait(50);
        QCOMPARE(streams().size(), 1);
        QCOMPARE(m_published.size(), published);
        m_feed->start();
        QTest::qWait(20);
        QCOMPARE(streams().size(), 1);
    }

    void closeDuringStream()
    {
        makeFeed();
        m_feed->start();
        QTRY_COMPARE(perf().openStreams(), 1);
        advance(2);
        QTRY_COMPARE(held(), 2);
        QTest::qWait(20);
        const qsizetype published = m_published.size();
        m_clock->advance(1s);  // a sample on its way while the feed closes
        m_feed->close();
        QTRY_COMPARE(perf().openStreams(), 0);
        advance(5);
        QTest::qWait(50);
        QCOMPARE(m_published.size(), published);
        QCOMPARE(streams().size(), 1);
        QCOMPARE(m_clock->pendingTimers(), 1);
    }

    void disposeLetsListenersGo()
    {
        makeFeed();
        int calls = 0;
        connect(m_feed.get(), &BoardPerfFeed::changed, this, [&calls] { ++calls; });
        m_feed->dispose();
        m_feed->start();
        QTest::qWait(20);
        QCOMPARE(calls, 0);
        QVERIFY(server().requests().isEmpty());
    }

    void destroyedWhileStreaming()
    {
        makeFeed();
        m_feed->start();
        QTRY_COMPARE(perf().openStreams(), 1);
        m_feed.reset();
        QTRY_COMPARE(perf().openStreams(), 0);
        advance(3);
    }
};

QTEST_GUILESS_MAIN(TestBoardPerfFeed)
#include "tst_board_perf_feed.moc"
