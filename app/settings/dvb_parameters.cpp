// The board panel's editors as the settings dialog's state sees them: which
// rows show, the transmit parameters with their capacity check and profiles,
// the time-out choices, and the receive parameters with the RTL-SDR search.

#include "settings_dialog_state.h"

#include <foundation/number_text.h>
#include <foundation/platform_text.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace tolvex {

namespace {

// Bits per second of sound, added to the video rate when the needed channel capacity is worked
// out.
constexpr qint64 audioBps = 96000;

}  // namespace

// Groups the two sources that do not use the board for receiving. The transmit rows are hidden for
// them and the bandwidth is held to 2 MHz.
bool SettingsDialogState::isRtlSource(DvbRxSource source)
{
    return source == DvbRxSource::rtlSdr || source == DvbRxSource::rtlTcp;
}

bool SettingsDialogState::showsTxParameters() const
{
    return dvbtMode && !isRtlSource(rxSource);
}

// True when chosen outright, or when the automatic source meets a connected Pluto model without a
// receiver. With no device known, automatic does not count as board IQ.
bool SettingsDialogState::boardIq() const
{
    if (rxSource == DvbRxSource::boardIq)
        return true;
    return rxSource == DvbRxSource::automatic && device && !device->rxPresent()
           && device->model().toLower().startsWith(QLatin1String("pluto"));
}

// Whether this computer does the demodulating. Automatic is the one source that can give false,
// and it does so unless boardIq() finds the Pluto case.
bool SettingsDialogState::iqHere() const
{
    return boardIq() || rxSource != DvbRxSource::automatic;
}

// Works out every row flag from the current state without changing it. The flags after the first
// are filled in even when the panel itself is off, so a caller must look at rows.panel too.
DvbPanelRows SettingsDialogState::panelRows() const
{
    DvbPanelRows rows;
    rows.panel = dvbtMode;
    const bool rtl = isRtlSource(rxSource);
    rows.boardLine = device.has_value();
    rows.pairing = device.has_value();
    // With a single board there is nothing to pick, so the list needs at least two.
    rows.discoveredBoards = boards.size() >= 2;
    if (device && !device->rxPresent())
        rows.receiverWarning = device->model().toLower().startsWith(QLatin1String("pluto"))
                                   ? QStringLiteral("Board receiver is unavailable. This app can demodulate the "
                                                    "board's IQ samples instead (Receiver below).")
                                   : QStringLiteral("Board receiver is unavailable.");
    if (device && !device->txPresent() && !rtl)
        rows.transmitterWarning = QStringLiteral("Board transmitter is unavailable.");
    rows.transmitterSection = !rtl;
    const bool status = !rtl && txStatus.has_value();
    rows.statusLine = status;
    // The board's own report decides once there is a status. Before that, a configured port 2
    // keeps the row visible so that the setting can still be seen and changed.
    rows.txPort = !rtl && (txStatus ? txStatus->rfPortSelect : txConfig.rfPort() == 2);
    rows.timeoutControls = status;
    // The status test must come first, because it guards the dereference of txStatus.
    rows.latencyLine = status && latencySummary(*txStatus).has_value();
    rows.gainSliders = status;
    rows.inhibit = status;
    rows.stopButton = !rtl && device && device->txPresent();

    const bool iq = iqHere();
    rows.rxPort = !iq;
    rows.rxGain = iq;
    rows.rtlDevice = iq && rxSource == DvbRxSource::rtlSdr;
    rows.rtlTcp = iq && rxSource == DvbRxSource::rtlTcp;
    rows.eightBit = iq && boardIq();
    rows.credit = iq;
    // The order matters: once the board's receiver and board IQ are ruled out, only the two
    // RTL-SDR sources are left for the last text.
    if (!iq)
        rows.rxNote = QStringLiteral("The board demodulates DVB-T and sends its stream; the app tunes the board's "
                                     "receiver to this frequency and bandwidth.");
    else if (boardIq())
        rows.rxNote = QStringLiteral("The board's raw IQ samples are demodulated on this computer. Receive pauses "
                                     "while the board transmits.");
    else
        rows.rxNote = QStringLiteral("The RTL-SDR samples at up to 2.4 Msps, so it can receive DVB-T channels up to "
                                     "2 MHz wide.");
    return rows;
}

