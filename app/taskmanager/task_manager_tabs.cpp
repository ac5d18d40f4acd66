/*
 * Builds the content of the performance, pipeline and process tabs as plain models, without
 * touching a widget. Each tab function takes the samples oldest first, reads the newest for its
 * headline texts, and runs the whole list through _values or _rates for its charts, so a chart's
 * series and its ages have equal length. Small builders assemble series into charts, charts into
 * blocks and blocks into cards. An empty sample list is handled in the three tab functions; the
 * card builders below them take the last sample without checking.
 */
#include "task_manager_tabs.h"

#include "task_manager_format.h"

#include "foundation/number_text.h"

#include <QSet>

#include <algorithm>
#include <cmath>

namespace tolvex {

namespace {

using Select = std::function<OptReal(const BoardPerfSample &)>;

// The values are taken by copy and moved on, so a caller can pass a fresh list cheaply or keep its
// own. Callers must supply one value per age.
ChartSeries series(const QString &label, const QColor &color, QList<OptReal> values, bool fill = false,
                   double width = 1.6)
{
    ChartSeries s;
    s.label = label;
    s.color = color;
    s.values = std::move(values);
    s.fill = fill;
    s.width = width;
    return s;
}

// Differs from a plain series just in the flag that adds it on top of the other stacked ones.
ChartSeries stackedSeries(const QString &label, const QColor &color, QList<OptReal> values)
{
    ChartSeries s = series(label, color, std::move(values));
    s.stacked = true;
    return s;
}

// The ages are shared by the whole tab and copied into each chart, so entry i of a series belongs
// to age i. The scale limits are left at their defaults for the caller to set afterwards.
PerfChartData chart(const QList<double> &ages, const QString &unit, QList<ChartSeries> list)
{
    PerfChartData data;
    data.ages = ages;
    data.unit = unit;
    data.series = std::move(list);
    return data;
}

// The kind tells which of the block's fields carry the content; here it is the chart, and the text
// fields keep their defaults.
CardBlock chartBlock(PerfChartData data)
{
    CardBlock block;
    block.kind = CardBlock::Kind::chart;
    block.chart = std::move(data);
    return block;
}

CardBlock bannerBlock(const QString &text, bool error)
{
    CardBlock block;
    block.kind = CardBlock::Kind::banner;
    block.text = text;
    block.error = error;
    return block;
}

CardBlock lineBlock(const QString &text, std::optional<QColor> color = std::nullopt)
{
    CardBlock block;
    block.kind = CardBlock::Kind::line;
    block.text = text;
    block.color = color;
    return block;
}

// Wraps a single chart as a card. A card that needs several blocks, as the one from _fpga does, is
// put together by hand instead.
ChartCardModel card(const QString &title, const QString &value, PerfChartData data,
                    std::optional<QString> subtitle = std::nullopt, std::optional<QColor> valueColor = std::nullopt)
{
    ChartCardModel model;
    model.title = title;
    model.value = value;
    model.valueColor = valueColor;
    model.subtitle = std::move(subtitle);
    model.blocks.append(chartBlock(std::move(data)));
    return model;
}

// Keeps a missing number missing instead of turning it into 0, so sorting and formatting can still
// tell the two apart.
OptReal fromInt(OptInt value)
{
    return value ? OptReal(double(*value)) : std::nullopt;
}

QString intText(OptInt value)
{
    return value ? QString::number(*value) : missingText;
}

// The limit itself does not count, and neither does a missing figure: 85 is not above 85. Warning
// colours rest on this, so an unreported value raises no alarm.
bool above(OptReal value, double limit)
{
    return value && *value > limit;
}

OptReal newestOf(const QList<OptReal> &values)
{
    // The last entry belongs to the newest sample. It can itself be none even though older entries
    // have values.
    return values.isEmpty() ? std::nullopt : values.constLast();
}

// "Only the first 16 of 2,000 network interfaces are shown."
QString firstOf(qsizetype shown, qsizetype all, const QString &what, const QString &how)
{
    return QStringLiteral("Only the first ") + QString::number(shown) + QStringLiteral(" of ")
           + _count(double(all)) + QLatin1Char(' ') + what + QStringLiteral(" are ") + how + QLatin1Char('.');
}

// A sum of board figures, exact however large: 64 bits may not hold it.
QString wideText(__int128 value)
{
    // The loop below produces no digit for zero, so zero is answered here.
    if (value == 0)
        return QStringLiteral("0");
    const bool negative = value < 0;
    QString digits;
    while (value != 0) {
        // In C++ the remainder of a negative number is zero or negative, so the digit is negated
        // rather than the whole value, whose lowest value has no positive counterpart. For -123
        // the digits come as 3, 2, 1 and are put in front one by one.
        const int digit = int(value % 10);
        digits.prepend(QLatin1Char(char('0' + (negative ? -digit : digit))));
        value /= 10;
    }
    return negative ? QLatin1Char('-') + digits : digits;
}

// ---- Performance --------------------------------------------------------

// The number of core series the samples ask for.
qsizetype coreSeries(const BoardPerfSamples &samples)
{
    // Samples may list different numbers of cores, so the longest list decides. The result is not
    // capped here, because the notice about left-out cores needs the full number.
    qsizetype cores = 0;
    for (const auto &sample : samples)
        cores = std::max(cores, sample->cpu.cores.size());
    return cores;
}

// The interfaces that carried traffic in the shown samples, in the order
// their cards take: "eth0" first, then by name.
QStringList networkNames(const BoardPerfSamples &samples)
{
    QStringList names;
    QSet<QString> seen;
    for (const auto &sample : samples) {
        for (const BoardNet &net : sample->net) {
            // Traffic in one direction in a single sample is enough, so an interface that has gone
            // quiet keeps its card until its last busy sample leaves the list. The set keeps a
            // name from being added twice.
            if ((above(net.rxMbps, 0) || above(net.txMbps, 0)) && !seen.contains(net.iface)) {
                seen.insert(net.iface);
                names.append(net.iface);
            }
        }
    }
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
        // With "eth0" on both sides the answer must be false, since std::sort requires that
        // nothing sorts before itself.
        if (a == QLatin1String("eth0") || b == QLatin1String("eth0"))
            return a == QLatin1String("eth0") && b != QLatin1String("eth0");
        return a < b;
    });
    return names;
}

