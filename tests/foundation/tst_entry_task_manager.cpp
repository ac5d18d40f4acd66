// The entry in a process started as a board task manager. The entry runs
// once per process, so this program holds only the task-manager case.

#include "app_entry.h"
#include "foundation/app_error_log.h"
#include "taskmanager/board_task_manager_app.h"
#include "taskmanager/task_manager_args.h"

#include "app_view.h"

#include <QtTest>

#include <QTemporaryDir>

using namespace tolvex;

class EntryTaskManagerTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void boardFromArguments_data();
    void boardFromArguments();
    void boardCarriesTheApiAddressEverywhere();
    void taskManagerOpensNoLogAndInstallsNoHooks();
    void argumentsReadBack_data();
    void argumentsReadBack();
    void invalidSwitchesEndWithAReason_data();
    void invalidSwitchesEndWithAReason();

private:
    QTemporaryDir m_data;
};

void EntryTaskManagerTest::initTestCase()
{
    QVERIFY(m_data.isValid());
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_data.path()));
    QCoreApplication::setApplicationName("TOLVEX");
}

void EntryTaskManagerTest::boardFromArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("board");
    QTest::addColumn<QString>("uuid");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("host");

    const QString flag = "--board-task-manager";
    const QString api = "--board-api=http://192.168.2.1:8087/api";
    const QString uuid = "--board-uuid=b-1";
    QTest::newRow("all three") << QStringList{"tolvex", flag, api, uuid} << true << "b-1" << "192.168.2.1"
                               << "192.168.2.1";
    QTest::newRow("named, with host") << QStringList{"tolvex", uuid, "--board-name=Roof", flag, api,
                                                     "--board-host=pluto.local"}
                                      << true << "b-1" << "Roof" << "pluto.local";
    QTest::newRow("first of repeated") << QStringList{flag, api, uuid, "--board-uuid=b-2"} << true << "b-1"
                                       << "192.168.2.1" << "192.168.2.1";
    QTest::newRow("no flag") << QStringList{"tolvex", api, uuid} << false << "" << "" << "";
    QTest::newRow("flag with a value") << QStringList{"--board-task-manager=1", api, uuid} << false << "" << ""
                                       << "";
    QTest::newRow("no api") << QStringList{flag, uuid} << false << "" << "" << "";
    QTest::newRow("no uuid") << QStringList{flag, api} << false << "" << "" << "";
    QTest::newRow("https api") << QStringList{flag, "--board-api=https://192.168.2.1/", uuid} << false << "" << ""
                               << "";
    QTest::newRow("api without host") << QStringList{flag, "--board-api=http:///api", uuid} << false << "" << ""
                                      << "";
    QTest::newRow("api not a url") << QStringList{flag, "--board-api=http://exa mple/", uuid} << false << "" << ""
                                   << "";
    QTest::newRow("nothing") << QStringList() << false << "" << "" << "";
}

void EntryTaskManagerTest::boardFromArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, board);
    QFETCH(QString, uuid);
    QFETCH(QString, name);
    QFETCH(QString, host);
    const std::optional<DvbDevice> device = boardFromTaskManagerArgs(arguments);
    QCOMPARE(device.has_value(), board);
    if (!device)
        return;
    QCOMPARE(device->uuid(), uuid);
    QCOMPARE(device->friendlyName(), name);
    QCOMPARE(device->host(), host);
}

void EntryTaskManagerTest::boardCarriesTheApiAddressEverywhere()
{
    const std::optional<DvbDevice> device = boardFromTaskManagerArgs(
        {"--board-task-manager", "--board-api=http://10.0.0.5:8087/", "--board-uuid=u"});
    QVERIFY(device);
    const QUrl api("http://10.0.0.5:8087/");
    QCOMPARE(device->model(), QString());
    QVERIFY(!device->rxPresent());
    QVERIFY(device->txPresent());
    for (const QUrl &address :
         {device->rxStatus(), device->rxStream(), device->txStatus(), device->txApiBase(), device->rtmpIngest()})
        QCOMPARE(address, api);
}

