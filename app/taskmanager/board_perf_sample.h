#pragma once

#include "board/board_json.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace tolvex {

// One snapshot of a board's load as its performance API sends it. Every
// figure is read tolerantly: a member of the wrong type, a number that is not
// finite or an integer beyond the 64-bit range reads as absent, so one odd
// member never costs the operator the whole sample.

using OptReal = std::optional<double>;
using OptInt = std::optional<qint64>;

struct BoardCpu {
    OptReal totalPct;
    OptReal userPct;
    OptReal sysPct;
    OptReal irqPct;
    OptReal iowaitPct;
    // Entries that are not numbers stay as none so positions keep their core numbers.
    QList<OptReal> cores;
    OptInt ncores;
    OptReal load1;
    OptReal load5;
    OptReal load15;
    OptReal uptimeS;

    static BoardCpu fromJson(const Json &object);
    // "ncores", else the number of cores listed; never less than 1.
    qint64 coreCount() const;
};

struct BoardMemory {
    OptReal totalKb;
    OptReal availableKb;
    OptReal usedPct;

    static BoardMemory fromJson(const Json &object);
    OptReal usedKb() const;
};

struct BoardNet {
    QString iface = QStringLiteral("?");
    OptReal rxMbps;
    OptReal txMbps;

    static BoardNet fromJson(const Json &object);
};

struct BoardProcess {
    QString name = QStringLiteral("?");
    OptReal cpuPct;
    OptReal rssKb;
    OptInt threads;
    OptInt count;

    static BoardProcess fromJson(const Json &object);
};

struct BoardRxCpu {
    OptReal totalPct;
    OptReal mainPct;
    OptReal viterbiPct;
    OptReal berPct;
    OptReal stage2Pct;

    static BoardRxCpu fromJson(const Json &object);
};

struct BoardRx {
    bool stale = false;
    std::optional<bool> tsLocked;
    OptReal freqHz;
    OptReal bwHz;
    OptReal gainDb;
    OptReal rssiDb;
    OptInt rfPort;
    std::optional<QString> fecRate;
    OptInt okPkts;
    OptInt badPkts;
    OptInt rsFixes;
    OptReal tsMbps;
    OptReal pipeUsed;
    OptReal pipeMax;
    OptReal pipeCap;
    OptInt pipeStalls;
    OptReal preVitBer;  // none when the board sends a negative placeholder
    OptReal snrEstDb;   // none at -99 dB or below, the board's "no estimate"
    OptReal procCpuPct;
    std::optional<BoardRxCpu> cpu;

    static BoardRx fromJson(const Json &object);
};

struct BoardTx {
    bool onAir = false;
    bool armed = false;
    OptReal freqMhz;
    OptReal muxrateBps;
    OptReal hwFsMhz;
    OptReal inMbps;
    OptReal nullMbps;
    OptReal payloadPct;  // none when negative
    OptReal ingestBacklogMs;
    OptInt ringDrops;
    OptInt catchupDrops;
    OptInt underruns;
    OptInt clipCount;

    static BoardTx fromJson(const Json &object);
    // On air with the transceiver clocked away from the DVB-T rate of 6.857 MHz.
    bool wrongSampleRate() const;
};

struct FpgaResource {
    OptReal used;
    OptReal total;
    OptReal percent;
};

struct FpgaResources {
    FpgaResource lut;
    FpgaResource ff;
    FpgaResource bram;
    FpgaResource dsp;
};

struct BoardFpgaUtil {
    OptReal lutPct;
    OptReal ffPct;
    OptReal bramPct;
    OptReal dspPct;
    OptReal lutUsed;
    OptReal lutTotal;
    OptReal ffUsed;
    OptReal ffTotal;
    OptReal bramUsed;
    OptReal bramTotal;
    OptReal dspUsed;
    OptReal dspTotal;

    static BoardFpgaUtil fromJson(const Json &object);
    // Totals the board leaves out come from the part's own figures when the
    // part is a known one.
    FpgaResources resources(const std::optional<QString> &part) const;
};

struct BoardFpgaBlock {
    QString name = QStringLiteral("?");
    OptReal busyPct;
    OptReal mbps;
    OptReal fifoPct;
    OptInt errors;
    OptReal lutPct;
    OptReal ffPct;
    OptReal bramPct;
    OptReal dspPct;

    static BoardFpgaBlock fromJson(const Json &object);
};

struct BoardFpga {
    OptReal loadPct;
    OptReal dmaTxMbps;
    OptReal dmaRxMbps;
    OptReal dmaTxBusyPct;
    OptReal dmaRxBusyPct;
    OptReal txFifoPct;
    OptReal rxFifoPct;
    OptInt overflows;
    OptInt underflows;
    OptReal xadcTempC;
    OptReal vccintV;
    OptReal vccauxV;
    std::optional<BoardFpgaUtil> util;
    std::optional<QString> part;
    QList<BoardFpgaBlock> blocks;

    static BoardFpga fromJson(const Json &object);
    // The blocks, or for a board that reports only its DMA paths one row per path.
    QList<BoardFpgaBlock> processRows() const;
};

struct BoardPerfSample {
    qint64 tMs = 0;
    OptInt intervalMs;
    BoardCpu cpu;
    BoardMemory mem;
    std::optional<BoardFpga> fpga;
    QList<BoardNet> net;
    OptReal tempC;
    QList<BoardProcess> procs;
    std::optional<BoardRx> rx;
    std::optional<BoardTx> tx;

    // FormatError "Performance sample without t_ms." when "t_ms" is unusable.
    static BoardPerfSample fromJson(const Json &object);
    // None for anything that is not an object carrying a usable "t_ms".
    static std::optional<BoardPerfSample> tryParse(const Json &value);

    // The first interface of that name.
    const BoardNet *interface(const QString &iface) const;
};

using CounterReading = std::function<OptInt(const BoardPerfSample &)>;

// Counts per second of a monotonic counter between two samples; a counter
// that went back (the board restarted it) reads 0.
OptReal counterRate(const BoardPerfSample *previous, const BoardPerfSample &current,
                    const CounterReading &read);
// One rate per sample, the first none.
QList<OptReal> counterRates(const QList<BoardPerfSample> &samples, const CounterReading &read);

}  // namespace tolvex
