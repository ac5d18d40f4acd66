/*
 * Turns a list of board samples into CSV text with one header line and one line per sample. A
 * first pass over the samples finds the highest core count and the interface names, since both
 * decide the columns; the header and the rows are then built from these same two values. Rows are
 * filled by position, so _sampleCells() has to append in the order of the header lists and write
 * an empty cell for whatever a sample lacks.
 */
#include "board_perf_csv.h"

#include "foundation/number_text.h"

#include <QStringList>

#include <algorithm>

namespace tolvex {

namespace {

// An absent value becomes an empty cell, which keeps it apart from a measured 0.
QString _cell(const OptReal &value)
{
    return value ? realText(*value) : QString();
}

QString _cell(const OptInt &value)
{
    return value ? QString::number(*value) : QString();
}

QString _cell(const std::optional<bool> &value)
{
    return value ? QString(*value ? QLatin1Char('1') : QLatin1Char('0')) : QString();
}

bool _isNumber(const QString &text)
{
    bool ok = false;
    text.toDouble(&ok);
    return ok;
}

// A text cell as a spreadsheet will read it back: never as a formula (which
// spreadsheets also find behind a leading tab or carriage return), and never
// split into further cells or lines.
QString _textCell(QString text)
{
    static const QString formulaStart = QStringLiteral("=+-@\t\r");
    // Numbers are exempt, so "-5" stays as it is while "-x" becomes "'-x". This comes before the
    // quoting, so the apostrophe ends up inside the quotes: =a,b turns into "'=a,b".
    if (!text.isEmpty() && formulaStart.contains(text.front()) && !_isNumber(text))
        text.prepend(QLatin1Char('\''));
    if (text.contains(QLatin1Char(',')) || text.contains(QLatin1Char('"')) || text.contains(QLatin1Char('\n'))
        || text.contains(QLatin1Char('\r'))) {
        // Inner quotes are doubled before the outer pair is added; the other way round the outer
        // pair would be doubled too.
        text.replace(QLatin1Char('"'), QStringLiteral("\"\""));
        text = QLatin1Char('"') + text + QLatin1Char('"');
    }
    return text;
}

// Together with _middle and _trailing this fixes 6 + 6 + 34 columns; each core adds one after the
// first six, and each interface adds two after _middle. Two cores and one interface make 50.
const QStringList _leading = {
    QStringLiteral("t_ms"), QStringLiteral("cpu_total_pct"), QStringLiteral("cpu_user_pct"),
    QStringLiteral("cpu_sys_pct"), QStringLiteral("cpu_irq_pct"), QStringLiteral("cpu_iowait_pct"),
};
const QStringList _middle = {
    QStringLiteral("load1"), QStringLiteral("load5"), QStringLiteral("load15"),
    QStringLiteral("mem_used_pct"), QStringLiteral("mem_available_kb"), QStringLiteral("temp_c"),
};
const QStringList _trailing = {
    QStringLiteral("rx_ts_locked"), QStringLiteral("rx_snr_db"), QStringLiteral("rx_pre_vit_ber"),
    QStringLiteral("rx_ts_mbps"), QStringLiteral("rx_pipe_used"), QStringLiteral("rx_ok_pkts"),
    QStringLiteral("rx_bad_pkts"), QStringLiteral("rx_rs_fixes"),
    QStringLiteral("tx_on_air"), QStringLiteral("tx_in_mbps"), QStringLiteral("tx_null_mbps"),
    QStringLiteral("tx_payload_pct"), QStringLiteral("tx_ingest_backlog_ms"), QStringLiteral("tx_ring_drops"),
    QStringLiteral("tx_catchup_drops"), QStringLiteral("tx_underruns"), QStringLiteral("tx_clip_count"),
    QStringLiteral("tx_hw_fs_mhz"),
    QStringLiteral("fpga_load_pct"), QStringLiteral("fpga_dma_tx_mbps"), QStringLiteral("fpga_dma_rx_mbps"),
    QStringLiteral("fpga_dma_tx_busy_pct"), QStringLiteral("fpga_dma_rx_busy_pct"),
    QStringLiteral("fpga_tx_fifo_pct"), QStringLiteral("fpga_rx_fifo_pct"), QStringLiteral("fpga_overflows"),
    QStringLiteral("fpga_underflows"), QStringLiteral("fpga_xadc_temp_c"), QStringLiteral("fpga_vccint_v"),
    QStringLiteral("fpga_vccaux_v"), QStringLiteral("fpga_util_lut_pct"), QStringLiteral("fpga_util_ff_pct"),
    QStringLiteral("fpga_util_bram_pct"), QStringLiteral("fpga_util_dsp_pct"),
};

void _sampleCells(const BoardPerfSample &s, qsizetype cores, const QStringList &interfaces, QStringList &cells)
{
    const BoardCpu &cpu = s.cpu;
    cells << QString::number(s.tMs) << _cell(cpu.totalPct) << _cell(cpu.userPct) << _cell(cpu.sysPct)
          << _cell(cpu.irqPct) << _cell(cpu.iowaitPct);
    // A sample with 2 cores in a table that has columns for 4 gets two empty cells, so the columns
    // behind them stay aligned.
    for (qsizetype k = 0; k < cores; ++k)
        cells << (k < cpu.cores.size() ? _cell(cpu.cores[k]) : QString());
    cells << _cell(cpu.load1) << _cell(cpu.load5) << _cell(cpu.load15) << _cell(s.mem.usedPct)
          << _cell(s.mem.availableKb) << _cell(s.tempC);
    for (const QString &iface : interfaces) {
        const BoardNet *net = s.interface(iface);
        cells << (net ? _cell(net->rxMbps) : QString()) << (net ? _cell(net->txMbps) : QString());
    }

    // The 8, 10 and 16 blanks in the branches below equal the cell counts of the rx, tx and fpga
    // groups; a new column has to be added to the header list, the filled branch and the blank
    // count alike.
    const BoardRx rx = s.rx.value_or(BoardRx{});
    if (s.rx)
        cells << _cell(rx.tsLocked) << _cell(rx.snrEstDb) << _cell(rx.preVitBer) << _cell(rx.tsMbps)
              << _cell(rx.pipeUsed) << _cell(rx.okPkts) << _cell(rx.badPkts) << _cell(rx.rsFixes);
    else
        cells << QStringList(8, QString());

    // onAir is wrapped in an optional to pick the overload that writes 1 or 0.
    if (const auto &tx = s.tx)
        cells << _cell(std::optional<bool>(tx->onAir)) << _cell(tx->inMbps) << _cell(tx->nullMbps)
              << _cell(tx->payloadPct) << _cell(tx->ingestBacklogMs) << _cell(tx->ringDrops)
              << _cell(tx->catchupDrops) << _cell(tx->underruns) << _cell(tx->clipCount) << _cell(tx->hwFsMhz);
    else
        cells << QStringList(10, QString());

    if (const auto &fpga = s.fpga) {
        cells << _cell(fpga->loadPct) << _cell(fpga->dmaTxMbps) << _cell(fpga->dmaRxMbps)
              << _cell(fpga->dmaTxBusyPct) << _cell(fpga->dmaRxBusyPct) << _cell(fpga->txFifoPct)
              << _cell(fpga->rxFifoPct) << _cell(fpga->overflows) << _cell(fpga->underflows)
              << _cell(fpga->xadcTempC) << _cell(fpga->vccintV) << _cell(fpga->vccauxV);
        // util may be absent on its own, hence 4 blanks here and 12 + 4 = 16 when all of fpga is
        // missing.
        if (const auto &util = fpga->util)
            cells << _cell(util->lutPct) << _cell(util->ffPct) << _cell(util->bramPct) << _cell(util->dspPct);
        else
            cells << QStringList(4, QString());
    } else {
        cells << QStringList(16, QString());
    }
}

}  // namespace

QString boardPerfCsv(const QList<BoardPerfSample> &samples)
{
    qsizetype cores = 0;
    QStringList interfaces;
    for (const BoardPerfSample &s : samples) {
        cores = std::max(cores, s.cpu.cores.size());
        // Interfaces keep the order in which they are first seen, and each name is listed once.
        for (const BoardNet &net : s.net) {
            if (!interfaces.contains(net.iface))
                interfaces << net.iface;
        }
    }

    QStringList header = _leading;
    for (qsizetype k = 0; k < cores; ++k)
        header << QStringLiteral("cpu_core%1_pct").arg(k);
    header << _middle;
    for (const QString &iface : interfaces)
        header << iface + QStringLiteral("_rx_mbps") << iface + QStringLiteral("_tx_mbps");
    header << _trailing;

    QString out;
    QStringList cells;
    // Interface names reach the header as free text and so need the escaping; the row cells go in
    // as they are.
    for (const QString &name : header)
        cells << _textCell(name);
    out += cells.join(QLatin1Char(',')) + QLatin1Char('\n');
    for (const BoardPerfSample &s : samples) {
        // _sampleCells() only appends, so the shared list must be emptied for each row.
        cells.clear();
        _sampleCells(s, cores, interfaces, cells);
        out += cells.join(QLatin1Char(',')) + QLatin1Char('\n');
    }
    return out;
}

}  // namespace tolvex
