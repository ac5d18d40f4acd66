#include "station_widgets.h"

#include "station_controls.h"
#include "station_theme.h"

#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QStyle>
#include <QToolButton>

#include <algorithm>

namespace tolvex {

namespace c = station_colors;

namespace {

QFont sized(QFont font, qreal points, int weight = QFont::Normal)
{
    font.setPointSizeF(points);
    font.setWeight(QFont::Weight(weight));
    return font;
}

QFont monospace(qreal points, int weight = QFont::Normal)
{
    return sized(QFontDatabase::systemFont(QFontDatabase::FixedFont), points, weight);
}

// By style sheet, not palette: the station's theme carries a style sheet,
// and under one the palette does not reach the widgets below.
void setColor(QWidget *widget, const QColor &color)
{
    widget->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color.name()));
}

// Text from outside shown in a tooltip stays text: it is escaped, never
// read as markup.
QString plainTooltip(const QString &text)
{
    if (text.isEmpty())
        return {};
    return "<p style='white-space:pre'>" + text.toHtmlEscaped().replace('\n', "<br>") + "</p>";
}


}  // namespace

// StationHeader

StationHeader::StationHeader(QWidget *parent)
    : QWidget(parent), m_word(new QLabel("TOLVEX", this)), m_tagline(new QLabel("AMATEUR TELEVISION", this)),
      m_callsign(new QLabel(this))
{
    m_word->setFont(sized(font(), 17, QFont::Black));
    setColor(m_word, c::lighterWhite);
    m_tagline->setFont(sized(font(), 7.5, QFont::DemiBold));
    setColor(m_tagline, c::dimWhite);
    m_callsign->setObjectName("station-callsign");
    m_callsign->setTextFormat(Qt::PlainText);
    m_callsign->setFont(monospace(17, QFont::Bold));
    for (QLabel *label : {m_word, m_tagline, m_callsign})
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void StationHeader::setCallsign(const QString &text, const QColor &color)
{
    m_callsign->setProperty("fullText", text);
    setColor(m_callsign, color);
    place();
}

void StationHeader::setVariant(HeaderVariant variant)
{
    if (m_variant == variant)
        return;
    m_variant = variant;
    place();
}

void StationHeader::resizeEvent(QResizeEvent *) { place(); }

void StationHeader::place()
{
    const int w = width();
    const int h = height();
    const QString callsign = m_callsign->property("fullText").toString();
    const QFontMetrics wordMetrics(m_word->font());
    const QFontMetrics callMetrics(m_callsign->font());
    const int wordWidth = wordMetrics.horizontalAdvance(m_word->text()) + 2;
    const int icon = 26;
    switch (m_variant) {
    case HeaderVariant::compact: {
        m_tagline->hide();
        const int markWidth = icon + 6 + wordWidth;
        const int x = std::max(0, (w - markWidth) / 2);
        m_icon = QRect(x, 2, icon, icon);
        m_word->setGeometry(x + icon + 6, 0, wordWidth, 30);
        m_callsign->setAlignment(Qt::AlignCenter);
        m_callsign->setText(callMetrics.elidedText(callsign, Qt::ElideRight, w));
        m_callsign->setGeometry(0, 32, w, h - 32);
        break;
    }
    case HeaderVariant::portrait: {
        m_tagline->show();
        m_tagline->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        m_icon = QRect(0, (h - icon) / 2, icon, icon);
        m_word->setGeometry(icon + 6, h / 2 - 22, wordWidth, 26);
        m_tagline->setGeometry(icon + 6, h / 2 + 2, w / 2, 16);
        const int callWidth = std::max(0, w - icon - 12 - wordWidth);
        m_callsign->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        m_callsign->setText(callMetrics.elidedText(callsign, Qt::ElideRight, callWidth));
        m_callsign->setGeometry(w - callWidth, 0, callWidth, h);
        break;
    }
    case HeaderVariant::regular: {
        m_tagline->show();
        m_icon = QRect(0, (h - icon) / 2, icon, icon);
        m_word->setGeometry(icon + 6, 0, wordWidth, h);
        const int taglineWidth = QFontMetrics(m_tagline->font()).horizontalAdvance(m_tagline->text()) + 2;
        m_tagline->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        m_tagline->setGeometry(w - taglineWidth, 0, taglineWidth, h);
        const int side = std::max(icon + 6 + wordWidth, taglineWidth) + 12;
        const int callWidth = std::max(0, w - 2 * side);
        m_callsign->setAlignment(Qt::AlignCenter);
        m_callsign->setText(callMetrics.elidedText(callsign, Qt::ElideRight, callWidth));
        m_callsign->setGeometry(side, 0, callWidth, h);
        break;
    }
    }
    update();
}

void StationHeader::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    drawTower(p, m_icon, c::accent);
}

