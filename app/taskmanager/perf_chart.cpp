/*
 * Draws a line chart over a fixed time window, with a hover read-out, a legend and a card to frame
 * it. New data comes in through setChartData and pointer positions through _hoverAt; both end in
 * rebuild, which refreshes legend and read-out and asks the drawing area to repaint. _paintChart
 * then draws everything anew from the data the chart holds, with the same time-to-x mapping that
 * places the read-out. The free functions do the arithmetic for scale, gaps and pointer lookup and
 * keep no state.
 */
#include "perf_chart.h"

#include "task_manager_format.h"
#include "task_manager_layout.h"

#include "foundation/number_text.h"

#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvex {

double _top(const PerfChartData &data)
{
    // A given top is used as it stands, without headroom or rounding.
    if (data.top)
        return *data.top;
    double m = data.minTop.value_or(0);
    // One running total per sample. Stacked series add to it in turn, so values of 30 and 40 at
    // the same sample count as 70, while series that are not stacked are compared one by one.
    QList<double> totals(data.ages.size(), 0.0);
    for (const ChartSeries &series : data.series) {
        const qsizetype n = std::min(data.ages.size(), series.values.size());
        for (qsizetype j = 0; j < n; ++j) {
            const OptReal &value = series.values[j];
            if (series.stacked) {
                totals[j] += value.value_or(0);
                m = std::max(m, totals[j]);
            } else if (value && *value > m) {
                m = *value;
            }
        }
    }
    // Written as a negation so that it catches NaN too. Without data, or with nothing above zero,
    // the top is 1, which keeps the scale from having no height.
    if (!(m > 0) || !std::isfinite(m))
        return 1;
    // Near the largest real the headroom and the rounding up would pass it:
    // the top is then the largest real, so the scale still reads a figure.
    constexpr double largest = std::numeric_limits<double>::max();
    m *= 1.1;
    if (!std::isfinite(m))
        return largest;
    // p is the power of ten at or below m, which leaves r between 1 and 10. A highest value of 30
    // becomes 33, so p is 10, r is 3.3 and the top is 50; a highest value of 70 becomes 77, r is
    // 7.7 and the top stays at 100.
    const double p = std::pow(10.0, std::floor(std::log10(m)));
    const double r = m / p;
    double top = 10 * p;
    if (r <= 1)
        top = p;
    else if (r <= 2)
        top = 2 * p;
    else if (r <= 5)
        top = 5 * p;
    return std::isfinite(top) ? top : largest;
}

QString _value(const PerfChartData &data, double top)
{
    if (data.format)
        return data.format(top);
    const double magnitude = std::fabs(top);
    // Smaller scales get more decimals: a top of 250 asks for none, 50 for one and 5 for two.
    const int decimals = magnitude >= 100 ? 0 : magnitude < 10 ? 2 : 1;
    QString text = fixedText(top, decimals);
    if (!data.unit.isEmpty())
        text += QLatin1Char(' ') + data.unit;
    return text;
}

double _chartX(double age, double width)
{
    // Age 0 lies at the right edge and the full window at the left: in a width of 400, a sample 30
    // seconds old is at 300. Older samples get a negative x.
    return width * (1 - age / chartWindow);
}

double _chartY(const PerfChartData &data, double value, double top, double height)
{
    double v = value;
    double lo = data.floor;
    double hi = top;
    // Values under the floor are raised to it, so zero and negative values sit on the bottom edge
    // instead of having no logarithm. This needs a floor above zero: with any other, lo is not
    // finite and each value is drawn at the bottom.
    if (data.logScale) {
        v = std::log10(std::max(value, data.floor));
        lo = std::log10(data.floor);
        hi = std::log10(top);
    }
    // Stays 0, the bottom edge, when the scale has no extent or the value is NaN. With floor 0,
    // top 50 and height 110, a value of 20 gives t 0.4 and y 66, as y grows downwards. On a log
    // scale from 1 to 100, a value of 10 lies halfway.
    double t = 0;
    if (hi != lo && std::isfinite(lo) && std::isfinite(hi) && !std::isnan(v))
        t = std::clamp((v - lo) / (hi - lo), 0.0, 1.0);
    return height * (1 - t);
}