ChartCardModel armCpuCard(const BoardPerfSamples &samples, const QList<double> &ages)
{
    // The title line and subtitle describe the newest sample, while the chart covers the whole
    // list. The sample list must not be empty.
    const BoardCpu &cpu = samples.constLast()->cpu;
    const QString subtitle = QStringLiteral("load ") + _fmt(cpu.load1, 2) + QStringLiteral(" / ")
                             + _fmt(cpu.load5, 2) + QStringLiteral(" / ") + _fmt(cpu.load15, 2) + detailSeparator
                             + QString::number(cpu.coreCount()) + QStringLiteral(" cores  \u00B7  up ")
                             + _uptime(cpu.uptimeS);
    // User, system and irq are stacked on each other; the total is the board's own figure, drawn
    // as a thicker separate line rather than summed from the three.
    QList<ChartSeries> list{
        stackedSeries(QStringLiteral("user"), signalColor::blue, _values(samples, [](auto &s) { return s.cpu.userPct; })),
        stackedSeries(QStringLiteral("system"), signalColor::orange, _values(samples, [](auto &s) { return s.cpu.sysPct; })),
        stackedSeries(QStringLiteral("irq"), signalColor::purple, _values(samples, [](auto &s) { return s.cpu.irqPct; })),
        series(QStringLiteral("total"), signalColor::green, _values(samples, [](auto &s) { return s.cpu.totalPct; }), false,
               2),
    };
    // The cap limits the chart alone; _performance names the cores beyond it in its notice.
    const qsizetype cores = std::min(coreSeries(samples), maxCoreSeries);
    const QColor coreColors[] = {signalColor::teal, signalColor::pink, signalColor::amber, signalColor::purple};
    // The four colours repeat, so core 4 has the colour of core 0. Keep the divisor equal to the
    // length of the colour array.
    for (qsizetype i = 0; i < cores; ++i) {
        list.append(series(QStringLiteral("core %1").arg(i), coreColors[i % 4], _values(samples, [i](auto &s) {
                               // A sample with fewer cores gives none instead of reading past its
                               // list, and the series keeps its full length.
                               return i < s.cpu.cores.size() ? s.cpu.cores[i] : std::nullopt;
                           }),
                           false, 1));
    }
    PerfChartData data = chart(ages, QStringLiteral("%"), list);
    // Percent of the whole processor, so the scale is fixed at 100 and stays comparable as values
    // change.
    data.top = 100;
    return card(QStringLiteral("ARM CPU"), _fmt(cpu.totalPct, 1, QStringLiteral("%")), data, subtitle);
}

ChartCardModel memoryCard(const BoardPerfSamples &samples, const QList<double> &ages)
{
    const BoardMemory &mem = samples.constLast()->mem;
    // The used amount may be missing even when the total is known, so both are checked before they
    // are divided by 1024. With 262144 of 524288 kilobytes the subtitle reads "256 / 512 MB used".
    const OptReal used = mem.usedKb();
    const QString subtitle = _fmt(used ? OptReal(*used / 1024) : std::nullopt, 0) + QStringLiteral(" / ")
                             + _fmt(mem.totalKb ? OptReal(*mem.totalKb / 1024) : std::nullopt, 0)
                             + QStringLiteral(" MB used");
    PerfChartData data = chart(ages, QStringLiteral("%"),
                               {series(QStringLiteral("used"), signalColor::purple,
                                       _values(samples, [](auto &s) { return s.mem.usedPct; }), true)});
    data.top = 100;
    return card(QStringLiteral("Memory"), _fmt(mem.usedPct, 1, QStringLiteral("%")), data, subtitle);
}

QList<ChartCardModel> networkCards(const BoardPerfSamples &samples, const QList<double> &ages,
                                   const QStringList &names)
{
    QList<ChartCardModel> cards;
    const BoardPerfSample &newest = *samples.constLast();
    // The names come from the whole list, so the newest sample may lack an interface. Its figures
    // then read as missing while the chart still shows the older samples.
    for (const QString &name : names) {
        const BoardNet *net = newest.interface(name);
        const QString value = QStringLiteral("\u2193 ") + _fmt(net ? net->rxMbps : std::nullopt, 2)
                              + QStringLiteral("  \u2191 ") + _fmt(net ? net->txMbps : std::nullopt, 2)
                              + QStringLiteral(" Mbit/s");
        // Looks the interface up by name in every sample, because its position in a sample's list
        // need not be the same each time. The name is copied into the reader.
        const auto rx = [name](const BoardPerfSample &s) {
            const BoardNet *n = s.interface(name);
            return n ? n->rxMbps : std::nullopt;
        };
        const auto tx = [name](const BoardPerfSample &s) {
            const BoardNet *n = s.interface(name);
            return n ? n->txMbps : std::nullopt;
        };
        cards.append(card(QStringLiteral("Network ") + name, value,
                          chart(ages, QStringLiteral("Mbit/s"),
                                {series(QStringLiteral("rx"), signalColor::teal, _values(samples, rx), true),
                                 series(QStringLiteral("tx"), signalColor::orange, _values(samples, tx))})));
    }
    return cards;
}

ChartCardModel temperatureCard(const BoardPerfSamples &samples, const QList<double> &ages)
{
    const OptReal temp = samples.constLast()->tempC;
    std::optional<QColor> color;
    // The higher limit is tested first, since a value above 85 is also above 75. Exactly 85 is
    // still amber.
    if (above(temp, 85))
        color = signalColor::red;
    else if (above(temp, 75))
        color = signalColor::amber;
    // Looks at the whole list, so one missing reading does not make the card claim that the board
    // has no sensor.
    const bool reported = std::any_of(samples.begin(), samples.end(), [](auto &s) { return s->tempC.has_value(); });
    PerfChartData data = chart(ages, QStringLiteral("\u00B0C"),
                               {series(QStringLiteral("temperature"), signalColor::red,
                                       _values(samples, [](auto &s) { return s.tempC; }), true)});
    // The smallest scale top lies above the red line at 85, which leaves both threshold lines in
    // view on a cool board.
    data.minTop = 90;
    data.thresholds = {{75, signalColor::amber}, {85, signalColor::red}};
    return card(QStringLiteral("Temperature"), _fmt(temp, 1, QStringLiteral("\u00B0C")), data,
                reported ? QStringLiteral("amber above 75 \u00B0C, red above 85 \u00B0C")
                         : QStringLiteral("This board does not report a temperature"),
                color);
}