// StatusSlot

StatusSlot::StatusSlot(QWidget *parent) : QWidget(parent) {}

void StatusSlot::setView(const SlotView &view)
{
    m_view = view;
    if (!view.key.isEmpty())
        setObjectName(view.key);
    setToolTip(plainTooltip(view.tooltip));
    update();
}

void StatusSlot::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    p.setPen(QPen(m_view.border.value_or(c::surface), 1.5));
    p.setBrush(c::surface);
    p.drawRoundedRect(box, 8, 8);

    const int padX = 10;
    // The compact column gives a slot about 70 pixels: a smaller label reads
    // better there than "TRANS…", so shrink before cutting.
    const QString label = m_view.label.toUpper();
    QFont labelFont = sized(font(), 7, QFont::DemiBold);
    int labelPad = padX;
    for (qreal points = 6.5; points >= 6 && QFontMetrics(labelFont).horizontalAdvance(label) > width() - 2 * labelPad;
         points -= 0.5) {
        labelFont = sized(font(), points, QFont::DemiBold);
        labelFont.setLetterSpacing(QFont::PercentageSpacing, 92);
        labelPad = 6;
    }
    p.setFont(labelFont);
    p.setPen(c::dimWhite);
    const QFontMetrics labelMetrics(labelFont);
    p.drawText(QRect(labelPad, 4, width() - 2 * labelPad, 14), Qt::AlignLeft | Qt::AlignVCenter,
               labelMetrics.elidedText(label, Qt::ElideRight, width() - 2 * labelPad));

    QRect line(padX, 19, width() - 2 * padX, 18);
    if (m_view.value.isEmpty()) {
        p.setFont(sized(font(), 10));
        p.drawText(line, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("—"));
        return;
    }
    if (m_view.dot) {
        p.setPen(Qt::NoPen);
        p.setBrush(*m_view.dot);
        p.drawEllipse(QRectF(line.left(), line.center().y() - 3.5, 8, 8));
        line.setLeft(line.left() + 14);
    }
    if (m_view.sparkline.size() >= 2 && line.width() > 48 + 40) {
        const QRectF spark(line.right() - 48, line.center().y() - 6, 48, 14);
        const QList<QPointF> points = sparklinePoints(m_view.sparkline, spark.width(), spark.height());
        p.setPen(QPen(m_view.sparklineColor, 1.5));
        p.setBrush(Qt::NoBrush);
        QPolygonF polygon;
        for (const QPointF &point : points)
            polygon << point + spark.topLeft();
        p.drawPolyline(polygon);
        line.setRight(line.right() - 54);
    }
    // The runs on one line, cut with an ellipsis where the line ends.
    int x = line.left();
    for (const TextRun &run : m_view.value) {
        const QFont runFont = sized(font(), 9.5, run.bold ? QFont::Bold : QFont::Normal);
        const QFontMetrics metrics(runFont);
        const int room = line.right() - x;
        if (room <= 0)
            break;
        const QString shown = metrics.elidedText(run.text, Qt::ElideRight, room);
        p.setFont(runFont);
        p.setPen(run.color);
        p.drawText(QRect(x, line.top(), room, line.height()), Qt::AlignLeft | Qt::AlignVCenter, shown);
        x += metrics.horizontalAdvance(shown);
        if (shown != run.text)
            break;
    }
}

// StationBadge

StationBadge::StationBadge(QWidget *parent) : QWidget(parent) {}

void StationBadge::set(const QString &label, const QColor &color)
{
    m_label = label;
    m_color = color;
    setAccessibleName(label);
    updateGeometry();
    update();
}

QSize StationBadge::sizeHint() const
{
    const QFontMetrics metrics(sized(font(), 8, QFont::Bold));
    return {metrics.horizontalAdvance(m_label) + 34, 24};
}

