/*
 * Drives the photo upload dialog, partly through its view function photoUploadView() and partly by
 * clicking and typing on the real widgets. The outside steps (key check, picking, preparing,
 * uploading, opening a page) are coroutines and callbacks in a PhotoUploadActions. A dialog test
 * takes actions() or readyActions(), replaces the step it is about, builds the dialog and then
 * presses its buttons, often after prepareForm() has filled it. Where the order of events matters,
 * a Gate holds an upload open until the test calls succeed() or fail(). Gates and captured locals
 * are declared before the dialog, so they outlive it.
 */
#include <settings/photo_upload_dialog.h>

#include "gate.h"
#include "photo_fixtures.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

using namespace tolvex;
using namespace tolvex::testing;

namespace {

// The default is 1.5 * 1024 * 1024 = 1,572,864 bytes, which the view shows as "1.5 MB (resized)".
// The bytes are filler and do not decode as a JPEG, so this suits view state but not code that
// reads pictures.
PhotoUploadImage image(qsizetype bytes = 1'572'864, bool resized = true)
{
    return PhotoUploadImage{QByteArray(bytes, 'i'), QStringLiteral("image/jpeg"), resized};
}

}  // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows for the
// slot it is named after. One object serves the whole run, so members keep their values from one
// test to the next.
class TestPhotoUploadDialog : public QObject {
    Q_OBJECT

private slots:
    // The first row can be sent; each later row changes a single input of it, so the name of a
    // failing row tells which condition broke.
    void enableMatrix_data()
    {
        QTest::addColumn<QString>("callsign");
        QTest::addColumn<int>("hasKey");  // -1 undecided
        QTest::addColumn<bool>("consent");
        QTest::addColumn<bool>("picking");
        QTest::addColumn<bool>("withImage");
        QTest::addColumn<bool>("uploading");
        QTest::addColumn<bool>("sendEnabled");
        QTest::addColumn<bool>("notice");
        QTest::newRow("ready") << "DL1ABC" << 1 << true << false << true << false << true << false;
        QTest::newRow("key undecided") << "DL1ABC" << -1 << true << false << true << false << false << false;
        // A key known to be absent raises the notice, while the undecided row above blocks sending
        // without it, so the form does not ask for a key before the check has answered.
        QTest::newRow("no key") << "DL1ABC" << 0 << true << false << true << false << false << true;
        QTest::newRow("no consent") << "DL1ABC" << 1 << false << false << true << false << false << false;
        QTest::newRow("picking") << "DL1ABC" << 1 << true << true << true << false << false << false;
        QTest::newRow("no photo") << "DL1ABC" << 1 << true << false << false << false << false << false;
        QTest::newRow("uploading") << "DL1ABC" << 1 << true << false << true << true << false << false;
        QTest::newRow("bad callsign") << "DL1-ABC" << 1 << true << false << true << false << false << false;
        QTest::newRow("empty callsign") << "" << 1 << true << false << true << false << false << false;
    }
    void enableMatrix()
    {
        QFETCH(QString, callsign);
        QFETCH(int, hasKey);
        QFETCH(bool, consent);
        QFETCH(bool, picking);
        QFETCH(bool, withImage);
        QFETCH(bool, uploading);
        QFETCH(bool, sendEnabled);
        QFETCH(bool, notice);
        // The int column folds three states together: -1 becomes nullopt, 0 becomes false and 1
        // becomes true.
        PhotoUploadState state{callsign, hasKey < 0 ? std::nullopt : std::optional<bool>(hasKey == 1), consent,
                               picking, withImage ? std::optional(image()) : std::nullopt, uploading};
        const PhotoUploadView view = photoUploadView(state);
        QCOMPARE(view.sendEnabled, sendEnabled);
        QCOMPARE(view.showNotice, notice);
        // These expectations follow from the inputs and need no columns. Picking blocks a second
        // pick but leaves the fields open; uploading blocks both.
        QCOMPARE(view.pickEnabled, !picking && !uploading);
        QCOMPARE(view.fieldsEnabled, !uploading);
        QCOMPARE(view.sendText, uploading ? QStringLiteral("Uploading...") : QStringLiteral("Upload"));
        QCOMPARE(view.cancelText, uploading ? QStringLiteral("Cancel upload") : QStringLiteral("Close"));
        // An empty callsign stops sending without an error text, since nothing wrong has been
        // typed yet. Among the rows, "DL1-ABC" is the one that must produce a message.
        QCOMPARE(view.callsignError.isEmpty(), callsign.isEmpty() || callsign == "DL1ABC");
        // The size depends on the photo alone, so it stays on show while uploading and when
        // sending is blocked.
        QCOMPARE(view.sizeText, withImage ? QStringLiteral("1.5 MB (resized)") : QString());
    }

