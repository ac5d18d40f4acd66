#pragma once

#include <QColor>

namespace tolvex::station_colors {

// The colours of the station screen by what they mean.
inline const QColor accent{0xFF49DCB1};     // healthy, receiving, streaming
inline const QColor amber{0xFFFFB74D};      // checking, waiting, connecting
inline const QColor red{0xFFEF5350};        // failure, on air, alarms
inline const QColor blueGrey{0xFF90A4AE};   // idle
inline const QColor orange{0xFFFF9800};     // warnings, the toast, alerts
inline const QColor green{0xFF66BB6A};
inline const QColor yellow{0xFFFFEE58};
inline const QColor cyan{0xFF4DD0E1};
inline const QColor lighterWhite{0xFFE8EEF2};
inline const QColor dimWhite{0xFF8A96A0};
inline const QColor surface{0xFF111B25};
inline const QColor page{0xFF070C12};

}  // namespace tolvex::station_colors
