#pragma once

#include "board_perf_feed.h"
#include "perf_chart.h"

#include <QColor>
#include <QList>
#include <QString>

#include <optional>

namespace tolvex {

// The three tabs of the task manager as plain data, made from samples by
// pure functions; the widgets only draw what these say.

struct Chip {
    QString text;
    QColor color;
};

// One block inside a card: a chart, a banner or a line of text.
struct CardBlock {
    enum class Kind { chart, banner, line };
    Kind kind = Kind::chart;
    PerfChartData chart;
    QString text;
    bool error = false;            // a banner in error style
    std::optional<QColor> color;   // a line's colour
};

struct ChartCardModel {
    QString title;
    QString value;
    std::optional<QColor> valueColor;
    std::optional<QString> subtitle;
    QList<CardBlock> blocks;
};

// "Performance": the processor, FPGA, memory, network and temperature.
struct PerformanceModel {
    std::optional<QString> empty;
    QList<ChartCardModel> cards;
    std::optional<QString> leftOut;  // what a board sent beyond what the tab shows
};

struct PipelineSection {
    QString title;
    Chip chip;
    QString detail;
    std::optional<QString> banner;  // an error banner under the title line
    QList<ChartCardModel> cards;
    bool greyed = false;            // drawn in grey tones at 55 % opacity
};

// "DVB-T pipeline": the receiver and transmitter sections.
struct PipelineModel {
    std::optional<QString> empty;
    QList<PipelineSection> sections;
};

struct SummaryTile {
    QString label;
    QString value;
    OptReal fraction;
};

struct TableCell {
    QString text;
    bool bold = false;
    bool error = false;
};

// "Processes": the ARM processes and the FPGA's blocks.
struct ProcessesModel {
    std::optional<QString> empty;
    QList<SummaryTile> armSummary;
    QList<QStringList> armRows;  // Name, CPU, Memory, Threads, Count
    std::optional<QString> noProcesses;
    std::optional<QString> fpgaMessage;  // instead of everything below
    QList<SummaryTile> fpgaTiles;
    std::optional<QString> fpgaNote;
    QList<QList<TableCell>> blockRows;
    QString footnote;
    // Under each table, what a board sent beyond the rows it shows.
    std::optional<QString> processesLeftOut;
    std::optional<QString> blocksLeftOut;
};

// What one board's sample can make the tabs build; a board that sends more
// gets the first ones shown and a line that says what was left out, so that
// it cannot make the view grow without end.
inline constexpr qsizetype maxNetworkCards = 16;
inline constexpr qsizetype maxCoreSeries = 16;
inline constexpr qsizetype maxProcessRows = 200;
inline constexpr qsizetype maxBlockRows = 64;

inline const QString waitingText = QStringLiteral("Waiting for data from the board\u2026");
inline const QString noProcessesText = QStringLiteral("The board reports no processes.");
inline const QString noFpgaLoadText = QStringLiteral("This board firmware doesn't report FPGA load yet");

// "load_pct", else the busier DMA path standing in for it, else none.
OptReal _fpgaLoad(const BoardFpga &fpga);
// A colour in grey tones: its luminance in each channel.
QColor _greyed(const QColor &color);

PerformanceModel _performance(const BoardPerfSamples &samples);
ChartCardModel _fpga(const BoardPerfSamples &samples, const QList<double> &ages);

PipelineModel _pipeline(const BoardPerfSamples &samples);
PipelineSection _receiver(const BoardPerfSamples &samples, const QList<double> &ages, const BoardRx &rx);
PipelineSection _transmitter(const BoardPerfSamples &samples, const QList<double> &ages, const BoardTx &tx);

// The ARM table's order: by `column` (0 name without regard to case, 1 CPU,
// 2 memory, 3 threads, 4 count), a missing figure below every reported one,
// reversed unless ascending. Negative, zero or positive.
int compare(const BoardProcess &a, const BoardProcess &b, int column, bool ascending);
ProcessesModel _processes(const BoardPerfSamples &samples, int sortColumn, bool sortAscending);
QList<SummaryTile> _armSummary(const BoardPerfSample &newest, const QList<BoardProcess> &rows);
QList<SummaryTile> _fpgaSummary(const BoardFpga &fpga, std::optional<QString> *note = nullptr);
// Errors per second of a block since the second-newest sample, or none.
OptReal errorRate(const BoardFpgaBlock &row, const BoardPerfSamples &samples);
TableCell errorsCell(OptReal rate);

}  // namespace tolvex
