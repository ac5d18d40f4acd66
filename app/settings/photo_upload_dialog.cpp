/*
 * Runs the modal window in which the operator picks a photo, fills in callsign, caption and
 * consent, and uploads it. state() gathers the current values, photoUploadView turns them into
 * what is shown and enabled, and refresh() applies that to the widgets, so code that changes a
 * member calls refresh() afterwards. The key check, picking and uploading are coroutines that work
 * through PhotoUploadActions; after a wait they test a QPointer before touching the dialog, which
 * may be gone by then. m_cancellation is both the handle for stopping an upload and the sign that
 * one is running.
 */
#include "photo_upload_dialog.h"

#include "foundation/number_text.h"
#include "foundation/settings.h"

#include <QBuffer>
#include <QCheckBox>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include <QCoroSignal>

namespace tolvex {

namespace {

// photoCallsignError refuses anything above the same 16 characters, so the two must change
// together.
constexpr int callsignLimit = 16;
// The caption field counts UTF-16 units while uploadPhoto counts code points. Code points are
// never more than units, so a caption that fits here also passes there.
constexpr int captionLimit = 240;
const QString unavailableText = QStringLiteral("The photo service is unavailable. Check your connection and try again.");

// Turns every edit of the callsign field to capitals and cuts an edit that
// makes it longer than the limit. Only edits: a longer callsign handed in
// when the dialog opens stays whole, so the operator sees what is wrong.
class UpperCaseFormatter final : public QObject {
public:
    // The formatter is a child of the field and dies with it, which is why the dialog creates it
    // without keeping a pointer. textEdited is not emitted for text set by code, so such text is
    // not rewritten.
    explicit UpperCaseFormatter(QLineEdit *field) : QObject(field), m_field(field), m_last(field->text())
    {
        connect(field, &QLineEdit::textEdited, this, [this](const QString &text) { edited(text); });
        connect(field, &QLineEdit::textChanged, this, [this](const QString &text) { m_last = text; });
    }

private:
    void edited(const QString &text)
    {
        const int cursor = m_field->cursorPosition();
        QString upper = text.toUpper();
        if (upper.size() > callsignLimit)
            upper = m_last.size() == callsignLimit ? m_last : upper.left(callsignLimit);
        // setText moves the cursor to the end, so its place is restored, limited to the new
        // length. It does not emit textEdited, so this handler is not entered again. Skipping
        // equal text leaves the undo history of an ordinary edit alone.
        if (upper != text) {
            m_field->setText(upper);
            m_field->setCursorPosition(std::min<int>(cursor, upper.size()));
        }
    }