QList<QList<int>> _runs(const QList<double> &ages, const QList<OptReal> &values)
{
    QList<QList<int>> runs;
    QList<int> run;
    const qsizetype n = std::min(ages.size(), values.size());
    for (int i = 0; i < n; ++i) {
        // A gap or a sample older than the window ends the run, so no line is drawn across it: the
        // values 5, gap, 7, 8 give the runs 0 and 2, 3.
        if (ages[i] <= chartWindow && values[i]) {
            run.append(i);
        } else if (!run.isEmpty()) {
            runs.append(run);
            run.clear();
        }
    }
    // The last run has no gap after it to close it.
    if (!run.isEmpty())
        runs.append(run);
    return runs;
}

std::optional<int> _nearestSample(const QList<double> &ages, double x, double width)
{
    if (ages.isEmpty() || width <= 0)
        return std::nullopt;
    // The inverse of _chartX: x 300 in a width of 400 looks for an age of 30.
    const double target = (1 - x / width) * chartWindow;
    int best = 0;
    for (int i = 1; i < ages.size(); ++i) {
        // Only a strictly nearer sample replaces the best one: with ages 20 and 10 and a target of
        // 15, index 0 stays.
        if (std::fabs(ages[i] - target) < std::fabs(ages[best] - target))
            best = i;
    }
    return best;
}

double _readoutLeft(double sampleX, double width)
{
    // The box starts 10 pixels right of the sample unless it would run out of the area: at 300 in
    // a width of 400 it starts at 230, not 310. The inner maximum keeps the bounds in order when
    // the area is narrower than the box.
    return std::clamp(sampleX + 10, 0.0, std::max(0.0, width - readoutWidth));
}

QStringList _readoutLines(const PerfChartData &data, int hover)
{
    QStringList lines;
    if (hover < 0 || hover >= data.ages.size())
        return lines;
    lines.append(fixedText(data.ages[hover], 0) + QStringLiteral(" s ago"));
    for (const ChartSeries &series : data.series) {
        // A series that ends before this sample gets no line at all, while a gap within a series
        // is listed with the missing text.
        if (hover >= series.values.size())
            continue;
        const OptReal &value = series.values[hover];
        QString text = value ? realText(*value) : missingText;
        if (value && !data.unit.isEmpty())
            text += QLatin1Char(' ') + data.unit;
        lines.append(series.label + QStringLiteral(": ") + text);
    }
    return lines;
}

namespace {

QColor withAlpha(QColor color, double opacity)
{
    // Scales the colour's own alpha, so a colour that is already translucent becomes fainter
    // still.
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
}

}  // namespace