// ---- Pipeline -----------------------------------------------------------

OptReal queueFill(const BoardRx &rx)
{
    // A capacity of zero would divide by zero, so it counts as unknown. 30 used of 120 gives 25
    // percent.
    if (rx.pipeUsed && rx.pipeCap && *rx.pipeCap > 0)
        return *rx.pipeUsed * 100 / *rx.pipeCap;
    return std::nullopt;
}

// Adapts a reader of receiver data to one of whole samples, so the cards need not repeat the check
// for a missing receiver. The inner reader is stored by copy and stays usable after this call
// returns.
Select rxValue(std::function<OptReal(const BoardRx &)> read)
{
    return [read](const BoardPerfSample &s) { return s.rx ? read(*s.rx) : std::nullopt; };
}

// The same adapter for the transmitter part of a sample.
Select txValue(std::function<OptReal(const BoardTx &)> read)
{
    return [read](const BoardPerfSample &s) { return s.tx ? read(*s.tx) : std::nullopt; };
}

// Names a counter by its member pointer, which lets one function serve all receiver counters
// handed to _rates. A sample without a receiver reads as a missing counter, not as 0, which would
// look like a restart.
CounterReading rxCounter(OptInt BoardRx::*member)
{
    return [member](const BoardPerfSample &s) { return s.rx ? (*s.rx).*member : std::nullopt; };
}

// The transmitter counterpart; the table of drop counters in _transmitter relies on it to loop
// over fields.
CounterReading txCounter(OptInt BoardTx::*member)
{
    return [member](const BoardPerfSample &s) { return s.tx ? (*s.tx).*member : std::nullopt; };
}

// Recolours what is already in the section, so it must run after the last card was added. Colours
// that are unset stay unset.
void greySection(PipelineSection &section)
{
    section.chip.color = _greyed(section.chip.color);
    for (ChartCardModel &model : section.cards) {
        if (model.valueColor)
            model.valueColor = _greyed(*model.valueColor);
        for (CardBlock &block : model.blocks) {
            if (block.color)
                block.color = _greyed(*block.color);
            // Text and banner blocks have no series or thresholds in these models, so the two
            // loops simply find nothing there.
            for (ChartSeries &s : block.chart.series)
                s.color = _greyed(s.color);
            for (ChartThreshold &t : block.chart.thresholds)
                t.color = _greyed(t.color);
        }
    }
    section.greyed = true;
}

// ---- Processes ----------------------------------------------------------

OptReal sortKey(const BoardProcess &p, int column)
{
    // The numbers follow the process table's column order. Column 0, the name, is compared as text
    // in compare, and an unknown column gives none for each row, which leaves their order as it
    // was.
    switch (column) {
    case 1:
        return p.cpuPct;
    case 2:
        return p.rssKb;
    case 3:
        return fromInt(p.threads);
    case 4:
        return fromInt(p.count);
    default:
        return std::nullopt;
    }
}

OptReal ratio(OptReal a, OptReal b)
{
    // A total of zero or less gives none, so a tile shows no fraction rather than an infinite one.
    if (a && b && *b > 0)
        return *a / *b;
    return std::nullopt;
}

OptReal percentFraction(OptReal percent)
{
    // Tiles take a fraction where the board reports percent: 25 becomes 0.25.
    return percent ? OptReal(*percent / 100) : std::nullopt;
}

SummaryTile resourceTile(const QString &label, const FpgaResource &r, bool withPercentInLabel)
{
    SummaryTile tile;
    tile.label = label;
    // The percentage joins the label when a total is known, because the value then shows amounts:
    // "DSP slices (12.5 %)" over "20 / 160". Without amounts the value itself is the percentage.
    if (withPercentInLabel && r.percent && r.total)
        tile.label += QStringLiteral(" (") + _fmt(r.percent) + QStringLiteral(" %)");
    if (r.used && r.total)
        tile.value = _count(r.used) + QStringLiteral(" / ") + _count(r.total);
    else
        tile.value = _fmt(r.percent, 1, QStringLiteral("%"));
    // The fraction from real amounts is preferred; the reported percentage fills in when an amount
    // is missing.
    tile.fraction = ratio(r.used, r.total);
    if (!tile.fraction)
        tile.fraction = percentFraction(r.percent);
    return tile;
}

}  // namespace

// The reported load wins. Without it the busier of the two DMA directions stands in, and callers
// label the figure as a proxy.
OptReal _fpgaLoad(const BoardFpga &fpga)
{
    if (fpga.loadPct)
        return fpga.loadPct;
    // Minus infinity takes the place of a missing direction, so the present one wins even at 0.
    // The check before guarantees that at least one is present, so infinity itself is not
    // returned.
    if (fpga.dmaTxBusyPct || fpga.dmaRxBusyPct)
        return std::max(fpga.dmaTxBusyPct.value_or(-INFINITY), fpga.dmaRxBusyPct.value_or(-INFINITY));
    return std::nullopt;
}

QColor _greyed(const QColor &color)
{
    // The weights add up to 1, so the result stays within 0 to 255. Red 239, green 83 and blue 80
    // give about 115.95, which rounds to grey 116. Opacity is kept.
    const int luminance =
        qRound(0.2126 * color.red() + 0.7152 * color.green() + 0.0722 * color.blue());
    return QColor(luminance, luminance, luminance, color.alpha());
}

