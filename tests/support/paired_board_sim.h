#pragma once

#include <board/dvb_client.h>
#include <board/dvb_device.h>

#include <board_sim.h>
#include <task_outcome.h>

#include <QTest>

#include <memory>

namespace tolvex::testing {

// Starts the simulated board with `options` and pairs a fresh control client
// with it, reading the board's description, all on `clock`. Fails the
// current test when any step fails; callers check QTest::currentTestFailed().
inline void startPairedBoardSim(VirtualClock &clock, const sim::BoardSimOptions &options,
                                std::unique_ptr<sim::BoardSim> &board, std::unique_ptr<DvbClient> &client,
                                std::unique_ptr<DvbDevice> &device)
{
    board = std::make_unique<sim::BoardSim>(options, clock, clock);
    QString error;
    QVERIFY2(board->start(&error), qPrintable(error));
    client = std::make_unique<DvbClient>(clock, clock);
    client->setToken(options.address.toString(), board->addPairing(QStringLiteral("station")));
    auto described = finish(client->connect(board->descriptionUrl()));
    QVERIFY2(described->value, qPrintable(described->errorText()));
    device = std::make_unique<DvbDevice>(*described->value);
}

}  // namespace tolvex::testing
