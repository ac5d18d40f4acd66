// rtmp2ts HOST:PORT [--callsign TEXT]
//
// The station's RTMP-to-transport-stream bridge as a program of its own, so
// that it can be measured as a whole process beside another one doing the
// same job: it prints the rtmp:// address to publish to on a line of its own,
// sends the transport stream to udp://HOST:PORT, and ends when the publisher
// does. Exit status: 0 when the publisher ended its stream, 1 when the bridge
// failed, 2 for bad arguments.

#include "foundation/errors.h"
#include "transmit/rtmp_ts_bridge.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

using namespace tolvex;

namespace {

int usage()
{
    QTextStream(stderr) << "usage: rtmp2ts HOST:PORT [--callsign TEXT]\n";
    return 2;
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString callsign = QStringLiteral("N0CALL");
    QString target;
    while (!args.isEmpty()) {
        const QString arg = args.takeFirst();
        if (arg == u"--callsign" && !args.isEmpty())
            callsign = args.takeFirst();
        else if (arg.startsWith(u"--") || !target.isEmpty())
            return usage();
        else
            target = arg;
    }
    if (target.isEmpty())
        return usage();

    int status = 0;
    RtmpTsBridge bridge(
        [&](const MediaFailure &failure) {
            QTextStream(stderr) << "rtmp2ts: " << failure.message() << "\n";
            status = 1;
        },
        false, true);
    bridge.start(QUrl(QStringLiteral("udp://") + target), false, callsign)
        .then(
            [](const QUrl &url) {
                std::printf("%s\n", url.toString().toUtf8().constData());
                std::fflush(stdout);
            },
            [&](const std::exception &error) {
                QTextStream(stderr) << "rtmp2ts: " << error.what() << "\n";
                status = 1;
                bridge.close();
            });
    while (!bridge.isClosed())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return status;
}