// Builds one card of variable length: a load chart or a banner comes first, then DMA throughput
// and then FIFO errors, the latter two just when the newest sample reports them. The samples must
// not be empty.
ChartCardModel _fpga(const BoardPerfSamples &samples, const QList<double> &ages)
{
    ChartCardModel model;
    model.title = QStringLiteral("FPGA (PL)");
    const std::optional<BoardFpga> &newest = samples.constLast()->fpga;
    // No FPGA data in the newest sample ends the card here, even if older samples had some.
    if (!newest) {
        model.value = QStringLiteral("Unavailable");
        model.blocks.append(bannerBlock(noFpgaLoadText, true));
        return model;
    }
    const BoardFpga &f = *newest;
    model.value = _fmt(_fpgaLoad(f), 1, QStringLiteral("%"));
    QStringList lines;
    if (!f.loadPct && (f.dmaTxBusyPct || f.dmaRxBusyPct))
        lines.append(QStringLiteral("DMA busy (proxy for PL load)"));
    if (f.txFifoPct || f.rxFifoPct)
        lines.append(QStringLiteral("FIFO TX ") + _fmt(f.txFifoPct, 1, QStringLiteral("%")) + QStringLiteral(" / RX ")
                     + _fmt(f.rxFifoPct, 1, QStringLiteral("%")));
    if (f.xadcTempC)
        lines.append(QStringLiteral("XADC ") + _fmt(f.xadcTempC, 1, QStringLiteral("\u00B0C")));
    if (f.vccintV || f.vccauxV)
        lines.append(QStringLiteral("VCCINT ") + _fmt(f.vccintV, 3, QStringLiteral("V")) + QStringLiteral(" / VCCAUX ")
                     + _fmt(f.vccauxV, 3, QStringLiteral("V")));
    if (f.util)
        lines.append(QStringLiteral("Static resources (not runtime load): LUT ")
                     + _fmt(f.util->lutPct, 1, QStringLiteral("%")) + QStringLiteral(", FF ")
                     + _fmt(f.util->ffPct, 1, QStringLiteral("%")) + QStringLiteral(", BRAM ")
                     + _fmt(f.util->bramPct, 1, QStringLiteral("%")) + QStringLiteral(", DSP ")
                     + _fmt(f.util->dspPct, 1, QStringLiteral("%")));
    // Without a line the subtitle stays unset rather than becoming an empty string.
    if (!lines.isEmpty())
        model.subtitle = lines.join(QLatin1Char('\n'));

    // These are exactly the cases in which _fpgaLoad returns none, so the headline reads as
    // missing and the banner replaces the chart. The DMA and error blocks can still follow.
    if (!f.loadPct && !f.dmaTxBusyPct && !f.dmaRxBusyPct) {
        model.blocks.append(bannerBlock(noFpgaLoadText, true));
    } else {
        PerfChartData data = chart(ages, QStringLiteral("%"),
                                   {series(f.loadPct ? QStringLiteral("PL load") : QStringLiteral("DMA busy"),
                                           signalColor::purple, _values(samples, [](auto &s) {
                                               // The same function gives the headline and the
                                               // points, so the last point agrees with the number
                                               // above the chart. A sample without FPGA data leaves
                                               // its place empty.
                                               return s.fpga ? _fpgaLoad(*s.fpga) : std::nullopt;
                                           }),
                                           true)});
        data.top = 100;
        model.blocks.append(chartBlock(data));
    }
    // One reported direction is enough; the other then reads as missing in the line.
    if (f.dmaTxMbps || f.dmaRxMbps) {
        model.blocks.append(lineBlock(QStringLiteral("DMA TX ") + _fmt(f.dmaTxMbps, 2) + QStringLiteral(" / RX ")
                                      + _fmt(f.dmaRxMbps, 2) + QStringLiteral(" Mbit/s")));
        model.blocks.append(chartBlock(chart(
            ages, QStringLiteral("Mbit/s"),
            {series(QStringLiteral("DMA TX"), signalColor::orange,
                    _values(samples, [](auto &s) { return s.fpga ? s.fpga->dmaTxMbps : std::nullopt; })),
             series(QStringLiteral("DMA RX"), signalColor::teal,
                    _values(samples, [](auto &s) { return s.fpga ? s.fpga->dmaRxMbps : std::nullopt; }))})));
    }
    // The board sends running totals, so they are turned into rates first. The rates are kept in
    // lists because both the text line and the chart need them.
    if (f.overflows || f.underflows) {
        const QList<OptReal> overflows =
            _rates(samples, [](const BoardPerfSample &s) { return s.fpga ? s.fpga->overflows : std::nullopt; });
        const QList<OptReal> underflows =
            _rates(samples, [](const BoardPerfSample &s) { return s.fpga ? s.fpga->underflows : std::nullopt; });
        const OptReal over = newestOf(overflows);
        const OptReal under = newestOf(underflows);
        std::optional<QColor> color;
        // The colour follows the newest rate rather than the total, so the line loses its red once
        // the counters stop rising.
        if (above(over, 0) || above(under, 0))
            color = _foreground(signalColor::red);
        model.blocks.append(lineBlock(_fmt(over, 2) + QStringLiteral(" overflows/s / ") + _fmt(under, 2)
                                          + QStringLiteral(" underflows/s"),
                                      color));
        model.blocks.append(chartBlock(chart(ages, QStringLiteral("/s"),
                                             {series(QStringLiteral("overflows"), signalColor::red, overflows),
                                              series(QStringLiteral("underflows"), signalColor::pink, underflows)})));
    }
    return model;
}

// Puts the cards in display order: processor, FPGA, memory, network, temperature. The ages are
// computed once and shared, which ties every chart of the tab to the same time axis.
PerformanceModel _performance(const BoardPerfSamples &samples)
{
    PerformanceModel model;
    // The card builders below read the last sample, so an empty list must return before them.
    if (samples.isEmpty()) {
        model.empty = waitingText;
        return model;
    }
    const QList<double> ages = _ages(samples);
    // The full list of names is kept, since its length decides whether the notice below is needed.
    const QStringList names = networkNames(samples);
    model.cards.append(armCpuCard(samples, ages));
    model.cards.append(_fpga(samples, ages));
    model.cards.append(memoryCard(samples, ages));
    // The cut comes after sorting, so "eth0" keeps its card however many interfaces there are.
    model.cards.append(networkCards(samples, ages, names.mid(0, maxNetworkCards)));
    model.cards.append(temperatureCard(samples, ages));
    // Both limits can be exceeded at once; their sentences are then joined by a blank into one
    // notice.
    QStringList leftOut;
    if (names.size() > maxNetworkCards)
        leftOut.append(firstOf(maxNetworkCards, names.size(), QStringLiteral("network interfaces"),
                               QStringLiteral("shown")));
    if (const qsizetype cores = coreSeries(samples); cores > maxCoreSeries)
        leftOut.append(firstOf(maxCoreSeries, cores, QStringLiteral("cores"), QStringLiteral("charted")));
    if (!leftOut.isEmpty())
        model.leftOut = leftOut.join(QLatin1Char(' '));
    return model;
}

