#pragma once

#include <QColor>
#include <QIcon>

namespace tolvex {

// Small line icons the board panels draw themselves, so they look the same
// whatever icon theme the desktop has.
enum class PanelIcon { link, linkOff, check, warning };

QIcon panelIcon(PanelIcon kind, const QColor &color, int size = 18);

// The colours the panels give their meanings.
inline const QColor panelAccent(0xFF49DCB1);
inline const QColor panelOrange(0xFFFFA040);
inline const QColor panelError(0xFFFF5252);

}  // namespace tolvex
