/*
 * Drives the photo upload and diagnostics dialogs with simulated mouse and key input and saves a
 * PNG of each result under TOLVEX_SCREENSHOT_DIR. Lambdas stand in for the work behind the
 * dialogs, so canned answers and thrown errors decide what appears. The pictures are not compared
 * with anything: a test fails only when a window is not exposed or a file cannot be written. The
 * child widgets are found by object name, so renaming one in a dialog breaks the lookup here.
 */
#include <app_entry.h>
#include <settings/diagnostics_dialog.h>
#include <settings/photo_upload_dialog.h>

#include "photo_fixtures.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

using namespace tolvex;
using namespace tolvex::testing;

namespace {

// A failed QVERIFY returns from this helper only: the test is marked as failed, but the calling
// test function carries on with its next step.
void save(QWidget &dialog, const QString &name)
{
    // QPixmap::save() does not create missing folders, so the path has to exist first; mkpath()
    // also succeeds when it already does.
    QDir().mkpath(QStringLiteral(TOLVEX_SCREENSHOT_DIR));
    const QString path = QDir(QStringLiteral(TOLVEX_SCREENSHOT_DIR)).filePath(name);
    QVERIFY(dialog.grab().save(path));
}

}  // namespace

// The two upload dialogs as the operator sees them, in the station's theme.
class TestUploadDialogScreens : public QObject {
    Q_OBJECT

private slots:
    // The program's own theme, as its entry applies it to the application.
    void initTestCase() { applyStationThemeToApplication(); }
    void photoDialog()
    {
        PhotoUploadActions a;
        a.hasStreamKey = []() -> QCoro::Task<bool> { co_return false; };
        a.pick = [](QWidget *) -> QCoro::Task<std::optional<QByteArray>> {
            co_return encodeImage(markedPicture(640, 480), "jpeg");
        };
        // Appends 2,400,000 zero bytes, so the prepared image is over 2.4 MB however small the
        // encoded 640 by 480 picture turns out.
        a.prepare = [](QByteArray bytes) -> QCoro::Task<PhotoUploadImage> {
            co_return PhotoUploadImage{bytes + QByteArray(2'400'000, '\0'), QStringLiteral("image/jpeg"), true};
        };
        // With no co_await or co_return in its body this lambda is an ordinary function, so the
        // exception leaves the call itself and no task is ever returned.
        a.upload = [](auto, auto, auto) -> QCoro::Task<PhotoUploadSuccess> {
            throw PhotoUploadException(PhotoUploadError::unauthorized, 401);
        };
        a.open = [](const QUrl &) {};
        a.gallery = QUrl(QStringLiteral("https://gallery.test/photos/"));
        PhotoUploadDialog dialog(QStringLiteral("dl1abc/portable-too-long"), a);
        dialog.open();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTest::mouseClick(dialog.findChild<QPushButton *>("photo-pick"), Qt::LeftButton);
        QTest::keyClicks(dialog.findChild<QPlainTextEdit *>("photo-caption"), QStringLiteral("Antenna day on the hill"));
        dialog.findChild<QCheckBox *>("photo-consent")->setChecked(true);
        // Runs the event loop briefly so that events and repaints queued by the input are handled
        // before the window is grabbed.
        QTest::qWait(50);
        save(dialog, QStringLiteral("photo-upload-dialog.png"));
    }

    void diagnosticsDialog()
    {
        // Fixed report text, path and version strings keep the content of both pictures
        // independent of the machine the test runs on.
        CollectedDiagnostics collected{QStringLiteral("TOLVEX diagnostics\nGenerated: 2026-12-17T06:00:00.000Z\n"
                                                      "Version: 1.0+1\nOS: linux Debian GNU/Linux 12 (bookworm)\n\n"
                                                      "Settings\n  Callsign: DL1ABC\n  Stream key set: true\n"),
                                       QStringLiteral("/home/op/.local/share/TOLVEX/diagnostics.txt"),
                                       QStringLiteral("1.0+1"), QStringLiteral("linux Debian GNU/Linux 12 (bookworm)")};
        DiagnosticsUploadDialog dialog(collected, [](auto, auto, auto, auto) -> QCoro::Task<QString> {
            throw DiagnosticsUploadException(
                QStringLiteral("Too many reports were sent recently. Try again in a few minutes."));
        });
        dialog.open();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTest::keyClicks(dialog.findChild<QPlainTextEdit *>("diagnostics-note"), QStringLiteral("The picture froze."));
        QTest::mouseClick(dialog.findChild<QPushButton *>("diagnostics-review"), Qt::LeftButton);
        QTest::mouseClick(dialog.findChild<QCheckBox *>("diagnostics-consent"), Qt::LeftButton);
        // Sending comes last, so the note and the consent are in place when the lambda above
        // throws its message.
        QTest::mouseClick(dialog.findChild<QPushButton *>("diagnostics-send"), Qt::LeftButton);
        QTest::qWait(50);
        save(dialog, QStringLiteral("diagnostics-dialog.png"));

        // A second dialog over the same report shows the successful outcome, its sender returning
        // a reference instead of throwing. The first dialog object stays alive behind it until the
        // function ends.
        DiagnosticsUploadDialog sent(collected, [](auto, auto, auto, auto) -> QCoro::Task<QString> {
            co_return QStringLiteral("TX-7Q2M");
        });
        sent.open();
        QVERIFY(QTest::qWaitForWindowExposed(&sent));
        QTest::mouseClick(sent.findChild<QCheckBox *>("diagnostics-consent"), Qt::LeftButton);
        QTest::mouseClick(sent.findChild<QPushButton *>("diagnostics-send"), Qt::LeftButton);
        QTest::qWait(50);
        save(sent, QStringLiteral("diagnostics-sent-dialog.png"));
    }
};

// With Qt Widgets in use this creates the QApplication the dialogs need, before initTestCase()
// applies the theme to it.
QTEST_MAIN(TestUploadDialogScreens)
#include "tst_upload_dialog_screens.moc"
