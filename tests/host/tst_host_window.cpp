#include "host_application.h"
#include "main_host_window.h"
#include "native_publisher.h"
#include "publisher_channels.h"
#include "scripted_engine.h"

#include "method_channel.h"

#include <QtTest>

#include <QLabel>

using namespace tolvex;

class HostWindowTest : public QObject {
    Q_OBJECT
private slots:
    void windowHostsTheAppAndThePublisher();
    void closingTheLastWindowQuits();
};

void HostWindowTest::windowHostsTheAppAndThePublisher()
{
    QStringList journal;
    QStringList received;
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
    QTimer::singleShot(0, &window, &QWidget::close);
    // Only a guard against hanging: the loop ends as soon as the window closes.
    QTimer::singleShot(10000, qApp, [] { QCoreApplication::exit(1); });
    QCOMPARE(QApplication::exec(), 0);
}

int main(int argc, char **argv)
{
    HostApplication application(argc, argv);
    HostWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_host_window.moc"
