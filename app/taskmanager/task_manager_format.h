#pragma once

#include "board_perf_feed.h"
#include "board_perf_sample.h"

#include <QColor>
#include <QLabel>
#include <QList>
#include <QString>

#include <functional>

namespace tolvex {

// What every part of the task manager shares: the signal colours, the
// number formats and the chart inputs made from samples. A missing figure
// reads "–" everywhere.

namespace signalColor {
inline const QColor red{0xEF, 0x53, 0x50};
inline const QColor amber{0xFF, 0xB3, 0x00};
inline const QColor green{0x66, 0xBB, 0x6A};
inline const QColor blue{0x42, 0xA5, 0xF5};
inline const QColor orange{0xFF, 0xA7, 0x26};
inline const QColor purple{0xAB, 0x47, 0xBC};
inline const QColor teal{0x26, 0xA6, 0x9A};
inline const QColor pink{0xEC, 0x40, 0x7A};
inline const QColor grey{Qt::gray};
}  // namespace signalColor

// The station theme's colours that the task manager draws with.
namespace theme {
inline const QColor surface{0x11, 0x1B, 0x25};
inline const QColor page{0x07, 0x0C, 0x12};
inline const QColor onSurface{0xDD, 0xE4, 0xE0};
inline const QColor muted{0x87, 0x93, 0x8E};
inline const QColor outlineVariant{0x3F, 0x49, 0x45};
inline const QColor accent{0x49, 0xDC, 0xB1};
inline const QColor error{0xEF, 0x53, 0x50};
inline const QColor inverseSurface{0xDD, 0xE4, 0xE0, 240};
inline const QColor inverseText{0x2B, 0x32, 0x2F};
}  // namespace theme

// One line, cut with an ellipsis when the space is short; text() stays whole.
class ElidedLabel final : public QLabel {
public:
    using QLabel::QLabel;

    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;
};

// The dark palette of the task manager on `root` and every widget in it but
// labels, which carry their own text colour.
void _applyDarkPalette(QWidget *root);
// A label's text colour.
void _setTextColor(QWidget *label, const QColor &color);

// The text of a missing figure.
inline const QString missingText = QStringLiteral("\u2013");
// Between the items of a detail line.
inline const QString detailSeparator = QStringLiteral("  \u00B7  ");

// `digits` decimals (none from a magnitude of 100 up), half away from zero,
// then the unit after a blank: 12.345 -> "12.3", 435.25 (3, "MHz") -> "435 MHz".
QString _fmt(OptReal value, int digits = 1, const QString &unit = {});
// One decimal in exponential form: 0.000123 -> "1.2e-4".
QString _ber(OptReal value);
// A whole number with thousands separated by ",": 53200 -> "53,200".
QString _count(OptReal value);
// Kilobytes as whole megabytes: 524288 -> "512 MB".
QString _mb(OptReal kilobytes);
// Whole seconds as "h:mm:ss", with "Nd " in front from one day on.
QString _uptime(OptReal seconds);

// The task manager's theme is dark, where signal colours are drawn as they are.
QColor _foreground(const QColor &color);

// Seconds before the newest sample, per sample (the newest is 0).
QList<double> _ages(const BoardPerfSamples &samples);
QList<OptReal> _values(const BoardPerfSamples &samples,
                       const std::function<OptReal(const BoardPerfSample &)> &select);
// The rate per second of a board counter for each sample, the first none.
QList<OptReal> _rates(const BoardPerfSamples &samples, const CounterReading &read);

// The shared samples as the plain list the CSV and the rates take.
QList<BoardPerfSample> _plain(const BoardPerfSamples &samples);

}  // namespace tolvex
