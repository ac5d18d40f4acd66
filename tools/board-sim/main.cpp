// tolvex-board-sim: a DVB-T board on a loopback address, for tests and for
// trying the station without hardware.

#include "board_sim.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <cstdlib>

using namespace tolvex;

// Exits with 2 for a bad option value or an unreadable stream file, with 1 when the board cannot
// start, and otherwise with the result of the event loop. Options are checked before start() is
// called.
int main(int argc, char **argv)
{
    // The application object has to exist before process() reads its arguments and before anything
    // that relies on the event loop.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tolvex-board-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Plays a DVB-T board on a loopback address: its description, control API, "
        "transmitter safety timers, pairing, and a receiver whose stream carries what the "
        "transmit input gets while on air."));
    parser.addHelpOption();
    // A default-constructed options object supplies the default values below, so what the parser
    // falls back on follows the struct.
    const sim::BoardSimOptions defaults;
    const QCommandLineOption address({QStringLiteral("a"), QStringLiteral("address")},
        QStringLiteral("Loopback address to bind (default %1).").arg(defaults.address.toString()),
        QStringLiteral("ip"), defaults.address.toString());
    const QCommandLineOption descriptionPort(QStringLiteral("description-port"),
        QStringLiteral("Port of /device.json (default %1).").arg(defaults.descriptionPort),
        QStringLiteral("port"), QString::number(defaults.descriptionPort));
    const QCommandLineOption controlPort(QStringLiteral("control-port"),
        QStringLiteral("Port of the control and management APIs (default %1).").arg(defaults.controlPort),
        QStringLiteral("port"), QString::number(defaults.controlPort));
    const QCommandLineOption deadman(QStringLiteral("deadman-sec"),
        QStringLiteral("Seconds without a heartbeat before the carrier is cut (default %1).")
            .arg(defaults.deadmanSec),
        QStringLiteral("seconds"), QString::number(defaults.deadmanSec));
    const QCommandLineOption timeout(QStringLiteral("max-tx-sec"),
        QStringLiteral("Time-out timer: longest transmission in seconds, 0 for none (default 0)."),
        QStringLiteral("seconds"), QString::number(defaults.maxTxSec));
    const QCommandLineOption code(QStringLiteral("pairing-code"),
        QStringLiteral("Code a device must give to pair (default: none)."), QStringLiteral("code"));
    const QCommandLineOption noPairing(QStringLiteral("no-pairing"),
        QStringLiteral("Refuse new pairings."));
    const QCommandLineOption maxDevices(QStringLiteral("max-devices"),
        QStringLiteral("Most paired devices (default %1).").arg(defaults.maxDevices),
        QStringLiteral("count"), QString::number(defaults.maxDevices));
    const QCommandLineOption open(QStringLiteral("open"),
        QStringLiteral("Accept control requests without a pairing token."));
    const QCommandLineOption noReceiver(QStringLiteral("no-receiver"),
        QStringLiteral("Play a board without a receiver."));
    const QCommandLineOption model(QStringLiteral("model"),
        QStringLiteral("Model text of the description (default %1).").arg(defaults.model),
        QStringLiteral("text"), defaults.model);
    const QCommandLineOption name(QStringLiteral("name"),
        QStringLiteral("Friendly name of the description."), QStringLiteral("text"),
        defaults.friendlyName);
    const QCommandLineOption uuid(QStringLiteral("uuid"),
        QStringLiteral("UUID of the description."), QStringLiteral("uuid"), defaults.uuid);
    const QCommandLineOption rxSignal(QStringLiteral("rx-signal"),
        QStringLiteral("The receiver hears a signal even while the board is not on air."));
    const QCommandLineOption rxTs(QStringLiteral("rx-ts"),
        QStringLiteral("MPEG-TS file the receive stream plays in a loop while locked."), QStringLiteral("file"));
    const QCommandLineOption udpPort(QStringLiteral("udp-port"),
        QStringLiteral("Port of the transport-stream input, 0 for none (default %1).").arg(defaults.udpPort),
        QStringLiteral("port"), QString::number(defaults.udpPort));
    parser.addOptions({address, descriptionPort, controlPort, deadman, timeout, code, noPairing,
                       maxDevices, open, noReceiver, model, name, uuid, rxSignal, rxTs, udpPort});
    // These must be registered before process(), which ends the program on an option it does not
    // know.
    sim::addPerfSimOptions(parser);
    parser.process(app);

    QTextStream err(stderr);
    // Reads an option as an int within inclusive bounds. toInt() clears ok for empty text, for
    // text that is no number and for values too big for an int, so the range is compared only
    // after a good parse. For example 70000 parses well but fails a high bound of 65535, and the
    // process ends with status 2.
    const auto number = [&](const QCommandLineOption &option, int low, int high) {
        bool ok = false;
        const int value = parser.value(option).toInt(&ok);
        if (!ok || value < low || value > high) {
            err << "Invalid --" << option.names().constLast() << ": " << parser.value(option) << "\n";
            std::exit(2);
        }
        return value;
    };

    sim::BoardSimOptions options;
    // Text that is no IP address, a host name included, gives a null address, which is not
    // loopback and so is turned away by the same check.
    options.address = QHostAddress(parser.value(address));
    // The simulator pairs without real secrets; keep it off the network.
    if (!options.address.isLoopback()) {
        err << "--address must be a loopback address such as 127.0.0.2\n";
        return 2;
    }
    // The lower bound of 1 rules out port 0, which would bind to a port chosen by the system. The
    // upper bound keeps the cast to quint16 from cutting off bits.
    options.descriptionPort = quint16(number(descriptionPort, 1, 65535));
    options.controlPort = quint16(number(controlPort, 1, 65535));
    options.deadmanSec = number(deadman, 1, 3600);
    // Zero is let through here because it means no limit, unlike the deadman time, which must be
    // at least one second.
    options.maxTxSec = number(timeout, 0, 86400);
    options.pairingCode = parser.value(code);
    options.pairingEnabled = !parser.isSet(noPairing);
    options.maxDevices = number(maxDevices, 0, 1000);
    options.requireToken = !parser.isSet(open);
    options.receiver = !parser.isSet(noReceiver);
    options.model = parser.value(model);
    options.friendlyName = parser.value(name);
    options.uuid = parser.value(uuid);
    options.rxSignal = parser.isSet(rxSignal);
    // Zero is valid for this port alone, where it means that there is no transport-stream input.
    options.udpPort = quint16(number(udpPort, 0, 65535));
    // Stays empty without --rx-ts. With it, the whole file is held in memory, so its size counts
    // against the process.
    QByteArray rxFile;
    if (parser.isSet(rxTs)) {
        QFile file(parser.value(rxTs));
        if (!file.open(QIODevice::ReadOnly)) {
            err << "Cannot read " << file.fileName() << ": " << file.errorString() << "\n";
            return 2;
        }
        rxFile = file.readAll();
    }

    QString error;
    // One clock object fills both of the last constructor parameters. It is declared before the
    // board so that it is destroyed after it.
    SteadyClock clock;
    sim::BoardSim board(options, clock, clock);
    QTextStream out(stdout);
    // Qt::endl flushes after each line, so a test that reads the output through a pipe sees it at
    // once.
    QObject::connect(&board, &sim::BoardSim::logLine, [&out](const QString &line) {
        out << line << Qt::endl;
    });
    board.setRxStreamFile(rxFile);
    // Writes straight into the option object the board already holds. Nothing restarts until
    // reconfigure() is called.
    if (!sim::applyPerfSimOptions(parser, board.perf().options(), &error)) {
        err << error << "\n";
        return 2;
    }
    // The performance part was already set up with default options when it was constructed. This
    // call replaces its timers and first sample, and comes before start() so that clients meet the
    // chosen settings.
    board.perf().reconfigure();
    if (!board.start(&error)) {
        err << error << "\n";
        return 1;
    }
    // Printed only after a successful start, so a script can wait for this line and take the
    // address from it.
    out << "Board description at " << board.descriptionUrl().toString() << Qt::endl;
    return app.exec();
}
