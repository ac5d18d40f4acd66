// Window capture on a real X server (xvfb-run) with a real window manager:
// a window of another program is listed, captured, picked with a real
// click, and its capture fails once the window is destroyed.

#include "clip_source.h"
#include "media_publisher_engine.h"
#include "native_error.h"
#include "native_publisher.h"
#include "preview_events.h"
#include "recording_media.h"
#include "x11_windows.h"

#include "texture_registry.h"

#include <QCoroTask>
#include <QDir>
#include <QProcess>
#include <QtTest>

using namespace tolvex;
using namespace tolvex::testing;

namespace {

// The sample window gets this colour as background and foreground, so its text vanishes and every
// probe of the captured picture can expect exactly this value.
const QColor windowColour(0, 192, 0);
const QString windowTitle = "Capture me";

// Opens a new display connection on each call, so polling it sees windows mapped since the last
// look. The first window with the exact title wins; nullopt means none is listed yet.
std::optional<QVariantMap> listed(const QString &title)
{
    X11Display display;
    for (const QVariant &window : display.windows())
        if (window.toMap().value("title") == title)
            return window.toMap();
    return std::nullopt;
}

// A capture running on its own thread, as the publisher runs one.
struct Capture {
    // The thread turns the way the player leaves run() into a short word in `ended`, which the
    // test thread polls. If run() returned without throwing, `ended` would stay null.
    Capture(quint32 window, std::shared_ptr<Mixer> mixer)
        : thread([this, window, mixer](std::stop_token stop) {
              try {
                  WindowCapturePlayer(window, mixer, std::make_shared<SteadyClipPacer>()).run(stop);
              } catch (const ClipCancelled &) {
                  ended = "cancelled";
              } catch (const NativeError &error) {
                  ended = error.which() == NativeError::captureFailed ? "captureFailed" : "other failure";
              }
          })
    {
    }
    // Declared before the thread on purpose: members are built in order and destroyed in reverse,
    // so this exists before the thread can write it and until the jthread has joined. Null means
    // no exception has ended the capture.
    std::atomic<const char *> ended{nullptr};
    std::jthread thread;
};

}  // namespace

// Qt Test runs the slots in the order declared, and that order matters: listsTheWindow fills
// m_listed for the later tests, and the last one destroys the window they all share.
class WindowCaptureX11Test : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void listsTheWindow();
    void capturesItsPicture();
    void picksItWithAClick();
    void aDestroyedWindowEndsTheCapture();

private:
    QProcess m_windowManager;
    QProcess m_window;
    QVariantMap m_listed;
};

void WindowCaptureX11Test::initTestCase()
{
    QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "runs under xvfb-run");
    m_windowManager.start("openbox", {"--sm-disable"});
    QVERIFY(m_windowManager.waitForStarted(10000));
    // A started process is not yet a managing one. The root property appears once the window
    // manager has announced itself.
    QVERIFY(QTest::qWaitFor(
        [] {
            QProcess xprop;
            xprop.start("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"});
            return xprop.waitForFinished(2000) && xprop.readAllStandardOutput().contains("window id");
        },
        15000));
    // A window mapped while the window manager still starts up may never be
    // managed; such a window is made again.
    for (int attempt = 0; attempt < 3 && !listed(windowTitle); ++attempt) {
        // On the first pass nothing is running and this does nothing; on later passes it removes
        // the unmanaged window before a new one is made.
        m_window.kill();
        m_window.waitForFinished(5000);
        m_window.start("xmessage", {"-title", windowTitle, "-bg", windowColour.name(), "-fg", windowColour.name(),
                                    "-geometry", "400x300+200+150", "-buttons", "", "TOLVEX"});
        QVERIFY(m_window.waitForStarted(10000));
        // The result is ignored because the loop condition asks again: a timeout leads to the next
        // attempt, at most three in all.
        QTest::qWaitFor([] { return listed(windowTitle).has_value(); }, 5000);
    }
}

void WindowCaptureX11Test::cleanupTestCase()
{
    m_window.kill();
    m_window.waitForFinished(5000);
    m_windowManager.terminate();
    m_windowManager.waitForFinished(5000);
}

void WindowCaptureX11Test::listsTheWindow()
{
    const std::optional<QVariantMap> window = listed(windowTitle);
    // A failed QVERIFY returns from the test, so the optional is only dereferenced when it holds a
    // window.
    QVERIFY(window);
    m_listed = *window;
    QCOMPARE(m_listed.value("app").toString(), QString("Xmessage"));
    QVERIFY(m_listed.value("id").toLongLong() > 0);
}

