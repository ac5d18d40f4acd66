/*
 * Checks the list of recent errors and the hooks that feed it, using the real process-wide state
 * of AppErrorLog, AppLog and PlatformErrors. A test raises an error, then looks in three places:
 * the entries in memory, the new bytes of app.log, and the lists filled by the handlers that were
 * there before. That state lasts from one test to the next, so the entries left by the first test
 * are still there when the hooks are tested. The exception that ends its process is thrown in a
 * forked child, whose log the parent then reads.
 */
#include "foundation/app_error_log.h"
#include "foundation/app_log.h"

#include "platform_errors.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTest>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <stdexcept>
#include <thread>

using namespace tolvex;

namespace {

// Filled by the handlers that were set before AppErrorLog::install(). Both lists are cleared for
// each row, so their sizes show what a single raise() passed on.
QStringList previousHandlerSaw;
QStringList previousHookSaw;

void countingHandler(QtMsgType, const QMessageLogContext &, const QString &message)
{
    previousHandlerSaw.append(message);
}

Q_LOGGING_CATEGORY(boardCategory, "tolvex.board")
Q_LOGGING_CATEGORY(xcbCategory, "qt.qpa.xcb")

}  // namespace

class TestAppErrorLog : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    void keepsTheLastFortyOldestFirst()
    {
        // Five more than the list holds: errors 1 to 5 fall off the front, which leaves 6 to 45.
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

    void hooksRecordAndLogErrorsOnly_data()
    {
        QTest::addColumn<std::function<void()>>("raise");
        QTest::addColumn<QString>("recorded");  // empty: not an error
        QTest::addColumn<QString>("logged");
        // The entry in memory keeps token=abcdef as it was raised, while the line in the file has
        // it redacted. The stack is only blanks and a newline, so it adds no lines to the log.
        QTest::newRow("toolkit error")
            << std::function<void()>([] {
                   PlatformErrors::reportToolkitError("paint failed token=abcdef", "Qt Widgets", "  \n");
               })
            << "paint failed token=abcdef" << "[qt] ERROR paint failed token=[redacted] (Qt Widgets)\n";
        QTest::newRow("uncaught with stack")
            << std::function<void()>([] { PlatformErrors::reportUncaught("entry failed", "frame 1\nframe 2\n"); })
            << "entry failed" << "[uncaught] ERROR entry failed\nframe 1\nframe 2\n";
        // The name in brackets comes from the logging category: qt.qpa.xcb is logged as Qt GUI,
        // and tolvex.board below as TOLVEX.
        QTest::newRow("critical message")
            << std::function<void()>([] { qCCritical(xcbCategory, "could not connect to display"); })
            << "could not connect to display" << "[qt] ERROR could not connect to display (Qt GUI)\n";
        QTest::newRow("own category")
            << std::function<void()>([] { qCCritical(boardCategory, "reply lost"); }) << "reply lost"
            << "[qt] ERROR reply lost (TOLVEX)\n";
        QTest::newRow("warning") << std::function<void()>([] { qCWarning(boardCategory, "a warning"); })
                                 << QString() << "a warning";
        QTest::newRow("debug") << std::function<void()>([] { qDebug("just chatter"); }) << QString()
                               << "just chatter";
    }

    void hooksRecordAndLogErrorsOnly()
    {
        QFETCH(std::function<void()>, raise);
        QFETCH(QString, recorded);
        QFETCH(QString, logged);
        // The hooks belong to the process, so one row sets them up for all rows. The old handlers
        // go in before install(), because the last check expects errors to be passed on to them.
        if (!AppErrorLog::installed()) {
            AppLogEnvironment env;
            env.folder = m_dir.path();
            AppLog::replaceFile(std::make_unique<AppLogFile>(env));
            AppLog::open();
            qInstallMessageHandler(countingHandler);
            PlatformErrors::setToolkitErrorHook(
                [](const QString &description, const QString &, const QString &) { previousHookSaw << description; });
            PlatformErrors::setUncaughtErrorHook([](const QString &error, const QString &) { previousHookSaw << error; });
            AppErrorLog::install();
            AppErrorLog::install();  // a second call changes nothing
        }
        previousHandlerSaw.clear();
        previousHookSaw.clear();
        const QStringList entriesBefore = AppErrorLog::entries();
        QFile file(QDir(m_dir.path()).filePath(QStringLiteral("app.log")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Start at the end, so that readAll() below returns only what raise() has written.
        file.seek(file.size());

        raise();

        const QString written = QString::fromUtf8(file.readAll());
        const QStringList entries = AppErrorLog::entries();
        // A message that is no error leaves both the list and the file unchanged, and reaches the
        // old handler once with its text as it was.
        if (recorded.isEmpty()) {
            QCOMPARE(entries, entriesBefore);
            QCOMPARE(written, QString());
            QCOMPARE(previousHandlerSaw, QStringList{logged});
            return;
        }
        QCOMPARE(entries.size(), std::min<qsizetype>(entriesBefore.size() + 1, AppErrorLog::capacity));
        // A full list drops its oldest entry: 40 before gives min(41, 40) = 40 after, and mid(1)
        // skips the dropped one. From an empty list the size becomes 1 and mid(0) skips nothing.
        QCOMPARE(entries.mid(0, entries.size() - 1), entriesBefore.mid(entriesBefore.size() + 1 - entries.size()));
        QVERIFY2(entries.last().endsWith(u' ' + recorded), qPrintable(entries.last()));
        // Once, whole, with the library named once.
        QVERIFY2(written.endsWith(logged) && written.count(logged) == 1, qPrintable(written));
        QCOMPARE(written.count(u'('), logged.count(u'('));
        // Each error still reaches the hook or handler that was there before.
        QCOMPARE(previousHookSaw.size() + previousHandlerSaw.size(), 1);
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
            // An exception that leaves a thread's function calls std::terminate. If the process
            // survived that, _exit(0) would end it normally and the WIFSIGNALED check in the
            // parent would fail. _exit runs no destructors, so the child does not delete the
            // folder that the parent reads.
            std::thread([] { throw std::runtime_error("boom on a worker"); }).join();
            _exit(0);
        }
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        // The previous handler still ran: the process ended as uncaught
        // exceptions end it.
        QVERIFY(WIFSIGNALED(status));
        QCOMPARE(WTERMSIG(status), SIGABRT);

        // The abort gave the child no chance to close its log, so the line must have reached the
        // file before the process ended.
        QFile file(QDir(dir.path()).filePath(QStringLiteral("app.log")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        QVERIFY2(text.contains(QStringLiteral("[uncaught] ERROR boom on a worker\n")), qPrintable(text));
    }
};

QTEST_GUILESS_MAIN(TestAppErrorLog)
#include "tst_app_error_log.moc"