// Transmit parameters.

std::optional<QString> SettingsDialogState::txFrequencyError(const QString &text)
{
    bool ok = false;
    const double mhz = text.trimmed().toDouble(&ok);
    // Written so that not-a-number fails too.
    if (ok && mhz >= minTxMhz && mhz <= maxTxMhz)
        return std::nullopt;
    return QStringLiteral("Enter ") + QString::number(qint64(minTxMhz)) + u'-' + QString::number(qint64(maxTxMhz))
           + QStringLiteral(" MHz.");
}

// The typed text is kept even when it is invalid, so the field shows what was entered, while
// txConfig holds on to the last valid frequency. Unlike chooseChannel(), this does not call
// changed().
void SettingsDialogState::editFrequency(const QString &text)
{
    frequency = text;
    if (!txFrequencyError(text))
        txConfig = txConfig.copyWith({.frequencyMhz = text.trimmed().toDouble()});
}

void SettingsDialogState::chooseChannel(double mhz)
{
    // The field gets three decimals, but the configuration below takes the unrounded value.
    frequency = fixedText(mhz, 3);
    txConfig = txConfig.copyWith({.frequencyMhz = mhz});
    changed();
}

void SettingsDialogState::setTxConfig(DvbTxConfig config)
{
    txConfig = std::move(config);
    changed();
}

bool SettingsDialogState::qamAllowed() const
{
    // Without a status the choice stays open; only a board that reports a status without fpgaV5
    // rules it out.
    return !txStatus || txStatus->fpgaV5;
}

qint64 SettingsDialogState::capacityBps() const
{
    try {
        return txConfig.muxrateBps();
    } catch (const std::invalid_argument &) {
        // A parameter combination that muxrateBps() rejects counts as no capacity, so
        // capacityLine() reports a shortage instead of letting the exception escape.
        return 0;
    }
}

DvbCapacityLine SettingsDialogState::capacityLine() const
{
    const qint64 capacity = capacityBps();
    const qint64 video = dvbtProfile.videoBitrateFor(capacity);
    // Video plus audio with 8 percent on top. For 1,300,000 bps of video: 1,396,000 * 1.08 =
    // 1,507,680 bps, or 1507.68 kbps.
    const double need = double(video + audioBps) * 1.08;
    DvbCapacityLine line;
    // Compared before rounding: 1508.021 kbps carries 1507.68 kbps.
    line.shortOfCapacity = double(capacity) / 1000 < need / 1000;
    // Rounding is for display alone. A capacity of 1507.6 kbps against a need of 1507.68 shows as
    // 1508 on both sides and still counts as short.
    line.text = QStringLiteral("Channel capacity ") + QString::number(qint64(roundHalfAway(double(capacity) / 1000)))
                + QStringLiteral(" kbps; the selected profile needs about ")
                + QString::number(qint64(roundHalfAway(need / 1000))) + QStringLiteral(" kbps.");
    if (line.shortOfCapacity)
        line.text += QStringLiteral(" Choose a lower profile or a faster mode, or the picture will break up.");
    return line;
}

QList<DvbProfileItem> SettingsDialogState::profileItems() const
{
    const qint64 capacity = capacityBps();
    QList<DvbProfileItem> items;
    for (DvbProfile profile : DvbProfile::all()) {
        // A profile that is not available here is left out unless it is the selected one, which
        // must stay in the list for the picker to show it.
        if (!dvbProfileAvailable(profile) && profile != dvbtProfile)
            continue;
        QString text = profile.displayLabel(dvbtHevc, capacity);
        const DvbEncoder encoder = profile.encoder();
        // The vaapi and qsv profiles are marked unless intelProfiles lists them, and
        // probeIntelProfiles() leaves that set empty.
        if ((encoder == DvbEncoder::vaapi || encoder == DvbEncoder::qsv) && !intelProfiles.contains(int(profile)))
            text += QStringLiteral(" (unavailable)");
        items.append({profile, text});
    }
    return items;
}

