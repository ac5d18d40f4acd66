/*
 * Times one acquisition at a time and writes its progress as log lines. A run opens with begin,
 * and until it closes each event or status report is turned into milestones that keep their first
 * time; the summary is then built from those. The start time doubles as the sign that a run is
 * open, so reports outside a run leave no trace in the log. No timer runs here: the time limit is
 * noticed only when a call brings a later clock reading.
 */
#include "dvb_acquisition_timeline.h"

#include <foundation/number_text.h>

#include <QStringList>

namespace tolvex {

using namespace std::chrono_literals;

namespace {

const QString kVideoPlaying = QStringLiteral("video playing");
const QString kOwnPicture = QStringLiteral("own picture received");

QString seconds(qint64 ms)
{
    return fixedText(double(ms) / 1000, 2);
}

std::optional<QString> decoderLine(const DvbDecoder &decoder)
{
    // Without a code rate there is no line at all, so such a report neither sets the decoder
    // milestone nor counts as a change. A rate of 2/3 at 474000000 Hz, with nothing else known,
    // reads "rate 2/3 474.000 MHz".
    if (!decoder.codeRate)
        return std::nullopt;
    QStringList parts{QStringLiteral("rate ") + *decoder.codeRate};
    if (decoder.codeRateSource)
        parts << QLatin1Char('(') + *decoder.codeRateSource + QLatin1Char(')');
    if (decoder.guardInterval)
        parts << QStringLiteral("GI ") + *decoder.guardInterval;
    if (decoder.freqHz)
        parts << fixedText(double(*decoder.freqHz) / 1e6, 3) + QStringLiteral(" MHz");
    if (decoder.bandwidthHz)
        parts << QStringLiteral("BW ") + realText(double(*decoder.bandwidthHz) / 1e6) + QStringLiteral(" MHz");
    return parts.join(QLatin1Char(' '));
}

QString tpsLine(const DvbTps &tps)
{
    QStringList parts;
    if (tps.modulation)
        parts << *tps.modulation;
    if (tps.codeRate)
        parts << QStringLiteral("rate ") + *tps.codeRate;
    if (tps.guardInterval)
        parts << QStringLiteral("GI ") + *tps.guardInterval;
    if (tps.mode)
        parts << *tps.mode;
    if (tps.hierarchy)
        parts << QStringLiteral("hierarchy ") + *tps.hierarchy;
    if (tps.cellId)
        parts << QStringLiteral("cell ") + QString::number(*tps.cellId);
    if (tps.supported == false)
        parts << QStringLiteral("unsupported");
    return parts.join(QLatin1Char(' '));
}

}  // namespace

DvbAcquisitionTimeline::DvbAcquisitionTimeline(std::function<void(const QString &)> log)
    : m_log(std::move(log)), m_limit(60s)
{
}

qint64 DvbAcquisitionTimeline::sinceStartMs(Nanos at) const
{
    // Reads the start without a test, so a run must be open. The cast drops the fraction: 1.9 ms
    // counts as 1.
    return std::chrono::duration_cast<std::chrono::milliseconds>(at - *m_start).count();
}

void DvbAcquisitionTimeline::begin(const QString &label, Nanos start, bool expectOwnPicture,
                                   bool streamAlreadyOpen, const std::optional<DvbRxStatus> &status)
{
    // The old run must be closed before the fields below are overwritten, because its summary is
    // built from its own label and milestones.
    if (m_start)
        finish(QStringLiteral("superseded"));
    m_start = start;
    m_label = label;
    m_expectOwnPicture = expectOwnPicture;
    m_streamAlreadyOpen = streamAlreadyOpen;
    m_milestones.clear();
    m_order.clear();
    // Forgetting the last decoder line makes the first one of this run a milestone again, not a
    // change from the previous run.
    m_lastDecoder.reset();

    QString line = QStringLiteral("start: ") + label + QStringLiteral("; receiver ");
    if (!status)
        line += QStringLiteral("status unknown");
    else
        line += status->locked ? QStringLiteral("already locked") : QStringLiteral("unlocked");
    if (status && status->lockStage)
        line += QStringLiteral(" (stage ") + name(*status->lockStage) + QLatin1Char(')');
    if (streamAlreadyOpen)
        line += QStringLiteral("; receive stream already open");
    m_log(line);
}

void DvbAcquisitionTimeline::mark(const QString &milestone, Nanos at, const std::optional<QString> &detail)
{
    // The first time stands. Callers can therefore report the same milestone with every status
    // poll without moving its time or repeating its line.
    if (!m_start || m_milestones.contains(milestone))
        return;
    const qint64 ms = sinceStartMs(at);
    m_milestones.insert(milestone, ms);
    m_order.append(milestone);
    QString line = QStringLiteral("+%1 ms ").arg(ms) + milestone;
    if (detail)
        line += QStringLiteral(": ") + *detail;
    m_log(line);
}

void DvbAcquisitionTimeline::streamOpened(Nanos at)
{
    // From here on videoPlaying counts again. The flag is cleared even when no run is open, which
    // does no harm because begin sets it anew.
    m_streamAlreadyOpen = false;
    mark(QStringLiteral("receive stream opened"), at);
}

void DvbAcquisitionTimeline::videoPlaying(Nanos at)
{
    // With a stream that was open before the start, playing video says nothing about this
    // acquisition, so it is not taken as a milestone.
    if (!m_start || m_streamAlreadyOpen)
        return;
    mark(kVideoPlaying, at);
    check(at);
}

void DvbAcquisitionTimeline::stampDecoded(Nanos at, qint64 differenceMs)
{
    mark(kOwnPicture, at, QStringLiteral("latency stamp \u0394 %1 ms").arg(differenceMs));
    check(at);
}

void DvbAcquisitionTimeline::status(const DvbRxStatus &status, Nanos at)
{
    if (!m_start)
        return;
    if (status.lockStage) {
        // A poll can miss stages that passed quickly, so every stage up to and including the
        // reported one is marked. If the first report already names the third stage in the list,
        // three milestones get the same time.
        for (const DvbLockStage stage : kDvbLockStages) {
            mark(QStringLiteral("stage ") + name(stage), at, label(stage));
            if (stage == *status.lockStage)
                break;
        }
    }
    if (status.tps && status.tps->valid)
        mark(QStringLiteral("TPS decoded"), at, tpsLine(*status.tps));
    if (status.decoder) {
        if (const auto line = decoderLine(*status.decoder)) {
            // The milestone can be logged once only, so later differences are written straight to
            // the log. Parameters that go from A to B and back to A give one milestone and two
            // change lines.
            if (!m_lastDecoder)
                mark(QStringLiteral("decoder parameters"), at, *line);
            else if (*line != *m_lastDecoder)
                m_log(QStringLiteral("+%1 ms decoder parameters changed: ").arg(sinceStartMs(at)) + *line);
            m_lastDecoder = line;
        }
    }
    if (status.locked)
        mark(QStringLiteral("receiver locked"), at);
    if (status.merDb)
        mark(QStringLiteral("MER reading"), at, fixedText(*status.merDb, 1) + QStringLiteral(" dB"));
    // A reported rate of zero means that no data flows yet and must not set the milestone.
    if (status.tsBitrateBps && *status.tsBitrateBps > 0)
        mark(QStringLiteral("TS data"), at, fixedText(*status.tsBitrateBps / 1e6, 2) + QStringLiteral(" Mb/s"));
    // Comes last so that a report which also ends the run has its own milestones in the summary.
    check(at);
}

void DvbAcquisitionTimeline::cancel()
{
    if (m_start)
        finish(QStringLiteral("PTT released"));
}

void DvbAcquisitionTimeline::check(Nanos at)
{
    if (!m_start)
        return;
    const bool video = m_milestones.contains(kVideoPlaying) || (m_streamAlreadyOpen && !m_expectOwnPicture);
    const bool ownPicture = !m_expectOwnPicture || m_milestones.contains(kOwnPicture);
    // Success is tested before the limit, so a picture that arrives with a reading past 60 s still
    // ends the run without the time-out reason. The limit itself counts as reached at exactly 60
    // s.
    if (video && ownPicture)
        finish(std::nullopt);
    else if (at - *m_start >= m_limit)
        finish(QStringLiteral("timed out after 60 s"));
}

void DvbAcquisitionTimeline::finish(const std::optional<QString> &reason)
{
    QString line = QStringLiteral("summary: ");
    if (reason)
        line += *reason + QStringLiteral("; ");
    line += m_label + QStringLiteral(" to video ");
    // The time of playing video is preferred, and the own picture's time serves when the former
    // was not recorded. With neither, the summary says "not received".
    const auto reached = m_milestones.contains(kVideoPlaying) ? std::optional(m_milestones.value(kVideoPlaying))
        : m_milestones.contains(kOwnPicture)                   ? std::optional(m_milestones.value(kOwnPicture))
                                                               : std::nullopt;
    line += reached ? seconds(*reached) + QStringLiteral(" s") : QStringLiteral("not received");
    // The map sorts by name, so the separate list supplies the order of arrival. With the label
    // "PTT", lock at 1500 ms and video at 4200 ms, the line is "summary: PTT to video 4.20 s
    // (receiver locked 1.50 s, video playing 4.20 s)".
    if (!m_order.isEmpty()) {
        QStringList parts;
        for (const QString &milestone : m_order)
            parts << milestone + QLatin1Char(' ') + seconds(m_milestones.value(milestone)) + QStringLiteral(" s");
        line += QStringLiteral(" (") + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
    }
    // The run is closed before the line goes out, so a sink that asks isOpen already gets false.
    m_start.reset();
    m_log(line);
}

}  // namespace tolvex