void _paintChart(QPainter &painter, const PerfChartData &data, double w, double h, std::optional<int> hover,
                 const QColor &gridColor, const QColor &labelColor)
{
    // Paired with the restore at the end, so the caller's pen, brush and font survive.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    const double top = _top(data);
    const auto x = [&](double age) { return _chartX(age, w); };
    const auto y = [&](double value) { return _chartY(data, value, top, h); };

    painter.setPen(QPen(gridColor, 1));
    painter.setBrush(Qt::NoBrush);
    for (int i = 0; i <= 4; ++i) {
        // The half pixel and the h - 1 keep the outer lines inside the area: at height 110 they
        // lie at 0.5 and 109.5.
        const double gy = i * (h - 1) / 4 + 0.5;
        painter.drawLine(QPointF(0, gy), QPointF(w, gy));
    }
    for (double age : {0.0, 30.0, 60.0, 90.0, 120.0}) {
        // The edges' lines would fall just outside the area.
        const double gx = std::clamp(x(age), 0.5, w - 0.5);
        painter.drawLine(QPointF(gx, 0), QPointF(gx, h));
    }

    for (const ChartThreshold &threshold : data.thresholds) {
        // _chartY would clamp such a threshold to the top edge, where it would read as the scale's
        // highest figure.
        if (threshold.value > top)
            continue;
        QPen pen(withAlpha(threshold.color, 0.8), 1);
        // A flat cap ends each dash exactly at its four pixels; the pen's default cap would reach
        // into the gap.
        pen.setCapStyle(Qt::FlatCap);
        painter.setPen(pen);
        const double ty = y(threshold.value);
        for (double dx = 0; dx < w; dx += 8)
            painter.drawLine(QPointF(dx, ty), QPointF(std::min(dx + 4, w), ty));
    }

    // The stack's height below the series being drawn, per sample. Series order therefore decides
    // which band lies lowest.
    QList<double> totals(data.ages.size(), 0.0);
    for (const ChartSeries &series : data.series) {
        if (!series.stacked)
            continue;
        // Both edges of the band are needed at once: next is its upper edge and totals its lower
        // one. A gap adds nothing, so the series above it rest on what lies below.
        QList<double> next = totals;
        for (qsizetype i = 0; i < next.size(); ++i)
            next[i] += i < series.values.size() ? series.values[i].value_or(0) : 0;
        for (const QList<int> &run : _runs(data.ages, series.values)) {
            QPainterPath band;
            QPainterPath edge;
            for (int i : run) {
                const QPointF point(x(data.ages[i]), y(next[i]));
                if (i == run.first()) {
                    band.moveTo(point);
                    edge.moveTo(point);
                } else {
                    band.lineTo(point);
                    edge.lineTo(point);
                }
            }
            // Goes back along the lower edge from newest to oldest, which turns the upper edge
            // into a closed band.
            for (auto it = run.crbegin(); it != run.crend(); ++it)
                band.lineTo(x(data.ages[*it]), y(totals[*it]));
            band.closeSubpath();
            painter.setPen(Qt::NoPen);
            painter.setBrush(withAlpha(series.color, 0.35));
            painter.drawPath(band);
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(series.color, 1));
            painter.drawPath(edge);
        }
        // Moved up only after all runs are drawn, since they still need the old lower edge.
        totals = next;
    }

    // A second pass, so that lines lie over the bands whatever the order of the series.
    for (const ChartSeries &series : data.series) {
        if (series.stacked)
            continue;
        for (const QList<int> &run : _runs(data.ages, series.values)) {
            // A path with a single point draws nothing, so a value between two gaps is shown as a
            // dot.
            if (run.size() == 1) {
                const QPointF point(x(data.ages[run[0]]), y(*series.values[run[0]]));
                painter.setPen(Qt::NoPen);
                painter.setBrush(series.color);
                painter.drawEllipse(point, series.width + 0.5, series.width + 0.5);
                continue;
            }
            QPainterPath line;
            for (int i : run) {
                // The value can be read without a test, because _runs returns only indices that
                // have one.
                const QPointF point(x(data.ages[i]), y(*series.values[i]));
                if (i == run.first())
                    line.moveTo(point);
                else
                    line.lineTo(point);
            }
            // Drops from the newest sample to the bottom edge and returns under the oldest, so the
            // fill covers this run alone. It is painted first to keep the line on top.
            if (series.fill) {
                QPainterPath area = line;
                area.lineTo(x(data.ages[run.last()]), h);
                area.lineTo(x(data.ages[run.first()]), h);
                area.closeSubpath();
                painter.setPen(Qt::NoPen);
                painter.setBrush(withAlpha(series.color, 0.22));
                painter.drawPath(area);
            }
            QPen pen(series.color, series.width);
            pen.setJoinStyle(Qt::RoundJoin);
            painter.setPen(pen);
            painter.setBrush(Qt::NoBrush);
            painter.drawPath(line);
        }
    }

    // The index comes from the caller, so it is checked against the ages before use.
    if (hover && *hover >= 0 && *hover < data.ages.size()) {
        painter.setPen(QPen(labelColor.isValid() ? labelColor : gridColor, 1));
        const double hx = std::clamp(x(data.ages[*hover]), 0.5, w - 0.5);
        painter.drawLine(QPointF(hx, 0), QPointF(hx, h));
    }

    QFont font = painter.font();
    font.setPixelSize(10);
    painter.setFont(font);
    painter.setPen(labelColor.isValid() ? labelColor : gridColor);
    const QFontMetricsF metrics(font);
    // drawText takes the baseline, so the ascent is added to leave 2 pixels above the text. Drawn
    // last, the label stays readable over the curves.
    painter.drawText(QPointF(3, 2 + metrics.ascent()), _value(data, top));
    painter.restore();
}

// The drawing area: paints the chart and turns the pointer into hover.
class _ChartArea final : public QWidget {
public:
    explicit _ChartArea(PerfChart *chart) : QWidget(chart), m_chart(chart)
    {
        // Without tracking, moves arrive only while a button is held down.
        setMouseTracking(true);
        setFixedHeight(int(chartHeight));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setMinimumWidth(60);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        _paintChart(painter, m_chart->chartData(), width(), height(), m_chart->hoverIndex(),
                    withAlpha(theme::outlineVariant, 0.6), theme::muted);
    }
    void mouseMoveEvent(QMouseEvent *event) override { m_chart->_hoverAt(event->position().x(), width()); }
    void mousePressEvent(QMouseEvent *event) override { m_chart->_hoverAt(event->position().x(), width()); }
    void leaveEvent(QEvent *) override { m_chart->clearHover(); }

private:
    PerfChart *m_chart;
};