void SettingsDialogState::setProfile(DvbProfile profile)
{
    dvbtProfile = profile;
    changed();
}

void SettingsDialogState::setLowLatency(bool on)
{
    lowLatency = on;
    probeIntelProfiles();
    changed();
}

void SettingsDialogState::probeIntelProfiles()
{
    // No Intel encoder probe runs on this system; the generation still moves
    // so an answer could never land on a later choice.
    ++intelProbeSeq;
    intelProfiles.clear();
    probingIntel = false;
}

// Builds a slider description that is valid for any value: the value is clamped into the range and
// the text is made from the clamped value. A value of 25 in a range of -12 to 20 shows as 20.0 dB.
DvbGainSlider SettingsDialogState::gainSlider(double value, double minimum, double maximum, int divisions,
                                              bool saving)
{
    // std::clamp needs its lower bound not to exceed the upper one, so this has to run before the
    // slider is built.
    maximum = std::max(maximum, minimum);
    DvbGainSlider slider{minimum, maximum, divisions, std::clamp(value, minimum, maximum), QString(), true};
    slider.text = fixedText(slider.value, 1) + QStringLiteral(" dB");
    // A range of a single point leaves nothing to move, so the slider gets no divisions and is
    // disabled, whether or not a save is running.
    if (minimum == maximum) {
        slider.divisions = 0;
        slider.enabled = false;
    }
    if (saving)
        slider.enabled = false;
    return slider;
}

DvbGainSlider SettingsDialogState::attenuationSlider() const
{
    // The board's reported limit is the upper end, held within -89 to 0 dB; without a status the
    // upper end is 0. A limit of -89 collapses the range and disables the slider.
    const double maximum = txStatus ? std::clamp(txStatus->maxAttenDb, -89.0, 0.0) : 0.0;
    return gainSlider(attenuationDb, -89, maximum, 89, saving);
}

DvbGainSlider SettingsDialogState::iqGainSlider() const
{
    return gainSlider(iqGainDb, -12, 20, 32, saving);
}

// The time-out controls.

QList<DvbTimeoutChoice> SettingsDialogState::timeoutChoices() const
{
    // The set sorts the values and drops duplicates, so the board's current value lands in its
    // place: 90 appears as "90 s" between "1 min" and "2 min", while 120 adds nothing new.
    std::set<qint64> values;
    if (allowTimeoutOff)
        values.insert(0);
    for (qint64 s = 60; s <= 3600; s += 60)
        values.insert(s);
    // The current value is added even when it is not a whole minute, or is 0 while Off is not
    // allowed, so the picker can always show it.
    if (txTimeoutSeconds)
        values.insert(*txTimeoutSeconds);
    QList<DvbTimeoutChoice> choices;
    for (qint64 s : values) {
        const QString text = s == 0        ? QStringLiteral("Off")
                             : s % 60 == 0 ? QString::number(s / 60) + QStringLiteral(" min")
                                           : QString::number(s) + QStringLiteral(" s");
        choices.append({s, text});
    }
    return choices;
}

QString SettingsDialogState::timeoutNote() const
{
    // An unknown time-out does not compare equal to 0, so it gets the general text below.
    if (txTimeoutSeconds == 0)
        return QStringLiteral("The board transmits until you stop it.");
    QString note = QStringLiteral("The board stops transmitting after this long on the air. Applies immediately.");
    // A negative remaining time means there is no countdown to show.
    if (txStatus && txStatus->safety && txStatus->safety->totRemS >= 0)
        note += QStringLiteral(" Time left now: ") + dvbTotCountdown(txStatus->safety->totRemS) + u'.';
    return note;
}

QString SettingsDialogState::timeoutPickerKey() const
{
    // The key changes with the value, the Off permission or the sequence number; 600 seconds
    // without Off at sequence 3 ends in "600-false-3". An unknown time-out is written as -1, which
    // keeps it apart from 0 for Off.
    return QStringLiteral("dvb-tx-timeout-") + QString::number(txTimeoutSeconds.value_or(-1)) + u'-'
           + (allowTimeoutOff ? QStringLiteral("true") : QStringLiteral("false")) + u'-'
           + QString::number(txTimeoutKeySeq);
}

