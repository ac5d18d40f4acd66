/*
 * A captured window is written as a path and read back, and window lists from the host are
 * filtered and sorted. The same path goes through two readers: captureWindowId gives the bare
 * number, while CaptureWindow::parse is stricter and gives a whole window. The last test calls
 * listWindows and pickWindow on a scripted host and checks what becomes of good, empty and
 * malformed answers.
 */
#include "scripted_host.h"
#include "task_outcome.h"
#include "transmit/capture_path.h"
#include "transmit/capture_window.h"
#include "transmit/host_publisher.h"

#include <QTest>

using namespace tolvex;
using namespace tolvex::testing;

class TestCaptureWindow : public QObject {
    Q_OBJECT

private slots:
    // The id table the host's reading shares: the parser is the same header.
    void windowIds_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<qint64>("hostId");   // -1: the host refuses it
        QTest::addColumn<qint64>("appId");    // -1: no window for the station
        QTest::addColumn<QString>("title");
        const QString prefix = QStringLiteral("tolvex-capture:window:");
        // The first colon after the number ends it; later colons belong to the title.
        QTest::newRow("title with colon") << prefix + "42:My: Title" << qint64(42) << qint64(42) << "My: Title";
        QTest::newRow("no title") << prefix + "42" << qint64(42) << qint64(42) << "";
        QTest::newRow("empty title") << prefix + "42:" << qint64(42) << qint64(42) << "";
        // Zero is where the two readers differ: captureWindowId returns it as a number, while
        // parse gives no window.
        QTest::newRow("zero") << prefix + "0:x" << qint64(0) << qint64(-1) << "";
        QTest::newRow("letters") << prefix + "abc" << qint64(-1) << qint64(-1) << "";
        QTest::newRow("empty number") << prefix + ":x" << qint64(-1) << qint64(-1) << "";
        QTest::newRow("sign") << prefix + "+5:x" << qint64(-1) << qint64(-1) << "";
        // This is the largest unsigned 32-bit value. One more is refused, not wrapped to 0.
        QTest::newRow("largest") << prefix + "4294967295:x" << qint64(4294967295) << qint64(4294967295) << "x";
        QTest::newRow("beyond 32 bits") << prefix + "4294967296:x" << qint64(-1) << qint64(-1) << "";
        QTest::newRow("other prefix") << "/home/op/clip.mp4" << qint64(-1) << qint64(-1) << "";
    }
    void windowIds()
    {
        QFETCH(QString, path);
        QFETCH(qint64, hostId);
        QFETCH(qint64, appId);
        QFETCH(QString, title);
        const auto id = captureWindowId(path);
        QCOMPARE(id ? qint64(*id) : qint64(-1), hostId);
        const auto window = CaptureWindow::parse(path);
        QCOMPARE(window ? window->id : qint64(-1), appId);
        if (window) {
            QCOMPARE(window->title, title);
            // The path carries no app name, so a parsed window has an empty one.
            QCOMPARE(window->app, QString());
            // Reading the written path again must give an equal window. A path without a title and
            // one with an empty title need to agree only as windows, not as text.
            QCOMPARE(CaptureWindow::parse(window->path()), window);
        }
    }

    void path()
    {
        // The app name Editor is left out of the path, so it is lost when the path is parsed.
        const CaptureWindow window{42, QStringLiteral("Notes"), QStringLiteral("Editor")};
        QCOMPARE(window.path(), QStringLiteral("tolvex-capture:window:42:Notes"));
    }

    void nativeList()
    {
        // One of the five entries survives. Id 0, an empty title, an id given as text and an entry
        // that is no map are each skipped without spoiling the rest, and a missing app becomes an
        // empty string.
        const QVariantList maps{
            QVariantMap{{"id", 0}, {"title", "A"}},
            QVariantMap{{"id", 5}, {"title", ""}},
            QVariantMap{{"id", 7}, {"title", "B"}},
            QVariantMap{{"id", "8"}, {"title", "C"}},
            QVariant("not a map"),
        };
        QCOMPARE(parseNativeWindows(maps), (QList<CaptureWindow>{{7, "B", ""}}));
    }

    void sorting()
    {
        // The app name counts before the title: X would come first by title, but its app b puts it
        // last.
        const QList<CaptureWindow> windows{{1, "X", "b"}, {2, "y", "A"}, {3, "Z", "a"}};
        QCOMPARE(sortCaptureWindows(windows), (QList<CaptureWindow>{{2, "y", "A"}, {3, "Z", "a"}, {1, "X", "b"}}));
    }

    void hostCalls()
    {
        Messenger messenger;
        ScriptedHost host(messenger, publisherMethodChannelName, {});
        // The channel shares the messenger with the host, so its calls are answered from the
        // script, which may change between calls.
        MethodChannel channel(&messenger, publisherMethodChannelName);
        host.script["listWindows"].value = QVariantList{QVariantMap{{"id", 3}, {"title", "T"}, {"app", "Term"}}};
        QCOMPARE(*finish(listCaptureWindows(channel))->value, (QList<CaptureWindow>{{3, "T", "Term"}}));
        // A null answer is read as an empty list and not as an error.
        host.script["listWindows"].value = QVariant();
        QVERIFY(finish(listCaptureWindows(channel))->value->isEmpty());

        host.script["pickWindow"].value = QVariant();
        // The star opens the outcome and the exclamation mark tests the optional window inside:
        // the call succeeded, but no window was picked.
        QVERIFY(!*finish(pickWindowByClick(channel))->value);
        QCOMPARE(host.last("pickWindow")->arguments, QVariant(QVariantMap{{"timeoutMs", 30000}}));
        // An app of the wrong type is replaced by an empty string and does not cost the window.
        host.script["pickWindow"].value = QVariantMap{{"id", 9}, {"title", "Picked"}, {"app", 4}};
        QCOMPARE(*finish(pickWindowByClick(channel))->value, (CaptureWindow{9, "Picked", ""}));
        // Id 0 is no window here either, even with a title.
        host.script["pickWindow"].value = QVariantMap{{"id", 0}, {"title", "Desktop"}};
        QVERIFY(!*finish(pickWindowByClick(channel))->value);
    }
};

QTEST_GUILESS_MAIN(TestCaptureWindow)
#include "tst_capture_window.moc"
