#include "board/ts_relay.h"
#include "board_sim.h"
#include "picture_fixtures.h"
#include "sim_http_server.h"
#include "task_outcome.h"
#include "transmit/broadcast_data_mux.h"
#include "transmit/broadcast_data_receiver.h"

#include <QTest>
#include <QTimer>
#include <QUdpSocket>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;

namespace {

const QHostAddress simAddress(QStringLiteral("127.0.9.41"));

// One pass of the message's carousel, between null packets as a programme
// would put other packets between the sections.
QByteArray carouselPass(const BroadcastMessage &message)
{
    QByteArray nullPacket(188, '\xFF');
    nullPacket[0] = 0x47;
    nullPacket[1] = 0x1F;
    nullPacket[2] = char(0xFF);
    nullPacket[3] = 0x10;
    BroadcastDataMux mux;
    mux.setMessage(message);
    QByteArray pass;
    for (std::int64_t us = 0; pass.size() / (2 * 188) < message.sections().size(); us += 5875)
        pass += nullPacket + mux.takeDue(us);
    return pass;
}

BroadcastMessage greeting()
{
    return BroadcastMessage(QStringLiteral("CQ de DL0ABC, see you on 434.0 MHz"), pngPicture(64, 48));
}

// What reached the station screen's two callbacks and the error callback.
struct Received {
    QList<BroadcastMessage> messages;
    int invalid = 0;
    QStringList errors;
};

}  // namespace