// Receive parameters.

QString SettingsDialogState::rxSourceLabel(DvbRxSource source)
{
    // There is no default case, so a compiler can warn when a new source lacks a label.
    switch (source) {
    case DvbRxSource::automatic: return QStringLiteral("The board's receiver (its IQ samples when it has none)");
    case DvbRxSource::boardIq: return QStringLiteral("Board IQ, demodulated in this app (Pluto+)");
    case DvbRxSource::rtlSdr: return QStringLiteral("RTL-SDR on USB");
    case DvbRxSource::rtlTcp: return QStringLiteral("RTL-SDR on an rtl_tcp server");
    }
    return {};
}

QList<double> SettingsDialogState::rxBandwidthChoices() const
{
    QList<double> choices;
    for (double mhz : kDvbBandwidthsMhz)
        if (!isRtlSource(rxSource) || mhz <= 2.0)
            choices.append(mhz);
    return choices;
}

double SettingsDialogState::shownRxBandwidth() const
{
    const QList<double> choices = rxBandwidthChoices();
    // A stored bandwidth that the current source does not offer is replaced by the last choice for
    // display only; rxBandwidthMhz is untouched. last() needs a non-empty list, so the table must
    // keep an entry of 2 MHz or less for the RTL-SDR sources.
    return choices.contains(rxBandwidthMhz) ? rxBandwidthMhz : choices.last();
}

void SettingsDialogState::setRxSource(DvbRxSource source)
{
    rxSource = source;
    // Lowers the stored value too, so 8 becomes 2 on a change to an RTL-SDR source. Going back to
    // the board does not restore the 8.
    if (isRtlSource(source) && rxBandwidthMhz > 2.0)
        rxBandwidthMhz = 2.0;
    changed();
}

// Lists the RTL-SDRs and stores the selector of the one to use: a single find is taken directly,
// several are offered for choice. One search runs at a time, and changed() is called at the start
// and end so that the busy state can be shown.
QCoro::Task<> SettingsDialogState::findRtlSdrs()
{
    if (findingRtlSdrs)
        co_return;
    findingRtlSdrs = true;
    dialogError.reset();
    changed();

    // The flag is copied into the coroutine because this object may be gone after an await. It
    // must be checked after each await before any member is touched.
    const auto alive = m_alive;
    std::optional<QList<OnAirDevice>> devices;
    try {
        // If this throws, devices stays empty, which the code below keeps apart from a successful
        // search that found nothing.
        devices = co_await m_inputs.listRtlSdrs();
    } catch (...) {
    }
    if (!*alive)
        co_return;
    if (!devices) {
        dialogError = QStringLiteral("Could not list RTL-SDRs. The OnAir receiver (onair-cli) is missing; set "
                                     "TOLVEX_ONAIR_CLI.");
    } else if (devices->isEmpty()) {
        dialogError = noRtlSdrFoundText();
    } else if (devices->size() == 1) {
        rtlDevice = devices->first().selector();
    } else {
        QStringList options;
        for (const OnAirDevice &found : *devices)
            options.append(found.name + QStringLiteral(" (") + found.selector() + u')');
        const QString title = QStringLiteral("RTL-SDR");
        std::optional<int> chosen;
        try {
            // The chooser is optional. If it is not set, throws or returns no choice, rtlDevice
            // keeps its earlier value.
            if (m_inputs.choose)
                chosen = co_await m_inputs.choose(title, options);
        } catch (...) {
        }
        if (!*alive)
            co_return;
        // The index comes from outside, so it is checked against the list before at() uses it.
        if (chosen && *chosen >= 0 && *chosen < devices->size())
            rtlDevice = devices->at(*chosen).selector();
    }
    // Reached by each outcome in which the object still exists, errors included; otherwise the
    // guard at the top would block later searches.
    findingRtlSdrs = false;
    changed();
}

}  // namespace tolvex
