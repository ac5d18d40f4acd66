// The entry in a station process. The entry runs once per process, so this
// program holds only the station case.

#include "app_entry.h"
#include "foundation/app_error_log.h"
#include "station_app.h"

#include "app_view.h"

#include <QtTest>

#include <QLineEdit>
#include <QTemporaryDir>

using namespace tolvex;

class EntryStationTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void stationStartsWithHooksLogAndPlayer();

private:
    QTemporaryDir m_data;
};

void EntryStationTest::initTestCase()
{
    QVERIFY(m_data.isValid());
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_data.path()));
    // The station would play the repeater's stream, which is no loopback address.
    qputenv("TOLVEX_NO_RECEIVE", "1");
    // A player path that does not load: the system library serves instead.
    qputenv("LIBMPV_LIBRARY_PATH", "/nonexistent/libmpv.so.2");
    QCoreApplication::setApplicationName("TOLVEX");
}

void EntryStationTest::stationStartsWithHooksLogAndPlayer()
{
    QWidget window;
    auto *view = new AppView([](AppView &v, const QStringList &a) { runApp(v, a); }, {"tolvex"}, &window);
    QSignalSpy finished(view, &AppView::entryFinished);
    QVERIFY(finished.wait(30000));
    // Straight after the entry, before the log has had its turn on the
    // loop, an error reaches the installed hook.
    QVERIFY(AppErrorLog::installed());
    qCritical("early failure at start-up");

    auto *root = qobject_cast<StationApp *>(view->root());
    QVERIFY(root);
    QCOMPARE(window.windowTitle(), QString("TOLVEX"));
    QCOMPARE(root->locale(), QLocale(QLocale::English, QLocale::UnitedStates));
    QCOMPARE(root->palette().color(QPalette::Window), QColor(0xFF070C12));
    QCOMPARE(root->palette().color(QPalette::Base), QColor(0xFF111B25));
    QCOMPARE(root->palette().color(QPalette::Highlight), QColor(0xFF49DCB1));
    QVERIFY(root->styleSheet().contains("QLineEdit"));

    const QString logPath = m_data.filePath("TOLVEX/app.log");
    QTRY_VERIFY(QFileInfo::exists(logPath));
    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
    QVERIFY(!lines.isEmpty());
    QVERIFY2(lines[0].contains("[app] start version="), qPrintable(lines[0]));
    int early = -1;
    for (int i = 0; i < lines.size(); ++i) {
        if (lines[i].contains("early failure at start-up"))
            early = i;
    }
    QVERIFY2(early > 0, qPrintable(lines.join('\n')));
    QVERIFY(AppErrorLog::entries().join('\n').contains("early failure at start-up"));
}

QTEST_MAIN(EntryStationTest)
#include "tst_entry_station.moc"
