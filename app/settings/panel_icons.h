#pragma once

#include <QColor>
#include <QIcon>

class QWidget;

namespace tolvex {

// Small line icons the board panels draw themselves, so they look the same
// whatever icon theme the desktop has.
enum class PanelIcon { link, linkOff, check, warning, stop, copy };

QIcon panelIcon(PanelIcon kind, const QColor &color, int size = 18);

// The colours the panels give their meanings.
inline const QColor panelAccent(0xFF49DCB1);
inline const QColor panelOrange(0xFFFFA040);
inline const QColor panelError(0xFFFF5252);

// Colours a widget's text through its own style sheet. A palette would not
// do: the style sheets around a dialog (the station screen's, the
// application's) decide the text colour over it, while a widget's own sheet
// wins over every inherited one.
void setTextColour(QWidget *widget, const QColor &colour);

}  // namespace tolvex
