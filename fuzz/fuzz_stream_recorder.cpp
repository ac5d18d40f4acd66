// The recorder's reading of a received stream that needs the board's
// authorization, which the station fetches itself and hands to the
// recording program on its standard input. A loopback server answers the
// fetch with the input, bytes as they are (the seeds: the board simulator's
// receive stream and its refusals). The recording program here only copies
// its input to the file it is given, as a recorder that copies streams does.
// Every fetch ends, the recorder stops, and a kept part is never a tiny one.

#include "fuzz_support.h"

#include "transmit/stream_recorder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTemporaryDir>

using namespace tolvex;

namespace {

struct Setup {
    SteadyClock clock;
    QTemporaryDir folder;
    QTcpServer server;
    QByteArray reply;
    QString program;

    Setup()
    {
        if (!folder.isValid() || !server.listen(QHostAddress::LocalHost, 0))
            abort();
        program = folder.filePath(QStringLiteral("copy-recorder"));
        QFile script(program);
        if (!script.open(QIODevice::WriteOnly))
            abort();
        script.write("#!/bin/sh\nfor last; do :; done\nexec cat > \"$last\"\n");
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                auto request = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
                    const bool answered = request->contains("\r\n\r\n");
                    *request += socket->readAll();
                    if (!answered && request->contains("\r\n\r\n")) {
                        socket->write(reply);
                        socket->disconnectFromHost();
                    }
                });
            }
        });
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::ensureApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static Setup setup;
    setup.reply = fuzz::bytes(data, size);
    const QString recordings = setup.folder.filePath(QStringLiteral("recordings"));
    QDir(recordings).removeRecursively();

    StreamRecorder recorder(setup.clock);
    recorder.program = setup.program;
    recorder.directory = [recordings] { return recordings; };
    recorder.restartDelay = std::chrono::hours(1);  // one part per input
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/rx/stream").arg(setup.server.serverPort()));
    const QList<HttpHeader> headers{{"Authorization", "Bearer 0123456789abcdef"}};

    auto started = std::make_shared<bool>(false);
    bool failed = false;
    fuzz::runToEnd(
        [&]() -> QCoro::Task<> {
            try {
                co_await recorder.start(url, headers);
            } catch (const StationError &) {
                failed = true;
            }
        },
        started);
    if (!fuzz::spinUntil([&] { return *started; }, 30'000) || failed)
        __builtin_trap();  // the copy program always starts
    // The part ends when the fetch has ended and the program has its input's end.
    if (!fuzz::spinUntil([&] { return recorder.processId() == 0; }, 60'000))
        __builtin_trap();

    auto stopped = std::make_shared<bool>(false);
    QStringList kept;
    fuzz::runToEnd(
        [&]() -> QCoro::Task<> {
            const RecordingEnd ended = co_await recorder.stop();
            kept = ended.kept;
        },
        stopped);
    if (!fuzz::spinUntil([&] { return *stopped; }, 30'000))
        __builtin_trap();
    for (const QString &file : kept) {
        if (QFileInfo(file).size() <= StreamRecorder::smallestKeptPart)
            __builtin_trap();
    }
    return 0;
}
