// The board's management replies, served over loopback HTTP to the station's
// management client: the JSON body runs to the first NUL, and the bytes after
// it choose the call (the readout, the pairing status, pairing, unpairing),
// the status code and the Retry-After header; without them, the reply's
// length picks the call, with status 200 and no header.
// A reply may only end a call with the client's own SdrBoardException.

#include "fuzz_support.h"

#include "board/sdr_board.h"

#include <sim_http_server.h>

using namespace tolvex;

namespace {

struct Board {
    SteadyClock clock;
    sim::SimHttpServer server{clock, clock};
    sim::Reply reply;
    QUrl origin;

    Board()
    {
        server.route("", QStringLiteral("*"), [this](const sim::SeenRequest &) { return reply; });
        if (!server.listen(QHostAddress::LocalHost, 0))
            abort();
        origin = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server.port()));
    }
};

QCoro::Task<> call(SdrBoardClient &client, int which)
{
    try {
        switch (which) {
        case 0:
            co_await client.readout(QStringLiteral("token"));
            break;
        case 1:
            co_await client.status(QStringLiteral("token"));
            break;
        case 2:
            co_await client.pair(QStringLiteral("fuzz"), QStringLiteral("123456"));
            break;
        default:
            co_await client.unpair(QStringLiteral("token"));
            break;
        }
    } catch (const SdrBoardException &error) {
        if (error.retryAfter() && *error.retryAfter() < std::chrono::milliseconds::zero())
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::ensureApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static Board board;
    fuzz::TextAndChoices input(data, size);

    static const int statuses[] = {200, 201, 204, 400, 401, 403, 404, 409, 429, 500, 503};
    board.reply = sim::Reply{200, {{"Content-Type", "application/json"}}, input.text};
    int which = int(size % 4);
    if (input.hasChoices()) {
        which = input.choices.ConsumeIntegralInRange(0, 3);
        board.reply.status = statuses[input.choices.ConsumeIntegralInRange<std::size_t>(0, std::size(statuses) - 1)];
        if (input.choices.ConsumeBool()) {
            // One header line: line breaks would only cut the reply short.
            QByteArray value = QByteArray::fromStdString(input.choices.ConsumeRandomLengthString(40));
            value.replace('\r', ' ').replace('\n', ' ');
            board.reply.headers.append({"Retry-After", value});
        }
    }

    // One client for the run, as the station keeps one per board; it starts
    // over only after a call had to be ended.
    static std::unique_ptr<SdrBoardClient> client;
    if (!client)
        client = std::make_unique<SdrBoardClient>(board.origin, board.clock);
    auto done = std::make_shared<bool>(false);
    fuzz::runToEnd([which]() { return call(*client, which); }, done);
    if (!fuzz::spinUntil([&] { return *done; }, 30'000)) {
        client->close();
        if (!fuzz::spinUntil([&] { return *done; }, 5'000))
            __builtin_trap();  // a call that never ends
        client.reset();
    }
    return 0;
}