    void callsignFieldShowsTheInitialTextWholeAndLimitsEdits()
    {
        // The initial text is trimmed and upper-cased but not cut: its 19 characters stay whole
        // although the limit is 16, and the operator is told so rather than losing the end of the
        // callsign.
        PhotoUploadDialog dialog(QStringLiteral(" dl1abcdefghijklmnop "), actions());
        auto *field = dialog.findChild<QLineEdit *>("photo-callsign");
        QCOMPARE(field->text(), QStringLiteral("DL1ABCDEFGHIJKLMNOP"));
        const auto labels = dialog.findChildren<QLabel *>();
        // The label is looked up by its text. isHidden() is used because the dialog is not shown
        // in this test: isVisible() would be false for its children whatever the dialog had
        // decided.
        QVERIFY(std::any_of(labels.begin(), labels.end(), [](QLabel *l) {
            return l->text() == "Use at most 16 characters." && !l->isHidden();
        }));

        // From here on the limit applies to typing. "DL1ABC/P" takes 8 of the 16 places, so of the
        // 11 letters typed next the first 8 fit and "ijk" is dropped.
        field->clear();
        QTest::keyClicks(field, QStringLiteral("dl1abc/p"));
        QCOMPARE(field->text(), QStringLiteral("DL1ABC/P"));
        QTest::keyClicks(field, QStringLiteral("abcdefghijk"));
        QCOMPARE(field->text(), QStringLiteral("DL1ABC/PABCDEFGH"));
    }

    void pickingKeepsAnEarlierPhotoOnFailureOrCancel()
    {
        PhotoUploadActions a = actions();
        std::optional<QByteArray> next = QByteArray("first");
        // Captured by reference, so changing next decides what the following click delivers. The
        // coroutines here end without suspending, which is why the results can be checked straight
        // after mouseClick() with no wait.
        a.pick = [&next](QWidget *) -> QCoro::Task<std::optional<QByteArray>> { co_return next; };
        a.prepare = [](QByteArray bytes) -> QCoro::Task<PhotoUploadImage> {
            if (bytes.startsWith("GIF"))
                throw PhotoUploadException(PhotoUploadError::unsupported);
            if (bytes == "broken")
                throw std::runtime_error("worker died");
            co_return PhotoUploadImage{bytes, QStringLiteral("image/jpeg"), false};
        };
        PhotoUploadDialog dialog(QStringLiteral("DL1ABC"), a);
        auto *pick = dialog.findChild<QPushButton *>("photo-pick");
        auto *error = dialog.findChild<QLabel *>("photo-error");
        QCOMPARE(pick->text(), QStringLiteral("Choose photo"));
        QTest::mouseClick(pick, Qt::LeftButton);
        QCOMPARE(dialog.state().image->bytes, QByteArray("first"));
        QCOMPARE(pick->text(), QStringLiteral("Change photo"));

        next = QByteArray("GIF89a");
        QTest::mouseClick(pick, Qt::LeftButton);
        QCOMPARE(error->text(), photoUploadErrorMessage(PhotoUploadError::unsupported));
        QCOMPARE(dialog.state().image->bytes, QByteArray("first"));

        // Leaving the picker without a file is not a failure: it clears the message of the attempt
        // before and keeps the photo already chosen.
        next = std::nullopt;
        QTest::mouseClick(pick, Qt::LeftButton);
        QVERIFY(error->isHidden());
        QCOMPARE(dialog.state().image->bytes, QByteArray("first"));

        // An exception that is not a PhotoUploadException has no error code to translate, so the
        // dialog must catch it too and fall back to a general sentence.
        next = QByteArray("broken");
        QTest::mouseClick(pick, Qt::LeftButton);
        QCOMPARE(error->text(), QStringLiteral("Could not open that photo. Try another."));
    }