    QLineEdit *m_field;
    QString m_last;
};

// Asks for one existing file and returns its bytes. An empty result means that nothing was chosen,
// which pickPhoto does not treat as an error; a file that cannot be opened throws instead.
QCoro::Task<std::optional<QByteArray>> systemPick(QWidget *parent)
{
    QPointer<QFileDialog> dialog = new QFileDialog(parent, QStringLiteral("Choose photo"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setMimeTypeFilters({QStringLiteral("image/jpeg"), QStringLiteral("image/png"),
                                QStringLiteral("image/webp"), QStringLiteral("image/heic"),
                                QStringLiteral("image/heif")});
    // open() returns at once and the coroutine waits for finished, so no nested event loop runs.
    // The dialog deletes itself on closing, hence the null test before its selection is read.
    dialog->open();
    const int code = co_await qCoro(dialog.data(), &QDialog::finished);
    if (!dialog || code != QDialog::Accepted || dialog->selectedFiles().size() != 1)
        co_return std::nullopt;
    QFile file(dialog->selectedFiles().constFirst());
    if (!file.open(QIODevice::ReadOnly))
        throw StateError(file.errorString());
    co_return file.readAll();
}

QLabel *wrappedText(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// Binds the dialog's actions to the key store, uploader, file picker and browser. The lambdas hold
// secrets and timers by reference, so both must outlive the returned actions and any upload
// started from them; the service address is copied.
PhotoUploadActions PhotoUploadActions::defaults(SecureStore &secrets, TimerSource &timers, ServiceAddress service)
{
    PhotoUploadActions actions;
    actions.upload = [&secrets, &timers, service](std::shared_ptr<PhotoUploadCancellation> cancellation,
                                                  PhotoUploadForm form, std::function<void(double)> progress) {
        PhotoUploadContext context;
        context.secrets = &secrets;
        context.timers = &timers;
        context.service = service;
        return uploadPhoto(std::move(cancellation), std::move(form), std::move(progress), context);
    };
    actions.hasStreamKey = [&secrets] { return StationSettings::hasStreamKey(secrets); };
    actions.pick = systemPick;
    actions.prepare = preparePhotoForUpload;
    actions.open = [](const QUrl &url) { QDesktopServices::openUrl(url); };
    actions.gallery = photoGalleryUrl(service);
    return actions;
}

// Derives the form's appearance from the state without touching a widget. Comparing hasKey with
// false and true separately means that an unset answer shows no notice and keeps Upload disabled.
PhotoUploadView photoUploadView(const PhotoUploadState &state)
{
    PhotoUploadView view;
    const bool idle = !state.uploading;
    view.showNotice = state.hasKey == false;
    view.pickEnabled = idle && !state.picking;
    view.pickText = state.image ? QStringLiteral("Change photo") : QStringLiteral("Choose photo");
    view.fieldsEnabled = idle;
    const std::optional<QString> callsignError = photoCallsignError(state.callsign);
    view.sendEnabled = state.hasKey == true && idle && !state.picking && state.image && state.consent
                       && !callsignError;
    view.sendText = idle ? QStringLiteral("Upload") : QStringLiteral("Uploading...");
    view.cancelText = idle ? QStringLiteral("Close") : QStringLiteral("Cancel upload");
    view.showProgress = state.uploading;
    if (state.image) {
        view.sizeText = fixedText(static_cast<double>(state.image->bytes.size()) / 1'048'576.0, 1)
                        + QStringLiteral(" MB") + (state.image->resized ? QStringLiteral(" (resized)") : QString());
    }
    // An empty field shows no complaint, though sending stays disabled because callsignError is
    // still set.
    if (!state.callsign.isEmpty())
        view.callsignError = callsignError.value_or(QString());
    return view;
}

PhotoUploadDialog::PhotoUploadDialog(const QString &callsign, PhotoUploadActions actions, QWidget *parent)
    : QDialog(parent), m_actions(std::move(actions))
{
    setWindowTitle(QStringLiteral("Upload photo"));
    setModal(true);
    setMinimumWidth(480);
    resize(480, 620);

    auto *outer = new QVBoxLayout(this);
    // Pages are found by position: the form is added first as 0 and the success page second as 1,
    // the number send() switches to.
    m_pages = new QStackedWidget(this);
    outer->addWidget(m_pages);

    // The form.
    auto *formPage = new QWidget(m_pages);
    auto *formLayout = new QVBoxLayout(formPage);
    formLayout->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(formPage);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget(scroll);
    auto *column = new QVBoxLayout(content);
    column->setSpacing(12);
    column->addWidget(wrappedText(QStringLiteral("Share a photo in the public TOLVEX gallery. It is published with "
                                                 "your callsign; location and camera details are removed."),
                                  content));

    m_notice = new QFrame(content);
    m_notice->setObjectName(QStringLiteral("photo-missing-key"));
    m_notice->setStyleSheet(QStringLiteral("#photo-missing-key { border: 1px solid #FFB74D; border-radius: 6px;"
                                           " background: rgba(255, 183, 77, 0.12); }"));
    auto *noticeLayout = new QVBoxLayout(m_notice);
    auto *noticeText = wrappedText(QStringLiteral("Add your stream key in Settings to upload photos."), m_notice);
    noticeText->setStyleSheet(QStringLiteral("color: #FFB74D;"));
    noticeLayout->addWidget(noticeText);
    auto *openKey = new QPushButton(QIcon::fromTheme(QStringLiteral("dialog-password")),
                                    QStringLiteral("Open stream key settings"), m_notice);
    openKey->setObjectName(QStringLiteral("photo-open-stream-key"));
    noticeLayout->addWidget(openKey, 0, Qt::AlignLeft);
    column->addWidget(m_notice);
    connect(openKey, &QPushButton::clicked, this, [this] { finishWith(PhotoUploadDialogResult::openStreamKey); });

    auto *photoRow = new QHBoxLayout;
    // Position matters in this stack too: showPreview selects 0 for the picture and 1 for the busy
    // bar, so the two must be added in that order.
    m_square = new QStackedWidget(content);
    m_square->setFixedSize(88, 88);
    m_preview = new QLabel(m_square);
    m_preview->setObjectName(QStringLiteral("photo-preview"));
    m_preview->setAlignment(Qt::AlignCenter);
    m_preview->setStyleSheet(QStringLiteral("border: 1px solid #87938E; border-radius: 6px;"));
    auto *busy = new QProgressBar(m_square);
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    m_square->addWidget(m_preview);
    m_square->addWidget(busy);
    photoRow->addWidget(m_square);
    auto *pickColumn = new QVBoxLayout;
    m_pick = new QPushButton(QIcon::fromTheme(QStringLiteral("insert-image")), QStringLiteral("Choose photo"), content);
    m_pick->setObjectName(QStringLiteral("photo-pick"));
    m_size = new QLabel(content);
    m_size->setTextFormat(Qt::PlainText);
    pickColumn->addStretch();
    pickColumn->addWidget(m_pick, 0, Qt::AlignLeft);
    pickColumn->addWidget(m_size);
    pickColumn->addStretch();
    photoRow->addLayout(pickColumn, 1);
    column->addLayout(photoRow);
    connect(m_pick, &QPushButton::clicked, this, [this] { pickPhoto(); });

    column->addWidget(new QLabel(QStringLiteral("Callsign"), content));
    m_callsign = new QLineEdit(normalizePhotoCallsign(callsign), content);
    m_callsign->setObjectName(QStringLiteral("photo-callsign"));
    m_callsign->setInputMethodHints(Qt::ImhUppercaseOnly | Qt::ImhNoPredictiveText);
    new UpperCaseFormatter(m_callsign);
    column->addWidget(m_callsign);
    m_callsignError = new QLabel(content);
    m_callsignError->setTextFormat(Qt::PlainText);
    m_callsignError->setStyleSheet(QStringLiteral("color: #FF6B6B;"));
    column->addWidget(m_callsignError);
    connect(m_callsign, &QLineEdit::textChanged, this, [this] { refresh(); });

    column->addWidget(new QLabel(QStringLiteral("Caption (optional)"), content));
    m_caption = new QPlainTextEdit(content);
    m_caption->setObjectName(QStringLiteral("photo-caption"));
    const int line = m_caption->fontMetrics().lineSpacing();
    m_caption->setMinimumHeight(line + 20);
    m_caption->setMaximumHeight(3 * line + 20);
    column->addWidget(m_caption);
    m_captionCount = new QLabel(QStringLiteral("0/240"), content);
    column->addWidget(m_captionCount, 0, Qt::AlignRight);
    connect(m_caption, &QPlainTextEdit::textChanged, this, [this] {
        const QString text = m_caption->toPlainText();
        if (text.size() > captionLimit) {
            // Replacing the text emits textChanged, which runs this handler again with 240
            // characters and updates the count, so the outer call has nothing left to do.
            m_caption->setPlainText(text.left(captionLimit));
            m_caption->moveCursor(QTextCursor::End);
            return;
        }
        m_captionCount->setText(QStringLiteral("%1/%2").arg(text.size()).arg(captionLimit));
    });

    // A check box does not wrap its text; a label beside it does.
    m_consent = new QCheckBox(content);
    m_consent->setObjectName(QStringLiteral("photo-consent"));
    auto *consentText = wrappedText(QStringLiteral("I have the right to share this photo and agree to it being "
                                                   "published publicly."),
                                    content);
    m_consent->setAccessibleName(consentText->text());
    consentText->setBuddy(m_consent);
    auto *consentRow = new QHBoxLayout;
    consentRow->addWidget(m_consent, 0, Qt::AlignTop);
    consentRow->addWidget(consentText, 1);
    column->addLayout(consentRow);
    connect(m_consent, &QCheckBox::toggled, this, [this] { refresh(); });

    m_progressBar = new QProgressBar(content);
    m_progressBar->setObjectName(QStringLiteral("photo-progress"));
    m_progressBar->setRange(0, 1000);
    m_progressBar->setTextVisible(false);
    m_progressBar->setAccessibleName(QStringLiteral("Upload progress"));
    column->addWidget(m_progressBar);

    m_errorLine = new QLabel(content);
    m_errorLine->setObjectName(QStringLiteral("photo-error"));
    m_errorLine->setTextFormat(Qt::PlainText);
    m_errorLine->setWordWrap(true);
    m_errorLine->setStyleSheet(QStringLiteral("color: #FF6B6B;"));
    column->addWidget(m_errorLine);
    column->addStretch();
    scroll->setWidget(content);
    formLayout->addWidget(scroll);

    auto *buttons = new QHBoxLayout;
    m_cancel = new QPushButton(QStringLiteral("Close"), formPage);
    m_cancel->setObjectName(QStringLiteral("photo-cancel"));
    m_send = new QPushButton(QStringLiteral("Upload"), formPage);
    m_send->setObjectName(QStringLiteral("photo-send"));
    m_send->setDefault(true);
    buttons->addWidget(m_cancel);
    buttons->addStretch();
    buttons->addWidget(m_send);
    formLayout->addLayout(buttons);
    // One button has two jobs. During an upload it stops the attempt and leaves the form open;
    // otherwise it closes the dialog with code 0 and leaves m_outcome as it was.
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        if (m_cancellation)
            cancelUpload();
        else
            done(0);
    });
    connect(m_send, &QPushButton::clicked, this, [this] { send(); });
    m_pages->addWidget(formPage);

    // The success view.
    auto *successPage = new QWidget(m_pages);
    auto *successColumn = new QVBoxLayout(successPage);
    auto *successText = wrappedText(QStringLiteral("Your photo is now in the TOLVEX gallery."), successPage);
    successText->setAccessibleName(successText->text());
    successColumn->addWidget(successText);
    auto *view = new QPushButton(QIcon::fromTheme(QStringLiteral("document-open")), QStringLiteral("View photos"),
                                 successPage);
    view->setObjectName(QStringLiteral("photo-view"));
    successColumn->addWidget(view, 0, Qt::AlignLeft);
    successColumn->addStretch();
    auto *doneButton = new QPushButton(QStringLiteral("Done"), successPage);
    doneButton->setDefault(true);
    successColumn->addWidget(doneButton, 0, Qt::AlignRight);
    connect(view, &QPushButton::clicked, this, [this] {
        const QUrl location = m_success ? m_success->location : QUrl();
        // The address from the server's reply is opened when it uses https and has the gallery's
        // host. Otherwise, and when no address is known, the gallery page is opened instead.
        const bool onGallery = location.scheme() == QLatin1String("https")
                               && location.host() == m_actions.gallery.host();
        m_actions.open(onGallery ? location : m_actions.gallery);
    });
    connect(doneButton, &QPushButton::clicked, this, [this] { finishWith(PhotoUploadDialogResult::uploaded); });
    m_pages->addWidget(successPage);

    // showPreview() and refresh() touch widgets from all over the form, so they run once
    // everything is built. askForKey comes last because it may finish at once and call refresh()
    // itself.
    showPreview();
    refresh();
    askForKey();
}

PhotoUploadDialog::~PhotoUploadDialog()
{
    // uploadPhoto owns a share of the token and would go on without the window, so an attempt
    // still running is stopped here.
    if (m_cancellation)
        m_cancellation->cancel();
}

PhotoUploadState PhotoUploadDialog::state() const
{
    // The values follow the order of the struct's fields. Uploading is read off m_cancellation, so
    // no separate flag can disagree with it.
    return PhotoUploadState{m_callsign->text(), m_hasKey,   m_consent->isChecked(),
                            m_picking,          m_image,    m_cancellation != nullptr};
}

void PhotoUploadDialog::finishWith(PhotoUploadDialogResult result)
{
    // Stored before done(), which closes the dialog and emits finished, so a listener already
    // finds the outcome.
    m_outcome = result;
    done(resultCode(result));
}

QCoro::Task<> PhotoUploadDialog::askForKey()
{
    QPointer<PhotoUploadDialog> self(this);
    bool hasKey = false;
    try {
        hasKey = co_await m_actions.hasStreamKey();
    } catch (...) {
        // A key store that cannot be read counts as having no key, so the notice appears and
        // Upload stays disabled.
        hasKey = false;
    }
    if (!self)
        co_return;
    m_hasKey = hasKey;
    refresh();
}

// Picks and prepares a photo, with m_picking set throughout so that picking and sending are
// disabled. m_image is replaced only after preparation succeeds: closing the file dialog or
// choosing an unreadable file keeps the earlier photo.
QCoro::Task<> PhotoUploadDialog::pickPhoto()
{
    QPointer<PhotoUploadDialog> self(this);
    m_picking = true;
    m_error.reset();
    showPreview();
    refresh();
    std::optional<QString> failure;
    try {
        std::optional<QByteArray> bytes = co_await m_actions.pick(this);
        // The dialog is tested before m_actions is used again, and once more before the result is
        // stored, because it may have been destroyed during either wait.
        if (bytes && self) {
            PhotoUploadImage image = co_await m_actions.prepare(*bytes);
            if (self)
                m_image = std::move(image);
        }
    } catch (const PhotoUploadException &e) {
        failure = e.message();
    } catch (...) {
        failure = QStringLiteral("Could not open that photo. Try another.");
    }
    if (!self)
        co_return;
    if (failure)
        m_error = failure;
    m_picking = false;
    showPreview();
    refresh();
}

QCoro::Task<> PhotoUploadDialog::send()
{
    if (!m_image || m_cancellation)
        co_return;
    QPointer<PhotoUploadDialog> self(this);
    // A new token for each attempt serves as its identity too: comparing it with m_cancellation
    // tells whether this attempt is still the current one.
    auto token = std::make_shared<PhotoUploadCancellation>();
    m_cancellation = token;
    m_progress = 0.0;
    m_error.reset();
    refresh();
    const PhotoUploadForm form{m_callsign->text(), m_caption->toPlainText(), m_consent->isChecked(), *m_image};
    // The callback may outlive the dialog or the attempt, so it holds a QPointer and the token,
    // and ignores reports once the dialog is gone or this attempt is no longer current.
    const auto onProgress = [self, token](double fraction) {
        if (!self || token->isCancelled() || self->m_cancellation != token)
            return;
        self->m_progress = fraction;
        self->refresh();
    };
    std::optional<PhotoUploadSuccess> success;
    std::optional<QString> failure;
    bool keyMissing = false;
    try {
        success = co_await m_actions.upload(token, form, onProgress);
    } catch (const PhotoUploadException &e) {
        failure = e.message();
        keyMissing = e.error() == PhotoUploadError::missingKey;
    } catch (...) {
        failure = unavailableText;
    }
    // An attempt that was cancelled, or replaced by a newer one, has had
    // its say: its late end must not touch the form or the next attempt.
    if (!self || self->m_cancellation != token)
        co_return;
    m_cancellation.reset();
    if (success) {
        m_success = success;
        setWindowTitle(QStringLiteral("Photo uploaded"));
        m_pages->setCurrentIndex(1);
    } else {
        m_error = failure;
        // The key may have been removed since the dialog asked. Clearing m_hasKey shows the notice
        // and disables Upload; askForKey runs just once, from the constructor, so this holds for
        // the rest of the dialog's life.
        if (keyMissing)
            m_hasKey = false;
    }
    refresh();
}

void PhotoUploadDialog::cancelUpload()
{
    if (!m_cancellation)
        return;
    // The member is emptied before cancel(), which can resume send() from inside the call. send()
    // then finds that its token is no longer current and leaves the form alone, so the message set
    // here stays. The local copy keeps the token alive until cancel() returns.
    const auto token = std::move(m_cancellation);
    m_cancellation.reset();
    m_error = photoUploadErrorMessage(PhotoUploadError::cancelled);
    token->cancel();
    refresh();
}

// Shows the busy bar, a placeholder icon, a file icon for a photo that cannot be read, or the
// photo cropped to the square. It depends on m_picking and m_image, so it has to be called after
// either changes.
void PhotoUploadDialog::showPreview()
{
    if (m_picking) {
        m_square->setCurrentIndex(1);
        return;
    }
    m_square->setCurrentIndex(0);
    if (!m_image) {
        m_preview->setPixmap(style()->standardIcon(QStyle::SP_FileDialogContentsView).pixmap(40, 40));
        m_preview->setAccessibleName(QStringLiteral("No photo chosen"));
        return;
    }
    QBuffer buffer;
    buffer.setData(m_image->bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize stored = reader.size();
    // Asking the reader for 264 pixels of width, three times the square, keeps the decoded picture
    // small: 2560 by 1920 is read as 264 by 198. The lower bound of 1 keeps a very wide, flat
    // photo from getting height 0.
    if (stored.isValid() && stored.width() > 0)
        reader.setScaledSize(QSize(264, std::max(1, stored.height() * 264 / stored.width())));
    const QImage picture = reader.read();
    if (picture.isNull()) {
        m_preview->setPixmap(style()->standardIcon(QStyle::SP_FileIcon).pixmap(40, 40));
        m_preview->setAccessibleName(QStringLiteral("Chosen photo (no preview)"));
        return;
    }
    // Expanding makes the shorter side 88 and lets the longer one run over: 264 by 198 becomes 117
    // by 88, and copy() takes the middle from x = 14.
    const QImage filled = picture.scaled(88, 88, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    m_preview->setPixmap(QPixmap::fromImage(filled.copy((filled.width() - 88) / 2, (filled.height() - 88) / 2, 88, 88)));
    m_preview->setAccessibleName(QStringLiteral("Chosen photo"));
}

// Brings the form's widgets in line with the members. It writes no text into the callsign or
// caption and does not tick or clear the consent box, so the change signals that call it cannot
// start a loop.
void PhotoUploadDialog::refresh()
{
    const PhotoUploadView view = photoUploadView(state());
    m_notice->setVisible(view.showNotice);
    m_pick->setEnabled(view.pickEnabled);
    m_pick->setText(view.pickText);
    m_size->setVisible(!view.sizeText.isEmpty());
    m_size->setText(view.sizeText);
    m_callsign->setEnabled(view.fieldsEnabled);
    m_callsignError->setVisible(!view.callsignError.isEmpty());
    m_callsignError->setText(view.callsignError);
    m_caption->setEnabled(view.fieldsEnabled);
    m_consent->setEnabled(view.fieldsEnabled);
    m_progressBar->setVisible(view.showProgress);
    // The bar gets the fraction cut to thousandths and the accessible description a rounded
    // percentage: 0.4567 gives 456 and 46 percent.
    m_progressBar->setValue(static_cast<int>(m_progress * 1000));
    m_progressBar->setAccessibleDescription(
        QStringLiteral("%1 percent").arg(static_cast<int>(roundHalfAway(m_progress * 100))));
    m_errorLine->setVisible(m_error.has_value());
    m_errorLine->setText(m_error.value_or(QString()));
    m_errorLine->setAccessibleName(m_error.value_or(QString()));
    m_cancel->setText(view.cancelText);
    m_send->setText(view.sendText);
    m_send->setEnabled(view.sendEnabled);
}

}  // namespace tolvex
