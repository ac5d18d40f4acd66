/*
 * Holds the settings dialog's working copies, decides what the form shows, and turns the copies
 * into saved settings. The constructor copies the live settings, and start() launches independent
 * coroutines that fill in speakers, encoder flags and the board connection, each telling the view
 * through changed(). save() checks the copies, builds a fresh StationSettings, persists it, and
 * only then copies it into the live object. The coroutines share the m_alive flag: each keeps its
 * own reference and tests it after waiting, before it touches a member. The saving, connecting and
 * discovering flags drive the main button.
 */
#include "settings_dialog_state.h"

#include <foundation/app_log.h>
#include <foundation/number_text.h>
#include <foundation/platform_text.h>
#include <transmit/camera_feed.h>
#include <transmit/host_publisher.h>

#include <algorithm>
#include <cmath>

namespace tolvex {

namespace {

// A number the operator typed; text that is no finite number gives none.
std::optional<double> typedNumber(const QString &text)
{
    // The text is trimmed first, so " 437.5 " gives 437.5, while "" and "12x" fail the conversion.
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// A StationError carries its own message as a QString; for other exceptions the text of what() is
// read as UTF-8.
QString failureText(const std::exception &error)
{
    if (const auto *station = dynamic_cast<const StationError *>(&error))
        return station->message();
    return QString::fromUtf8(error.what());
}

// Joins version and build number, as in "v1.2 (34)"; with an empty build number the brackets go
// too, leaving "v1.2".
QString releaseVersionText()
{
    const QString version = QStringLiteral(TOLVEX_VERSION).trimmed();
    const QString build = QStringLiteral(TOLVEX_BUILD_NUMBER).trimmed();
    return QStringLiteral("v") + version + (build.isEmpty() ? QString() : QStringLiteral(" (") + build + u')');
}

// Fills only the members the caller left empty, so the methods here can call these five without
// testing them. The defaults for discoverBoards and listRtlSdrs need the state object and are set
// in the constructor body. confirm and choose stay empty when not given.
SettingsDialogInputs withDefaults(SettingsDialogInputs inputs)
{
    if (!inputs.speakerNames)
        inputs.speakerNames = []() -> QCoro::Task<QStringList> { co_return QStringList(); };
    if (!inputs.previewSpeakerVolume)
        inputs.previewSpeakerVolume = [](double) {};
    // The device list is thrown away: the dialog only needs to know whether listing fails.
    if (!inputs.listCameras)
        inputs.listCameras = []() -> QCoro::Task<> { (void)co_await cameraDevices(); };
    if (!inputs.nvencProbe)
        inputs.nvencProbe = nvencAvailable;
    if (!inputs.amfProbe)
        inputs.amfProbe = []() -> QCoro::Task<bool> { co_return false; };
    return inputs;
}

}  // namespace

// Numbers edited as text are formatted here, and a missing receive gain becomes empty text, which
// save() reads back as no gain. The spectrum and callsign style are taken with copy(), so that
// edits stay in this object. A new setting needs a line here, in freshSettings() and in
// copyIntoLive().
SettingsDialogState::SettingsDialogState(StationSettings &settings, SettingsDialogInputs inputs, const Clock &clock,
                                         TimerSource &timers)
    : callsign(settings.callsign),
      key(settings.streamKey),
      boardHost(settings.dvbtHost),
      camera(settings.videoDevice),
      mic(settings.audioDevice),
      quality(settings.quality),
      dvbtMode(settings.dvbtMode),
      dvbtProfile(settings.dvbtProfile),
      dvbtHevc(settings.dvbtHevc),
      lowLatency(settings.dvbtLowLatency),
      udp(settings.dvbtUdp),
      showTxSummary(settings.dvbtShowTxSummary),
      attenuationDb(settings.dvbtAttenuationDb),
      iqGainDb(settings.dvbtIqGainDb),
      txConfig(settings.dvbtTx),
      frequency(fixedText(settings.dvbtTx.frequencyMhz(), 3)),
      rxSource(settings.dvbtRx.source()),
      rxBandwidthMhz(settings.dvbtRx.bandwidthMhz()),
      rxEightBit(settings.dvbtRx.eightBit()),
      rxPort(settings.dvbtRx.rfPort()),
      rxFrequency(fixedText(settings.dvbtRx.frequencyMhz(), 3)),
      rxGain(settings.dvbtRx.gainDb() ? mhzText(*settings.dvbtRx.gainDb()) : QString()),
      rtlDevice(settings.dvbtRx.rtlDevice()),
      rtlTcp(settings.dvbtRx.rtlTcp()),
      dvbClient(clock, timers),
      cwEnabled(settings.cwEnabled),
      latencyTools(settings.latencyTools),
      repeaterLowLatencyTx(settings.repeaterLowLatencyTransmit),
      verboseDiagnostics(settings.verboseDiagnostics),
      speaker(settings.speakerDevice),
      speakerVolume(settings.speakerVolume),
      gains(settings.micGainDb),
      wpm(settings.wpm),
      spectrum(settings.spectrum.copy()),
      callsignStyle(settings.callsignStyle.copy()),
      m_settings(settings),
      m_timers(timers),
      m_inputs(withDefaults(std::move(inputs)))
{
    // These defaults capture this, so they belong to this one object; the class cannot be copied,
    // which keeps the pointer right.
    if (!m_inputs.discoverBoards)
        m_inputs.discoverBoards = [this] { return dvbClient.discover(); };
    if (!m_inputs.listRtlSdrs)
        m_inputs.listRtlSdrs = [this] { return listRtlSdrDevices(m_timers); };
}

// Harmless when the dialog has closed the state already, since close() acts only once.
SettingsDialogState::~SettingsDialogState()
{
    close();
}

void SettingsDialogState::close()
{
    // The flag doubles as the guard against a second close. It turns false before the client
    // closes, so a coroutine resumed from then on already finds the state closed.
    if (!*m_alive)
        return;
    *m_alive = false;
    dvbClient.close();
}

// The callback is optional; without a view the state still works.
void SettingsDialogState::changed()
{
    if (onChanged)
        onChanged();
}

// Nothing here is awaited, so a slow speaker list does not hold up the encoder probes or the board
// connection.
void SettingsDialogState::start()
{
    // Each runs on its own; a result that comes after the dialog closed is dropped.
    listCameras();
    loadSpeakers();
    runProbes();
    probeIntelProfiles();
    // Depends only on a saved address, not on DVB mode, so the board is also contacted when the
    // station is in repeater mode.
    if (!m_settings.dvbtHost.isEmpty())
        connectBoard(m_settings.dvbtHost);
}

QCoro::Task<> SettingsDialogState::listCameras()
{
    // The coroutine's own reference keeps the flag readable after the state object is gone;
    // reading m_alive after the wait would touch a destroyed member.
    const auto alive = m_alive;
    try {
        co_await m_inputs.listCameras();
    } catch (...) {
        if (*alive) {
            dialogError = QStringLiteral("Could not list cameras. Check FFmpeg and device permissions.");
            changed();
        }
    }
}

QCoro::Task<> SettingsDialogState::loadSpeakers()
{
    const auto alive = m_alive;
    QStringList names;
    try {
        names = co_await m_inputs.speakerNames();
    } catch (...) {
        // A failed listing is not reported. The picker then offers the system default and, if one
        // is saved, the speaker marked as not connected.
        co_return;
    }
    if (!*alive)
        co_return;
    speakers = names;
    changed();
}

QCoro::Task<> SettingsDialogState::runProbes()
{
    const auto alive = m_alive;
    bool nvenc = false;
    bool amf = false;
    // The probes run one after the other. If the first throws, the second is not run; if only the
    // second throws, the first result still counts.
    try {
        nvenc = co_await m_inputs.nvencProbe();
        amf = co_await m_inputs.amfProbe();
    } catch (...) {
    }
    // Both flags start out false, so when neither encoder is found there is nothing to store or
    // redraw.
    if (!*alive || !(nvenc || amf))
        co_return;
    nvencAvailable = nvenc;
    amfAvailable = amf;
    changed();
}

// Gives a reference to the working copy itself, so writing through it edits the state. It does not
// call changed(); that is left to the caller.
QString &SettingsDialogState::text(SettingsTextField field)
{
    switch (field) {
    case SettingsTextField::callsign: return callsign;
    case SettingsTextField::streamKey: return key;
    case SettingsTextField::boardHost: return boardHost;
    case SettingsTextField::camera: return camera;
    case SettingsTextField::mic: return mic;
    case SettingsTextField::frequency: return frequency;
    case SettingsTextField::rxFrequency: return rxFrequency;
    case SettingsTextField::rxGain: return rxGain;
    case SettingsTextField::rtlDevice: return rtlDevice;
    case SettingsTextField::rtlTcp: return rtlTcp;
    }
    // Reached only for a value outside the enumeration; a reference must still be returned.
    return callsign;
}

// save() validates by this answer, so a field hidden here can never block a save with an error the
// operator cannot see.
bool SettingsDialogState::shows(SettingsTextField field) const
{
    switch (field) {
    case SettingsTextField::callsign: return true;
    // In DVB mode the key is not needed, so it shows only once revealKey is set.
    case SettingsTextField::streamKey: return !dvbtMode || revealKey;
    case SettingsTextField::boardHost: return dvbtMode;
    case SettingsTextField::camera:
    case SettingsTextField::mic: return false;
    case SettingsTextField::frequency: return showsTxParameters();
    case SettingsTextField::rxFrequency: return dvbtMode;
    case SettingsTextField::rxGain: return dvbtMode && iqHere();
    case SettingsTextField::rtlDevice: return dvbtMode && rxSource == DvbRxSource::rtlSdr;
    case SettingsTextField::rtlTcp: return dvbtMode && rxSource == DvbRxSource::rtlTcp;
    }
    return false;
}

// Either character alone is enough, so Windows, Unix and bare carriage-return line breaks are all
// caught.
std::optional<QString> SettingsDialogState::fieldError(const QString &text)
{
    if (text.contains(u'\n') || text.contains(u'\r'))
        return QStringLiteral("Use a single line.");
    return std::nullopt;
}

// Nothing stores the choice itself. Outside DVB mode the receive source is ignored but kept.
RadioSource SettingsDialogState::radioSource() const
{
    if (!dvbtMode)
        return RadioSource::hls;
    return isRtlSource(rxSource) ? RadioSource::rtlSdr : RadioSource::board;
}

void SettingsDialogState::setRadioSource(RadioSource source)
{
    switch (source) {
    case RadioSource::hls:
        dvbtMode = false;
        break;
    case RadioSource::board:
        dvbtMode = true;
        // Only an RTL source is replaced; another receive source the operator had chosen survives
        // the switch.
        if (isRtlSource(rxSource))
            rxSource = DvbRxSource::automatic;
        break;
    case RadioSource::rtlSdr:
        dvbtMode = true;
        // Coming from a non-RTL source the bandwidth is capped at 2 MHz: 8 becomes 2, while 1.7
        // stays. If an RTL source is already set, source and bandwidth are left alone. Switching
        // back to the board does not restore the wider value.
        if (!isRtlSource(rxSource)) {
            rxSource = DvbRxSource::rtlSdr;
            rxBandwidthMhz = std::min(rxBandwidthMhz, 2.0);
        }
        break;
    }
    changed();
}

QList<SpeakerEntry> SettingsDialogState::speakerEntries() const
{
    QList<SpeakerEntry> entries{{QString(), QStringLiteral("System default")}};
    for (const QString &name : speakers)
        entries.append({name, name});
    // Keeps an unplugged speaker selectable, so the saved choice has an entry to show. With names
    // A and B and C saved, the list is System default, A, B, "C (not connected)".
    if (!speaker.isEmpty() && !speakers.contains(speaker))
        entries.append({speaker, speaker + QStringLiteral(" (not connected)")});
    return entries;
}

QString SettingsDialogState::speakerPickerKey() const
{
    // Counts the entries without the system default: three further entries give "speaker-3".
    return QStringLiteral("speaker-") + QString::number(speakerEntries().size() - 1);
}

void SettingsDialogState::setSpeakerVolume(double volume)
{
    speakerVolume = volume;
    // The preview is heard at once, but the live setting keeps its old volume until a save
    // succeeds.
    m_inputs.previewSpeakerVolume(volume);
    changed();
}

// Saving takes precedence when a board search or connection is also running. The text is "Save"
// exactly when mainActionEnabled() is true.
QString SettingsDialogState::mainActionText() const
{
    if (saving)
        return QStringLiteral("Saving...");
    if (connecting || discovering)
        return QStringLiteral("Connecting...");
    return QStringLiteral("Save");
}

bool SettingsDialogState::mainActionEnabled() const
{
    return !saving && !connecting && !discovering;
}

std::optional<QString> SettingsDialogState::errorLine() const
{
    // A dialog error hides a board error. The board error stays stored outside DVB mode and shows
    // again on return to it.
    if (dialogError)
        return dialogError;
    if (dvbtMode && boardError)
        return boardError;
    return std::nullopt;
}

QString SettingsDialogState::helpText() const
{
    // This local hides the member of the same name, hence this->quality below.
    QString quality;
    if (dvbtMode) {
        qint64 muxRate = 0;
        // A transmit configuration without a valid rate throws; the rate then stays 0 and the help
        // still opens.
        try {
            muxRate = txConfig.muxrateBps();
        } catch (const std::invalid_argument &) {
        }
        quality = dvbtProfile.displayLabel(dvbtHevc, muxRate) + u' '
                  + (dvbtHevc ? QStringLiteral("H.265") : QStringLiteral("H.264")) + QStringLiteral(" video + ")
                  + QString::number(96) + QStringLiteral(" Kbps audio");
    } else {
        quality = QString::number(this->quality.width()) + QStringLiteral("×") + QString::number(this->quality.height())
                  + QStringLiteral(" at ") + QString::number(30) + QStringLiteral(" fps / ")
                  + QString::number(this->quality.bitrate() / 1000) + QStringLiteral(" Kbps");
    }
    const QString encoding =
        dvbtMode ? QStringLiteral("DVB uses 48 kHz stereo AAC-LC; H.264 Main uses CBR, 29.97 fps, one-second keyframes, "
                                  "no B-frames or lookahead, and at most one second of VBV buffering. PTT release "
                                  "discards queued media and closes RTMP immediately.")
                 : QStringLiteral("H.264 Main / CBR, ") + platformEncoderName(false)
                       + QStringLiteral(", one-second keyframes, zerolatency; AAC at 44.1 kHz.");
    return QStringLiteral("Configure your licensed callsign and destination credentials before transmitting. Repeater "
                          "mode uses the secure stream key; DVB mode needs only a connected board.\n\n"
                          "Tap PTT to start, then tap again to send the automatic CW ID and stop. Incoming audio is "
                          "muted throughout transmission.\n\n"
                          "Camera: toggle on/off or cycle discovered devices. Double-tap the preview to enlarge.\n\n"
                          "Slideshow: choose up to 20 photos. They advance every five seconds with the real camera in "
                          "a bottom-right PiP. Tap the slide badge to stop.\n\n"
                          "Current quality: ")
           + quality + QStringLiteral(".\n") + encoding
           + QStringLiteral("\n\n480p Low: 800 Kbps\n720p Medium: 1500 Kbps\n1080p High: 2500 Kbps\n\n")
           + captureDeniedHelpText()
           + QStringLiteral("\n\nStream keys are held in the system credential store. Never share a key. ")
           + releaseVersionText();
}

// Builds the complete object to persist without changing the live one. The receive frequency and
// gain arrive as numbers because save() has already parsed their texts.
StationSettings SettingsDialogState::freshSettings(const QString &host, const QString &uuid, double rxFrequencyMhz,
                                                   std::optional<double> rxGainDb) const
{
    // A copy shares the live object's stores and whether its stored key is
    // known; every field a save writes is set below.
    StationSettings fresh = m_settings;
    fresh.takeStreamKeyStateFrom(m_settings);
    // Cleared in the copy only; copyIntoLive() does not carry this field, so the live object keeps
    // its own.
    fresh.videoText = QString();
    fresh.callsign = callsign.trimmed().toUpper();
    fresh.streamKey = key.trimmed();
    fresh.dvbtMode = dvbtMode;
    fresh.dvbtHost = host;
    fresh.dvbtUuid = uuid;
    fresh.dvbtAttenuationDb = attenuationDb;
    fresh.dvbtIqGainDb = iqGainDb;
    fresh.dvbtProfile = dvbtProfile;
    fresh.dvbtHevc = dvbtHevc;
    fresh.dvbtLowLatency = lowLatency;
    fresh.dvbtUdp = udp;
    fresh.dvbtShowTxSummary = showTxSummary;
    // A text that is no transmit frequency (possible only while its field is
    // hidden, so unchecked) keeps the frequency the configuration holds.
    fresh.dvbtTx = txConfig;
    // A valid text wins over the number in txConfig. With "7000", outside 70-6000 MHz, the
    // frequency in txConfig is saved instead.
    if (!txFrequencyError(frequency))
        fresh.dvbtTx = txConfig.copyWith({.frequencyMhz = frequency.trimmed().toDouble()});
    fresh.dvbtRx = DvbIqReceive({.source = rxSource,
                                 .frequencyMhz = rxFrequencyMhz,
                                 .bandwidthMhz = rxBandwidthMhz,
                                 .gainDb = rxGainDb,
                                 .rtlDevice = rtlDevice.trimmed(),
                                 .rtlTcp = rtlTcp.trimmed(),
                                 .eightBit = rxEightBit,
                                 .rfPort = rxPort});
    fresh.videoDevice = camera.trimmed();
    fresh.audioDevice = mic.trimmed();
    fresh.speakerDevice = speaker;
    fresh.speakerVolume = speakerVolume;
    fresh.quality = quality;
    fresh.repeaterEncoder = repeaterEncoder;
    fresh.cwEnabled = cwEnabled;
    fresh.latencyTools = latencyTools;
    fresh.repeaterLowLatencyTransmit = repeaterLowLatencyTx;
    fresh.verboseDiagnostics = verboseDiagnostics;
    fresh.micGainDb = gains;
    fresh.spectrum = spectrum.normalized();
    fresh.callsignStyle = callsignStyle;
    fresh.wpm = wpm;
    return fresh;
}

// Call only after fresh has been saved. It copies from fresh, not from the working copies, so the
// live settings get the trimmed, upper-cased and normalized values that were persisted. A field
// set in freshSettings() but forgotten here would be stored while the running station kept the old
// value.
void SettingsDialogState::copyIntoLive(const StationSettings &fresh)
{
    StationSettings &live = m_settings;
    live.callsign = fresh.callsign;
    live.streamKey = fresh.streamKey;
    // Taken after the save, so the live object gets the key state as the save left it.
    live.takeStreamKeyStateFrom(fresh);
    live.dvbtMode = fresh.dvbtMode;
    live.dvbtHost = fresh.dvbtHost;
    live.dvbtUuid = fresh.dvbtUuid;
    live.dvbtAttenuationDb = fresh.dvbtAttenuationDb;
    live.dvbtIqGainDb = fresh.dvbtIqGainDb;
    live.dvbtProfile = fresh.dvbtProfile;
    live.dvbtHevc = fresh.dvbtHevc;
    live.dvbtLowLatency = fresh.dvbtLowLatency;
    live.dvbtUdp = fresh.dvbtUdp;
    live.dvbtShowTxSummary = fresh.dvbtShowTxSummary;
    live.dvbtTx = fresh.dvbtTx;
    live.dvbtRx = fresh.dvbtRx;
    live.videoDevice = fresh.videoDevice;
    live.audioDevice = fresh.audioDevice;
    live.speakerDevice = fresh.speakerDevice;
    live.speakerVolume = fresh.speakerVolume;
    live.quality = fresh.quality;
    live.repeaterEncoder = fresh.repeaterEncoder;
    live.cwEnabled = fresh.cwEnabled;
    live.latencyTools = fresh.latencyTools;
    live.repeaterLowLatencyTransmit = fresh.repeaterLowLatencyTransmit;
    live.verboseDiagnostics = fresh.verboseDiagnostics;
    live.micGainDb = fresh.micGainDb;
    live.spectrum = fresh.spectrum;
    live.callsignStyle = fresh.callsignStyle;
    live.wpm = fresh.wpm;
}

// The early returns before step 4 leave the saving flag alone; each later path must clear it while
// the state is alive, or the buttons stay disabled.
QCoro::Task<> SettingsDialogState::save()
{
    if (saving)
        co_return;

    // 1. Shown fields only; a hidden one keeps whatever it holds.
    fieldErrors.clear();
    // The bound is the last enumerator, so a field added after rtlTcp needs a new bound to be
    // checked.
    for (int i = 0; i <= int(SettingsTextField::rtlTcp); ++i) {
        const auto field = SettingsTextField(i);
        if (!shows(field))
            continue;
        // A line break is reported first; the frequency range is tested only when the text is a
        // single line.
        if (std::optional<QString> error = fieldError(text(field)))
            fieldErrors.insert(field, *error);
        else if (field == SettingsTextField::frequency && (error = txFrequencyError(frequency)))
            fieldErrors.insert(field, *error);
    }
    if (!fieldErrors.isEmpty()) {
        changed();
        co_return;
    }

    // 2. The board identity to save.
    const QString host = boardHost.trimmed();
    // Case is ignored, so "Board.local" typed by hand matches a connected "board.local".
    const bool matchesBoard = device && device->host().compare(host, Qt::CaseInsensitive) == 0;
    // A connected board supplies its own identity. Without one, an unchanged address keeps the
    // saved identity, and a changed address gets none, so the old board's identity is never stored
    // with a new address.
    const QString uuid = matchesBoard                  ? device->uuid()
                         : host == m_settings.dvbtHost ? m_settings.dvbtUuid
                                                       : QString();

    // 3.
    if (dvbtMode && !matchesBoard) {
        dialogError = QStringLiteral("Connect to the selected DVB board before saving.");
        changed();
        co_return;
    }

    // 4.
    saving = true;
    // An earlier message stays until the field and board checks have passed.
    dialogError.reset();
    changed();

    // 5. Checked in repeater mode too, so stored receive settings stay readable.
    const std::optional<double> rxMhz = typedNumber(rxFrequency);
    const QString gainText = rxGain.trimmed();
    // Empty text means no gain and is valid; "12.5" gives 12.5, and "abc" gives nothing and is
    // refused below.
    const std::optional<double> gainDb = gainText.isEmpty() ? std::nullopt : typedNumber(gainText);
    if (!rxMhz || (!gainText.isEmpty() && !gainDb)) {
        saving = false;
        dialogError = QStringLiteral("Enter the DVB receive frequency and gain as numbers.");
        changed();
        co_return;
    }

    // 6. and 7.
    StationSettings fresh = freshSettings(host, uuid, *rxMhz, gainDb);
    const auto alive = m_alive;
    // The outcome is kept in a local, so the state is not touched before the alive check.
    std::optional<QString> failure;
    try {
        co_await fresh.save();
    } catch (const FormatError &error) {
        // This message is shown as it stands; other failures get a prefix saying that the save
        // failed.
        failure = error.message();
    } catch (const std::exception &error) {
        failure = QStringLiteral("Could not save settings: ") + failureText(error);
    }
    // The dialog cannot be dismissed while saving, so a dialog that is gone
    // now went with the screen that owns the live settings: leave them be.
    if (!*alive)
        co_return;

    // 8. and 9.
    if (failure) {
        // The live settings are untouched and the working copies keep the edits, so the operator
        // can try again.
        dialogError = failure;
    } else {
        copyIntoLive(fresh);
        verboseDiagnosticsSetting = fresh.verboseDiagnostics;
    }
    // 10.
    saving = false;
    // saving is already false here, so the view unlocks, and a handler of onSaved can close the
    // dialog, which refuses to close during a save.
    changed();
    if (!failure && onSaved)
        onSaved();
}

}  // namespace tolvex
