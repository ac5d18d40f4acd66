// The window capture's arithmetic and paths, without a display.

#include "x11_windows.h"

#include <QtTest>

using namespace tolvex;

// Tables drive the size and path checks: each function ending in _data fills the rows, and the
// test it is named after runs once per row and compares the result with the row's last column. The
// display test stands apart: it unsets DISPLAY for the whole process and does not restore it.
class WindowCaptureTest : public QObject {
    Q_OBJECT
private slots:
    void outputSize_data();
    void outputSize();
    void windowNumberOfAPath_data();
    void windowNumberOfAPath();
    void noDisplayListsNothing();
};

void WindowCaptureTest::outputSize_data()
{
    QTest::addColumn<QSize>("window");
    QTest::addColumn<QSize>("captured");
    QTest::newRow("full HD") << QSize(1920, 1080) << QSize(1280, 720);
    // The tighter side sets the scale: 720 / 1600 is 0.45 against 1280 / 2560 at 0.5, so the width
    // becomes 2560 * 0.45 = 1152.
    QTest::newRow("16:10") << QSize(2560, 1600) << QSize(1152, 720);
    QTest::newRow("small, scaled up") << QSize(400, 300) << QSize(960, 720);
    QTest::newRow("wide") << QSize(1000, 200) << QSize(1280, 256);
    // 720 / 481 makes the width about 959.5, which goes down to the even 958, not up to 960.
    QTest::newRow("odd width made even") << QSize(641, 481) << QSize(958, 720);
    QTest::newRow("empty") << QSize(0, 0) << QSize(2, 2);
}

void WindowCaptureTest::outputSize()
{
    QFETCH(QSize, window);
    QFETCH(QSize, captured);
    QCOMPARE(captureOutputSize(window.width(), window.height()), captured);
}

void WindowCaptureTest::windowNumberOfAPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<qint64>("window");  // -1: none
    QTest::newRow("number") << "tolvex-capture:window:42" << qint64(42);
    QTest::newRow("number and title") << "tolvex-capture:window:42:a:b" << qint64(42);
    // The number has to fit 32 bits: 4294967295 is the last that does, and one more gives none
    // instead of wrapping to 0.
    QTest::newRow("largest") << "tolvex-capture:window:4294967295:x" << qint64(4294967295);
    QTest::newRow("too large") << "tolvex-capture:window:4294967296" << qint64(-1);
    QTest::newRow("nothing") << "tolvex-capture:window:" << qint64(-1);
    QTest::newRow("title only") << "tolvex-capture:window::Title" << qint64(-1);
    QTest::newRow("letters") << "tolvex-capture:window:abc:Title" << qint64(-1);
    QTest::newRow("signed") << "tolvex-capture:window:+42" << qint64(-1);
    QTest::newRow("spaced") << "tolvex-capture:window: 42" << qint64(-1);
    QTest::newRow("other prefix") << "/tmp/42.mp4" << qint64(-1);
}

void WindowCaptureTest::windowNumberOfAPath()
{
    QFETCH(QString, path);
    QFETCH(qint64, window);
    const std::optional<quint32> read = windowID(path);
    // No quint32 becomes -1 when widened to qint64, so -1 can stand for none.
    QCOMPARE(read ? qint64(*read) : qint64(-1), window);
}

void WindowCaptureTest::noDisplayListsNothing()
{
    qunsetenv("DISPLAY");
    X11Display display;
    QVERIFY(!display.connected());
    QVERIFY(display.windows().isEmpty());
}

QTEST_GUILESS_MAIN(WindowCaptureTest)
#include "tst_window_capture.moc"
