#pragma once

// The simulated board the on-air benchmarks transmit to: started on its own
// loopback address, paired, described and armed for DVB "udp", as the
// station arms a board before it sends.

#include "board/dvb_client.h"
#include "board_sim.h"

#include "foundation/clock.h"
#include "task_outcome.h"

#include <cstdio>
#include <memory>
#include <optional>

namespace tolvex::bench {

struct ArmedBoard {
    explicit ArmedBoard(const QHostAddress &address, SteadyClock &clock)
        : client(clock, clock)
    {
        sim::BoardSimOptions options;
        options.address = address;
        options.rxStageMs = 1;
        board = std::make_unique<sim::BoardSim>(options, clock, clock);
    }

    // Prints why and answers false when the board cannot be used.
    bool arm()
    {
        QString error;
        if (!board->start(&error)) {
            std::fprintf(stderr, "the board simulator did not start: %s\n", qPrintable(error));
            return false;
        }
        client.setToken(board->host(), board->addPairing(QStringLiteral("station")));
        auto described = testing::finish(client.connect(board->descriptionUrl()));
        if (!described->value) {
            std::fprintf(stderr, "the board did not describe itself: %s\n", qPrintable(described->errorText()));
            return false;
        }
        device = *described->value;
        auto armed = testing::finish(client.startTx(*device, QStringLiteral("N0CALL"), DvbTxConfig{}, true, 0, 0));
        if (!armed->value) {
            std::fprintf(stderr, "the board did not arm: %s\n", qPrintable(armed->errorText()));
            return false;
        }
        return true;
    }

    std::unique_ptr<sim::BoardSim> board;
    DvbClient client;
    std::optional<DvbDevice> device;
};

}  // namespace tolvex::bench