void WindowCaptureX11Test::capturesItsPicture()
{
    QVERIFY(!m_listed.isEmpty());
    QStringList journal;
    MediaScript script{journal, {}, {}};
    auto mixer = std::make_shared<RecordingMixer>(script);
    {
        Capture capture(quint32(m_listed.value("id").toLongLong()), mixer);
        // Three pictures show that the capture keeps delivering. If it ends early instead, the
        // failure message carries its reason.
        QVERIFY2(QTest::qWaitFor([&] { return mixer->videoPushed().size() >= 3; }, 15000),
                 capture.ended.load() ? capture.ended.load() : "still running");
        capture.thread.request_stop();
        // After the join `ended` can no longer change, so the comparison needs no waiting.
        capture.thread.join();
        QCOMPARE(capture.ended.load(), "cancelled");
    }
    const auto [track, picture] = mixer->videoPushed().back();
    QCOMPARE(track, 1);
    // The 400x300 window is scaled by 2.4 to fill the height: 300 * 2.4 = 720 and 400 * 2.4 = 960.
    QCOMPARE(picture.size(), QSize(960, 720));
    // One probe lies 20 pixels in from each corner (960 - 20 = 940, 720 - 20 = 700), so a border,
    // an offset or a wrong crop shows up as another colour.
    for (const QPoint probe : {QPoint(20, 20), QPoint(940, 20), QPoint(20, 700), QPoint(940, 700)})
        QCOMPARE(picture.pixelColor(probe), windowColour);
    QVERIFY(QDir().mkpath(SCREENSHOT_DIR));
    QVERIFY(picture.save(QString(SCREENSHOT_DIR) + "/window_capture.png"));
}

void WindowCaptureX11Test::picksItWithAClick()
{
    QVERIFY(!m_listed.isEmpty());
    QStringList journal;
    MediaScript script{journal, {}, {}};
    auto mixer = std::make_shared<RecordingMixer>(script);
    SteadyClock clock;
    TextureRegistry registry;
    PreviewEvents preview;
    MediaPublisherEngine *engine = nullptr;
    // The publisher takes ownership of the engine, so the test keeps only a raw pointer to call
    // pick() on. The mixer, clock, registry and preview are declared earlier and so outlive both.
    NativePublisher publisher(&registry, &preview, [&](NativePublisher &owner) {
        auto made = std::make_unique<MediaPublisherEngine>(
            owner,
            MediaLibrary{mixer, std::make_shared<RecordingSessions>(script), std::make_shared<FakeDevices>(), {}, {}, {}},
            clock, clock);
        engine = made.get();
        return made;
    });
    // The click comes well after picking has begun and noted the buttons,
    // and lasts as long as an operator's, beyond one poll of the buttons.
    QTimer::singleShot(1500, [] {
        // The window was asked for at 200,150 with 400x300 pixels, so 300,250 falls well inside
        // it.
        QProcess::startDetached("xdotool", {"mousemove", "300", "250", "mousedown", "1", "sleep", "0.2", "mouseup", "1"});
    });
    // waitFor runs an event loop while the coroutine is pending, which is what lets the click
    // timer above fire.
    const QVariant picked = QCoro::waitFor(engine->pick(10.0));
    QVERIFY(picked.isValid());
    QCOMPARE(picked.toMap().value("id"), m_listed.value("id"));
    QCOMPARE(picked.toMap().value("title").toString(), windowTitle);
}

void WindowCaptureX11Test::aDestroyedWindowEndsTheCapture()
{
    QVERIFY(!m_listed.isEmpty());
    QStringList journal;
    MediaScript script{journal, {}, {}};
    auto mixer = std::make_shared<RecordingMixer>(script);
    Capture capture(quint32(m_listed.value("id").toLongLong()), mixer);
    // A first picture proves the capture was working, so the failure that follows comes from the
    // window's end and not from a bad start.
    QVERIFY(QTest::qWaitFor([&] { return !mixer->videoPushed().empty(); }, 15000));
    // Killing the client closes its X connection, and the server then destroys its windows. No
    // later test can use m_listed's window.
    m_window.kill();
    QVERIFY(m_window.waitForFinished(5000));
    QVERIFY(QTest::qWaitFor([&] { return capture.ended.load() != nullptr; }, 15000));
    QCOMPARE(capture.ended.load(), "captureFailed");
}

QTEST_MAIN(WindowCaptureX11Test)
#include "tst_window_capture_x11.moc"
