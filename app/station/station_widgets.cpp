/*
 * Turns the station's prepared texts, colours and flags into painted widgets and fits them to the
 * room the window gives. Setters store what they are handed and then repaint, or run a place()
 * step that computes the geometry of the child widgets by hand, since no layout does it. Resizing
 * runs the same place() step, so it must work from stored state alone. StatusSlot lays its text
 * out at trial sizes, and painting and showsValueWhole() share that search. MediaViewport also
 * fixes the stacking order over the picture, and ReleaseVersion fills in its text later from a
 * coroutine.
 */
#include "station_widgets.h"

#include "station_controls.h"
#include "station_theme.h"

#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QStyle>
#include <QTextLayout>
#include <QToolButton>

#include <algorithm>
#include <memory>

namespace tolvex {

namespace c = station_colors;

namespace {

QFont sized(QFont font, qreal points, int weight = QFont::Normal)
{
    // The font came by value, so a caller's own font(), passed in as the base, stays as it was.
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
    // QColor::name() gives #rrggbb without alpha, so a translucent colour would come out opaque
    // here.
    widget->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color.name()));
}

// Text from outside shown in a tooltip stays text: it is escaped, never
// read as markup.
QString plainTooltip(const QString &text)
{
    // An empty text must stay empty: wrapped in the paragraph below it would count as a tooltip
    // and pop up as a blank box.
    if (text.isEmpty())
        return {};
    // Escaping comes before the line breaks are put in, or the breaks would be escaped too. "a<b",
    // newline, "c" becomes "a&lt;b<br>c", and the pre style keeps runs of spaces.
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
    // The labels cover parts of the header, so they let mouse events through to the header
    // underneath.
    for (QLabel *label : {m_word, m_tagline, m_callsign})
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void StationHeader::setCallsign(const QString &text, const QColor &color)
{
    // The whole callsign is kept as a property because place() overwrites the label's text with a
    // cut one. Cutting again from the label would never bring back the lost letters when the
    // header grows.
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

// Computes the mark, tagline and callsign positions for the current variant and size. It depends
// only on stored state, so it can run again at any time; each variant must set the tagline's
// visibility, as the one before may have left it hidden or shown.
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
        // Icon, gap and word are centred as one block: with a word of 90 the block is 26 + 6 + 90
        // = 122, so at a width of 150 it starts at 14. A narrower header starts it at 0.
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
        // The callsign gets what the mark leaves, less a gap of 6. At a width of 360 with a word
        // of 90 that is 360 - 26 - 12 - 90 = 232, starting at 128, where the word ends at 122.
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
        // The wider of the two sides is reserved on both, which keeps the callsign in the true
        // middle. With a mark of 122 and a tagline of 120, side is 134, and a header 600 wide
        // leaves 332 for the callsign.
        const int side = std::max(icon + 6 + wordWidth, taglineWidth) + 12;
        const int callWidth = std::max(0, w - 2 * side);
        m_callsign->setAlignment(Qt::AlignCenter);
        m_callsign->setText(callMetrics.elidedText(callsign, Qt::ElideRight, callWidth));
        m_callsign->setGeometry(side, 0, callWidth, h);
        break;
    }
    }
    // The tower is painted by the header itself, so a changed m_icon shows only after a repaint;
    // the labels repaint on their own.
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
    // A view without a key leaves the object name from an earlier view in place.
    if (!view.key.isEmpty())
        setObjectName(view.key);
    setToolTip(plainTooltip(view.tooltip));
    update();
}

