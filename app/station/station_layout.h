#pragma once

#include <QList>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QSizeF>

#include <optional>

namespace tolvex {

enum class StationLayoutMode { sideBySide, stacked, portrait };
enum class HeaderVariant { compact, portrait, regular };

bool sideBySideLayout(QSizeF size);
StationLayoutMode stationLayoutMode(QSizeF size);

// The camera picture-in-picture's size in a viewport.
QSizeF cameraPipSize(QSizeF viewport, bool portrait, bool enlarged, bool narrow,
                     std::optional<QSizeF> camera = std::nullopt);
// Where the picture-in-picture stands in the viewport; `alignment` is a
// corner given as the signs of x and y (-1 left/top, 1 right/bottom).
QRectF cameraPreviewPlacement(QSizeF viewport, QSizeF pip, int alignmentX = 1, int alignmentY = 1);

// The status slot grid of the portrait arrangement.
int columnsFor(int count, double width);
// Each row's cells, as indexes of slots in order; -1 for an empty cell.
QList<QList<int>> slotRows(int count, int columns);

// What the layout has to place besides the fixed pieces.
struct StationLayoutCounts {
    int receiveSlots = 0;
    int transmitDetails = 0;
    bool alerts = false;       // the alert text is not empty
    int rowButtons = 0;        // media, channel and task-manager buttons
    QSize buttonSize{44, 44};  // of each of them and of the settings button
    // Each row button's own size where they differ (the channel choice is
    // wider); empty: all take buttonSize.
    QList<QSize> rowButtonSizes;
};

// Every piece's rectangle in the content, which is `content` large and
// scrolls when it is taller than the window.
struct StationLayoutPlan {
    StationLayoutMode mode = StationLayoutMode::stacked;
    HeaderVariant header = HeaderVariant::regular;
    QSize content;
    // The column of the side-by-side arrangement is drawn at this scale.
    double columnScale = 1.0;
    QRect headerRect;
    QRect media;
    // The width the arrangement offers the media viewport.
    int mediaOfferedWidth = 0;
    QList<QRect> receiveSlots;
    QRect transmitSlot;
    QList<QRect> transmitDetails;
    QRect alerts;  // empty when there is no alert line
    QList<QRect> rowButtons;
    QRect ptt;
    QRect settings;
    QRect connection;  // empty in portrait: it has no footer
    QRect version;
};

StationLayoutPlan planLayout(QSize window, const StationLayoutCounts &counts);

// The station window's size when it opens: the size the operator left it
// at, else 1,100 by 800, the width the layout grows to; either kept within
// the screen's free area and never under the window's minimum.
QSize stationOpeningSize(std::optional<QSize> remembered, QSize available, QSize minimum);

}  // namespace tolvex
