/*
 * Tests a window that hosts an application entry and a media publisher, both within this process
 * and as a whole program. Three tests build MainHostWindow around a ScriptedEngine and then watch
 * the entry's arguments, a channel call, the closing of the window or the failure signal. The
 * fourth starts this same executable again with a flag, which main() answers by running the host
 * in place of the tests. Two temporary folders serve them: one takes the data written, the other
 * holds no player library.
 */
#include "app_entry.h"
#include "host_application.h"
#include "host_main.h"
#include "main_host_window.h"
#include "native_publisher.h"
#include "publisher_channels.h"
#include "scripted_engine.h"

#include "method_channel.h"

#include <QtTest>

#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>

#include <cstring>

using namespace tolvex;

class HostWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void windowHostsTheAppAndThePublisher();
    void closingTheLastWindowQuits();
    void missingPlayerLibraryShowsNoWindow();
    void missingPlayerLibraryEndsTheProgram();

private:
    QTemporaryDir m_data;
    // Nothing is put in here, so a library path inside it names no file and loading must fail.
    QTemporaryDir m_noPlayer;
};

// The host program itself, in a child process of this test, with the
// player library looked for only in `folder`.
constexpr const char *runHostFlag = "--run-host-with-player-folder";

void HostWindowTest::initTestCase()
{
    QVERIFY(m_data.isValid() && m_noPlayer.isValid());
    // The station's entry opens its log; keep it out of the user's folders.
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_data.path()));
}

void HostWindowTest::windowHostsTheAppAndThePublisher()
{
    QStringList journal;
    QStringList received;
    // The lambdas hold journal and received by reference, so both are declared before the window
    // and outlive it.
    MainHostWindow window(
        [&](AppView &view, const QStringList &arguments) {
            received = arguments;
            view.setRoot(new QLabel("station"), "TOLVEX");
        },
        {"tolvex", "--board-task-manager"},
        [&](NativePublisher &publisher) { return std::make_unique<testing::ScriptedEngine>(publisher, journal); });
    QCOMPARE(window.windowTitle(), QString("TOLVEX"));
    QCOMPARE(window.minimumSize(), QSize(800, 600));
    QVERIFY(window.publisher());
    window.show();
    QTRY_COMPARE(received, (QStringList{"tolvex", "--board-task-manager"}));

    PluginRegistrar *registrar = window.view()->registrarForPlugin(publisherPluginKey);
    MethodChannel channel(registrar->messenger(), publisherMethodChannel);
    const MethodReply reply = QCoro::waitFor(channel.call("initialize"));
    QCOMPARE(reply.kind, MethodReply::Kind::Success);
    // The whole list is compared, so a second registration would fail the test as well.
    QCOMPARE(journal, QStringList{"registerSessionFactory"});
}

void HostWindowTest::closingTheLastWindowQuits()
{
    QVERIFY(QGuiApplication::quitOnLastWindowClosed());
    QStringList journal;
    MainHostWindow window({}, {}, [&](NativePublisher &publisher) {
        return std::make_unique<testing::ScriptedEngine>(publisher, journal);
    });
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Queued, so the close happens inside exec(). Exit code 0 then shows that the close ended the
    // loop, since the guard leaves with 1.
    QTimer::singleShot(0, &window, &QWidget::close);
    // Only a guard against hanging: the loop ends as soon as the window closes.
    QTimer::singleShot(10000, qApp, [] { QCoreApplication::exit(1); });
    QCOMPARE(QApplication::exec(), 0);
}

void HostWindowTest::missingPlayerLibraryShowsNoWindow()
{
    QStringList journal;
    const QStringList candidates{m_noPlayer.filePath("libmpv.so.2")};
    MainHostWindow window(
        [&](AppView &view, const QStringList &arguments) { runApp(view, arguments, candidates); }, {"tolvex"},
        [&](NativePublisher &publisher) { return std::make_unique<testing::ScriptedEngine>(publisher, journal); });
    QSignalSpy failed(&window, &MainHostWindow::startFailed);
    QSignalSpy finished(window.view(), &AppView::entryFinished);
    window.showWhenStarted();
    // wait() counts only signals that arrive after it is called, so the entry has to finish from
    // the event loop and not within showWhenStarted().
    QVERIFY(finished.wait());
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.first().first().toString(), QString("Could not load the media player library libmpv.so.2."));
    QVERIFY(!window.isVisible());
    QVERIFY(!window.view()->root());
}

void HostWindowTest::missingPlayerLibraryEndsTheProgram()
{
    QProcess host;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_DATA_HOME", m_data.path());
    host.setProcessEnvironment(environment);
    host.start(QCoreApplication::applicationFilePath(), {runHostFlag, m_noPlayer.path()});
    QVERIFY(host.waitForFinished(60000));
    // A crash can also leave a non-zero exit code, so a normal exit is checked separately.
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QVERIFY(host.exitCode() != 0);
    const QString error = QString::fromLocal8Bit(host.readAllStandardError());
    QVERIFY2(error.contains("Could not load the media player library libmpv.so.2."), qPrintable(error));
}

int main(int argc, char **argv)
{
    // Tested before qExec() reads the arguments, as it would reject a flag it does not know.
    // Returning here also keeps the child from running the tests and starting children of its own.
    if (argc == 3 && std::strcmp(argv[1], runHostFlag) == 0) {
        const QStringList candidates{QDir(QString::fromLocal8Bit(argv[2])).filePath("libmpv.so.2")};
        return runHost(argc, argv, candidates);
    }
    HostApplication application(argc, argv);
    HostWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_host_window.moc"
