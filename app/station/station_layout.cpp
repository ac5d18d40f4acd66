/*
 * Turns a window size and a set of counts into integer rectangles, one for each piece of the
 * station screen. planLayout caps the usable frame, centres it in the window, picks an arrangement
 * from the frame's size and hands over to one of three planners. Each planner walks a running `y`
 * downwards and uses the shared row and slot helpers, whose results it copies into the plan.
 * Nothing is kept between calls, so equal input gives an equal plan. The camera picture and
 * opening size functions stand apart from that path and do their own arithmetic.
 */
#include "station_layout.h"

#include <algorithm>
#include <cmath>

namespace tolvex {

namespace {

constexpr int maxWidth = 1100;
constexpr int slotHeight = 42;
constexpr int alertHeight = 18;
constexpr int footerHeight = 20;
constexpr int versionWidth = 220;
constexpr int connectionWidth = 180;

int headerHeight(HeaderVariant variant)
{
    return variant == HeaderVariant::compact ? 64 : 48;
}

// A centred, wrapping row of `items` within `width` from `top`; returns the
// rectangles and the row's height.
int wrapRow(const QList<QSize> &items, int left, int top, int width, int gap, QList<QRect> &placed)
{
    // Falling through with no items would reach the last line with `y` still at `top` and return
    // minus the gap.
    if (items.isEmpty())
        return 0;
    int y = top;
    qsizetype i = 0;
    while (i < items.size()) {
        qsizetype end = i;
        int rowWidth = 0;
        int rowHeight = 0;
        while (end < items.size()) {
            const int next = rowWidth + (end > i ? gap : 0) + items[end].width();
            // The first item of a row is taken even when it is wider than `width`; otherwise `end`
            // would stay at `i` and the outer loop would never advance. With 44-wide items, gap 8
            // and width 220, the row grows 44, 96, 148, 200; a fifth item would make 252 and
            // wraps.
            if (end > i && next > width)
                break;
            rowWidth = next;
            rowHeight = std::max(rowHeight, items[end].height());
            ++end;
        }
        // A row wider than the space starts at `left` instead of hanging out on both sides.
        int x = left + std::max(0, (width - rowWidth) / 2);
        for (qsizetype k = i; k < end; ++k) {
            // Lower items are centred on the tallest one: a 44-high button beside a 100-high one
            // sits 28 lower.
            placed << QRect(x, y + (rowHeight - items[k].height()) / 2, items[k].width(), items[k].height());
            x += items[k].width() + gap;
        }
        y += rowHeight + gap;
        i = end;
    }
    // The loop adds a gap after the last row too, so one is taken off: two rows of 44 with gap 8
    // return 96, not 104.
    return y - gap - top;
}

// Slots sharing a row's width equally.
QList<QRect> slotRow(int count, int left, int top, int width, int gap)
{
    QList<QRect> row;
    // Also keeps the division below from running with a count of zero.
    if (count <= 0)
        return row;
    // Equal cells; the few pixels that do not divide go to the right edge.
    const int cell = (width - gap * (count - 1)) / count;
    for (int i = 0; i < count; ++i)
        row << QRect(left + i * (cell + gap), top, cell, slotHeight);
    return row;
}

// A group of slots in rows: all in one row, or in the narrow column two to
// a row, an odd last slot across the whole row. Moves `y` below them.
QList<QRect> slotGroup(int count, bool pairs, int left, int &y, int width, int gap)
{
    // This branch moves `y` by a full row even for a count of 0, so statusStrip asks for receive
    // slots only when there are some. In both branches `y` ends one gap below the last row, ready
    // for the next piece.
    if (!pairs) {
        QList<QRect> row = slotRow(count, left, y, width, gap);
        y += slotHeight + gap;
        return row;
    }
    QList<QRect> group;
    // Five slots make rows of 2, 2 and 1, and with gap 6 `y` moves by 3 * 48 = 144. The last call
    // asks slotRow for a single slot, which then takes the full width.
    for (int first = 0; first < count; first += 2) {
        group << slotRow(std::min(2, count - first), left, y, width, gap);
        y += slotHeight + gap;
    }
    return group;
}

// The status strip of the side-by-side and stacked arrangements; returns
// its height. In the side-by-side column, 220 wide, three slots to a row
// would leave each about 70 pixels, too narrow for the transmit state, the
// board link's seconds or the unpaired board to show whole.
int statusStrip(const StationLayoutCounts &counts, bool compact, int left, int top, int width,
                StationLayoutPlan &plan)
{
    const int gap = compact ? 6 : 8;
    int y = top;
    if (counts.receiveSlots > 0)
        plan.receiveSlots = slotGroup(counts.receiveSlots, compact, left, y, width, gap);
    // Alone, the transmit slot is held to 280 and centred, so in a 960-wide strip it starts 340
    // from the left.
    if (counts.transmitDetails == 0) {
        const int w = std::min(280, width);
        plan.transmitSlot = QRect(left + (width - w) / 2, y, w, slotHeight);
        y += slotHeight + gap;
    } else {
        // The transmit slot is laid out as the first cell of its details' group, so it gets the
        // same width rules. The added 1 means the list has an entry for takeFirst, and what
        // remains are the details in order.
        QList<QRect> row = slotGroup(1 + counts.transmitDetails, compact, left, y, width, gap);
        plan.transmitSlot = row.takeFirst();
        plan.transmitDetails = row;
    }
    // The line stays when the text is empty, so the strip does not jump.
    plan.alerts = QRect(left, y, width, alertHeight);
    y += alertHeight;
    // No gap follows the alert line, so the callers add their own. Three receive slots and two
    // details in the stacked arrangement give 50 + 50 + 18 = 118.
    return y - top;
}

QList<QSize> buttons(const StationLayoutCounts &counts)
{
    // Explicit sizes win, and `rowButtons` is then not consulted: the number of buttons is the
    // length of the list.
    if (!counts.rowButtonSizes.isEmpty())
        return counts.rowButtonSizes;
    return QList<QSize>(counts.rowButtons, counts.buttonSize);
}

// Position and size are rounded separately, each to the nearest pixel: at scale 0.9 a `y` of 72
// becomes 65 before the origin is added.
QRect scaled(const QRect &r, double scale, QPoint origin)
{
    return QRect(origin.x() + int(std::round(r.x() * scale)), origin.y() + int(std::round(r.y() * scale)),
                 int(std::round(r.width() * scale)), int(std::round(r.height() * scale)));
}

// Puts the media on the left and a column with everything else on the right. The column is first
// laid out at 220 wide from (0, 0), which yields its natural height, and then every rectangle is
// shrunk by one factor and moved into place. The content equals the window, so this arrangement
// does not scroll.
void planSideBySide(QSize window, int frameLeft, int frameWidth, const StationLayoutCounts &counts,
                    StationLayoutPlan &plan)
{
    constexpr int margin = 12;
    constexpr int columnWidth = 220;
    // Between the column's parts: tight, since a low window draws the whole
    // column smaller.
    constexpr int gap = 8;
    plan.header = HeaderVariant::compact;
    plan.content = window;

    // The column at its natural size, from its own origin.
    StationLayoutPlan column;
    int y = 0;
    const QRect header(0, y, columnWidth, headerHeight(plan.header));
    y += header.height() + gap;
    y += statusStrip(counts, true, 0, y, columnWidth, column) + gap;
    QList<QSize> row = buttons(counts);
    // The settings button joins the row as its last item, so `rowRects` has at least one entry and
    // last() below is valid.
    row << counts.buttonSize;
    QList<QRect> rowRects;
    y += wrapRow(row, 0, y, columnWidth, 8, rowRects) + gap;
    const QRect ptt((columnWidth - 96) / 2, y, 96, 96);
    y += 96 + gap;
    const QRect connection(0, y, columnWidth / 2, footerHeight);
    const QRect version(columnWidth / 2, y, columnWidth / 2, footerHeight);
    y += footerHeight;

    const int available = window.height() - 2 * margin;
    // The column shrinks to fit but is never enlarged, and a window lower than both margins gives
    // 0 instead of a negative scale. Two receive slots, no details and two 44-pixel buttons make a
    // natural height of 370; a window 300 high leaves 276, so the scale is about 0.746 and the
    // column 164 wide.
    const double scale = std::clamp(double(available) / y, 0.0, 1.0);
    const int scaledWidth = int(std::round(columnWidth * scale));
    // The right edge stays on the margin whatever the scale. Height left over at full scale is
    // split evenly: a 370-high column in 476 starts 53 below the margin.
    const QPoint origin(frameLeft + frameWidth - margin - scaledWidth,
                        margin + std::max(0, int((available - y * scale) / 2)));
    plan.columnScale = scale;
    plan.headerRect = scaled(header, scale, origin);
    for (const QRect &r : std::as_const(column.receiveSlots))
        plan.receiveSlots << scaled(r, scale, origin);
    plan.transmitSlot = scaled(column.transmitSlot, scale, origin);
    for (const QRect &r : std::as_const(column.transmitDetails))
        plan.transmitDetails << scaled(r, scale, origin);
    plan.alerts = scaled(column.alerts, scale, origin);
    // Stops one short of the end, since the last rectangle belongs to the settings button.
    for (int i = 0; i + 1 < rowRects.size(); ++i)
        plan.rowButtons << scaled(rowRects[i], scale, origin);
    plan.settings = scaled(rowRects.last(), scale, origin);
    plan.ptt = scaled(ptt, scale, origin);
    plan.connection = scaled(connection, scale, origin);
    plan.version = scaled(version, scale, origin);

    // What the scaled column leaves, less 12 between the two: a frame of 800 with a 164-wide
    // column gives 600. The offered width below does not subtract the column and would be 776.
    plan.media = QRect(frameLeft + margin, margin, frameWidth - 2 * margin - 12 - scaledWidth, available);
    plan.mediaOfferedWidth = frameWidth - 2 * margin;
}

// Stacks header, media, status strip, buttons and footer. The parts under the media are measured
// before anything is placed, because the media height is whatever they leave over.
void planStacked(QSize window, int frameLeft, int frameWidth, const StationLayoutCounts &counts,
                 StationLayoutPlan &plan)
{
    constexpr int margin = 20;
    constexpr int minContentHeight = 620;
    plan.header = HeaderVariant::regular;
    // A lower window still gets content 620 high, which then scrolls.
    const int height = std::max(window.height(), minContentHeight);
    plan.content = QSize(window.width(), height);
    const int left = frameLeft + margin;
    const int width = frameWidth - 2 * margin;

    // The rows below the media, measured first: the media takes the rest.
    StationLayoutPlan probe;
    const int stripWidth = std::min(960, width);
    // Only the height of this trial is used. The real call below must pass the same counts, mode
    // and width, or the media height would no longer match the strip.
    const int stripHeight = statusStrip(counts, false, 0, 0, stripWidth, probe);
    QList<QSize> row = buttons(counts);
    // The push-to-talk and settings rectangles follow the row buttons in one wrapping row. wrapRow
    // keeps the order of its input, so this index finds them again afterwards.
    const int pttIndex = int(row.size());
    row << QSize(100, 100) << counts.buttonSize;
    QList<QRect> probeRow;
    const int rowHeight = wrapRow(row, 0, 0, width, 12, probeRow);

    int y = margin;
    plan.headerRect = QRect(left, y, width, headerHeight(plan.header));
    y += plan.headerRect.height() + 12;
    // With a window of 1100 by 800, no receive slots, no details and one row of buttons, the strip
    // is 68 and this sum 244. The header part ends at 80, which leaves the media 476.
    const int below = 12 + stripHeight + 12 + rowHeight + 12 + footerHeight + margin;
    plan.media = QRect(left, y, width, std::max(0, height - y - below));
    plan.mediaOfferedWidth = width;
    y += plan.media.height() + 12;
    statusStrip(counts, false, left + (width - stripWidth) / 2, y, stripWidth, plan);
    y += stripHeight + 12;
    QList<QRect> rowRects;
    wrapRow(row, left, y, width, 12, rowRects);
    for (int i = 0; i < pttIndex; ++i)
        plan.rowButtons << rowRects[i];
    plan.ptt = rowRects[pttIndex];
    plan.settings = rowRects[pttIndex + 1];
    y += rowHeight + 12;
    plan.connection = QRect(left, y, connectionWidth, footerHeight);
    plan.version = QRect(left + width - versionWidth, y, versionWidth, footerHeight);
}

// Lays the pieces out from top to bottom at their own heights, without fitting them to the window.
// The media takes 16:9 of the width, so a 400-wide frame gives 376 by 212, and the content grows
// past the window when the pieces need more.
void planPortrait(QSize window, int frameLeft, int frameWidth, const StationLayoutCounts &counts,
                  StationLayoutPlan &plan)
{
    plan.header = HeaderVariant::portrait;
    const int left = frameLeft + 12;
    const int width = frameWidth - 24;
    int y = 8;
    plan.headerRect = QRect(left, y, width, headerHeight(plan.header));
    y += plan.headerRect.height() + 8;
    plan.media = QRect(left, y, width, int(std::round(width * 9.0 / 16.0)));
    plan.mediaOfferedWidth = width - 24;
    y += plan.media.height() + 8;

    auto grid = [&](int count, QList<QRect> &into) {
        if (count <= 0)
            return;
        const int columns = columnsFor(count, width);
        const QList<QList<int>> rows = slotRows(count, columns);
        for (const QList<int> &cells : rows) {
            // Asks for `columns` cells even in a part-filled row, so its slots keep the width of
            // those above. Three slots in 376 make two columns of 184; the third stands at the
            // left and the cell marked -1 is left out.
            const QList<QRect> rects = slotRow(columns, left, y, width, 8);
            for (int i = 0; i < cells.size(); ++i) {
                if (cells[i] >= 0)
                    into << rects[i];
            }
            y += slotHeight + 8;
        }
    };
    grid(counts.receiveSlots, plan.receiveSlots);
    grid(counts.transmitDetails, plan.transmitDetails);
    // Without alert text the rectangle stays empty and the pieces below move up, unlike the line
    // statusStrip keeps.
    if (counts.alerts) {
        plan.alerts = QRect(left, y, width, 3 * 18);
        y += plan.alerts.height() + 8;
    }
    QList<QRect> rowRects;
    const int rowHeight = wrapRow(buttons(counts), left, y, width, 8, rowRects);
    plan.rowButtons = rowRects;
    if (rowHeight > 0)
        y += rowHeight + 8;

    const int diameter = window.height() >= 760 ? 104 : 88;
    // The tallest of the three sets the row's height, and each piece is centred on it.
    const int rowOfThree = std::max({diameter, slotHeight, counts.buttonSize.height()});
    const int side = (width - diameter) / 2;
    // `side` is the room on either side of the push-to-talk button, so the transmit slot cannot
    // reach under it. In 376 with a diameter of 104, `side` is 136 and caps the slot below its
    // usual 170.
    const int slotWidth = std::min(170, side);
    plan.transmitSlot = QRect(left, y + (rowOfThree - slotHeight) / 2, slotWidth, slotHeight);
    plan.ptt = QRect(left + side, y + (rowOfThree - diameter) / 2, diameter, diameter);
    plan.settings = QRect(left + width - counts.buttonSize.width(),
                          y + (rowOfThree - counts.buttonSize.height()) / 2, counts.buttonSize.width(),
                          counts.buttonSize.height());
    y += rowOfThree + 8;
    plan.version = QRect(left + width - versionWidth, y, versionWidth, 16);
    y += 16 + 4;
    plan.content = QSize(window.width(), std::max(window.height(), y));
}

}  // namespace

bool sideBySideLayout(QSizeF size)
{
    return size.width() > size.height() && size.height() < 620;
}

StationLayoutMode stationLayoutMode(QSizeF size)
{
    // Tested before the width, or a 900 by 500 window would be taken as stacked. From 600 wide
    // upwards the shape no longer matters: 700 by 1000 is stacked.
    if (sideBySideLayout(size))
        return StationLayoutMode::sideBySide;
    if (size.width() >= 600)
        return StationLayoutMode::stacked;
    if (size.width() <= size.height())
        return StationLayoutMode::portrait;
    return StationLayoutMode::stacked;
}

QSizeF cameraPipSize(QSizeF viewport, bool portrait, bool enlarged, bool narrow, std::optional<QSizeF> camera)
{
    QSizeF box = enlarged ? QSizeF(480, 360) : portrait ? QSizeF(96, 72) : QSizeF(160, 120);
    // The box's width becomes the longer side of a camera with known size: a 16:9 camera enlarged
    // gives 480 by 270, and a 9:16 one 270 by 480. Without a size, `narrow` merely swaps the box's
    // sides.
    const double base = box.width();
    if (camera && camera->width() > 0 && camera->height() > 0) {
        const double aspect = camera->width() / camera->height();
        box = aspect >= 1 ? QSizeF(base, base / aspect) : QSizeF(base * aspect, base);
    } else if (narrow) {
        box.transpose();
    }
    // The 28 leaves 14 on each side, the inset cameraPreviewPlacement uses. The picture shrinks
    // but never grows: a viewport 108 wide leaves 80 for a 160 by 120 box, giving 80 by 60 if the
    // height allows it.
    const double scale = std::min({1.0, std::max(0.0, viewport.width() - 28) / box.width(),
                                   std::max(0.0, viewport.height() - 28) / box.height()});
    return box * scale;
}

QRectF cameraPreviewPlacement(QSizeF viewport, QSizeF pip, int alignmentX, int alignmentY)
{
    const double freeX = std::max(0.0, viewport.width() - pip.width());
    const double freeY = std::max(0.0, viewport.height() - pip.height());
    // With less than 28 to spare the inset is half of what is free, which centres the picture.
    // Otherwise it keeps 14: a 160-wide picture in 640 starts at 466 on the right. An alignment of
    // 0 counts as right or bottom.
    const double insetX = std::min(14.0, freeX / 2);
    const double insetY = std::min(14.0, freeY / 2);
    const double x = alignmentX < 0 ? insetX : viewport.width() - insetX - pip.width();
    const double y = alignmentY < 0 ? insetY : viewport.height() - insetY - pip.height();
    return QRectF(QPointF(x, y), pip);
}

int columnsFor(int count, double width)
{
    if (count <= 0)
        return 1;
    // Each column needs 150 plus a gap of 8, and the added 8 stands for the gap the last column
    // lacks: 308 holds two, 307 one. There are never more columns than slots. The early return
    // matters because clamp needs an upper bound no lower than 1.
    return std::clamp(int(std::floor((width + 8) / 158)), 1, count);
}

QList<QList<int>> slotRows(int count, int columns)
{
    QList<QList<int>> rows;
    // A step of zero would never end the loop. Five slots in three columns give 0, 1, 2 and then
    // 3, 4, -1.
    columns = std::max(1, columns);
    for (int first = 0; first < count; first += columns) {
        QList<int> row;
        for (int i = 0; i < columns; ++i)
            row << (first + i < count ? first + i : -1);
        rows << row;
    }
    return rows;
}

StationLayoutPlan planLayout(QSize window, const StationLayoutCounts &counts)
{
    StationLayoutPlan plan;
    const int frameWidth = std::min(window.width(), maxWidth);
    const int frameLeft = (window.width() - frameWidth) / 2;
    // The mode follows the capped frame, not the whole window; a 1500-wide window is judged as
    // 1100, with 200 left free on each side.
    plan.mode = stationLayoutMode(QSizeF(frameWidth, window.height()));
    switch (plan.mode) {
    case StationLayoutMode::sideBySide:
        planSideBySide(window, frameLeft, frameWidth, counts, plan);
        break;
    case StationLayoutMode::stacked:
        planStacked(window, frameLeft, frameWidth, counts, plan);
        break;
    case StationLayoutMode::portrait:
        planPortrait(window, frameLeft, frameWidth, counts, plan);
        break;
    }
    return plan;
}

QSize stationOpeningSize(std::optional<QSize> remembered, QSize available, QSize minimum)
{
    QSize size = remembered && !remembered->isEmpty() ? *remembered : QSize(maxWidth, 800);
    // An empty area would shrink the size to nothing, so it is skipped. The minimum is applied
    // last and therefore wins over a screen smaller than it.
    if (!available.isEmpty())
        size = size.boundedTo(available);
    return size.expandedTo(minimum);
}

}  // namespace tolvex