// The newest receiver data comes in separately and fills the texts, while the samples feed the
// charts. An older sample without a receiver shows as a missing point.
PipelineSection _receiver(const BoardPerfSamples &samples, const QList<double> &ages, const BoardRx &rx)
{
    PipelineSection section;
    section.title = QStringLiteral("Receiver");
    // Staleness is tested before the lock, because a lock reported by data that no longer updates
    // says nothing about now. An unknown lock state counts as not locked.
    if (rx.stale)
        section.chip = {QStringLiteral("receiver not updating"), signalColor::grey};
    else if (rx.tsLocked.value_or(false))
        section.chip = {QStringLiteral("TS locked"), signalColor::green};
    else
        section.chip = {QStringLiteral("Not locked"), signalColor::amber};
    // Frequency and bandwidth arrive in hertz and are divided down to megahertz: a bandwidth of
    // 6000000 reads "6.00". Unknown parts keep their place as a dash, so the line's layout does
    // not shift.
    section.detail = _fmt(rx.freqHz ? OptReal(*rx.freqHz / 1e6) : std::nullopt, 3) + QStringLiteral(" MHz  \u00B7  BW ")
                     + _fmt(rx.bwHz ? OptReal(*rx.bwHz / 1e6) : std::nullopt, 2)
                     + QStringLiteral(" MHz  \u00B7  FEC ") + rx.fecRate.value_or(missingText)
                     + QStringLiteral("  \u00B7  port ") + intText(rx.rfPort) + QStringLiteral("  \u00B7  gain ")
                     + _fmt(rx.gainDb, 1, QStringLiteral("dB")) + QStringLiteral("  \u00B7  RSSI ")
                     + _fmt(rx.rssiDb, 1, QStringLiteral("dB"));

    const PerfChartData snr = chart(ages, QStringLiteral("dB"),
                                    {series(QStringLiteral("SNR"), signalColor::green,
                                            _values(samples, rxValue([](auto &r) { return r.snrEstDb; })), true)});
    section.cards.append(card(QStringLiteral("SNR"), _fmt(rx.snrEstDb, 1, QStringLiteral("dB")), snr));

    PerfChartData ber = chart(ages, QString(),
                              {series(QStringLiteral("BER"), signalColor::orange,
                                      _values(samples, rxValue([](auto &r) { return r.preVitBer; })))});
    // A logarithmic axis cannot reach zero, so it gets a lower end. From 0.000001 to 0.1 it spans
    // five powers of ten.
    ber.floor = 0.000001;
    ber.top = 0.1;
    ber.logScale = true;
    // Axis values use the same exponential form as the card's headline; plain decimals would round
    // such small numbers to zero.
    ber.format = [](double v) { return _ber(v); };
    section.cards.append(card(QStringLiteral("Pre-Viterbi BER"), _ber(rx.preVitBer), ber, QStringLiteral("log scale")));

    const PerfChartData ts = chart(ages, QStringLiteral("Mbit/s"),
                                   {series(QStringLiteral("TS"), signalColor::teal,
                                           _values(samples, rxValue([](auto &r) { return r.tsMbps; })), true)});
    section.cards.append(card(QStringLiteral("Transport stream"), _fmt(rx.tsMbps, 2, QStringLiteral("Mbit/s")), ts));

    // The chart and the headline both go through queueFill, so they agree on when the fill is
    // unknown. The raw counts stand in the subtitle.
    PerfChartData queue = chart(ages, QStringLiteral("%"),
                                {series(QStringLiteral("fill"), signalColor::blue,
                                        _values(samples, rxValue([](auto &r) { return queueFill(r); })), true)});
    queue.top = 100;
    section.cards.append(card(QStringLiteral("Decoder queue"), _fmt(queueFill(rx), 1, QStringLiteral("%")), queue,
                              _fmt(rx.pipeUsed, 0) + QStringLiteral(" of ") + _fmt(rx.pipeCap, 0)
                                  + QStringLiteral(" (peak ") + _fmt(rx.pipeMax, 0) + QStringLiteral(")")));

    // Stalls are a running total, so the card shows its growth per second. With a single sample
    // there is no rate yet and the headline is a dash.
    const QList<OptReal> stalls = _rates(samples, rxCounter(&BoardRx::pipeStalls));
    const OptReal stall = newestOf(stalls);
    section.cards.append(card(QStringLiteral("Decoder stalls"), _fmt(stall, 2, QStringLiteral("/s")),
                              chart(ages, QStringLiteral("/s"), {series(QStringLiteral("stalls"), signalColor::red, stalls)}),
                              std::nullopt, above(stall, 0) ? std::optional<QColor>(signalColor::red) : std::nullopt));

    const QList<OptReal> good = _rates(samples, rxCounter(&BoardRx::okPkts));
    section.cards.append(
        card(QStringLiteral("Received packets"), _fmt(newestOf(good), 2, QStringLiteral("/s")),
             chart(ages, QStringLiteral("/s"), {series(QStringLiteral("good packets"), signalColor::teal, good, true)})));

    // Just bad packets colour the headline. Reed-Solomon fixes are packets that were repaired, so
    // they are charted without raising an alarm.
    const QList<OptReal> bad = _rates(samples, rxCounter(&BoardRx::badPkts));
    const QList<OptReal> fixes = _rates(samples, rxCounter(&BoardRx::rsFixes));
    section.cards.append(card(QStringLiteral("Packet errors"),
                              _fmt(newestOf(bad), 0) + QStringLiteral(" bad/s  \u00B7  ") + _fmt(newestOf(fixes), 0)
                                  + QStringLiteral(" fixes/s"),
                              chart(ages, QStringLiteral("/s"),
                                    {series(QStringLiteral("bad packets"), signalColor::red, bad),
                                     series(QStringLiteral("RS fixes"), signalColor::amber, fixes)}),
                              QStringLiteral("bad packets and Reed-Solomon fixes per second"),
                              above(newestOf(bad), 0) ? std::optional<QColor>(signalColor::red) : std::nullopt));

    // The per-thread figures may be absent or lack a total; the figure for the whole process then
    // takes over.
    const OptReal cpuTotal = rx.cpu && rx.cpu->totalPct ? rx.cpu->totalPct : rx.procCpuPct;
    // The four thread shares are stacked so that their sum can be read from the chart. Samples
    // without per-thread figures contribute missing points.
    PerfChartData cpu = chart(
        ages, QStringLiteral("%"),
        {stackedSeries(QStringLiteral("main"), signalColor::blue,
                       _values(samples, rxValue([](auto &r) { return r.cpu ? r.cpu->mainPct : std::nullopt; }))),
         stackedSeries(QStringLiteral("viterbi"), signalColor::orange,
                       _values(samples, rxValue([](auto &r) { return r.cpu ? r.cpu->viterbiPct : std::nullopt; }))),
         stackedSeries(QStringLiteral("ber"), signalColor::purple,
                       _values(samples, rxValue([](auto &r) { return r.cpu ? r.cpu->berPct : std::nullopt; }))),
         stackedSeries(QStringLiteral("stage2"), signalColor::teal,
                       _values(samples, rxValue([](auto &r) { return r.cpu ? r.cpu->stage2Pct : std::nullopt; })))});
    // A lower bound for the scale's top instead of a fixed one, since several threads together can
    // use more than one core.
    cpu.minTop = 100;
    section.cards.append(card(QStringLiteral("Receiver CPU"), _fmt(cpuTotal, 1, QStringLiteral("%")), cpu,
                              QStringLiteral("% of one core (can exceed 100 %)")));
    // Comes last because it recolours the finished cards.
    if (rx.stale)
        greySection(section);
    return section;
}

