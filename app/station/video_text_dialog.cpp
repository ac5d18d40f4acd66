/*
 * Asks the operator for the text to lay over the video and, when the request says the data stream
 * fits, for a picture to send with it. The constructor builds the form from the request; submit()
 * and remove() both store an answer and accept the dialog, while Cancel rejects it and leaves the
 * answer empty. choosePicture() is a coroutine that waits for the file choice and then for
 * attachPicture(), so it may resume after the dialog was closed or destroyed. The m_alive flag,
 * which the coroutine shares, tells it whether the members may still be touched.
 */
#include "video_text_dialog.h"

#include "foundation/errors.h"
#include "transmit/broadcast_message.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace tolvex {

namespace {

constexpr int _noticeMs = 4000;

QString dataNote(VideoTextData data)
{
    switch (data) {
    case VideoTextData::fits:
        return QStringLiteral("Also sent on the DVB data PID for 30 seconds, or until an attached picture has been "
                              "sent twice (about 90 seconds for 1 MiB).");
    case VideoTextData::noRoom:
        return QStringLiteral("Video text only. This DVB channel has no room for the 256 kbit/s data stream beside "
                              "the selected video profile.");
    case VideoTextData::none:
        break;
    }
    return QStringLiteral("Video text only. Data messages need DVB Radio with Send over UDP.");
}

QLabel *plainLabel(const QString &text, const QString &name)
{
    auto *label = new QLabel(text);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// Both arguments are taken by value, so they live in the coroutine and outlast a dialog destroyed
// while prepare() runs. The refusals below are thrown before prepare() is called.
QCoro::Task<QByteArray> attachPicture(QString path, std::function<QCoro::Task<QByteArray>(QByteArray)> prepare)
{
    QFile file(path);
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isFile() || !file.open(QIODevice::ReadOnly))
        throw FormatError(QStringLiteral("Could not read the chosen picture."));
    // Checking the size first avoids reading a huge file. Exactly 8,388,608 bytes pass, 8,388,609
    // do not.
    if (file.size() > attachablePictureBytes)
        throw FormatError(QStringLiteral("Choose a picture smaller than 8 MiB."));
    // Read at most one byte beyond the limit: the file may grow meanwhile.
    const QByteArray bytes = file.read(attachablePictureBytes + 1);
    if (bytes.size() > attachablePictureBytes)
        throw FormatError(QStringLiteral("Choose a picture smaller than 8 MiB."));
    // An empty result means an empty file or a failed read; both get the same message.
    if (bytes.isEmpty())
        throw FormatError(QStringLiteral("Could not read the chosen picture."));
    co_return co_await prepare(bytes);
}

// m_picture is filled from m_request, since request has already been moved from by then; this
// relies on m_request being declared before m_picture.
VideoTextDialog::VideoTextDialog(VideoTextRequest request, PictureAttachActions actions, QWidget *parent)
    : QDialog(parent), m_request(std::move(request)), m_actions(std::move(actions)), m_picture(m_request.picture)
{
    setObjectName(QStringLiteral("video-text-dialog"));
    setWindowTitle(QStringLiteral("Text on video"));
    setFixedWidth(dialogWidth);

    m_field = new QLineEdit(m_request.text.left(textLimit));
    m_field->setObjectName(QStringLiteral("video-text"));
    m_field->setMaxLength(textLimit);
    m_field->setPlaceholderText(QStringLiteral("e.g. a URL to share with the net"));
    connect(m_field, &QLineEdit::returnPressed, this, &VideoTextDialog::submit);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_field);
    layout->addWidget(plainLabel(QStringLiteral("Shown in the center of the video for 30 seconds."),
                                 QStringLiteral("video-text-help")));
    layout->addWidget(plainLabel(dataNote(m_request.data), QStringLiteral("video-text-note")));
    // Without room for data there is no button and m_attach stays null, which updateAttachButton()
    // has to allow for.
    if (m_request.data == VideoTextData::fits) {
        m_attach = new QPushButton;
        m_attach->setObjectName(QStringLiteral("attach-picture"));
        m_attach->setIcon(style()->standardIcon(QStyle::SP_FileDialogContentsView));
        connect(m_attach, &QPushButton::clicked, this, [this] {
            if (m_picture) {
                m_picture.reset();
                updateAttachButton();
            } else {
                // The returned task is dropped; the coroutine runs on by itself, so it has to
                // handle its own failures.
                choosePicture();
            }
        });
        layout->addWidget(m_attach, 0, Qt::AlignLeft);
        updateAttachButton();
    }
    m_notice = plainLabel(QString(), QStringLiteral("video-text-notice"));
    m_notice->setStyleSheet(QStringLiteral("color: #ff9800;"));
    m_notice->hide();
    layout->addWidget(m_notice);
    m_noticeTimer = new QTimer(this);
    m_noticeTimer->setSingleShot(true);
    m_noticeTimer->setInterval(_noticeMs);
    connect(m_noticeTimer, &QTimer::timeout, this, [this] {
        m_notice->clear();
        m_notice->hide();
    });

