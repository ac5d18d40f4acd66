/*
 * Supplies the system's own answers to the questions the station screen asks the operator, as
 * functions stored in StationDialogs and PictureAttachActions. Each dialog is created on the heap,
 * opened through openAndWait, and read and released with deleteLater once the wait ends. The
 * parent widget may be destroyed during a wait and take the dialog with it, so dialogs are held in
 * a QPointer and tested before they are touched again. The parent itself is used only before the
 * first co_await. File dialogs share chooseFiles, which also takes over releasing them.
 */
#include "station_dialogs.h"

#include "received_message_dialog.h"
#include "video_text_dialog.h"
#include "window_picker_dialog.h"

#include "foundation/completion.h"
#include "foundation/errors.h"
#include "transmit/broadcast_picture.h"

#include <QDesktopServices>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <memory>

namespace tolvex {

namespace {

// A file dialog of the system's, answered once; none when cancelled.
QCoro::Task<std::optional<QStringList>> chooseFiles(QFileDialog *dialog)
{
    // The raw pointer may dangle after the wait; the guard becomes null if the dialog is destroyed
    // meanwhile.
    QPointer<QFileDialog> guard(dialog);
    const std::optional<int> result = co_await openAndWait(dialog);
    if (!guard)
        co_return std::nullopt;
    // The list is copied while the dialog still exists. It is returned only for an accepted
    // result; a rejected dialog and a missing result both fail the comparison below and give none.
    const QStringList files = guard->selectedFiles();
    guard->deleteLater();
    if (result != QDialog::Accepted)
        co_return std::nullopt;
    co_return files;
}

}  // namespace

QCoro::Task<std::optional<int>> openAndWait(QDialog *dialog)
{
    struct Wait {
        Completion ended;
        std::optional<int> result;
    };
    // Shared by this coroutine and both handlers, so the state outlives whichever ends first. The
    // destroyed handler also runs after a normal finish, when the caller releases the dialog, and
    // must still find a valid object.
    auto wait = std::make_shared<Wait>();
    QObject::connect(dialog, &QDialog::finished, dialog, [wait](int result) {
        wait->result = result;
        wait->ended.finish();
    });
    // The parent, and the dialog with it, may go before the operator answers.
    QObject::connect(dialog, &QObject::destroyed, [wait] { wait->ended.finish(); });
    // Both handlers are connected before this, so an early end is not missed. open() returns at
    // once, and the wait happens in the co_await.
    dialog->open();
    co_await wait->ended;
    // Still none if the dialog was destroyed without finishing, since only the finished handler
    // sets it.
    co_return wait->result;
}

PictureAttachActions PictureAttachActions::system()
{
    PictureAttachActions actions;
    actions.choose = [](QWidget *parent) -> QCoro::Task<std::optional<QString>> {
        auto *dialog = new QFileDialog(parent, QStringLiteral("Attach picture"));
        dialog->setFileMode(QFileDialog::ExistingFile);
        dialog->setNameFilter(QStringLiteral("Pictures (*.jpg *.jpeg *.png *.JPG *.JPEG *.PNG)"));
        const std::optional<QStringList> files = co_await chooseFiles(dialog);
        if (!files)
            co_return std::nullopt;
        // An accepted dialog with an empty list would give an empty string here, not none.
        co_return files->value(0);
    };
    actions.prepare = [](QByteArray file) -> QCoro::Task<QByteArray> {
        // Exceptions stay on the worker's thread; the sentence comes back.
        struct Result {
            QByteArray jpeg;
            std::optional<QString> formatFailure;
            // Set for every failure, including a format failure that also carries its message.
            bool failed = false;
        };
        // The worker gets its own copy of the byte array and shares no other state with the
        // waiting coroutine.
        const Result result = co_await QtConcurrent::run([file] {
            try {
                return Result{prepareBroadcastPicture(file), std::nullopt, false};
            } catch (const FormatError &error) {
                return Result{{}, error.message(), true};
            } catch (...) {
                return Result{{}, std::nullopt, true};
            }
        });
        // Must be tested before failed, which is set in both cases: a FormatError comes back as
        // {empty, message, true}, and the other order would replace its message with the general
        // one.
        if (result.formatFailure)
            throw FormatError(*result.formatFailure);
        if (result.failed)
            throw StateError(QStringLiteral("Could not attach the picture."));
        co_return result.jpeg;
    };
    return actions;
}

StationDialogs StationDialogs::system()
{
    StationDialogs dialogs;
    dialogs.receivedMessage = [](QWidget *parent, BroadcastMessage message, std::function<void(QUrl)> openLink,
                                 std::function<void(QByteArray)> savePicture) -> QCoro::Task<> {
        QPointer<ReceivedMessageDialog> dialog =
            new ReceivedMessageDialog(message, std::move(openLink), std::move(savePicture), parent);
        // The result is not needed, as the buttons work through the callbacks handed to the
        // dialog.
        co_await openAndWait(dialog);
        if (dialog)
            dialog->deleteLater();
    };
    dialogs.videoText = [](QWidget *parent,
                           VideoTextRequest request) -> QCoro::Task<std::optional<VideoTextAnswer>> {
        QPointer<VideoTextDialog> dialog = new VideoTextDialog(std::move(request), PictureAttachActions::system(), parent);
        co_await openAndWait(dialog);
        if (!dialog)
            co_return std::nullopt;
        // The answer comes from the dialog and not from its result code, so it has to be read
        // before deleteLater.
        std::optional<VideoTextAnswer> answer = dialog->answer();
        dialog->deleteLater();
        co_return answer;
    };
    dialogs.windowPicker = [](QWidget *parent,
                              WindowPickerOperations operations) -> QCoro::Task<std::optional<WindowChoice>> {
        QPointer<WindowPickerDialog> dialog = new WindowPickerDialog(std::move(operations), parent);
        co_await openAndWait(dialog);
        if (!dialog)
            co_return std::nullopt;
        // Two kinds of none are possible: no choice at all means cancelled, while a WindowChoice
        // without a window means pick-by-click.
        std::optional<WindowChoice> choice = dialog->choice();
        dialog->deleteLater();
        co_return choice;
    };
    dialogs.saveFile = [](QWidget *parent, QString title, QString proposedName,
                          QString extension) -> QCoro::Task<std::optional<QString>> {
        // The filter is built from the bare extension: "png" gives "PNG (*.png)". An extension
        // passed with its dot would yield a double dot.
        auto *dialog = new QFileDialog(parent, title, proposedName,
                                       extension.toUpper() + QStringLiteral(" (*.") + extension + QLatin1Char(')'));
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        // AnyFile accepts a name that does not exist yet, which saving a new file needs.
        dialog->setFileMode(QFileDialog::AnyFile);
        const std::optional<QStringList> files = co_await chooseFiles(dialog);
        // The empty test protects constFirst(), which must not be called on an empty list.
        if (!files || files->isEmpty())
            co_return std::nullopt;
        co_return files->constFirst();
    };
    dialogs.openSlides = [](QWidget *parent) -> QCoro::Task<std::optional<QList<PickedFile>>> {
        auto *dialog = new QFileDialog(parent, QStringLiteral("Choose up to 20 slides"));
        dialog->setFileMode(QFileDialog::ExistingFiles);
        dialog->setNameFilter(QStringLiteral("Images (*.jpg *.jpeg *.png *.gif *.bmp *.webp *.tif *.tiff *.heic)"));
        const std::optional<QStringList> files = co_await chooseFiles(dialog);
        if (!files)
            co_return std::nullopt;
        // The paths keep the order in which the dialog returns them.
        QList<PickedFile> picked;
        for (const QString &path : *files) {
            // Contents are read when the slides are prepared, off the event
            // loop; a path alone means "read it there".
            picked << PickedFile{path, std::nullopt};
        }
        co_return picked;
    };
    dialogs.openVideo = [](QWidget *parent, QString folder) -> QCoro::Task<std::optional<QString>> {
        auto *dialog = new QFileDialog(parent, QStringLiteral("Choose a video"), folder);
        dialog->setFileMode(QFileDialog::ExistingFile);
        // The last type makes Qt offer an "all files" filter, so a video with an unlisted type can
        // still be chosen.
        dialog->setMimeTypeFilters({QStringLiteral("video/mp4"), QStringLiteral("video/quicktime"),
                                    QStringLiteral("video/x-matroska"), QStringLiteral("video/webm"),
                                    QStringLiteral("application/octet-stream")});
        const std::optional<QStringList> files = co_await chooseFiles(dialog);
        if (!files || files->isEmpty())
            co_return std::nullopt;
        co_return files->constFirst();
    };
    dialogs.openUrl = [](QUrl url) { return QDesktopServices::openUrl(url); };
    return dialogs;
}

}  // namespace tolvex
