// The station's dialogs on a real X server: the window picker lists a window
// that another program made, and sharing it puts that window's capture path
// into the programme; the received-message and text-on-video dialogs are
// drawn as the operator sees them. Screenshots go to build/screenshots.

#include "app_entry.h"
#include "messages_station.h"
#include "picture_fixtures.h"

#include "station/received_message_dialog.h"
#include "station/video_text_dialog.h"
#include "station/window_picker_dialog.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QProcess>

// The windows of other programs as the host lists them (x11_window_list.cpp).
QVariantList hostX11Windows();

using namespace tolvex;
using namespace tolvex::testing;

namespace {

// Holds markup and an ampersand on purpose: a picker that treated titles as rich text would show a
// bold 73 instead of the tags.
const QString windowTitle = QStringLiteral("Shack log <b>73</b> & QSL");

// Used both for the wait in initTestCase and as the list the picker shows, so the test waits for
// the same view of the X server that the dialog gets.
QList<CaptureWindow> x11Windows()
{
    return parseNativeWindows(hostX11Windows());
}

// Asks the X server anew on each call, which lets the start-up loop poll it.
bool listed(const QString &title)
{
    for (const CaptureWindow &window : x11Windows())
        if (window.title == title)
            return true;
    return false;
}

void saveScreenshot(QWidget *widget, const QString &name)
{
    QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
    QVERIFY(widget->grab().save(QStringLiteral(SCREENSHOT_DIR "/") + name));
}

// Draws a picture in memory and returns it as PNG bytes, so the dialogs have something to show
// without a file on disk.
QByteArray samplePicture()
{
    QImage image(480, 270, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 480, 270);
    gradient.setColorAt(0, QColor(0x1e, 0x88, 0xe5));
    gradient.setColorAt(1, QColor(0x43, 0xa0, 0x47));
    painter.fillRect(image.rect(), gradient);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setPixelSize(48);
    painter.setFont(font);
    painter.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("QSL DL1ABC"));
    // The painter has to let go of the image before it is encoded, so that all drawing is complete
    // in the saved bytes.
    painter.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

}  // namespace

class StationDialogsX11Test : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void sharesAWindowChosenInThePicker();
    void receivedMessage();
    void videoText();

private:
    // Both processes are members because they run across all tests: initTestCase starts them and
    // cleanupTestCase ends them.
    QProcess m_windowManager;
    QProcess m_window;
};

void StationDialogsX11Test::initTestCase()
{
    QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "runs under xvfb-run");
    // The program's own theme, as its entry applies it to the application.
    applyStationThemeToApplication();
    m_windowManager.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    QVERIFY(m_windowManager.waitForStarted(10000));
    // A started process is not yet a working window manager. The root window property asked for
    // here is set once one is running, and xprop then prints a window id; until then a new xprop
    // is run, for up to 15 seconds.
    QVERIFY(QTest::qWaitFor(
        [] {
            QProcess xprop;
            xprop.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
            return xprop.waitForFinished(2000) && xprop.readAllStandardOutput().contains("window id");
        },
        15000));
    // A window mapped while the window manager still starts may never be
    // managed; such a window is made again.
    for (int attempt = 0; attempt < 3 && !listed(windowTitle); ++attempt) {
        // On the first pass nothing runs and this has no effect. On later passes the old process
        // must be gone, since a QProcess that is still running refuses to start again.
        m_window.kill();
        m_window.waitForFinished(5000);
        m_window.start(QStringLiteral("xmessage"),
                       {QStringLiteral("-title"), windowTitle, QStringLiteral("-geometry"), QStringLiteral("400x200+100+100"),
                        QStringLiteral("-buttons"), QString(), QStringLiteral("73 de the test")});
        QVERIFY(m_window.waitForStarted(10000));
        (void)QTest::qWaitFor([] { return listed(windowTitle); }, 5000);
    }
    // The result of the wait in the loop is ignored, so this line decides whether three attempts
    // were enough.
    QVERIFY(listed(windowTitle));
}

void StationDialogsX11Test::cleanupTestCase()
{
    // The window goes first, then its manager. Waiting for each keeps a QProcess from being
    // destroyed while its program still runs.
    m_window.kill();
    m_window.waitForFinished(5000);
    m_windowManager.terminate();
    m_windowManager.waitForFinished(5000);
}

