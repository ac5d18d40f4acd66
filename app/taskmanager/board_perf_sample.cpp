#include "board_perf_sample.h"

#include "foundation/checked_number.h"
#include "foundation/errors.h"

#include <cmath>
#include <limits>

namespace tolvex {

namespace {

const Json &_member(const Json &object, const char *name)
{
    return boardjson::member(object, name);
}

OptReal _number(const Json &object, const char *name)
{
    const Json &value = _member(object, name);
    if (!value.is_number())
        return std::nullopt;
    const double number = value.get<double>();
    if (!std::isfinite(number))
        return std::nullopt;
    return number;
}

// The JSON parser keeps integers it can hold exactly apart from reals; an
// unsigned one above the signed range does not fit and reads as absent.
OptInt _integerValue(const Json &value)
{
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > std::uint64_t(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_float())
        return roundedInteger<qint64>(value.get<double>());
    return std::nullopt;
}

OptInt _integer(const Json &object, const char *name)
{
    return _integerValue(_member(object, name));
}

std::optional<QString> _text(const Json &object, const char *name)
{
    return boardjson::text(object, name);
}

bool _flag(const Json &object, const char *name, bool fallback = false)
{
    return boardjson::boolean(object, name).value_or(fallback);
}

const Json *_object(const Json &object, const char *name)
{
    const Json &value = _member(object, name);
    return value.is_object() ? &value : nullptr;
}

template <class T>
QList<T> _objects(const Json &object, const char *name)
{
    QList<T> out;
    const Json &value = _member(object, name);
    if (!value.is_array())
        return out;
    for (const Json &element : value) {
        if (element.is_object())
            out.append(T::fromJson(element));
    }
    return out;
}

template <class T>
std::optional<T> _part(const Json &object, const char *name)
{
    if (const Json *value = _object(object, name))
        return T::fromJson(*value);
    return std::nullopt;
}

struct PartTotals {
    double lut;
    double ff;
    double bram;
    double dsp;
};

std::optional<PartTotals> _partTotals(const std::optional<QString> &part)
{
    if (!part)
        return std::nullopt;
    const QString key = part->section(QLatin1Char('-'), 0, 0).toLower();
    if (key == QLatin1String("xc7z010"))
        return PartTotals{17600, 35200, 60, 80};
    if (key == QLatin1String("xc7z020"))
        return PartTotals{53200, 106400, 140, 220};
    return std::nullopt;
}

FpgaResource _resource(OptReal used, OptReal total, OptReal percent, std::optional<double> tableTotal)
{
    FpgaResource out;
    out.total = total ? total : tableTotal;
    if (used)
        out.used = used;
    else if (out.total && percent)
        out.used = *out.total * *percent / 100;
    out.percent = percent;
    return out;
}

std::optional<qint64> _difference(qint64 later, qint64 earlier)
{
    qint64 out = 0;
    if (__builtin_sub_overflow(later, earlier, &out))
        return std::nullopt;
    return out;
}

}  // namespace

BoardCpu BoardCpu::fromJson(const Json &object)
{
    BoardCpu out;
    out.totalPct = _number(object, "total_pct");
    out.userPct = _number(object, "user_pct");
    out.sysPct = _number(object, "sys_pct");
    out.irqPct = _number(object, "irq_pct");
    out.iowaitPct = _number(object, "iowait_pct");
    const Json &cores = _member(object, "cores");
    if (cores.is_array()) {
        for (const Json &core : cores) {
            OptReal load;
            if (core.is_number() && std::isfinite(core.get<double>()))
                load = core.get<double>();
            out.cores.append(load);
        }
    }
    out.ncores = _integer(object, "ncores");
    out.load1 = _number(object, "load1");
    out.load5 = _number(object, "load5");
    out.load15 = _number(object, "load15");
    out.uptimeS = _number(object, "uptime_s");
    return out;
}

qint64 BoardCpu::coreCount() const
{
    return std::max<qint64>(1, ncores.value_or(cores.size()));
}

BoardMemory BoardMemory::fromJson(const Json &object)
{
    return {_number(object, "total_kb"), _number(object, "available_kb"), _number(object, "used_pct")};
}

OptReal BoardMemory::usedKb() const
{
    if (!totalKb || !availableKb)
        return std::nullopt;
    return *totalKb - *availableKb;
}

BoardNet BoardNet::fromJson(const Json &object)
{
    BoardNet out;
    out.iface = _text(object, "iface").value_or(out.iface);
    out.rxMbps = _number(object, "rx_mbps");
    out.txMbps = _number(object, "tx_mbps");
    return out;
}

BoardProcess BoardProcess::fromJson(const Json &object)
{
    BoardProcess out;
    out.name = _text(object, "name").value_or(out.name);
    out.cpuPct = _number(object, "cpu_pct");
    out.rssKb = _number(object, "rss_kb");
    out.threads = _integer(object, "threads");
    out.count = _integer(object, "count");
    return out;
}

BoardRxCpu BoardRxCpu::fromJson(const Json &object)
{
    return {_number(object, "total_pct"), _number(object, "main_pct"), _number(object, "viterbi_pct"),
            _number(object, "ber_pct"), _number(object, "stage2_pct")};
}

BoardRx BoardRx::fromJson(const Json &object)
{
    BoardRx out;
    out.stale = _flag(object, "stale");
    out.tsLocked = boardjson::boolean(object, "ts_locked");
    out.freqHz = _number(object, "freq_hz");
    out.bwHz = _number(object, "bw_hz");
    out.gainDb = _number(object, "gain_db");
    out.rssiDb = _number(object, "rssi_db");
    out.rfPort = _integer(object, "rf_port");
    out.fecRate = _text(object, "fec_rate");
    out.okPkts = _integer(object, "ok_pkts");
    out.badPkts = _integer(object, "bad_pkts");
    out.rsFixes = _integer(object, "rs_fixes");
    out.tsMbps = _number(object, "ts_mbps");
    out.pipeUsed = _number(object, "pipe_used");
    out.pipeMax = _number(object, "pipe_max");
    out.pipeCap = _number(object, "pipe_cap");
    out.pipeStalls = _integer(object, "pipe_stalls");
    out.preVitBer = _number(object, "pre_vit_ber");
    if (out.preVitBer && *out.preVitBer < 0)
        out.preVitBer.reset();
    out.snrEstDb = _number(object, "snr_est_db");
    if (out.snrEstDb && *out.snrEstDb <= -99)
        out.snrEstDb.reset();
    out.procCpuPct = _number(object, "proc_cpu_pct");
    out.cpu = _part<BoardRxCpu>(object, "cpu");
    return out;
}

BoardTx BoardTx::fromJson(const Json &object)
{
    BoardTx out;
    out.onAir = _flag(object, "on_air");
    out.armed = _flag(object, "armed");
    out.freqMhz = _number(object, "freq_mhz");
    out.muxrateBps = _number(object, "muxrate_bps");
    out.hwFsMhz = _number(object, "hw_fs_mhz");
    out.inMbps = _number(object, "in_mbps");
    out.nullMbps = _number(object, "null_mbps");
    out.payloadPct = _number(object, "payload_pct");
    if (out.payloadPct && *out.payloadPct < 0)
        out.payloadPct.reset();
    out.ingestBacklogMs = _number(object, "ingest_backlog_ms");
    out.ringDrops = _integer(object, "ring_drops");
    out.catchupDrops = _integer(object, "catchup_drops");
    out.underruns = _integer(object, "underruns");
    out.clipCount = _integer(object, "clip_count");
    return out;
}

bool BoardTx::wrongSampleRate() const
{
    return onAir && hwFsMhz && std::fabs(*hwFsMhz - 6.857) > 0.0005;
}

BoardFpgaUtil BoardFpgaUtil::fromJson(const Json &object)
{
    BoardFpgaUtil out;
    out.lutPct = _number(object, "lut_pct");
    out.ffPct = _number(object, "ff_pct");
    out.bramPct = _number(object, "bram_pct");
    out.dspPct = _number(object, "dsp_pct");
    out.lutUsed = _number(object, "lut_used");
    out.lutTotal = _number(object, "lut_total");
    out.ffUsed = _number(object, "ff_used");
    out.ffTotal = _number(object, "ff_total");
    out.bramUsed = _number(object, "bram_used");
    out.bramTotal = _number(object, "bram_total");
    out.dspUsed = _number(object, "dsp_used");
    out.dspTotal = _number(object, "dsp_total");
    return out;
}

FpgaResources BoardFpgaUtil::resources(const std::optional<QString> &part) const
{
    const auto table = _partTotals(part);
    const auto column = [&](double PartTotals::*figure) -> std::optional<double> {
        if (!table)
            return std::nullopt;
        return (*table).*figure;
    };
    return {_resource(lutUsed, lutTotal, lutPct, column(&PartTotals::lut)),
            _resource(ffUsed, ffTotal, ffPct, column(&PartTotals::ff)),
            _resource(bramUsed, bramTotal, bramPct, column(&PartTotals::bram)),
            _resource(dspUsed, dspTotal, dspPct, column(&PartTotals::dsp))};
}

BoardFpgaBlock BoardFpgaBlock::fromJson(const Json &object)
{
    BoardFpgaBlock out;
    out.name = _text(object, "name").value_or(out.name);
    out.busyPct = _number(object, "busy_pct");
    out.mbps = _number(object, "mbps");
    out.fifoPct = _number(object, "fifo_pct");
    out.errors = _integer(object, "errors");
    out.lutPct = _number(object, "lut_pct");
    out.ffPct = _number(object, "ff_pct");
    out.bramPct = _number(object, "bram_pct");
    out.dspPct = _number(object, "dsp_pct");
    return out;
}

BoardFpga BoardFpga::fromJson(const Json &object)
{
    BoardFpga out;
    out.loadPct = _number(object, "load_pct");
    out.dmaTxMbps = _number(object, "dma_tx_mbps");
    out.dmaRxMbps = _number(object, "dma_rx_mbps");
    out.dmaTxBusyPct = _number(object, "dma_tx_busy_pct");
    out.dmaRxBusyPct = _number(object, "dma_rx_busy_pct");
    out.txFifoPct = _number(object, "tx_fifo_pct");
    out.rxFifoPct = _number(object, "rx_fifo_pct");
    out.overflows = _integer(object, "overflows");
    out.underflows = _integer(object, "underflows");
    out.xadcTempC = _number(object, "xadc_temp_c");
    out.vccintV = _number(object, "vccint_v");
    out.vccauxV = _number(object, "vccaux_v");
    out.util = _part<BoardFpgaUtil>(object, "util");
    out.part = _text(object, "part");
    out.blocks = _objects<BoardFpgaBlock>(object, "blocks");
    return out;
}

QList<BoardFpgaBlock> BoardFpga::processRows() const
{
    if (!blocks.isEmpty())
        return blocks;
    QList<BoardFpgaBlock> rows;
    if (dmaTxMbps || dmaTxBusyPct || txFifoPct) {
        BoardFpgaBlock row;
        row.name = QStringLiteral("TX DMA \u2192 AD9363");
        row.busyPct = dmaTxBusyPct;
        row.mbps = dmaTxMbps;
        row.fifoPct = txFifoPct;
        row.errors = underflows;
        rows.append(row);
    }
    if (dmaRxMbps || dmaRxBusyPct || rxFifoPct) {
        BoardFpgaBlock row;
        row.name = QStringLiteral("RX DMA \u2190 AD9363");
        row.busyPct = dmaRxBusyPct;
        row.mbps = dmaRxMbps;
        row.fifoPct = rxFifoPct;
        row.errors = overflows;
        rows.append(row);
    }
    return rows;
}

BoardPerfSample BoardPerfSample::fromJson(const Json &object)
{
    const OptInt tMs = _integer(object, "t_ms");
    if (!tMs)
        throw FormatError(QStringLiteral("Performance sample without t_ms."));
    BoardPerfSample out;
    out.tMs = *tMs;
    out.intervalMs = _integer(object, "interval_ms");
    if (const Json *cpu = _object(object, "cpu"))
        out.cpu = BoardCpu::fromJson(*cpu);
    if (const Json *mem = _object(object, "mem"))
        out.mem = BoardMemory::fromJson(*mem);
    out.fpga = _part<BoardFpga>(object, "fpga");
    out.net = _objects<BoardNet>(object, "net");
    out.tempC = _number(object, "temp_c");
    out.procs = _objects<BoardProcess>(object, "procs");
    out.rx = _part<BoardRx>(object, "rx");
    out.tx = _part<BoardTx>(object, "tx");
    return out;
}

std::optional<BoardPerfSample> BoardPerfSample::tryParse(const Json &value)
{
    if (!value.is_object())
        return std::nullopt;
    try {
        return fromJson(value);
    } catch (const FormatError &) {
        return std::nullopt;
    }
}

const BoardNet *BoardPerfSample::interface(const QString &iface) const
{
    for (const BoardNet &entry : net) {
        if (entry.iface == iface)
            return &entry;
    }
    return nullptr;
}

OptReal counterRate(const BoardPerfSample *previous, const BoardPerfSample &current,
                    const CounterReading &read)
{
    if (!previous)
        return std::nullopt;
    const OptInt before = read(*previous);
    const OptInt now = read(current);
    if (!before || !now)
        return std::nullopt;
    const auto counted = _difference(*now, *before);
    if (!counted)
        return std::nullopt;
    if (*counted <= 0)
        return 0.0;
    const auto elapsed = _difference(current.tMs, previous->tMs);
    if (!elapsed)
        return std::nullopt;
    const qint64 base = *elapsed > 0 ? *elapsed : current.intervalMs.value_or(1000);
    // Without a positive time base there is no rate to give.
    if (base <= 0)
        return std::nullopt;
    return double(*counted) * 1000.0 / double(base);
}

QList<OptReal> counterRates(const QList<BoardPerfSample> &samples, const CounterReading &read)
{
    QList<OptReal> rates;
    rates.reserve(samples.size());
    for (qsizetype i = 0; i < samples.size(); ++i)
        rates.append(counterRate(i > 0 ? &samples[i - 1] : nullptr, samples[i], read));
    return rates;
}

}  // namespace tolvex
