#pragma once

// The simulated board the on-air benchmarks transmit to: started on a
// loopback address of its own for this run, paired, described and armed for
// DVB "udp", as the station arms a board before it sends.

#include "loopback_address.h"

#include "board/dvb_client.h"
#include "board_sim.h"

#include "foundation/clock.h"
#include "task_outcome.h"

#include <cstdio>
#include <memory>
#include <optional>

namespace tolvex::bench {

struct ArmedBoard {
    explicit ArmedBoard(SteadyClock &clock) : client(clock, clock), m_clock(clock) {}

    // Prints why and answers false when the board cannot be used.
    bool arm()
    {
        // An address where something else holds one of the board's ports
        // fails to start; then another one is tried.
        QString error;
        for (int attempt = 0; attempt < 10 && !board; ++attempt) {
            sim::BoardSimOptions options;
            options.address = randomLoopbackAddress();
            options.rxStageMs = 1;
            board = std::make_unique<sim::BoardSim>(options, m_clock, m_clock);
            if (!board->start(&error))
                board.reset();
        }
        if (!board) {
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

private:
    SteadyClock &m_clock;
};

}  // namespace tolvex::bench