void StationDialogsX11Test::sharesAWindowChosenInThePicker()
{
    MessagesStation station;
    station.start();
    // Puts the real picker in the place of the fixture's and feeds it the windows of the X server,
    // so that a mouse click decides what is shared.
    station.state->dialogs.windowPicker = StationDialogs::system().windowPicker;
    station.state->windowOperations.list = []() -> QCoro::Task<QList<CaptureWindow>> { co_return x11Windows(); };
    // Launched rather than awaited: the task cannot end before a tile is clicked, and that happens
    // further down in this same function.
    auto sharing = launch(station.state->shareWindow());

    // The dialog is created inside the task, so it is looked for among the visible top-level
    // widgets until it turns up.
    WindowPickerDialog *picker = nullptr;
    QTRY_VERIFY((picker = [] {
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (auto *dialog = qobject_cast<WindowPickerDialog *>(widget); dialog && dialog->isVisible())
                return dialog;
        return static_cast<WindowPickerDialog *>(nullptr);
    }()));
    QWidget *tile = nullptr;
    // Tiles are told apart by their tooltip, which carries the title in HTML-escaped form; a
    // search for the raw title would not match its tags and ampersand.
    QTRY_VERIFY((tile = [&]() -> QWidget * {
        for (QWidget *candidate : picker->findChildren<QWidget *>(QStringLiteral("window-tile")))
            if (candidate->toolTip().contains(windowTitle.toHtmlEscaped()))
                return candidate;
        return nullptr;
    }()));
    const auto *title = tile->findChild<QLabel *>(QStringLiteral("window-tile-title"));
    QCOMPARE(title->textFormat(), Qt::PlainText);
    // Compares just the beginning, so a label that shortens a long title still passes, while the
    // literal tag proves that it was not interpreted.
    QVERIFY(title->text().startsWith(QStringLiteral("Shack log <b>")));
    saveScreenshot(picker, QStringLiteral("window-picker.png"));

    QTest::mouseClick(tile, Qt::LeftButton);
    QTRY_VERIFY(sharing->done);
    QVERIFY(!sharing->error);
    QVERIFY(station.state->sharingWindow());
    // The capture path is parsed back into a window, which shows that the odd characters of the
    // title survive the way through the path.
    const std::optional<CaptureWindow> shared = CaptureWindow::parse(*station.state->media->videoPath());
    QVERIFY(shared);
    QCOMPARE(shared->title, windowTitle);
    QVERIFY(station.logged(QStringLiteral("share: window chosen hwnd=")).size() == 1);
    QVERIFY(station.logged(QStringLiteral("share: window chosen hwnd=")).first().contains(QStringLiteral("app=Xmessage")));
}

void StationDialogsX11Test::receivedMessage()
{
    // One web address with an ampersand in its query stands among markup and two addresses with
    // other schemes; a single link button is expected.
    const BroadcastMessage message(
        QStringLiteral("CQ CQ de DL1ABC <b>not bold</b>. Log and QSL card at https://qsl.example.org/dl1abc?card=1&lang=en "
                       "- no file:///etc/passwd or javascript:alert(1) here. 73!"),
        samplePicture());
    ReceivedMessageDialog dialog(message, [](QUrl) {}, [](QByteArray) {});
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.findChildren<QWidget *>(QStringLiteral("received-link")).size(), 1);
    saveScreenshot(&dialog, QStringLiteral("received-message.png"));
}

void StationDialogsX11Test::videoText()
{
    VideoTextRequest request;
    request.text = QStringLiteral("Net tonight 20:00 UTC on 435.25 MHz");
    request.picture = samplePicture();
    request.data = VideoTextData::fits;
    request.removable = true;
    // The first dialog exercises submitting a text with its picture; a second one from the same
    // request stays open for the screenshot.
    VideoTextDialog dialog(request, PictureAttachActions{});
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    dialog.submit();
    // Accepted; shown once more for the picture.
    VideoTextDialog shown(request, PictureAttachActions{});
    shown.show();
    QVERIFY(QTest::qWaitForWindowExposed(&shown));
    saveScreenshot(&shown, QStringLiteral("video-text.png"));
}

QTEST_MAIN(StationDialogsX11Test)
#include "tst_station_dialogs_x11.moc"