namespace {

constexpr int slotPadX = 10;
constexpr int slotDotRoom = 14;
// One value line under the label, as the slot normally reads.
constexpr int valueTop = 19;
// Upper limit for the single line: a slot 42 high has 42 - 19 - 2 = 21 left and still uses 18,
// while one 34 high gets 13.
constexpr int valueLineHeight = 18;
// Several value lines under a smaller label.
constexpr int wrappedLabelTop = 1;
constexpr int wrappedLabelHeight = 9;
// With the bottom pad of 1 this leaves 31 pixels for wrapped lines in a slot 42 high.
constexpr int wrappedValueTop = 10;
constexpr int wrappedValueBottomPad = 1;

// The one value line's height in a slot `height` high: a slot drawn smaller
// (the low side-by-side column) keeps its line inside.
int oneLineRoom(int height) { return std::clamp(height - valueTop - 2, 1, valueLineHeight); }

// The value's runs laid out in `font` at `width`: its lines, or none when a
// word is wider than the line or the lines need more than `height`.
std::unique_ptr<QTextLayout> layoutValue(const QList<TextRun> &runs, const QFont &font, qreal width, qreal height)
{
    QString text;
    QList<QTextLayout::FormatRange> formats;
    for (const TextRun &run : runs) {
        QTextLayout::FormatRange range;
        // Each range starts where the text gathered so far ends, so it must be taken before the
        // run is appended. Runs "12.3" and " dB" give start 0, length 4 and start 4, length 3.
        range.start = int(text.size());
        range.length = int(run.text.size());
        range.format.setForeground(run.color);
        range.format.setFontWeight(run.bold ? QFont::Bold : QFont::Normal);
        formats << range;
        text += run.text;
    }
    auto layout = std::make_unique<QTextLayout>(text, font);
    QTextOption option(Qt::AlignLeft | Qt::AlignVCenter);
    option.setWrapMode(QTextOption::WordWrap);
    layout->setTextOption(option);
    layout->setFormats(formats);
    layout->beginLayout();
    qreal y = 0;
    bool fits = true;
    // createLine() returns an invalid line once the text is used up. The width has to be set
    // before the height is read, because it decides what the line holds.
    for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
        // Word wrap does not break inside a word, so a word that is too long sticks out and shows
        // as a natural width above the line's. The 0.01 absorbs rounding in the floating-point
        // sums.
        fits = fits && line.naturalTextWidth() <= width + 0.01;
    }
    layout->endLayout();
    if (!fits || y > height + 0.01)
        return nullptr;
    return layout;
}

}  // namespace

// How a value that must show whole fits the slot: on one line in a face as
// large as will do, else over more lines in a smaller one, with less room
// at the sides where that is what it takes.
struct StatusSlot::Fit {
    // Stays null when no size tried fits; callers must test it before use.
    std::unique_ptr<QTextLayout> layout;
    bool wrapped = false;  // more than one line: the label is drawn smaller
    int padX = slotPadX;
};

// Tries the normal side padding with all its faces, one line first and then wrapped, before it
// takes the tighter padding of 6. A slot 100 wide with a dot offers 100 - 20 - 14 = 66 pixels,
// then 74. Both paintEvent() and showsValueWhole() call it, so what is reported matches what is
// drawn.
StatusSlot::Fit StatusSlot::fit() const
{
    Fit fit;
    const bool dot = m_view.dot.has_value();
    for (const int padX : {slotPadX, 6}) {
        const qreal room = width() - 2 * padX - (dot ? slotDotRoom : 0);
        // A slot narrower than its padding and dot has no room to lay anything out; the tighter
        // padding may still leave some.
        if (room <= 0)
            continue;
        for (const qreal points : {9.5, 9.0, 8.5, 8.0, 7.5}) {
            if (auto layout = layoutValue(m_view.value, sized(font(), points), room,
                                          oneLineRoom(height()))) {
                // Small faces could put two lines into the height of one; those are passed over
                // here and left to the wrapped search below, which gives them more room.
                if (layout->lineCount() == 1) {
                    fit.layout = std::move(layout);
                    fit.padX = padX;
                    return fit;
                }
            }
        }
        for (const qreal points : {8.0, 7.5, 7.0, 6.0}) {
            if (auto layout = layoutValue(m_view.value, sized(font(), points), room,
                                          height() - wrappedValueTop - wrappedValueBottomPad)) {
                fit.layout = std::move(layout);
                // The faces under 7.5 points are tried only here, so the text may still come out
                // on one line; the label then keeps its normal size and place.
                fit.wrapped = fit.layout->lineCount() > 1;
                fit.padX = padX;
                return fit;
            }
        }
    }
    return fit;
}

bool StatusSlot::showsValueWhole() const
{
    // An empty value is drawn as the dash, which has nothing to cut.
    if (m_view.value.isEmpty())
        return true;
    if (m_view.whole)
        return fit().layout != nullptr;
    const qreal room = width() - 2 * slotPadX - (m_view.dot ? slotDotRoom : 0);
    // Measures with the face and padding that paintEvent() uses for a value that is not marked
    // whole.
    const auto layout = layoutValue(m_view.value, sized(font(), 9.5), room, oneLineRoom(height()));
    return layout && layout->lineCount() == 1;
}

