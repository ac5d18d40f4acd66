/*
 * Paints the panels' line icons with QPainter and colours widget text through style sheets. An
 * icon is drawn on a transparent pixmap with one pen prepared before the switch, so a new case
 * needs just its shapes in the 18-unit grid.
 */
#include "panel_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QWidget>

namespace tolvex {

QIcon panelIcon(PanelIcon kind, const QColor &color, int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Shapes below use an 18 by 18 grid whatever size is asked for. At size 36 the scale is 2, so
    // the 1.8 pen comes out 3.6 pixels wide.
    const double s = size / 18.0;
    p.scale(s, s);
    p.setPen(QPen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    switch (kind) {
    case PanelIcon::link:
    case PanelIcon::linkOff:
        // Two chain links at an angle.
        p.save();
        p.translate(9, 9);
        p.rotate(-45);
        p.drawRoundedRect(QRectF(-8, -2.5, 8, 5), 2.5, 2.5);
        p.drawRoundedRect(QRectF(0, -2.5, 8, 5), 2.5, 2.5);
        p.restore();
        if (kind == PanelIcon::linkOff)
            p.drawLine(QPointF(3, 3), QPointF(15, 15));
        break;
    case PanelIcon::check:
        p.drawLine(QPointF(3, 9.5), QPointF(7, 13.5));
        p.drawLine(QPointF(7, 13.5), QPointF(15, 4.5));
        break;
    case PanelIcon::stop:
        p.setBrush(color);
        p.drawRoundedRect(QRectF(4, 4, 10, 10), 1.5, 1.5);
        break;
    case PanelIcon::copy:
        // Two sheets; the front one hides what it covers of the back one.
        p.drawRoundedRect(QRectF(2.5, 2.5, 9, 10), 1.5, 1.5);
        p.save();
        // Clear mode erases to transparent, one unit beyond the front sheet on each side, which
        // leaves a gap between the two outlines. restore() then brings the coloured pen back.
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawRoundedRect(QRectF(5.5, 4.5, 11, 12), 2, 2);
        p.restore();
        p.drawRoundedRect(QRectF(6.5, 5.5, 9, 10), 1.5, 1.5);
        break;
    case PanelIcon::warning: {
        QPainterPath triangle;
        triangle.moveTo(9, 2);
        triangle.lineTo(16.5, 15.5);
        triangle.lineTo(1.5, 15.5);
        triangle.closeSubpath();
        p.drawPath(triangle);
        p.drawLine(QPointF(9, 7), QPointF(9, 11));
        p.drawPoint(QPointF(9, 13.3));
        break;
    }
    }
    return QIcon(pixmap);
}

void setTextColour(QWidget *widget, const QColor &colour)
{
    // name() gives #rrggbb without alpha, so panelError becomes "color: #ff5252;". The result
    // replaces the widget's whole sheet.
    const QString sheet = QStringLiteral("color: %1;").arg(colour.name());
    // Setting a sheet polishes the widget again; refreshes repeat colours.
    if (widget->styleSheet() != sheet)
        widget->setStyleSheet(sheet);
}

}  // namespace tolvex