class TestBroadcastDataReceiver : public QObject {
    Q_OBJECT

private slots:
    // The board's receive stream needs the paired token: with it the
    // message and its picture come back; without it the board refuses.
    void rebuildsAMessageFromTheBoardStream()
    {
        SteadyClock clock;
        sim::BoardSimOptions options;
        options.address = simAddress;
        options.rxSignal = true;
        options.rxStageMs = 1;
        options.udpPort = 0;
        sim::BoardSim board(options, clock, clock);
        const QString token = board.addPairing(QStringLiteral("station"));
        const BroadcastMessage sent = greeting();
        board.setRxStreamFile(carouselPass(sent));
        QString error;
        QVERIFY2(board.start(&error), qPrintable(error));
        QTRY_VERIFY(board.rxLocked());
        const QUrl stream = board.controlUrl(QStringLiteral("/rx/stream.ts"));

        Received received;
        BroadcastDataDecoder decoder([&](const BroadcastMessage &m) { received.messages << m; },
                                     [&] { ++received.invalid; }, clock);
        BroadcastDataReceiver receiver(decoder, [&](const StationError &e) { received.errors << e.message(); },
                                       clock);

        receiver.start(stream, {});
        QTRY_COMPARE(received.errors.value(0), QStringLiteral("Broadcast data stream unavailable."));
        QCOMPARE(received.messages.size(), 0);

        receiver.start(stream, {{"authorization", "Bearer " + token.toUtf8()}});
        QTRY_COMPARE_WITH_TIMEOUT(received.messages.size(), 1, 20'000);
        QCOMPARE(received.messages[0].text(), sent.text());
        QCOMPARE(received.messages[0].picture(), sent.picture());
        QCOMPARE(received.messages[0].id(), sent.id());
        QCOMPARE(received.invalid, 0);

        finish(receiver.close());
        QTRY_COMPARE(board.rxStreamClients(), 0);
        QCOMPARE(received.errors.size(), 1);  // a closed reader reports nothing
    }

    // The receiver program's stream, through the local relay.
    void rebuildsAMessageThroughTheRelay()
    {
        SteadyClock clock;
        TsRelay relay(&clock);
        relay.bind();
        Received received;
        BroadcastDataDecoder decoder([&](const BroadcastMessage &m) { received.messages << m; },
                                     [&] { ++received.invalid; }, clock);
        BroadcastDataReceiver receiver(decoder, [&](const StationError &e) { received.errors << e.message(); },
                                       clock);
        receiver.start(relay.streamUri(), {});
        QTRY_COMPARE(relay.clientCount(), 1);

        const BroadcastMessage sent = greeting();
        const QByteArray pass = carouselPass(sent);
        QUdpSocket sender;
        qsizetype offset = 0;
        QTimer feed;
        QObject::connect(&feed, &QTimer::timeout, [&] {
            for (int datagram = 0; datagram < 5; ++datagram) {
                sender.writeDatagram(pass.mid(offset, 7 * 188), QHostAddress::LocalHost, relay.udpPort());
                offset = (offset + 7 * 188) % pass.size();
            }
        });
        feed.start(5);
        QTRY_COMPARE_WITH_TIMEOUT(received.messages.size(), 1, 20'000);
        feed.stop();
        QCOMPARE(received.messages[0].text(), sent.text());
        QCOMPARE(received.messages[0].picture(), sent.picture());
        QCOMPARE(received.errors, QStringList());

        finish(receiver.close());
        relay.close();
        QCOMPARE(received.errors, QStringList());
    }

    void retriesEveryTwoSecondsAfterARefusal()
    {
        VirtualClock clock;
        sim::SimHttpServer server(clock, clock);
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        server.route("GET", QStringLiteral("/stream.ts"),
                     [](const sim::SeenRequest &) { return sim::Reply::json(404, "{\"ok\":false}"); });
        const QUrl uri(QStringLiteral("http://127.0.0.1:%1/stream.ts").arg(server.port()));

        Received received;
        BroadcastDataDecoder decoder([&](const BroadcastMessage &m) { received.messages << m; },
                                     [&] { ++received.invalid; }, clock);
        BroadcastDataReceiver receiver(decoder, [&](const StationError &e) { received.errors << e.message(); },
                                       clock);
        receiver.start(uri, {{"authorization", "Bearer abc"}});
        QTRY_COMPARE(received.errors.size(), 1);
        QCOMPARE(received.errors[0], QStringLiteral("Broadcast data stream unavailable."));
        QCOMPARE(server.requestsTo("/stream.ts").size(), 1);
        QCOMPARE(server.requestsTo("/stream.ts")[0].header("authorization"), std::optional<QByteArray>("Bearer abc"));

        clock.advance(1999ms);
        QCoreApplication::processEvents();
        QCOMPARE(server.requestsTo("/stream.ts").size(), 1);
        clock.advance(1ms);
        QTRY_COMPARE(received.errors.size(), 2);
        QCOMPARE(server.requestsTo("/stream.ts").size(), 2);
        QCOMPARE(received.errors[1], QStringLiteral("Broadcast data stream unavailable."));

        finish(receiver.close());
        clock.advance(10s);
        QTest::qWait(50);
        QCOMPARE(server.requestsTo("/stream.ts").size(), 2);
        QCOMPARE(received.errors.size(), 2);
        QCOMPARE(received.invalid, 0);
    }

    // A stream that ends is read again 2 s later; the message it carried
    // again is not delivered twice.
    void readsAgainAfterTheStreamEnds()
    {
        VirtualClock clock;
        sim::SimHttpServer server(clock, clock);
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        const BroadcastMessage sent = greeting();
        const QByteArray pass = carouselPass(sent);
        server.route("GET", QStringLiteral("/stream.ts"), [&](const sim::SeenRequest &) {
            return sim::Reply{200, {{"content-type", "video/mp2t"}}, pass};
        });
        const QUrl uri(QStringLiteral("http://127.0.0.1:%1/stream.ts").arg(server.port()));

        Received received;
        BroadcastDataDecoder decoder([&](const BroadcastMessage &m) { received.messages << m; },
                                     [&] { ++received.invalid; }, clock);
        BroadcastDataReceiver receiver(decoder, [&](const StationError &e) { received.errors << e.message(); },
                                       clock);
        receiver.start(uri, {});
        QTRY_COMPARE(received.errors.size(), 1);
        QCOMPARE(received.errors[0], QStringLiteral("Broadcast data stream ended."));
        QCOMPARE(received.messages.size(), 1);
        QCOMPARE(received.messages[0].text(), sent.text());

        clock.advance(2s);
        QTRY_COMPARE(received.errors.size(), 2);
        QCOMPARE(server.requestsTo("/stream.ts").size(), 2);
        QCOMPARE(received.messages.size(), 1);
        QCOMPARE(received.invalid, 0);
        finish(receiver.close());
    }

    // A new start replaces the running reader: the old one's end is not
    // reported.
    void aReplacedReaderStaysQuiet()
    {
        VirtualClock clock;
        sim::SimHttpServer server(clock, clock);
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        auto stream = std::make_shared<sim::SimStream>();
        server.route("GET", QStringLiteral("/stream.ts"), [&](const sim::SeenRequest &) {
            return sim::Reply{200, {{"content-type", "video/mp2t"}}, {}, stream};
        });
        const QUrl uri(QStringLiteral("http://127.0.0.1:%1/stream.ts").arg(server.port()));

        Received received;
        BroadcastDataDecoder decoder([&](const BroadcastMessage &m) { received.messages << m; },
                                     [&] { ++received.invalid; }, clock);
        BroadcastDataReceiver receiver(decoder, [&](const StationError &e) { received.errors << e.message(); },
                                       clock);
        receiver.start(uri, {});
        QTRY_COMPARE(stream->followers(), 1);
        receiver.start(uri, {});
        QTRY_COMPARE(server.requestsTo("/stream.ts").size(), 2);
        QTRY_COMPARE(stream->followers(), 1);
        stream->push(carouselPass(greeting()));
        QTRY_COMPARE(received.messages.size(), 1);
        finish(receiver.close());
        QTRY_COMPARE(stream->followers(), 0);
        clock.advance(10s);
        QTest::qWait(50);
        QCOMPARE(received.errors, QStringList());
        QCOMPARE(server.requestsTo("/stream.ts").size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestBroadcastDataReceiver)
#include "tst_broadcast_data_receiver.moc"