void StatusSlot::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The inset is half the 1.5 pen, so the outline is not clipped at the widget's edge.
    const QRectF box = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    p.setPen(QPen(m_view.border.value_or(c::surface), 1.5));
    p.setBrush(c::surface);
    p.drawRoundedRect(box, 8, 8);

    // Without a whole value this keeps its defaults: no layout, normal padding, and the label at
    // its usual place.
    Fit fitted;
    if (m_view.whole && !m_view.value.isEmpty())
        fitted = fit();
    const int padX = fitted.padX;

    // The compact column gives a slot about 100 pixels: a smaller label reads
    // better there than "TRANS…", so shrink before cutting.
    const QString label = m_view.label.toUpper();
    QFont labelFont = sized(font(), fitted.wrapped ? 6.5 : 7, QFont::DemiBold);
    int labelPad = padX;
    // The condition measures the font chosen so far, first the initial one at the normal padding.
    // In a slot 100 wide a label over 80 pixels goes to 6.5 points, tighter letters and 88 pixels
    // of room, then to 6 points; if that is still too wide, the elision below cuts it.
    for (qreal points = 6.5; points >= 6 && QFontMetrics(labelFont).horizontalAdvance(label) > width() - 2 * labelPad;
         points -= 0.5) {
        labelFont = sized(font(), points, QFont::DemiBold);
        labelFont.setLetterSpacing(QFont::PercentageSpacing, 92);
        labelPad = 6;
    }
    p.setFont(labelFont);
    p.setPen(c::dimWhite);
    const QFontMetrics labelMetrics(labelFont);
    const QRect labelRect = fitted.wrapped
                                ? QRect(labelPad, wrappedLabelTop, width() - 2 * labelPad, wrappedLabelHeight)
                                : QRect(labelPad, 4, width() - 2 * labelPad, 14);
    p.drawText(labelRect, Qt::AlignLeft | Qt::AlignVCenter,
               labelMetrics.elidedText(label, Qt::ElideRight, width() - 2 * labelPad));

    QRect line(padX, valueTop, width() - 2 * padX, oneLineRoom(height()));
    if (m_view.value.isEmpty()) {
        // The pen is still the label's dim one, which is what dims the dash. Returning here also
        // leaves out the dot and the sparkline.
        p.setFont(sized(font(), 10));
        p.drawText(line, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("—"));
        return;
    }
    if (fitted.layout) {
        // Centred in the room under the label, the dot beside the first line.
        const QRectF textBox = fitted.layout->boundingRect();
        const int top = fitted.wrapped ? wrappedValueTop : valueTop;
        const int room = fitted.wrapped ? height() - wrappedValueTop - wrappedValueBottomPad : oneLineRoom(height());
        const qreal y = top + std::max(0.0, (room - textBox.height()) / 2);
        qreal x = padX;
        if (m_view.dot) {
            const qreal firstLine = fitted.layout->lineAt(0).height();
            p.setPen(Qt::NoPen);
            p.setBrush(*m_view.dot);
            p.drawEllipse(QRectF(x, y + firstLine / 2 - 4, 8, 8));
            x += slotDotRoom;
        }
        // The layout carries the colours and weights of its runs, so the painter's pen and font
        // need no setting here.
        fitted.layout->draw(&p, QPointF(x, y));
        return;
    }
    if (m_view.dot) {
        p.setPen(Qt::NoPen);
        p.setBrush(*m_view.dot);
        p.drawEllipse(QRectF(line.left(), line.center().y() - 3.5, 8, 8));
        line.setLeft(line.left() + slotDotRoom);
    }
    // The sparkline takes 48 pixels and is left out unless more than 40 remain for the value. A
    // slot 150 wide has 130, or 116 beside a dot, and shows it; one 100 wide has 80 and does not.
    if (m_view.sparkline.size() >= 2 && line.width() > 48 + 40) {
        const QRectF spark(line.right() - 48, line.center().y() - 6, 48, 14);
        const QList<QPointF> points = sparklinePoints(m_view.sparkline, spark.width(), spark.height());
        p.setPen(QPen(m_view.sparklineColor, 1.5));
        p.setBrush(Qt::NoBrush);
        QPolygonF polygon;
        for (const QPointF &point : points)
            polygon << point + spark.topLeft();
        p.drawPolyline(polygon);
        // Takes off the sparkline's 48 and a gap of 6, so the runs below are cut before they reach
        // it.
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
        // After a cut run nothing more is drawn, or a short later run could follow the ellipsis
        // and read as part of the value.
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
    // The width hint follows the label. MediaViewport reads it in its own place(), so a new label
    // gets its width there with the next call that places, such as setPill() or a resize.
    updateGeometry();
    update();
}

