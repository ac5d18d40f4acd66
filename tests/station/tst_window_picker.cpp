// The window picker: listing with overlapping refreshes, a failed list, failed
// thumbnails, the tiles and a choice, and what this system offers in place of
// pick-by-click.

#include "station/window_picker_dialog.h"

#include "foundation/completion.h"
#include "foundation/errors.h"
#include "task_outcome.h"

#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <deque>

using namespace tolvex;
using namespace tolvex::testing;

namespace {

// The host's side of the picker, answered by the test: each listing waits
// for the test to hand it its windows or its failure.
struct Host {
    // One call of the list operation. It is held by shared_ptr because the waiting coroutine and
    // the test both use it: the test fills it in, the coroutine reads it after the wait.
    struct Listing {
        std::shared_ptr<Completion> answered = std::make_shared<Completion>();
        QList<CaptureWindow> windows;
        std::optional<QString> failure;
    };
    // In the order the dialog asked, and entries are never removed, so index 0 stays the listing
    // from opening and index 1 the one from the first refresh.
    std::deque<std::shared_ptr<Listing>> listings;
    std::optional<QString> thumbnailFailure;
    std::optional<QString> prepareFailure;
    QList<std::int64_t> prepared;
    QStringList log;

    // The operations capture this Host by pointer, so it must outlive the dialog. Each test
    // declares the Host first, which destroys it last.
    WindowPickerOperations operations()
    {
        WindowPickerOperations ops;
        ops.list = [this]() -> QCoro::Task<QList<CaptureWindow>> {
            auto listing = std::make_shared<Listing>();
            listings.push_back(listing);
            co_await *listing->answered;
            // Read only once the wait is over, so a test has to set the failure before it calls
            // finish(). After the wait the coroutine touches only its own local pointer.
            if (listing->failure)
                throw StationError(*listing->failure);
            co_return listing->windows;
        };
        ops.thumbnails = [this](QList<CaptureWindow>) -> QCoro::Task<QHash<std::int64_t, QImage>> {
            const std::optional<QString> failure = thumbnailFailure;
            if (failure)
                throw StationError(*failure);
            // Success with no image for any window, which is a different case from a failed
            // thumbnail call.
            co_return QHash<std::int64_t, QImage>{};
        };
        ops.prepare = [this](std::int64_t id) -> QCoro::Task<> {
            // Recorded before the failure is considered, so a preparation that fails still leaves
            // its id here.
            prepared << id;
            const std::optional<QString> failure = prepareFailure;
            if (failure)
                throw StationError(*failure);
            co_return;
        };
        return ops;
    }
    WindowPickerDialog::Log logger()
    {
        return [this](const QString &tag, const QString &text) { log << tag + ": " + text; };
    }
    // Answers may be given in any order. The windows are stored before finish() because the
    // resumed coroutine reads them, and at() throws if the dialog has not asked for that listing
    // yet.
    void answer(std::size_t index, QList<CaptureWindow> windows)
    {
        listings.at(index)->windows = std::move(windows);
        listings.at(index)->answered->finish();
    }
};

// The second title carries tags and an ampersand, so a tile that treated titles as markup would
// show it differently.
const QList<CaptureWindow> twoWindows{{11, QStringLiteral("notes.txt - Editor"), QStringLiteral("editor")},
                                      {12, QStringLiteral("<b>Log</b> & QSOs"), QStringLiteral("xterm")}};

// A missing label and a hidden one both give an empty string. Since isVisible() also depends on
// the parents, the dialog must be open for a text to come back.
QString statusText(const WindowPickerDialog &dialog)
{
    const auto *status = dialog.findChild<QLabel *>(QStringLiteral("window-picker-status"));
    return status && status->isVisible() ? status->text() : QString();
}

QList<QWidget *> tiles(const WindowPickerDialog &dialog)
{
    return dialog.findChildren<QWidget *>(QStringLiteral("window-tile"));
}

}  // namespace

class WindowPickerTest : public QObject {
    Q_OBJECT
private slots:
    void onlyTheNewerRefreshIsShown();
    void failedListShowsItsText();
    void failedThumbnailsKeepTheList();
    void emptyListSaysSo();
    void tileChoosesItsWindow();
    void failedPreparationStaysOpen();
    void noPickByClickOnX11();
};

void WindowPickerTest::onlyTheNewerRefreshIsShown()
{
    Host host;
    WindowPickerDialog dialog(host.operations(), nullptr, host.logger());
    dialog.open();
    QCOMPARE(host.listings.size(), size_t(1));
    // No value means not answered yet, which is distinct from an answered list with no windows in
    // it.
    QVERIFY(!dialog.windows());
    QVERIFY(dialog.findChild<QWidget *>(QStringLiteral("window-picker-progress"))->isVisible());

    dialog.findChild<QAbstractButton *>(QStringLiteral("refresh"))->click();
    QCOMPARE(host.listings.size(), size_t(2));
    // Opening counts as the first generation and the click as the second.
    QCOMPARE(dialog.generation(), 2);
    // The newer listing answers first; the older one's late answer is dropped.
    host.answer(1, {twoWindows[0]});
    host.answer(0, twoWindows);
    QVERIFY(dialog.windows());
    QCOMPARE(*dialog.windows(), QList<CaptureWindow>{twoWindows[0]});
    // Retries while events are processed, so the tile count may settle after the list itself.
    QTRY_COMPARE(tiles(dialog).size(), 1);
}