namespace {

QLabel *smallLabel(const QString &text, QWidget *parent, int pixels = 11)
{
    auto *label = new QLabel(text, parent);
    // Series labels are shown as they come: markup in one appears as typed instead of being
    // rendered.
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPixelSize(pixels);
    label->setFont(font);
    _setTextColor(label, theme::muted);
    return label;
}

// A legend entry: a 10 by 3 bar in the series colour and its label.
class LegendEntry final : public QWidget {
public:
    LegendEntry(const QColor &color, const QString &label, QWidget *parent) : QWidget(parent), m_color(color)
    {
        auto *layout = new QHBoxLayout(this);
        // The left margin holds the 10 pixel bar painted below and a gap of 4.
        layout->setContentsMargins(14, 0, 0, 0);
        layout->setSpacing(0);
        layout->addWidget(smallLabel(label, this));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(QRectF(0, height() / 2.0 - 1.5, 10, 3), m_color);
    }

private:
    QColor m_color;
};

}  // namespace

PerfChart::PerfChart(PerfChartData data, QWidget *parent) : QWidget(parent), m_data(std::move(data))
{
    setObjectName(QStringLiteral("perf-chart"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    m_area = new _ChartArea(this);
    layout->addWidget(m_area);
    auto *axis = new QHBoxLayout();
    axis->setContentsMargins(0, 0, 0, 0);
    axis->addWidget(smallLabel(fixedText(chartWindow, 0) + QStringLiteral(" s ago"), this, 10));
    axis->addStretch(1);
    axis->addWidget(smallLabel(QStringLiteral("0 s ago"), this, 10));
    layout->addLayout(axis);
    m_legend = new QWidget(this);
    new _FlowLayout(_FlowLayout::Mode::flow, 10, m_legend);
    layout->addWidget(m_legend);

    // Belongs to no layout: it floats over the drawing area, and placeReadout positions it.
    m_readout = new QLabel(this);
    m_readout->setObjectName(QStringLiteral("chart-readout"));
    m_readout->setTextFormat(Qt::PlainText);
    // Otherwise the box would take the pointer when it appears beneath it, the area would get a
    // leave event and the hover would flicker.
    m_readout->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_readout->setMaximumWidth(int(readoutWidth));
    m_readout->setWordWrap(false);
    QFont font = m_readout->font();
    font.setPixelSize(11);
    m_readout->setFont(font);
    m_readout->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 4px; padding: 4px; }")
                                 .arg(theme::inverseSurface.name(QColor::HexArgb), theme::inverseText.name()));
    m_readout->hide();
    // Comes last because it uses the area, the legend and the read-out.
    rebuild();
}

void PerfChart::setChartData(PerfChartData data)
{
    // The hover is an index and is left alone, so the read-out then shows whichever sample has
    // that index in the new data.
    m_data = std::move(data);
    rebuild();
}

std::optional<int> PerfChart::hoverIndex() const
{
    // An index past the end is hidden, not cleared, and counts again once the data is long enough.
    if (m_hover && *m_hover < m_data.ages.size())
        return m_hover;
    return std::nullopt;
}

QWidget *PerfChart::drawingArea() const
{
    return m_area;
}

QString PerfChart::readoutText() const
{
    // isVisible takes the parents into account, so the text is also empty while the chart is not
    // on screen.
    return m_readout->isVisible() ? m_readout->text() : QString();
}

void PerfChart::_hoverAt(double x, double width)
{
    const std::optional<int> nearest = _nearestSample(m_data.ages, x, width);
    // Moves within reach of the same sample cost no rebuild. With no samples or no width, the
    // previous hover stays.
    if (!nearest || nearest == m_hover)
        return;
    m_hover = nearest;
    rebuild();
}

void PerfChart::clearHover()
{
    if (!m_hover)
        return;
    m_hover.reset();
    rebuild();
}

void PerfChart::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeReadout();
}

