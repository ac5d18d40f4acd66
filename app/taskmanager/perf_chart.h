#pragma once

#include "board_perf_sample.h"

#include <QColor>
#include <QFrame>
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPainter;

namespace tolvex {

// One curve of a chart: one value (or a gap) per age, oldest first. The list
// may be shorter than the ages; the curve ends where it ends.
struct ChartSeries {
    QString label;
    QColor color;
    QList<OptReal> values;
    bool stacked = false;
    bool fill = false;
    double width = 1.6;
};

struct ChartThreshold {
    double value = 0;
    QColor color;
};

// Everything a chart is built from.
struct PerfChartData {
    QList<double> ages;  // seconds before the newest sample, oldest first
    QList<ChartSeries> series;
    double floor = 0;
    OptReal top;
    OptReal minTop;
    bool logScale = false;
    QList<ChartThreshold> thresholds;
    QString unit;
    std::function<QString(double)> format;  // the scale label instead of the default rule
};

inline constexpr double chartHeight = 110;
inline constexpr double chartWindow = 120;
inline constexpr double readoutWidth = 170;

// The value at the top edge: the given top, else a round figure (1, 2 or 5
// times a power of ten) above 1.1 times the highest value or stacked total.
double _top(const PerfChartData &data);
// The scale label for `top`.
QString _value(const PerfChartData &data, double top);
double _chartX(double age, double width);
double _chartY(const PerfChartData &data, double value, double top, double height);
// Maximal stretches of consecutive indices inside the window whose value is present.
QList<QList<int>> _runs(const QList<double> &ages, const QList<OptReal> &values);
// The sample nearest to the pointer at `x`; of two equally near, the older.
// None when there is nothing to point at.
std::optional<int> _nearestSample(const QList<double> &ages, double x, double width);
// The read-out box's left edge for a sample at `sampleX`, kept inside the area.
double _readoutLeft(double sampleX, double width);
// The read-out's lines for the sample at `hover`.
QStringList _readoutLines(const PerfChartData &data, int hover);

// Draws grid, thresholds, stacked bands, lines, the hover line and the scale
// label into a w x h area.
void _paintChart(QPainter &painter, const PerfChartData &data, double width, double height,
                 std::optional<int> hover, const QColor &gridColor, const QColor &labelColor);

class _ChartArea;

// A chart of the last two minutes: the drawing area with its read-out, the
// time axis labels and, for more than one series, a legend. New data keeps
// the hovered sample.
class PerfChart final : public QWidget {
    Q_OBJECT
public:
    explicit PerfChart(PerfChartData data, QWidget *parent = nullptr);

    void setChartData(PerfChartData data);
    const PerfChartData &chartData() const { return m_data; }
    // The hovered sample, when it is still one of the data.
    std::optional<int> hoverIndex() const;
    QWidget *drawingArea() const;
    QString readoutText() const;

    // The pointer at `x` across the drawing area `width` wide.
    void _hoverAt(double x, double width);
    void clearHover();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void rebuild();
    void placeReadout();

    PerfChartData m_data;
    std::optional<int> m_hover;
    _ChartArea *m_area;
    QWidget *m_legend;
    QLabel *m_readout;
    int m_legendSeries = -1;
};

// A framed card: title and headline value on one line, an optional subtitle,
// then its content (as a rule a chart).
class _ChartCard final : public QFrame {
    Q_OBJECT
public:
    explicit _ChartCard(QWidget *parent = nullptr);

    void setHeading(const QString &title, const QString &value, std::optional<QColor> valueColor,
                    std::optional<QString> subtitle);
    QLabel *titleLabel() const { return m_title; }
    QLabel *valueLabel() const { return m_value; }
    QLabel *subtitleLabel() const { return m_subtitle; }
    QWidget *content() const { return m_content; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QLabel *m_title;
    QLabel *m_value;
    QLabel *m_subtitle;
    QWidget *m_content;
};

}  // namespace tolvex