// The counterpart of _receiver: the newest transmitter data fills the texts and the samples feed
// the charts. There is no staleness check here, so nothing is greyed.
PipelineSection _transmitter(const BoardPerfSamples &samples, const QList<double> &ages, const BoardTx &tx)
{
    PipelineSection section;
    section.title = QStringLiteral("Transmitter");
    // On air is tested before armed, so a transmitter that is both shows the stronger state.
    if (tx.onAir)
        section.chip = {QStringLiteral("ON AIR"), signalColor::red};
    else if (tx.armed)
        section.chip = {QStringLiteral("Armed"), signalColor::grey};
    else
        section.chip = {QStringLiteral("Off air"), signalColor::grey};
    section.detail = _fmt(tx.freqMhz, 3) + QStringLiteral(" MHz  \u00B7  mux ")
                     + _fmt(tx.muxrateBps ? OptReal(*tx.muxrateBps / 1e6) : std::nullopt, 3)
                     + QStringLiteral(" Mbit/s  \u00B7  sample rate ") + _fmt(tx.hwFsMhz, 3) + QStringLiteral(" MHz");
    // The section gets its banner just when the transmitter data itself judges the rate wrong;
    // otherwise it stays unset.
    if (tx.wrongSampleRate())
        section.banner = QStringLiteral("The AD9363 sample rate is ") + _fmt(tx.hwFsMhz, 3)
                         + QStringLiteral(" MHz on air; it should be 6.857 MHz.");

    section.cards.append(card(
        QStringLiteral("Input"),
        _fmt(tx.inMbps, 2) + QStringLiteral(" in  \u00B7  ") + _fmt(tx.nullMbps, 2) + QStringLiteral(" null Mbit/s"),
        chart(ages, QStringLiteral("Mbit/s"),
              {series(QStringLiteral("input"), signalColor::teal, _values(samples, txValue([](auto &t) { return t.inMbps; })),
                      true),
               series(QStringLiteral("null"), signalColor::grey,
                      _values(samples, txValue([](auto &t) { return t.nullMbps; })))})));

    PerfChartData payload = chart(ages, QStringLiteral("%"),
                                  {series(QStringLiteral("payload"), signalColor::blue,
                                          _values(samples, txValue([](auto &t) { return t.payloadPct; })), true)});
    // The scale reaches at least 100 so that the amber line at 100 is in view, and it may grow
    // when the payload exceeds it. The headline turns amber at the same limit.
    payload.minTop = 100;
    payload.thresholds = {{100, signalColor::amber}};
    section.cards.append(card(QStringLiteral("Payload"),
                              tx.payloadPct ? _fmt(tx.payloadPct, 1, QStringLiteral("%")) : QStringLiteral("idle"),
                              payload, std::nullopt,
                              above(tx.payloadPct, 100) ? std::optional<QColor>(signalColor::amber) : std::nullopt));

    section.cards.append(card(
        QStringLiteral("Ingest backlog"), _fmt(tx.ingestBacklogMs, 0, QStringLiteral("ms")),
        chart(ages, QStringLiteral("ms"),
              {series(QStringLiteral("backlog"), signalColor::orange,
                      _values(samples, txValue([](auto &t) { return t.ingestBacklogMs; })), true)})));

    // Ties label, counter field and colour together, so adding a counter takes one more row in the
    // table and no change in the loop.
    struct Counter {
        QString label;
        OptInt BoardTx::*member;
        QColor color;
    };
    const Counter counters[] = {{QStringLiteral("ring drops"), &BoardTx::ringDrops, signalColor::red},
                                {QStringLiteral("catch-up drops"), &BoardTx::catchupDrops, signalColor::orange},
                                {QStringLiteral("underruns"), &BoardTx::underruns, signalColor::purple},
                                {QStringLiteral("clips"), &BoardTx::clipCount, signalColor::pink}};
    QList<ChartSeries> list;
    QStringList parts;
    bool problems = false;
    bool everyCounted = true;
    for (const Counter &counter : counters) {
        const QList<OptReal> rates = _rates(samples, txCounter(counter.member));
        // Looks at the rates of the whole list, whereas the subtitle shows the newest ones. A drop
        // some samples ago therefore keeps the headline red while the subtitle already reads 0/s.
        problems = problems || std::any_of(rates.begin(), rates.end(), [](const OptReal &r) { return above(r, 0); });
        // Requires at least one rate from each counter. With a single sample no counter has a
        // rate, so the card cannot claim that all is well.
        everyCounted = everyCounted && std::any_of(rates.begin(), rates.end(), [](const OptReal &r) { return r.has_value(); });
        parts.append(counter.label + QLatin1Char(' ') + _fmt(newestOf(rates), 0) + QStringLiteral("/s"));
        list.append(series(counter.label, counter.color, rates));
    }
    QString value = QStringLiteral("Counters unavailable");
    std::optional<QColor> color;
    // A seen problem outweighs missing counters: one counter rising is enough for red even when
    // the other three report nothing. "all 0" needs both no rise and a rate from all four.
    if (problems) {
        value = QStringLiteral("problems in the last 2 min");
        color = signalColor::red;
    } else if (everyCounted) {
        value = QStringLiteral("all 0");
        color = signalColor::green;
    }
    section.cards.append(card(QStringLiteral("Drops and underruns"), value, chart(ages, QStringLiteral("/s"), list),
                              parts.join(detailSeparator), color));
    return section;
}