void PerfChart::rebuild()
{
    // The legend changes only when the series do; rebuilding it every second
    // would make it flicker.
    QStringList labels;
    for (const ChartSeries &series : m_data.series)
        labels.append(series.label + series.color.name());
    // Label and colour both go into the key, so a changed colour rebuilds the legend as well.
    const int key = int(qHash(labels.join(QLatin1Char('\n'))));
    if (key != m_legendSeries) {
        m_legendSeries = key;
        QLayout *legend = m_legend->layout();
        while (QLayoutItem *item = legend->takeAt(0)) {
            // A layout item does not own its widget; deleting the item alone would leave the old
            // entry on screen.
            delete item->widget();
            delete item;
        }
        if (m_data.series.size() > 1) {
            for (const ChartSeries &series : m_data.series)
                legend->addWidget(new LegendEntry(series.color, series.label, m_legend));
        }
        m_legend->setVisible(m_data.series.size() > 1);
    }
    const std::optional<int> hover = hoverIndex();
    if (hover) {
        m_readout->setText(_readoutLines(m_data, *hover).join(QLatin1Char('\n')));
        // No layout sizes the label, so it is fitted to its new text here.
        m_readout->adjustSize();
        m_readout->show();
        m_readout->raise();
        placeReadout();
    } else {
        m_readout->hide();
    }
    m_area->update();
}

void PerfChart::placeReadout()
{
    const std::optional<int> hover = hoverIndex();
    if (!hover)
        return;
    const double w = m_area->width();
    const double left = _readoutLeft(_chartX(m_data.ages[*hover], w), w);
    // The left edge is relative to the drawing area, while the label is a child of the chart, so
    // the area's own position is added.
    m_readout->move(m_area->x() + int(left), m_area->y() + 4);
}

_ChartCard::_ChartCard(QWidget *parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("chart-card"));
    // The name in the selector limits the border to the card; a plain QFrame rule would frame the
    // labels inside too, since QLabel is a QFrame.
    setStyleSheet(QStringLiteral("QFrame#chart-card { border: 1px solid %1; border-radius: 10px; background: %2; }")
                      .arg(theme::outlineVariant.name(), theme::surface.name()));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(4);
    auto *heading = new QGridLayout();
    heading->setContentsMargins(0, 0, 0, 0);
    heading->setHorizontalSpacing(8);
    // A board names its interfaces, and so some card titles: a long one is
    // cut, so that it cannot widen the grid past the window.
    m_title = new ElidedLabel(this);
    m_title->setTextFormat(Qt::PlainText);
    QFont titleFont = m_title->font();
    titleFont.setWeight(QFont::DemiBold);
    m_title->setFont(titleFont);
    _setTextColor(m_title, theme::onSurface);
    m_value = new ElidedLabel(this);
    m_value->setTextFormat(Qt::PlainText);
    m_value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The width of the value's text is ignored, so a long figure cannot widen the card; it gets
    // what the column stretch leaves it.
    m_value->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QFont valueFont = m_value->font();
    valueFont.setPixelSize(15);
    valueFont.setBold(true);
    m_value->setFont(valueFont);
    heading->addWidget(m_title, 0, 0, Qt::AlignLeft | Qt::AlignBaseline);
    heading->addWidget(m_value, 0, 1, Qt::AlignBaseline);
    heading->setColumnStretch(1, 1);
    layout->addLayout(heading);
    m_subtitle = smallLabel(QString(), this);
    m_subtitle->setWordWrap(true);
    m_subtitle->hide();
    layout->addWidget(m_subtitle);
    m_content = new QWidget(this);
    auto *content = new QVBoxLayout(m_content);
    content->setContentsMargins(0, 4, 0, 0);
    content->setSpacing(8);
    layout->addWidget(m_content);
    // Takes up spare height, so the content stays at the top of a tall card.
    layout->addStretch(1);
}

void _ChartCard::resizeEvent(QResizeEvent *event)
{
    // At most two fifths of the inner width: 120 of 300. Under an inner width of 100 the limit
    // stays at 40.
    QFrame::resizeEvent(event);
    // However long the title, the headline figure keeps the larger part of the row.
    m_title->setMaximumWidth(std::max(40, contentsRect().width() * 2 / 5));
}

void _ChartCard::setHeading(const QString &title, const QString &value, std::optional<QColor> valueColor,
                            std::optional<QString> subtitle)
{
    m_title->setText(title);
    m_title->setToolTip(title);
    m_value->setText(value);
    // Without a colour the normal one is set again, so a colour from an earlier call does not
    // linger.
    _setTextColor(m_value, valueColor ? _foreground(*valueColor) : theme::onSurface);
    m_value->setToolTip(value);
    // Presence decides, not content: an empty subtitle still keeps its line.
    m_subtitle->setVisible(subtitle.has_value());
    m_subtitle->setText(subtitle.value_or(QString()));
}

}  // namespace tolvex
