/*
 * Arranges items either as wrapping lines or as a grid of equally wide cards. One routine, place,
 * does the arithmetic for both: heightForWidth runs it as a dry run to learn the height, and
 * setGeometry runs it again to move the items, so the measured and the applied arrangement must
 * stay in step. The layout owns its items until takeAt hands them out.
 */
#include "task_manager_layout.h"

#include <QWidget>

#include <algorithm>

namespace tolvex {

_FlowLayout::_FlowLayout(Mode mode, int spacing, QWidget *parent)
    : QLayout(parent), m_mode(mode), m_spacing(spacing)
{
    setContentsMargins(0, 0, 0, 0);
}

_FlowLayout::~_FlowLayout()
{
    // Taking from the front until nothing is left also empties the list, so no deleted item stays
    // in it.
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

int _FlowLayout::gridColumns(int width)
{
    // Integer division rounds down: 800 gives 2 columns and 1200 gives 3. The clamp keeps one
    // column below 380, so the result can serve as a divisor.
    return std::clamp(width / 380, 1, 3);
}

void _FlowLayout::addItem(QLayoutItem *item)
{
    m_items.append(item);
}

int _FlowLayout::count() const
{
    return int(m_items.size());
}

QLayoutItem *_FlowLayout::itemAt(int index) const
{
    // An index outside the list yields null, which is how Qt's own walks over a layout find the
    // end.
    return m_items.value(index);
}

QLayoutItem *_FlowLayout::takeAt(int index)
{
    if (index < 0 || index >= m_items.size())
        return nullptr;
    return m_items.takeAt(index);
}

Qt::Orientations _FlowLayout::expandingDirections() const
{
    return m_mode == Mode::grid ? Qt::Horizontal : Qt::Orientations();
}

bool _FlowLayout::hasHeightForWidth() const
{
    return true;
}

int _FlowLayout::heightForWidth(int width) const
{
    // The height passed in is irrelevant, as place reads just the position and width.
    return place(QRect(0, 0, width, 0), false);
}

QSize _FlowLayout::minimumSize() const
{
    // As narrow as the narrowest an item can be: a long text (a board's
    // interface name in a card's title) must not widen the page past the window.
    QSize size;
    for (QLayoutItem *item : m_items) {
        if (m_mode == Mode::flow)
            size = size.expandedTo(item->minimumSize());
        else
            size = size.expandedTo(QSize(item->minimumSize().width(), 0));
    }
    return size;
}

QSize _FlowLayout::sizeHint() const
{
    if (m_mode == Mode::grid)
        return minimumSize();
    QSize size;
    for (QLayoutItem *item : m_items)
        size = size.expandedTo(item->sizeHint());
    return size;
}

void _FlowLayout::setGeometry(const QRect &rect)
{
    // The base class records the rectangle, which place does not do.
    QLayout::setGeometry(rect);
    place(rect, true);
}

int _FlowLayout::place(const QRect &rect, bool apply) const
{
    // Items that report themselves empty, such as hidden widgets, take no cell and leave no gap.
    QList<QLayoutItem *> shown;
    for (QLayoutItem *item : m_items) {
        if (!item->isEmpty())
            shown.append(item);
    }
    if (shown.isEmpty())
        return 0;
    // At least 1, so that a layout not yet sized still computes positive widths.
    const int width = std::max(rect.width(), 1);
    int x = rect.x();
    int y = rect.y();
    int lineHeight = 0;
    if (m_mode == Mode::grid) {
        const int columns = gridColumns(width);
        // The gaps come off before dividing: 800 wide with 2 columns and a spacing of 12 gives
        // cards of 394.
        const int cardWidth = std::max(1, (width - (columns - 1) * m_spacing) / columns);
        for (int i = 0; i < shown.size(); ++i) {
            const int column = i % columns;
            // A new row starts, so the finished row's tallest card and one gap move y down.
            if (column == 0 && i > 0) {
                y += lineHeight + m_spacing;
                lineHeight = 0;
            }
            QLayoutItem *item = shown[i];
            const int height = item->hasHeightForWidth() ? item->heightForWidth(cardWidth)
                                                        : item->sizeHint().height();
            lineHeight = std::max(lineHeight, height);
        }
        // Second pass: every card of a row takes the row's height.
        if (apply) {
            int rowTop = rect.y();
            for (int start = 0; start < shown.size(); start += columns) {
                int rowHeight = 0;
                for (int i = start; i < std::min<int>(start + columns, shown.size()); ++i) {
                    QLayoutItem *item = shown[i];
                    rowHeight = std::max(rowHeight, item->hasHeightForWidth() ? item->heightForWidth(cardWidth)
                                                                              : item->sizeHint().height());
                }
                for (int i = start; i < std::min<int>(start + columns, shown.size()); ++i) {
                    const int column = i - start;
                    shown[i]->setGeometry(
                        QRect(rect.x() + column * (cardWidth + m_spacing), rowTop, cardWidth, rowHeight));
                }
                rowTop += rowHeight + m_spacing;
            }
        }
        // The last row is added without a gap after it, and the starting y is taken off to leave a
        // pure height.
        return y + lineHeight - rect.y();
    }
    for (QLayoutItem *item : shown) {
        QSize size = item->sizeHint();
        // An item wider than the line is narrowed to it, and its height is then asked for at that
        // width.
        size.setWidth(std::min(size.width(), width));
        if (item->hasHeightForWidth())
            size.setHeight(item->heightForWidth(size.width()));
        // The first test keeps an item at the line start from wrapping, which would leave an empty
        // line. With width 200, spacing 10 and items of 120 and 90, the second would end at 220
        // and wraps.
        if (x > rect.x() && x + size.width() > rect.x() + width) {
            x = rect.x();
            y += lineHeight + m_spacing;
            lineHeight = 0;
        }
        if (apply)
            item->setGeometry(QRect(QPoint(x, y), size));
        x += size.width() + m_spacing;
        lineHeight = std::max(lineHeight, size.height());
    }
    return y + lineHeight - rect.y();
}

}  // namespace tolvex