// Gives either a reason for an empty tab or one section per part the newest sample reports, the
// receiver first.
PipelineModel _pipeline(const BoardPerfSamples &samples)
{
    PipelineModel model;
    if (samples.isEmpty()) {
        model.empty = waitingText;
        return model;
    }
    const BoardPerfSample &newest = *samples.constLast();
    // The newest sample alone decides. A receiver that older samples still hold gets no section
    // once the newest lacks it.
    if (!newest.rx && !newest.tx) {
        model.empty = QStringLiteral("The board reports no receiver or transmitter data.");
        return model;
    }
    const QList<double> ages = _ages(samples);
    if (newest.rx)
        model.sections.append(_receiver(samples, ages, *newest.rx));
    if (newest.tx)
        model.sections.append(_transmitter(samples, ages, *newest.tx));
    return model;
}

// Returns -1, 0 or 1 in the manner of a three-way comparison; _processes uses the negative case as
// "sorts before".
int compare(const BoardProcess &a, const BoardProcess &b, int column, bool ascending)
{
    int result = 0;
    if (column == 0) {
        // Both names are lowered first, so upper and lower case sort together.
        result = a.name.toLower().compare(b.name.toLower(), Qt::CaseSensitive);
        result = result < 0 ? -1 : result > 0 ? 1 : 0;
    } else {
        // A missing figure counts as -1 and so ranks below a real 0: first when ascending, last
        // when descending.
        const double x = sortKey(a, column).value_or(-1);
        const double y = sortKey(b, column).value_or(-1);
        result = x < y ? -1 : x > y ? 1 : 0;
    }
    // Negating leaves a tie at 0, so equal rows keep their order in both directions under the
    // stable sort.
    return ascending ? result : -result;
}

QList<SummaryTile> _armSummary(const BoardPerfSample &newest, const QList<BoardProcess> &rows)
{
    const BoardMemory &mem = newest.mem;
    const OptReal used = mem.usedKb();
    // Computed from the amounts when both are known, otherwise taken from the reported percentage.
    OptReal usedFraction = ratio(used, mem.totalKb);
    if (!usedFraction)
        usedFraction = percentFraction(mem.usedPct);
    // 128 bits hold the sum of many 64-bit figures, so an absurd report cannot overflow it.
    // wideText prints the result.
    __int128 processes = 0;
    __int128 threads = 0;
    for (const BoardProcess &row : rows) {
        // A row without a count stands for one process, while a row without a thread figure adds
        // none. Counts of 3, none and 2 make 6 processes.
        processes += row.count.value_or(1);
        threads += row.threads.value_or(0);
    }
    return {
        {QStringLiteral("Memory in use"), _mb(used), usedFraction},
        {QStringLiteral("Available"), _mb(mem.availableKb), std::nullopt},
        {QStringLiteral("Total memory"), _mb(mem.totalKb), std::nullopt},
        {QStringLiteral("CPU"), _fmt(newest.cpu.totalPct, 1, QStringLiteral("%")), percentFraction(newest.cpu.totalPct)},
        {QStringLiteral("Processes"), wideText(processes), std::nullopt},
        {QStringLiteral("Threads"), wideText(threads), std::nullopt},
        {QStringLiteral("Up time"), _uptime(newest.cpu.uptimeS), std::nullopt},
    };
}

// The note is an optional output. When a pointer is given, each path either sets it or clears it,
// so an earlier note does not linger.
QList<SummaryTile> _fpgaSummary(const BoardFpga &fpga, std::optional<QString> *note)
{
    const OptReal load = _fpgaLoad(fpga);
    // Without resource figures there is just the load to show, so the list shrinks to one tile.
    if (!fpga.util) {
        if (note)
            note->reset();
        return {{QStringLiteral("Load"), _fmt(load, 1, QStringLiteral("%")), percentFraction(load)}};
    }
    const FpgaResources r = fpga.util->resources(fpga.part);
    SummaryTile available{QStringLiteral("LUTs available"), missingText, std::nullopt};
    // With 13300 of 53200 used the tile reads "39,900". If just a percentage is known, the rest up
    // to 100 is shown, so 25 gives "75.0 %"; with neither, the dash stays.
    if (r.lut.used && r.lut.total)
        available.value = _count(*r.lut.total - *r.lut.used);
    else if (r.lut.percent)
        available.value = _fmt(100 - *r.lut.percent, 1, QStringLiteral("%"));
    if (note) {
        // Missing totals are explained first, even when the part is known, because they are the
        // reason the tiles show percentages.
        if (!r.lut.total)
            *note = QStringLiteral(
                "The firmware does not report the FPGA part or resource totals, so usage is shown in percent.");
        else if (fpga.part)
            *note = QStringLiteral("Device ") + *fpga.part;
        else
            note->reset();
    }
    // The tile for look-up tables goes without a percentage in its label, unlike the three after
    // it.
    return {
        resourceTile(QStringLiteral("LUTs in use"), r.lut, false),
        available,
        resourceTile(QStringLiteral("Flip-flops"), r.ff, true),
        resourceTile(QStringLiteral("Block RAM (36 Kb)"), r.bram, true),
        resourceTile(QStringLiteral("DSP slices"), r.dsp, true),
        {fpga.loadPct ? QStringLiteral("Load") : QStringLiteral("DMA busy (load proxy)"),
         _fmt(load, 1, QStringLiteral("%")), percentFraction(load)},
    };
}