    // The fault this guards against: a cancelled attempt that ends late
    // (even successfully) must leave the next attempt and the form alone.
    void cancelledUploadsLateEndTouchesNothing()
    {
        // One gate per attempt lets the test end the first upload while the second is still
        // running.
        Gate<PhotoUploadSuccess> first, second;
        std::vector<std::shared_ptr<PhotoUploadCancellation>> tokens;
        std::vector<std::function<void(double)>> progress;
        PhotoUploadActions a = readyActions();
        a.upload = [&](std::shared_ptr<PhotoUploadCancellation> token, PhotoUploadForm form,
                       std::function<void(double)> onProgress) {
            tokens.push_back(token);
            progress.push_back(onProgress);
            m_lastForm = form;
            // The token was pushed above, so the size is 1 during the first call and 2 during the
            // second.
            return tokens.size() == 1 ? first.wait() : second.wait();
        };
        PhotoUploadDialog dialog(QStringLiteral("dl1abc"), a);
        prepareForm(dialog);
        auto *send = dialog.findChild<QPushButton *>("photo-send");
        auto *cancel = dialog.findChild<QPushButton *>("photo-cancel");
        auto *error = dialog.findChild<QLabel *>("photo-error");
        auto *bar = dialog.findChild<QProgressBar *>("photo-progress");
        QVERIFY(send->isEnabled());
        QTest::mouseClick(send, Qt::LeftButton);
        // The form carries the callsign as the field shows it, upper-cased, and not the "dl1abc"
        // the dialog was built with.
        QCOMPARE(m_lastForm.callsign, QStringLiteral("DL1ABC"));
        QCOMPARE(m_lastForm.caption, QStringLiteral("Field day"));
        QVERIFY(!send->isEnabled());
        QCOMPARE(send->text(), QStringLiteral("Uploading..."));
        QCOMPARE(cancel->text(), QStringLiteral("Cancel upload"));
        QVERIFY(!dialog.findChild<QLineEdit *>("photo-callsign")->isEnabled());
        // 0.256 is 25.6 percent, which the description rounds to 26. The value itself is kept
        // unrounded, as the later check of progress() shows.
        progress[0](0.256);
        QCOMPARE(bar->accessibleDescription(), QStringLiteral("26 percent"));

        // Cancelling frees the form at once, without waiting for the upload to end: the first gate
        // is still closed here, so that attempt is still pending.
        QTest::mouseClick(cancel, Qt::LeftButton);
        QVERIFY(tokens[0]->isCancelled());
        QCOMPARE(error->text(), QStringLiteral("Upload cancelled."));
        QCOMPARE(cancel->text(), QStringLiteral("Close"));
        QVERIFY(dialog.findChild<QLineEdit *>("photo-callsign")->isEnabled());
        // A report from the cancelled attempt must be dropped, so progress stays at 0.256 and does
        // not jump to 0.9.
        progress[0](0.9);
        QCOMPARE(dialog.progress(), 0.256);

        QTest::mouseClick(send, Qt::LeftButton);
        QCOMPARE(tokens.size(), size_t(2));
        // The first attempt now succeeds while the second is running. Were its result accepted,
        // the title would become "Photo uploaded" and uploading would end under the second
        // attempt.
        first.succeed(PhotoUploadSuccess{QUrl("https://gallery.test/photos/?id=1")});
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Upload photo"));
        QVERIFY(dialog.state().uploading);
        QVERIFY(error->isHidden());

        // The current attempt's failure does count: it ends the upload and shows its message.
        // Sending is possible again because photo, caption and consent are still in place.
        second.fail(PhotoUploadException(PhotoUploadError::unauthorized, 401));
        QVERIFY(!dialog.state().uploading);
        QCOMPARE(error->text(), QStringLiteral("The server rejected your stream key. Check it in Settings."));
        QVERIFY(send->isEnabled());
    }

    void missingKeyTurnsTheNoticeOn()
    {
        Gate<PhotoUploadSuccess> gate;
        PhotoUploadActions a = readyActions();
        a.upload = [&](auto, auto, auto) { return gate.wait(); };
        PhotoUploadDialog dialog(QStringLiteral("DL1ABC"), a);
        prepareForm(dialog);
        QVERIFY(dialog.findChild<QWidget *>("photo-missing-key")->isHidden());
        QTest::mouseClick(dialog.findChild<QPushButton *>("photo-send"), Qt::LeftButton);
        // The key check said yes when the dialog was built, but the upload finds no key. The
        // failure has to correct the stored answer, or the notice would stay hidden and Send would
        // stay enabled.
        gate.fail(PhotoUploadException(PhotoUploadError::missingKey));
        QVERIFY(!dialog.findChild<QWidget *>("photo-missing-key")->isHidden());
        QCOMPARE(dialog.findChild<QLabel *>("photo-error")->text(),
                 QStringLiteral("Add your stream key in Settings to upload photos."));
        QVERIFY(!dialog.findChild<QPushButton *>("photo-send")->isEnabled());
        // The button reports the wish through outcome() and leaves opening the settings to the
        // code that owns the dialog.
        QTest::mouseClick(dialog.findChild<QPushButton *>("photo-open-stream-key"), Qt::LeftButton);
        QCOMPARE(dialog.outcome(), std::optional(PhotoUploadDialogResult::openStreamKey));
    }