void StationBadge::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(m_color, 1));
    QColor fill = c::page;
    fill.setAlpha(200);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), height() / 2.0, height() / 2.0);
    p.setPen(Qt::NoPen);
    p.setBrush(m_color);
    p.drawEllipse(QRectF(10, height() / 2.0 - 3.5, 7, 7));
    p.setFont(sized(font(), 8, QFont::Bold));
    p.setPen(m_color);
    p.drawText(QRect(23, 0, width() - 28, height()), Qt::AlignLeft | Qt::AlignVCenter, m_label);
}

// ConnectionStatus

ConnectionStatus::ConnectionStatus(QWidget *parent) : QWidget(parent) {}

void ConnectionStatus::set(const QString &word, const QColor &color)
{
    m_word = word;
    m_color = color;
    update();
}

void ConnectionStatus::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(m_color);
    p.drawEllipse(QRectF(0, height() / 2.0 - 5, 10, 10));
    p.setFont(monospace(8));
    p.setPen(c::dimWhite);
    p.drawText(QRect(16, 0, width() - 16, height()), Qt::AlignLeft | Qt::AlignVCenter, m_word);
}

// ReleaseVersion

QString releaseVersionText(bool pending, const std::optional<ReleaseInfo> &answer)
{
    if (pending)
        return QStringLiteral("Loading version");
    if (!answer || answer->version.trimmed().isEmpty())
        return QStringLiteral("Version unavailable");
    QString text = "v" + answer->version.trimmed();
    if (!answer->buildNumber.trimmed().isEmpty())
        text += " (" + answer->buildNumber.trimmed() + ")";
    return text;
}

ReleaseInfo compiledRelease()
{
    return {QStringLiteral(TOLVEX_VERSION), QStringLiteral(TOLVEX_BUILD_NUMBER)};
}

ReleaseVersion::ReleaseVersion(QWidget *parent, Request request) : QLabel(parent), m_request(std::move(request))
{
    if (!m_request)
        m_request = []() -> QCoro::Task<ReleaseInfo> { co_return compiledRelease(); };
    setTextFormat(Qt::PlainText);
    setFont(sized(font(), 8));
    setColor(this, c::dimWhite);
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setText(releaseVersionText(true, std::nullopt));
}

void ReleaseVersion::showEvent(QShowEvent *event)
{
    QLabel::showEvent(event);
    if (!m_asked) {
        m_asked = true;
        ask();
    }
}

QCoro::Task<> ReleaseVersion::ask()
{
    QPointer self(this);
    std::optional<ReleaseInfo> answer;
    try {
        answer = co_await m_request();
    } catch (...) {
    }
    if (self)
        setText(releaseVersionText(false, answer));
}

// MessageToast

MessageToast::MessageToast(QWidget *parent)
    : QWidget(parent), m_icon(new QLabel(this)), m_text(new QLabel(this)), m_close(new QToolButton(this))
{
    setObjectName("message-toast");
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setFont(sized(font(), 9.5, QFont::DemiBold));
    setColor(m_text, c::orange);
    m_close->setText(QStringLiteral("✕"));
    m_close->setToolTip(QStringLiteral("Dismiss message"));
    m_close->setAutoRaise(true);
    m_close->setStyleSheet(QStringLiteral("QToolButton { color: %1; border: none; background: transparent; }")
                               .arg(c::orange.name()));
    m_close->setCursor(Qt::PointingHandCursor);
    connect(m_close, &QToolButton::clicked, this, &MessageToast::dismissed);
}

void MessageToast::setToast(const ToastView &toast)
{
    m_text->setText(toast.text);
    const QStyle::StandardPixmap icon = toast.error ? QStyle::SP_MessageBoxCritical : QStyle::SP_MessageBoxInformation;
    m_icon->setPixmap(style()->standardIcon(icon).pixmap(18, 18));
    m_close->setVisible(toast.dismissable);
    updateGeometry();
    resizeEvent(nullptr);
}

QString MessageToast::text() const { return m_text->text(); }

int MessageToast::heightForWidth(int width) const
{
    const int textWidth = std::max(40, width - 14 - 18 - 10 - (m_close->isVisibleTo(this) ? 30 : 0) - 12);
    return std::max(36, m_text->heightForWidth(textWidth) + 16);
}

