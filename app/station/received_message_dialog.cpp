/*
 * Builds the whole dialog once in its constructor, from top to bottom: text, links and picture go
 * into a scrolling column, the buttons stay below it. Clicks are handed to the two callbacks, so
 * the dialog itself opens no address and writes no file. The picture passes through the bounded
 * decoder before it is shown, while saving hands over the bytes as received.
 */
#include "received_message_dialog.h"

#include "transmit/broadcast_urls.h"

#include <QBuffer>
#include <QDialogButtonBox>
#include <QImageReader>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace tolvex {

namespace {

// A broadcast picture is at most 1,920 pixels a side: 1920 x 1920 x 4 bytes
// fits well within this many MiB.
constexpr int _pictureAllocationLimitMb = 16;
// Inclusive: a side of 1920 passes, 1921 does not. At the limit the picture takes 14,745,600
// bytes, about 14.1 MiB. A side of 2048 would fill the 16 MiB exactly, so a larger value here
// needs a larger allocation limit as well.
constexpr int _largestSide = 1920;

// An address as a button's label: '&' would otherwise mark a shortcut and
// vanish from the text.
QString buttonText(const QString &text)
{
    // QString::replace works in place, hence the copy: "?a=1&b=2" becomes "?a=1&&b=2", which the
    // button shows with a single '&'.
    QString escaped = text;
    return escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

}  // namespace

std::optional<QImage> decodeReceivedPicture(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAllocationLimit(_pictureAllocationLimitMb);
    // Asks for the size before any pixels are decoded. A format that cannot tell its size gives an
    // invalid one and goes on to the read, where the allocation limit still holds.
    const QSize size = reader.size();
    if (size.isValid() && (size.width() > _largestSide || size.height() > _largestSide))
        return std::nullopt;
    QImage image;
    if (!reader.read(&image) || image.isNull())
        return std::nullopt;
    return image;
}

// Both callbacks must be set, as the clicks call them without a check. The message is needed only
// during construction: what the buttons use later is copied into them.
ReceivedMessageDialog::ReceivedMessageDialog(const BroadcastMessage &message, std::function<void(QUrl)> openLink,
                                             std::function<void(QByteArray)> savePicture, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("received-message-dialog"));
    setWindowTitle(QStringLiteral("Received broadcast message"));
    setFixedWidth(dialogWidth);

    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    if (!message.text().isEmpty()) {
        auto *text = new QLabel(message.text());
        text->setObjectName(QStringLiteral("received-text"));
        // QLabel's default format guesses whether text is markup; plain text shows a received
        // "<b>" as typed.
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        column->addWidget(text);
    }
    for (const QUrl &url : broadcastUrls(message.text())) {
        // Only the web's own schemes leave the dialog for the URL opener.
        if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
            continue;
        const QString address = url.toString();
        auto *link = new QPushButton(buttonText(address));
        link->setObjectName(QStringLiteral("received-link"));
        link->setFlat(true);
        link->setCursor(Qt::PointingHandCursor);
        link->setToolTip(address.toHtmlEscaped());
        link->setStyleSheet(QStringLiteral("text-align: left; text-decoration: underline;"));
        connect(link, &QPushButton::clicked, this, [openLink, url] { openLink(url); });
        column->addWidget(link);
    }
    if (const std::optional<QByteArray> &bytes = message.picture()) {
        auto *picture = new QLabel;
        picture->setObjectName(QStringLiteral("received-picture"));
        if (const std::optional<QImage> image = decodeReceivedPicture(*bytes)) {
            // Leaves 60 pixels for margins and the scroll bar, so 420 for the picture: 840 x 600
            // is shown at 420 x 300, while a narrower picture keeps its own size.
            const int width = dialogWidth - 60;
            const QImage shown =
                image->width() > width ? image->scaledToWidth(width, Qt::SmoothTransformation) : *image;
            picture->setPixmap(QPixmap::fromImage(shown));
        } else {
            picture->setTextFormat(Qt::PlainText);
            picture->setText(QStringLiteral("Received picture could not be decoded."));
        }
        column->addWidget(picture);
    }
    column->addStretch(1);

    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(content);

    auto *buttons = new QDialogButtonBox;
    // Depends on the bytes alone, so a picture that could not be decoded for showing can still be
    // saved.
    if (const std::optional<QByteArray> &bytes = message.picture()) {
        auto *save = buttons->addButton(QStringLiteral("Save picture"), QDialogButtonBox::ActionRole);
        save->setObjectName(QStringLiteral("save-picture"));
        save->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
        const QByteArray picture = *bytes;
        connect(save, &QPushButton::clicked, this, [savePicture, picture] { savePicture(picture); });
    }
    auto *close = buttons->addButton(QStringLiteral("Close"), QDialogButtonBox::RejectRole);
    close->setObjectName(QStringLiteral("close"));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(scroll, 1);
    layout->addWidget(buttons);
    // Short messages take little room; long ones scroll within the screen.
    const int wanted = content->sizeHint().height() + buttons->sizeHint().height() + 40;
    // A content of 300 and buttons of 30 give 370; a content of 900 is held at 640 and scrolls.
    resize(dialogWidth, std::clamp(wanted, 160, 640));
}

}  // namespace tolvex