    void teardownCancelsTheRunningUpload()
    {
        Gate<PhotoUploadSuccess> gate;
        // Kept outside the dialog's block, so the token can still be examined once the dialog is
        // gone.
        std::shared_ptr<PhotoUploadCancellation> token;
        PhotoUploadActions a = readyActions();
        a.upload = [&](auto t, auto, auto) {
            token = t;
            return gate.wait();
        };
        {
            // The inner block destroys the dialog while its upload is still waiting on the gate.
            PhotoUploadDialog dialog(QStringLiteral("DL1ABC"), a);
            prepareForm(dialog);
            QTest::mouseClick(dialog.findChild<QPushButton *>("photo-send"), Qt::LeftButton);
            QVERIFY(!token->isCancelled());
        }
        QVERIFY(token->isCancelled());
        // Ends the upload after the dialog has been destroyed, so whatever still waits on the gate
        // has to finish without touching it.
        gate.fail(PhotoUploadException(PhotoUploadError::cancelled));
    }

    // The server's location is opened as it stands when both the https scheme and the gallery's
    // host match. Otherwise the configured gallery page is opened, without the id.
    void viewPhotosOpensOnlyTheGalleryHost_data()
    {
        QTest::addColumn<QUrl>("location");
        QTest::addColumn<QUrl>("opened");
        QTest::newRow("gallery host") << QUrl("https://gallery.test/photos/?id=7") << QUrl("https://gallery.test/photos/?id=7");
        QTest::newRow("other host") << QUrl("https://evil.test/photos/") << QUrl("https://gallery.test/photos/");
        QTest::newRow("plain http") << QUrl("http://gallery.test/photos/?id=7") << QUrl("https://gallery.test/photos/");
    }
    void viewPhotosOpensOnlyTheGalleryHost()
    {
        QFETCH(QUrl, location);
        QFETCH(QUrl, opened);
        QList<QUrl> openedUrls;
        PhotoUploadActions a = readyActions();
        a.upload = [location](auto, auto, auto) -> QCoro::Task<PhotoUploadSuccess> {
            co_return PhotoUploadSuccess{location};
        };
        a.open = [&](const QUrl &url) { openedUrls.append(url); };
        PhotoUploadDialog dialog(QStringLiteral("DL1ABC"), a);
        dialog.open();
        prepareForm(dialog);
        QTest::mouseClick(dialog.findChild<QPushButton *>("photo-send"), Qt::LeftButton);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Photo uploaded"));
        QTest::mouseClick(dialog.findChild<QPushButton *>("photo-view"), Qt::LeftButton);
        QCOMPARE(openedUrls, QList<QUrl>{opened});
        // Viewing the photos sets no outcome, unlike the stream key button, so the dialog's owner
        // sees no request to act on.
        QVERIFY(!dialog.outcome());
    }

private:
    // Actions that succeed at once without touching disk or network. The picker returns no photo,
    // so a dialog built on these cannot be sent until a test replaces pick.
    PhotoUploadActions actions()
    {
        PhotoUploadActions a;
        a.hasStreamKey = []() -> QCoro::Task<bool> { co_return true; };
        a.pick = [](QWidget *) -> QCoro::Task<std::optional<QByteArray>> { co_return std::nullopt; };
        a.prepare = [](QByteArray bytes) -> QCoro::Task<PhotoUploadImage> {
            co_return PhotoUploadImage{bytes, QStringLiteral("image/jpeg"), true};
        };
        a.upload = [](auto, auto, auto) -> QCoro::Task<PhotoUploadSuccess> { co_return PhotoUploadSuccess{}; };
        a.open = [](const QUrl &) {};
        a.gallery = QUrl(QStringLiteral("https://gallery.test/photos/"));
        return a;
    }
    // The same actions with a picker that returns a real 300 by 200 JPEG. prepare still passes the
    // bytes through unchanged.
    PhotoUploadActions readyActions()
    {
        PhotoUploadActions a = actions();
        a.pick = [](QWidget *) -> QCoro::Task<std::optional<QByteArray>> {
            co_return encodeImage(markedPicture(300, 200), "jpeg");
        };
        return a;
    }
    // Meets the conditions for sending that are left to the operator: photo and consent, plus a
    // caption. It needs a pick action that returns a photo, as in readyActions(), and a valid
    // callsign already in the dialog.
    void prepareForm(PhotoUploadDialog &dialog)
    {
        QTest::mouseClick(dialog.findChild<QPushButton *>("photo-pick"), Qt::LeftButton);
        QTest::keyClicks(dialog.findChild<QPlainTextEdit *>("photo-caption"), QStringLiteral("Field day"));
        dialog.findChild<QCheckBox *>("photo-consent")->setChecked(true);
    }

    // The form from the latest upload call in the cancellation test; the second attempt overwrites
    // the first.
    PhotoUploadForm m_lastForm;
};

QTEST_MAIN(TestPhotoUploadDialog)
#include "tst_photo_upload_dialog.moc"