// Errors per second of one block, from the newest two samples. The row must come from the newest
// sample, as its total is set against the one before.
OptReal errorRate(const BoardFpgaBlock &row, const BoardPerfSamples &samples)
{
    if (samples.size() < 2)
        return std::nullopt;
    const BoardPerfSample &newest = *samples.constLast();
    const BoardPerfSample &previous = *samples[samples.size() - 2];
    if (!previous.fpga)
        return std::nullopt;
    const QList<BoardFpgaBlock> before = previous.fpga->processRows();
    // Blocks are matched by name, as their position may differ between samples. A block that is
    // new, or lacks a total on either side, has no rate.
    const auto match = std::find_if(before.begin(), before.end(), [&row](auto &b) { return b.name == row.name; });
    if (match == before.end() || !match->errors || !row.errors)
        return std::nullopt;
    // Both times become doubles before the subtraction, so it cannot overflow as an integer one
    // could.
    double base = double(newest.tMs) - double(previous.tMs);
    // Two samples with the same or a backward time give no usable distance; the reported interval
    // takes its place, or one second.
    if (base < 1)
        base = newest.intervalMs ? double(*newest.intervalMs) : 1000;
    // An unchanged total means no errors, and a smaller one means that the counter started over.
    // Both give 0 rather than a negative rate.
    if (*row.errors <= *match->errors)
        return 0.0;
    if (!(base > 0))
        return std::nullopt;
    // The distance is in milliseconds: from 40 to 46 errors within 2000 ms makes 3 per second.
    return (double(*row.errors) - double(*match->errors)) * 1000 / base;
}

TableCell errorsCell(OptReal rate)
{
    // Both flags of the cell follow a rate above zero, so a 0 and a missing rate look ordinary.
    const bool problem = above(rate, 0);
    return {_fmt(rate, 0), problem, problem};
}

// Fills the processor half first and the FPGA half after it. Either half may be missing, and its
// message then takes its place; the tab counts as empty just when both are.
ProcessesModel _processes(const BoardPerfSamples &samples, int sortColumn, bool sortAscending)
{
    ProcessesModel model;
    // A copy, because the sort below must not reorder the shared sample.
    QList<BoardProcess> rows = samples.isEmpty() ? QList<BoardProcess>() : samples.constLast()->procs;
    const std::optional<BoardFpga> fpga = samples.isEmpty() ? std::nullopt : samples.constLast()->fpga;
    // An empty sample list has neither rows nor FPGA data and leaves here, which makes the later
    // reads of the last sample valid.
    if (rows.isEmpty() && !fpga) {
        model.empty = noProcessesText;
        return model;
    }
    // Sorting comes before the cut to the row limit, so the rows shown are the leading ones for
    // the chosen column. Being stable, it keeps the board's order among equals.
    std::stable_sort(rows.begin(), rows.end(), [&](const BoardProcess &a, const BoardProcess &b) {
        return compare(a, b, sortColumn, sortAscending) < 0;
    });
    // Takes the full list, so the totals also cover processes that the table leaves out.
    model.armSummary = _armSummary(*samples.constLast(), rows);
    if (rows.isEmpty())
        model.noProcesses = noProcessesText;
    if (rows.size() > maxProcessRows)
        model.processesLeftOut = firstOf(maxProcessRows, rows.size(), QStringLiteral("processes"), QStringLiteral("listed"));
    // first() must not be asked for more rows than there are, hence the smaller of the two
    // numbers.
    for (const BoardProcess &row : rows.first(std::min(rows.size(), maxProcessRows)))
        model.armRows.append({row.name, _fmt(row.cpuPct), _fmt(row.rssKb ? OptReal(*row.rssKb / 1024) : std::nullopt),
                              intText(row.threads), intText(row.count)});

    // The processor half is complete at this point, so it is returned together with the message.
    if (!fpga) {
        model.fpgaMessage = noFpgaLoadText;
        return model;
    }
    model.fpgaTiles = _fpgaSummary(*fpga, &model.fpgaNote);
    const QList<BoardFpgaBlock> blocks = fpga->processRows();
    if (blocks.size() > maxBlockRows)
        model.blocksLeftOut = firstOf(maxBlockRows, blocks.size(), QStringLiteral("blocks"), QStringLiteral("listed"));
    for (const BoardFpgaBlock &block : blocks.first(std::min(blocks.size(), maxBlockRows))) {
        // Nine cells in the table's column order; the "Whole PL" row below must keep the same
        // count and order.
        model.blockRows.append({{block.name}, {_fmt(block.busyPct)}, {_fmt(block.mbps, 2)}, {_fmt(block.fifoPct)},
                                errorsCell(errorRate(block, samples)), {_fmt(block.lutPct)}, {_fmt(block.ffPct)},
                                {_fmt(block.bramPct)}, {_fmt(block.dspPct)}});
    }
    const std::optional<BoardFpgaUtil> &util = fpga->util;
    // Without resource figures the cell shows the dash. The flags match the other cells of the
    // same row.
    const auto utilCell = [&util](OptReal BoardFpgaUtil::*member) {
        return TableCell{util ? _fmt((*util).*member) : missingText, true, false};
    };
    // The closing row sums up the device. Throughput, FIFO fill and errors have no figure for the
    // whole, so those cells are blank rather than a dash. It is added after the cut and thus does
    // not count towards the row limit.
    model.blockRows.append({{QStringLiteral("Whole PL"), true, false}, {_fmt(_fpgaLoad(*fpga)), true, false},
                            {QString(), true, false}, {QString(), true, false}, {QString(), true, false},
                            utilCell(&BoardFpgaUtil::lutPct), utilCell(&BoardFpgaUtil::ffPct),
                            utilCell(&BoardFpgaUtil::bramPct), utilCell(&BoardFpgaUtil::dspPct)});
    // Readings the board does not send are left out, while the sentence about static resources is
    // added in each case, so the footnote is not empty.
    QStringList foot;
    if (fpga->xadcTempC)
        foot.append(QStringLiteral("XADC ") + _fmt(fpga->xadcTempC) + QStringLiteral(" \u00B0C"));
    if (fpga->vccintV)
        foot.append(QStringLiteral("VCCINT ") + _fmt(fpga->vccintV, 3) + QStringLiteral(" V"));
    if (fpga->vccauxV)
        foot.append(QStringLiteral("VCCAUX ") + _fmt(fpga->vccauxV, 3) + QStringLiteral(" V"));
    foot.append(QStringLiteral("LUT/FF/BRAM/DSP are the bitstream's static resource use, not runtime load."));
    model.footnote = foot.join(QStringLiteral("   \u00B7   "));
    return model;
}

}  // namespace tolvex