void MessageToast::resizeEvent(QResizeEvent *)
{
    const int right = m_close->isVisibleTo(this) ? 30 : 0;
    m_icon->setGeometry(12, 9, 18, 18);
    m_text->setGeometry(40, 8, std::max(0, width() - 40 - 12 - right), std::max(0, height() - 16));
    m_close->setGeometry(width() - 32, 6, 26, 24);
}

void MessageToast::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = c::surface;
    fill.setAlpha(240);
    p.setPen(QPen(QColor(c::orange.red(), c::orange.green(), c::orange.blue(), 120), 1));
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

// MediaViewport

MediaViewport::MediaViewport(QWidget *parent)
    : QWidget(parent), m_badge(new StationBadge(this)), m_pill(new QLabel(this)), m_toast(new MessageToast(this))
{
    setObjectName("media-viewport");
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_pill->setTextFormat(Qt::PlainText);
    m_pill->setFont(sized(QFontDatabase::systemFont(QFontDatabase::FixedFont), 15, QFont::Bold));
    m_pill->setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(7, 12, 18, 190);"
                                         " border-radius: 12px; padding: 4px 12px; }")
                              .arg(c::cyan.name()));
    m_pill->hide();
    m_toast->hide();
}

void MediaViewport::setVideo(QWidget *video)
{
    if (m_video == video)
        return;
    if (m_video)
        m_video->hide();
    m_video = video;
    if (m_video) {
        m_video->setParent(this);
        m_video->lower();
        m_video->show();
    }
    place();
}

void MediaViewport::setPill(const std::optional<QString> &text)
{
    m_pill->setVisible(text.has_value());
    if (text)
        m_pill->setText(*text);
    place();
}

void MediaViewport::setToast(const std::optional<ToastView> &toast)
{
    m_toast->setVisible(toast.has_value());
    if (toast)
        m_toast->setToast(*toast);
    place();
}

void MediaViewport::setBadgeCompanion(QWidget *companion)
{
    if (m_companion == companion)
        return;
    if (m_companion)
        m_companion->hide();
    m_companion = companion;
    if (companion) {
        companion->setParent(this);
        companion->show();
    }
    place();
}

void MediaViewport::setCameraMonitor(CameraMonitor *monitor)
{
    m_monitor = monitor;
    monitor->setParent(this);
    place();
}

void MediaViewport::setCameraLayout(bool shown, bool enlarged, std::optional<QSizeF> cameraSize)
{
    m_cameraShown = shown;
    m_cameraEnlarged = enlarged;
    m_cameraSize = cameraSize;
    place();
}

void MediaViewport::resizeEvent(QResizeEvent *)
{
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(rect()), 14, 14);
    setMask(QRegion(rounded.toFillPolygon().toPolygon()));
    place();
}

void MediaViewport::place()
{
    const QRect box = rect();
    if (m_video)
        m_video->setGeometry(box);
    const QSize badge = m_badge->sizeHint();
    m_badge->setGeometry(14, 14, std::min(badge.width(), std::max(0, box.width() - 28)), badge.height());
    m_badge->raise();
    if (m_companion) {
        const QSize size = m_companion->sizeHint();
        const int x = m_badge->geometry().right() + 1 + 8;
        m_companion->setGeometry(x, 14 + (badge.height() - size.height()) / 2,
                                 std::min(size.width(), std::max(0, box.width() - 14 - x)), size.height());
        m_companion->raise();
    }
    if (m_pill->isVisibleTo(this)) {
        const QSize pill = m_pill->sizeHint();
        const int w = std::min(pill.width(), std::max(0, box.width() - 28));
        m_pill->setGeometry(14, box.height() - 14 - pill.height(), w, pill.height());
        m_pill->raise();
    }
    if (m_monitor) {
        m_monitor->setVisible(m_cameraShown);
        if (m_cameraShown) {
            const QSizeF viewport = box.size();
            const QSizeF pip = cameraPipSize(viewport, m_portrait, m_cameraEnlarged, m_narrow, m_cameraSize);
            m_monitor->place(cameraPreviewPlacement(viewport, pip).toRect());
            m_monitor->raise();
        }
    }
    if (m_toast->isVisibleTo(this)) {
        const int w = std::min(640, std::max(0, box.width() - 28));
        const int h = m_toast->heightForWidth(w);
        m_toast->setGeometry((box.width() - w) / 2, 54, w, h);
        m_toast->raise();
    }
}

void MediaViewport::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
}

}  // namespace tolvex
