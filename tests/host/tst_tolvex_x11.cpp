// Starts the real program on the X server that xvfb-run provides, finds its
// window by title and keeps a screenshot of it under the build folder.

#include "x11_window.h"

#include <QtTest>

#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

using namespace tolvex;

// Runs the built program as a child process in a throwaway home, waits until its window can be
// found on the X server, then has ffmpeg copy that rectangle of the screen to a PNG. The window's
// geometry feeds both the grab and the check of the picture's size, so the window must be found
// first. The program has to be running still after the grab, before it is asked to end.
class TolvexX11Test : public QObject {
    Q_OBJECT
private slots:
    void showsItsWindow();
};

void TolvexX11Test::showsItsWindow()
{
    QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "runs under xvfb-run");
    // Declared before the process, so it is destroyed after it: a check that fails early still
    // kills the program before its home is deleted.
    QTemporaryDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("HOME", home.path());
    environment.insert("XDG_DATA_HOME", home.filePath("data"));
    environment.insert("XDG_CONFIG_HOME", home.filePath("config"));
    environment.insert("TOLVEX_NO_RECEIVE", "1");

    QProcess tolvex;
    tolvex.setProcessEnvironment(environment);
    tolvex.setProcessChannelMode(QProcess::ForwardedChannels);
    tolvex.start(TOLVEX_PROGRAM, {});
    QVERIFY(tolvex.waitForStarted(10000));

    std::optional<test::X11Window> window;
    QVERIFY(QTest::qWaitFor([&] { return (window = test::findX11Window("TOLVEX")).has_value(); }, 20000));
    QVERIFY2(window->width >= 800 && window->height >= 600,
             qPrintable(QString("window is %1x%2").arg(window->width).arg(window->height)));

    QVERIFY(QDir().mkpath(ARTIFACT_DIR));
    const QString screenshot = QString(ARTIFACT_DIR) + "/tolvex-window.png";
    // A picture left by an earlier run must not pass for this one if ffmpeg writes nothing.
    QFile::remove(screenshot);
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "x11grab", "-video_size",
                            QString("%1x%2").arg(window->width).arg(window->height), "-i",
                            QString("%1+%2,%3").arg(qEnvironmentVariable("DISPLAY")).arg(window->x).arg(window->y),
                            "-frames:v", "1", "-y", screenshot});
    QVERIFY(ffmpeg.waitForFinished(30000));
    QCOMPARE(ffmpeg.exitCode(), 0);
    const QImage image(screenshot);
    QCOMPARE(image.size(), QSize(window->width, window->height));

    QCOMPARE(tolvex.state(), QProcess::Running);
    tolvex.terminate();
    QVERIFY(tolvex.waitForFinished(10000));
}

QTEST_GUILESS_MAIN(TolvexX11Test)
#include "tst_tolvex_x11.moc"
