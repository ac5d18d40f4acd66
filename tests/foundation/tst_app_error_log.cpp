#include "foundation/app_log.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTest>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <thread>

using namespace tolvex;

namespace {

QStringList previousHandlerSaw;

void countingHandler(QtMsgType, const QMessageLogContext &, const QString &message)
{
    previousHandlerSaw.append(message);
}

Q_LOGGING_CATEGORY(boardCategory, "tolvex.board")

}  // namespace

class TestAppErrorLog : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    void keepsTheLastFortyOldestFirst()
    {
        for (int i = 1; i <= 45; ++i)
            AppErrorLog::record(QStringLiteral("error %1").arg(i));
        const QStringList entries = AppErrorLog::entries();
        QCOMPARE(entries.size(), 40);
        QVERIFY(entries.first().endsWith(QStringLiteral("Z error 6")));
        QVERIFY(entries.last().endsWith(QStringLiteral("Z error 45")));
        // "2024-05-01T12:00:00.123Z error 6": the time, one blank, the text.
        QVERIFY(QRegularExpression(QStringLiteral(
                                       R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?Z error 45$)"))
                    .match(entries.last())
                    .hasMatch());
    }

    void recordsQtWarningsAndHandsThemOn()
    {
        AppLogEnvironment env;
        env.folder = m_dir.path();
        AppLog::replaceFile(std::make_unique<AppLogFile>(env));
        AppLog::open();

        qInstallMessageHandler(countingHandler);
        AppErrorLog::install();
        AppErrorLog::install();  // a second call changes nothing
        QVERIFY(AppErrorLog::installed());

        qCWarning(boardCategory, "paint failed token=abcdef");
        qDebug("just chatter");

        QCOMPARE(previousHandlerSaw,
                 QStringList({QStringLiteral("paint failed token=abcdef"),
                              QStringLiteral("just chatter")}));
        QVERIFY(AppErrorLog::entries().last().endsWith(QStringLiteral(" paint failed token=abcdef")));
        QVERIFY(!AppErrorLog::entries().last().contains(QStringLiteral("chatter")));

        QFile file(QDir(m_dir.path()).filePath(QStringLiteral("app.log")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        QVERIFY(text.contains(
            QStringLiteral("[qt] ERROR paint failed token=[redacted] (tolvex.board)\n")));
        QVERIFY(!text.contains(QStringLiteral("chatter")));
        AppLog::replaceFile(nullptr);
    }

    void logsAnUncaughtExceptionThenLetsTheProcessEnd()
    {
        QTemporaryDir dir;
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            std::signal(SIGABRT, SIG_DFL);  // not QtTest's crash report
            AppLogEnvironment env;
            env.folder = dir.path();
            AppLog::replaceFile(std::make_unique<AppLogFile>(env));
            AppLog::open();
            AppErrorLog::install();
            std::thread([] { throw std::runtime_error("boom on a worker"); }).join();
            _exit(0);
        }
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        // The previous handler still ran: the process ended as uncaught
        // exceptions end it.
        QVERIFY(WIFSIGNALED(status));
        QCOMPARE(WTERMSIG(status), SIGABRT);

        QFile file(QDir(dir.path()).filePath(QStringLiteral("app.log")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        QVERIFY2(text.contains(QStringLiteral("[uncaught] ERROR boom on a worker\n")), qPrintable(text));
    }
};

QTEST_GUILESS_MAIN(TestAppErrorLog)
#include "tst_app_error_log.moc"