    auto *buttons = new QDialogButtonBox;
    if (m_request.removable) {
        auto *removeButton = buttons->addButton(QStringLiteral("Remove"), QDialogButtonBox::DestructiveRole);
        removeButton->setObjectName(QStringLiteral("remove"));
        // Push buttons in a dialog are auto-default unless told otherwise; it is off here so that
        // Enter cannot land on Remove.
        removeButton->setAutoDefault(false);
        connect(removeButton, &QPushButton::clicked, this, &VideoTextDialog::remove);
    }
    auto *cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancel"));
    cancel->setAutoDefault(false);
    auto *show = buttons->addButton(QStringLiteral("Show"), QDialogButtonBox::AcceptRole);
    show->setObjectName(QStringLiteral("show"));
    show->setAutoDefault(false);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(show, &QPushButton::clicked, this, &VideoTextDialog::submit);
    layout->addWidget(buttons);
    m_field->setFocus();
}

VideoTextDialog::~VideoTextDialog() { *m_alive = false; }

// isHidden() reports only an explicit hide(), so the notice can be read even before the dialog
// itself is on screen.
QString VideoTextDialog::notice() const { return m_notice->isHidden() ? QString() : m_notice->text(); }

void VideoTextDialog::showNotice(const QString &text)
{
    m_notice->setText(text);
    m_notice->show();
    // Restarting the timer gives a newer notice its full 4 seconds, whatever was left of the
    // previous one.
    m_noticeTimer->start();
}

void VideoTextDialog::updateAttachButton()
{
    if (m_attach)
        m_attach->setText(m_picture ? QStringLiteral("Remove attached picture") : QStringLiteral("Attach picture (1 MiB)"));
}

void VideoTextDialog::submit()
{
    const QString text = m_field->text();
    // The limit counts UTF-8 bytes of the trimmed text, not characters: "é" takes 2. The answer
    // itself keeps the text untrimmed.
    if (m_request.data == VideoTextData::fits && text.trimmed().toUtf8().size() > broadcast::maxTextBytes) {
        showNotice(QStringLiteral("Data messages support at most 512 UTF-8 text bytes."));
        return;
    }
    m_answer = VideoTextAnswer{text, m_picture};
    accept();
}

void VideoTextDialog::remove()
{
    // Removal is an accepted answer with empty text and no picture, unlike Cancel, which leaves no
    // answer.
    m_picture.reset();
    m_answer = VideoTextAnswer{QString(), std::nullopt};
    accept();
}

QCoro::Task<> VideoTextDialog::choosePicture()
{
    QPointer self(this);
    const std::shared_ptr<bool> alive = m_alive;
    std::optional<QString> path;
    try {
        path = co_await m_actions.choose(this);
    } catch (...) {
        // An empty path makes attachPicture() throw its "could not read" error, so a failed
        // chooser ends in a notice, while no path at all ends silently.
        path = QString();
    }
    if (!*alive || !self || !path)
        co_return;
    QString failure;
    std::optional<QByteArray> prepared;
    try {
        prepared = co_await attachPicture(*path, m_actions.prepare);
    } catch (const FormatError &error) {
        failure = error.message();
    } catch (...) {
        failure = QStringLiteral("Could not attach the picture.");
    }
    // The operator may have closed the dialog while the worker ran.
    if (!*alive || !self || !isVisible())
        co_return;
    if (prepared) {
        m_picture = std::move(prepared);
        updateAttachButton();
    } else {
        showNotice(failure);
    }
}

}  // namespace tolvex
