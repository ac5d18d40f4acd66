/*
 * Builds a form whose three drop-down lists edit the caller's style in place. A user's choice goes
 * from the list into the matching field of the style, then on to the caller's callback. In the
 * other direction refresh() sets the lists from the style, so it must be called after the style
 * changes elsewhere.
 */
#include "callsign_style_section.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace tolvex {

namespace {

// A filled circle 16 pixels wide; the combo box puts its gap before the label.
QIcon colourDot(CallsignColor color)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const quint32 c = argb(color);
    // The top byte is alpha, then red, green and blue: 0x80FF4000 gives red 255, green 64, blue 0,
    // alpha 128.
    painter.setBrush(QColor(int(c >> 16 & 255), int(c >> 8 & 255), int(c & 255), int(c >> 24 & 255)));
    painter.setPen(QPen(QColor(0, 0, 0, 90), 1));
    // The half-pixel inset keeps the 1-pixel outline whole, from 0 to 16.
    painter.drawEllipse(QRectF(0.5, 0.5, 15, 15));
    return QIcon(pixmap);
}

// An item's index equals its value's index in `values`; the handlers and the icon loop rely on
// this.
template <typename Values>
QComboBox *dropdown(QWidget *parent, const QString &key, const Values &values)
{
    auto *box = new QComboBox(parent);
    box->setObjectName(key);
    box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    for (auto value : values)
        box->addItem(label(value), int(value));
    return box;
}

}  // namespace

// `style` is held by reference and must outlive the widget.
CallsignStyleSection::CallsignStyleSection(CallsignStyle &style, std::function<void()> onChanged, QWidget *parent)
    : QWidget(parent), m_style(style), m_onChanged(std::move(onChanged))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *heading = new QLabel(QStringLiteral("Callsign on video"), this);
    QFont font = heading->font();
    font.setBold(true);
    heading->setFont(font);
    layout->addWidget(heading);

    auto *form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    m_corner = dropdown(this, QStringLiteral("callsignCorner"), kCallsignCorners);
    m_size = dropdown(this, QStringLiteral("callsignSize"), kCallsignSizes);
    m_color = dropdown(this, QStringLiteral("callsignColor"), kCallsignColors);
    m_color->setIconSize(QSize(16, 16));
    for (int i = 0; i < m_color->count(); ++i)
        m_color->setItemIcon(i, colourDot(kCallsignColors[size_t(i)]));
    form->addRow(QStringLiteral("Corner"), m_corner);
    form->addRow(QStringLiteral("Text size"), m_size);
    form->addRow(QStringLiteral("Text color"), m_color);
    layout->addLayout(form);

    const auto changed = [this] {
        if (m_onChanged)
            m_onChanged();
    };
    // activated fires for a user's choice but not for setCurrentIndex(), so refresh() does not set
    // off the callback.
    connect(m_corner, &QComboBox::activated, this, [this, changed](int i) {
        m_style.corner = kCallsignCorners[size_t(i)];
        changed();
    });
    connect(m_size, &QComboBox::activated, this, [this, changed](int i) {
        m_style.size = kCallsignSizes[size_t(i)];
        changed();
    });
    connect(m_color, &QComboBox::activated, this, [this, changed](int i) {
        m_style.color = kCallsignColors[size_t(i)];
        changed();
    });
    refresh(true);
}

// Uses each value's number as a list index, so the arrays must list their values in numeric order
// from 0.
void CallsignStyleSection::refresh(bool enabled)
{
    m_corner->setCurrentIndex(int(m_style.corner));
    m_size->setCurrentIndex(int(m_style.size));
    m_color->setCurrentIndex(int(m_style.color));
    for (QComboBox *box : {m_corner, m_size, m_color})
        box->setEnabled(enabled);
}

}  // namespace tolvex