void WindowPickerTest::failedListShowsItsText()
{
    Host host;
    WindowPickerDialog dialog(host.operations(), nullptr, host.logger());
    dialog.open();
    host.listings[0]->failure = QStringLiteral("capture_failed");
    host.listings[0]->answered->finish();
    QCOMPARE(dialog.listError(), QStringLiteral("capture_failed"));
    // The user gets a fixed sentence, while the raw error text goes to listError() and the log.
    QCOMPARE(statusText(dialog), QStringLiteral("Could not list the windows. Refresh and try again."));
    QCOMPARE(host.log, QStringList{"share: capture_failed"});

    // Refresh tries again from the start.
    dialog.findChild<QAbstractButton *>(QStringLiteral("refresh"))->click();
    // The old error is gone as soon as the refresh starts, before the second listing is answered.
    QVERIFY(!dialog.listError());
    host.answer(1, twoWindows);
    QCOMPARE(tiles(dialog).size(), 2);
}

void WindowPickerTest::failedThumbnailsKeepTheList()
{
    Host host;
    host.thumbnailFailure = QStringLiteral("no previews");
    WindowPickerDialog dialog(host.operations(), nullptr, host.logger());
    dialog.open();
    host.answer(0, twoWindows);
    QCOMPARE(dialog.thumbnailError(), QStringLiteral("no previews"));
    const auto *note = dialog.findChild<QLabel *>(QStringLiteral("window-thumbnail-error"));
    QVERIFY(note->isVisible());
    QCOMPARE(note->text(), QStringLiteral("Window previews are unavailable. Refresh and try again."));
    QCOMPARE(tiles(dialog).size(), 2);
    QCOMPARE(host.log, QStringList{"share: no previews"});
}

void WindowPickerTest::emptyListSaysSo()
{
    Host host;
    WindowPickerDialog dialog(host.operations(), nullptr, host.logger());
    dialog.open();
    // An answered listing with zero windows, with no failure set, has to produce a text of its
    // own.
    host.answer(0, {});
    QCOMPARE(statusText(dialog), QStringLiteral("No other windows are open."));
}

void WindowPickerTest::tileChoosesItsWindow()
{
    Host host;
    WindowPickerDialog dialog(host.operations(), nullptr, host.logger());
    dialog.open();
    host.answer(0, twoWindows);
    QTRY_COMPARE(tiles(dialog).size(), 2);
    QWidget *second = tiles(dialog)[1];
    // Titles come from other programs: shown as they are, never as markup.
    const auto *title = second->findChild<QLabel *>(QStringLiteral("window-tile-title"));
    QCOMPARE(title->textFormat(), Qt::PlainText);
    // Only the start is compared, so a title shortened at its end passes too.
    QVERIFY(title->text().startsWith(QStringLiteral("<b>Log")));
    // Qt can interpret a tooltip as rich text, so here the title has to be escaped to appear
    // literally.
    QVERIFY(second->toolTip().contains(QStringLiteral("&lt;b&gt;Log&lt;/b&gt; &amp; QSOs")));
    QVERIFY(second->width() <= WindowPickerDialog::tileMaxWidth);
    // The height follows from the width: a tile 230 wide must be 200 high, as 230 / 1.15 = 200.
    QCOMPARE(second->height(), qRound(second->width() / 1.15));

    QTest::mouseClick(second, Qt::LeftButton);
    // Exactly one preparation, for the clicked tile's id, comes with the accepted choice.
    QCOMPARE(host.prepared, QList<std::int64_t>{12});
    QVERIFY(dialog.choice());
    QCOMPARE(dialog.choice()->window, twoWindows[1]);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
}

void WindowPickerTest::failedPreparationStaysOpen()
{
    Host host;
    host.prepareFailure = QStringLiteral("window gone");
    WindowPickerDialog dialog(host.operations(), nullptr, host.logger());
    dialog.open();
    host.answer(0, twoWindows);
    // Calls choose() directly instead of clicking a tile, so the test can wait for the whole task
    // to end before it checks the outcome.
    test::awaitTask(dialog.choose(twoWindows[0]));
    QVERIFY(!dialog.choice());
    QVERIFY(dialog.isVisible());
    QCOMPARE(statusText(dialog), QStringLiteral("Could not list the windows. Refresh and try again."));
    QCOMPARE(host.log, QStringList{"share: window gone"});
}

void WindowPickerTest::noPickByClickOnX11()
{
    Host host;
    WindowPickerDialog dialog(host.operations(), nullptr, host.logger());
    // The dialog is never opened in this test, so its size, buttons and explanation must already
    // be in place after construction.
    QCOMPARE(dialog.size(), QSize(640, 460));
    for (const QAbstractButton *button : dialog.findChildren<QAbstractButton *>())
        QVERIFY(!button->text().contains(QStringLiteral("Click the window")));
    const auto *explanation = dialog.findChild<QLabel *>(QStringLiteral("window-picker-explanation"));
    QVERIFY(explanation->text().contains(QStringLiteral("X11")));
    QVERIFY(explanation->text().contains(QStringLiteral("Wayland is not supported")));
}

// Widgets need a QApplication, which this macro sets up when Qt Widgets is in use.
QTEST_MAIN(WindowPickerTest)
#include "tst_window_picker.moc"