void EntryTaskManagerTest::taskManagerOpensNoLogAndInstallsNoHooks()
{
    QWidget window;
    auto *view = new AppView([](AppView &v, const QStringList &a) { runApp(v, a); },
                             {"tolvex", "--board-task-manager", "--board-api=http://127.0.27.1:8088/",
                              "--board-uuid=u", "--board-name=Shack"},
                             &window);
    QSignalSpy finished(view, &AppView::entryFinished);
    QVERIFY(finished.wait(30000));
    auto *root = qobject_cast<BoardTaskManagerApp *>(view->root());
    QVERIFY(root);
    QCOMPARE(window.windowTitle(), QString::fromUtf8("Board Task Manager \u2014 Shack"));
    QCOMPARE(root->palette().color(QPalette::Window), QColor(0xFF070C12));
    QVERIFY(!AppErrorLog::installed());
    QTest::qWait(50);
    QVERIFY(!QFileInfo::exists(m_data.filePath("TOLVEX/app.log")));
    QVERIFY(!QFileInfo::exists(m_data.filePath("TOLVEX")));
}

void EntryTaskManagerTest::argumentsReadBack_data()
{
    QTest::addColumn<QString>("api");
    QTest::addColumn<QString>("argument");
    QTest::newRow("plain") << "http://192.168.2.1:8088/api/tx/" << "--board-api=http://192.168.2.1:8088/api/tx/";
    // Written decoded, the space would make the address invalid for the reader.
    QTest::newRow("escaped space") << "http://192.168.2.1:8088/roof%20board/api/tx/"
                                   << "--board-api=http://192.168.2.1:8088/roof%20board/api/tx/";
}

void EntryTaskManagerTest::argumentsReadBack()
{
    QFETCH(QString, api);
    QFETCH(QString, argument);
    const DvbDevice board = DvbDevice::forTaskManager("b 1", "Roof board", "pluto.local", QUrl(api));
    const QStringList arguments = boardTaskManagerArgs(board);
    QCOMPARE(arguments, (QStringList{"--board-task-manager", "--board-uuid=b 1", "--board-name=Roof board",
                                     "--board-host=pluto.local", argument}));
    const std::optional<DvbDevice> read = boardFromTaskManagerArgs(QStringList{"tolvex"} + arguments);
    QVERIFY(read);
    QCOMPARE(*read, board);
    QCOMPARE(taskManagerArgsProblem(arguments), std::nullopt);
    QCOMPARE(taskManagerArgsProblem({"tolvex"}), std::nullopt);
}

void EntryTaskManagerTest::invalidSwitchesEndWithAReason_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no api") << QStringList{"--board-task-manager", "--board-uuid=u"}
                            << "Invalid board task manager arguments: --board-api= is missing.";
    QTest::newRow("https api") << QStringList{"--board-task-manager", "--board-uuid=u", "--board-api=https://h/"}
                               << "Invalid board task manager arguments: --board-api= must be an http address "
                                  "with a host, not \"https://h/\".";
    QTest::newRow("no uuid") << QStringList{"--board-task-manager", "--board-api=http://h/"}
                             << "Invalid board task manager arguments: --board-uuid= is missing.";
}

void EntryTaskManagerTest::invalidSwitchesEndWithAReason()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, reason);
    QCOMPARE(taskManagerArgsProblem(arguments), std::optional<QString>(reason));
    QWidget window;
    auto *view = new AppView([](AppView &v, const QStringList &a) { runApp(v, a); }, arguments, &window);
    QSignalSpy failed(view, &AppView::entryFailed);
    QSignalSpy finished(view, &AppView::entryFinished);
    QVERIFY(finished.wait(30000));
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed[0][0].toString(), reason);
    QVERIFY(!view->root());
    QVERIFY(!AppErrorLog::installed());
}

QTEST_MAIN(EntryTaskManagerTest)
#include "tst_entry_task_manager.moc"