QSize StationBadge::sizeHint() const
{
    const QFontMetrics metrics(sized(font(), 8, QFont::Bold));
    // The text begins at 23, after the dot, and the other 11 are room on its right: a label 30
    // wide makes a badge of 64.
    return {metrics.horizontalAdvance(m_label) + 34, 24};
}

void StationBadge::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(m_color, 1));
    QColor fill = c::page;
    // Partly see-through, so the picture behind still shows through the badge.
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
    // Only the dot takes the state's colour; the word stays dim.
    p.setPen(c::dimWhite);
    p.drawText(QRect(16, 0, width() - 16, height()), Qt::AlignLeft | Qt::AlignVCenter, m_word);
}

// ReleaseVersion

QString releaseVersionText(bool pending, const std::optional<ReleaseInfo> &answer)
{
    // While pending, the answer is not looked at. Afterwards a missing answer and a blank version
    // read the same, and a blank build number just drops the brackets: "1.2" and "34" give "v1.2
    // (34)".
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
    // QStringLiteral needs string literals, so the build must define both macros with their
    // quotes.
    return {QStringLiteral(TOLVEX_VERSION), QStringLiteral(TOLVEX_BUILD_NUMBER)};
}

ReleaseVersion::ReleaseVersion(QWidget *parent, Request request) : QLabel(parent), m_request(std::move(request))
{
    // An empty request falls back to the compiled-in release, so ask() can call m_request without
    // a test.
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
        // Set before asking, as show events come each time the label reappears. A failed request
        // counts as asked and is not repeated.
        m_asked = true;
        ask();
    }
}

QCoro::Task<> ReleaseVersion::ask()
{
    // The widget can be destroyed while the request is suspended. The guarded pointer turns null
    // then, and members may be touched after the co_await only once it has been tested.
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
    // The button only passes the click on. The toast stays up until MediaViewport::setToast() is
    // called without one.
    connect(m_close, &QToolButton::clicked, this, &MessageToast::dismissed);
}

void MessageToast::setToast(const ToastView &toast)
{
    m_text->setText(toast.text);
    const QStyle::StandardPixmap icon = toast.error ? QStyle::SP_MessageBoxCritical : QStyle::SP_MessageBoxInformation;
    m_icon->setPixmap(style()->standardIcon(icon).pixmap(18, 18));
    m_close->setVisible(toast.dismissable);
    updateGeometry();
    // New text or a changed close button moves the children even when the toast keeps its size,
    // and Qt sends no resize event then. The handler ignores its argument, so null will do.
    resizeEvent(nullptr);
}

QString MessageToast::text() const { return m_text->text(); }

int MessageToast::heightForWidth(int width) const
{
    // At 640 wide with the close button this gives 556, two less than the 558 resizeEvent() hands
    // the text, so the measured height does not fall short. isVisibleTo() is asked because
    // isVisible() would be false while the toast itself is hidden.
    const int textWidth = std::max(40, width - 14 - 18 - 10 - (m_close->isVisibleTo(this) ? 30 : 0) - 12);
    // The 16 is 8 above and 8 below the text; the minimum of 36 holds the 18-pixel icon with 9 on
    // either side.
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

namespace {

constexpr qreal pillPoints = 15;

}  // namespace

MediaViewport::MediaViewport(QWidget *parent)
    : QWidget(parent), m_badge(new StationBadge(this)), m_pill(new QLabel(this)), m_toast(new MessageToast(this))
{
    setObjectName("media-viewport");
    // Tells Qt not to clear the background first, which obliges paintEvent() to cover the whole
    // rectangle.
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_pill->setObjectName("latency-pill");
    m_pill->setTextFormat(Qt::PlainText);
    m_pill->setFont(sized(QFontDatabase::systemFont(QFontDatabase::FixedFont), pillPoints, QFont::Bold));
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
    // The old widget stays a child of the viewport, so it is deleted with it unless it is given
    // another parent.
    if (m_video)
        m_video->hide();
    m_video = video;
    if (m_video) {
        // setParent() hides a widget, hence the show() after it; lower() puts the picture beneath
        // the badge, pill and toast. The pointer is a plain one, so a picture must be replaced
        // here before it is deleted elsewhere.
        m_video->setParent(this);
        m_video->lower();
        m_video->show();
    }
    place();
}

void MediaViewport::setPill(const std::optional<QString> &text)
{
    // Visibility and text both come before place(), which skips a hidden pill and sizes a shown
    // one by its text.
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
    // Held by a guarded pointer, so place() leaves out a companion deleted elsewhere.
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
    // The monitor must not be null. Being given a parent hides it, and place() then shows it or
    // not by the last camera layout.
    monitor->setParent(this);
    place();
}

void MediaViewport::setCameraLayout(bool shown, bool enlarged, std::optional<QSizeF> cameraSize)
{
    // place() also reads the narrow and portrait flags, whose setters only store them, so those
    // should be set before this call or another that places.
    m_cameraShown = shown;
    m_cameraEnlarged = enlarged;
    m_cameraSize = cameraSize;
    place();
}

void MediaViewport::resizeEvent(QResizeEvent *)
{
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(rect()), 14, 14);
    // The mask clips child widgets as well, which is what rounds the corners of the picture. It is
    // made for one size and has to be rebuilt with each resize.
    setMask(QRegion(rounded.toFillPolygon().toPolygon()));
    place();
}

// Positions everything over the picture. The camera comes before the pill, which has to avoid it,
// and the order of the raise() calls is the stacking order from badge to toast.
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
        // QRect::right() is the last pixel inside, hence the 1 before the gap of 8: a badge 64
        // wide at 14 ends at 77 and its companion starts at 86.
        const int x = m_badge->geometry().right() + 1 + 8;
        m_companion->setGeometry(x, 14 + (badge.height() - size.height()) / 2,
                                 std::min(size.width(), std::max(0, box.width() - 14 - x)), size.height());
        m_companion->raise();
    }
    std::optional<QRect> pip;
    if (m_monitor) {
        m_monitor->setVisible(m_cameraShown);
        if (m_cameraShown) {
            const QSizeF viewport = box.size();
            const QSizeF size = cameraPipSize(viewport, m_portrait, m_cameraEnlarged, m_narrow, m_cameraSize);
            pip = cameraPreviewPlacement(viewport, size).toRect();
            m_monitor->place(*pip);
        }
    }
    if (m_pill->isVisibleTo(this)) {
        // The pill keeps to the left of the camera picture in the bottom
        // corner, in a smaller face where the viewport is narrow.
        int room = std::max(0, box.width() - 28);
        const int bottom = box.height() - 14;
        QFont font = m_pill->font();
        QSize pill;
        // Starts at the full size each time, so the pill grows back when the viewport widens. The
        // font is set on the label before measuring, as its hint includes the style sheet's
        // padding.
        for (qreal points = pillPoints; points >= 8; points -= 0.5) {
            font.setPointSizeF(points);
            m_pill->setFont(font);
            pill = m_pill->sizeHint();
            room = std::max(0, box.width() - 28);
            // Only a camera picture at the pill's own height narrows the room, and that height
            // changes with the face, so it is checked on each pass. In a viewport 320 wide the
            // room is 292, or 178 beside a camera whose left edge is at 200.
            if (pip && pip->top() < bottom && pip->bottom() >= bottom - pill.height())
                room = std::max(0, pip->left() - 8 - 14);
            if (pill.width() <= room)
                break;
        }
        // If even 8 points is too wide, the pill is narrowed to the room.
        m_pill->setGeometry(14, bottom - pill.height(), std::min(pill.width(), room), pill.height());
        m_pill->raise();
    }
    if (m_monitor && m_cameraShown)
        m_monitor->raise();
    if (m_toast->isVisibleTo(this)) {
        // At most 640 wide and centred, with 14 free on each side in a narrow viewport. The top at
        // 54 clears the badge, which ends at 14 + 24 = 38.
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
