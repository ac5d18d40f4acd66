#pragma once

#include <board/dvb_client.h>
#include <board/dvb_device.h>
#include <board/dvb_tx_status.h>
#include <board/onair_dvb_receiver.h>
#include <foundation/clock.h>
#include <foundation/settings.h>
#include <settings/sdr_pairing_panel_state.h>

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace tolvex {

// The radio-source choice, derived from the DVB mode and the receive source.
enum class RadioSource { hls, board, rtlSdr };

// The dialog's text fields, each kept as the text the operator typed.
enum class SettingsTextField {
    callsign,
    streamKey,
    boardHost,
    camera,
    mic,
    frequency,
    rxFrequency,
    rxGain,
    rtlDevice,
    rtlTcp,
};

struct SpeakerEntry {
    QString value;  // empty: the system default
    QString text;
};

// What the dialog asks of the station screen and of the system. The screen
// passes the first two; the rest have defaults that serve the station and
// that tests replace.
struct SettingsDialogInputs {
    std::function<QCoro::Task<QStringList>()> speakerNames;
    std::function<void(double)> previewSpeakerVolume;
    // Fails when the capture devices cannot be listed.
    std::function<QCoro::Task<>()> listCameras;
    std::function<QCoro::Task<bool>()> nvencProbe;
    std::function<QCoro::Task<bool>()> amfProbe;
    // Searches the network for boards; by default the dialog client's search.
    std::function<QCoro::Task<QList<DvbDevice>>()> discoverBoards;
    // The RTL-SDRs the receiver tool lists; by default through the tool.
    std::function<QCoro::Task<QList<OnAirDevice>>()> listRtlSdrs;
    // Asks the operator a yes-or-no question; none answers no.
    std::function<QCoro::Task<bool>(QString title, QString text)> confirm;
    // Lets the operator pick one of the options; none or a dismissal gives none.
    std::function<QCoro::Task<std::optional<int>>(QString title, QStringList options)> choose;
};

// The capacity line under the transmit parameters.
struct DvbCapacityLine {
    QString text;
    bool shortOfCapacity = false;
};

struct DvbProfileItem {
    DvbProfile profile;
    QString text;
};

struct DvbTimeoutChoice {
    qint64 seconds;
    QString text;
};

// A gain slider's block: range, steps and the value shown.
struct DvbGainSlider {
    double minimum;
    double maximum;
    int divisions;
    double value;  // clamped into the range
    QString text;  // "-20.0 dB"
    bool enabled;
};

// Which rows of the board panel show now, from the working copies, the
// selected board and its transmitter status.
struct DvbPanelRows {
    bool panel = false;
    bool boardLine = false;
    bool pairing = false;
    bool discoveredBoards = false;
    std::optional<QString> receiverWarning;
    std::optional<QString> transmitterWarning;
    bool transmitterSection = false;
    bool statusLine = false;
    bool txPort = false;
    bool timeoutControls = false;
    bool latencyLine = false;
    bool gainSliders = false;
    bool inhibit = false;
    bool stopButton = false;
    // Receiver section.
    bool rxPort = false;
    bool rxGain = false;
    bool rtlDevice = false;
    bool rtlTcp = false;
    bool eightBit = false;
    bool credit = false;
    QString rxNote;
};

// The settings dialog's state, apart from its widgets: working copies of
// every setting, the busy flags, the board the dialog's own client is
// connected to, and the save. Nothing reaches the live settings before a
// save has persisted them.
class SettingsDialogState {
public:
    SettingsDialogState(StationSettings &settings, SettingsDialogInputs inputs, const Clock &clock,
                        TimerSource &timers);
    // Closes the board client; operations still waiting change nothing.
    ~SettingsDialogState();

    SettingsDialogState(const SettingsDialogState &) = delete;
    SettingsDialogState &operator=(const SettingsDialogState &) = delete;

    // Called after every change of the state, so the view can follow.
    std::function<void()> onChanged;
    // Called once a save has reached the live settings.
    std::function<void()> onSaved;

    // The start-up steps: speakers, encoder probes and the saved board.
    void start();
    // The dialog has closed: the board client is closed and answers that
    // arrive later change nothing.
    void close();
    bool isOpen() const { return *m_alive; }

    // Working copies.
    QString callsign;
    QString key;
    bool revealKey = false;
    QString boardHost;
    QString camera;
    QString mic;
    Quality quality;
    DvbEncoder repeaterEncoder = DvbEncoder::software;
    bool dvbtMode;
    DvbProfile dvbtProfile;
    bool dvbtHevc;
    bool lowLatency;
    bool udp;
    bool showTxSummary;
    double attenuationDb;
    double iqGainDb;
    DvbTxConfig txConfig;
    QString frequency;
    DvbRxSource rxSource;
    double rxBandwidthMhz;
    bool rxEightBit;
    std::optional<int> rxPort;
    QString rxFrequency;
    QString rxGain;
    QString rtlDevice;
    QString rtlTcp;
    bool findingRtlSdrs = false;
    QSet<int> intelProfiles;  // DvbProfile values; no probe runs here
    int intelProbeSeq = 0;
    bool probingIntel = false;

    // The board the dialog's own client talks to.
    DvbClient dvbClient;
    // The pairing panels' requests, which may still run once the dialog closed.
    std::shared_ptr<PairingRequests> pairingRequests = std::make_shared<PairingRequests>();
    std::optional<DvbDevice> device;
    std::optional<DvbTxStatus> txStatus;
    QList<DvbDevice> boards;
    bool discovering = false;
    bool connecting = false;
    std::optional<qint64> txTimeoutSeconds;
    bool settingTxTimeout = false;
    bool allowTimeoutOff = false;
    int txTimeoutKeySeq = 0;
    std::optional<QString> txTimeoutMessage;
    int pairingKeySeq = 0;

    std::optional<QString> dialogError;
    std::optional<QString> boardError;
    bool saving = false;
    bool showKey = false;
    bool cwEnabled;
    bool latencyTools;
    bool repeaterLowLatencyTx;
    bool verboseDiagnostics;
    QString speaker;
    double speakerVolume;
    QStringList speakers;
    QMap<QString, double> gains;
    int wpm;
    SpectrumSettings spectrum;
    CallsignStyle callsignStyle;
    bool nvencAvailable = false;
    bool amfAvailable = false;
    bool collectingDiagnostics = false;

    // The message under each field that the last save found invalid.
    QMap<SettingsTextField, QString> fieldErrors;

    QString &text(SettingsTextField field);
    // Whether the form shows the field now; only shown fields are checked.
    bool shows(SettingsTextField field) const;
    // "Use a single line." for text with a line break, else none.
    static std::optional<QString> fieldError(const QString &text);

    RadioSource radioSource() const;
    void setRadioSource(RadioSource source);

    // "System default", the delivered names, then a saved speaker that is
    // not connected; and the picker's identity.
    QList<SpeakerEntry> speakerEntries() const;
    QString speakerPickerKey() const;
    void setSpeakerVolume(double volume);

    QString mainActionText() const;
    bool mainActionEnabled() const;
    bool cancelEnabled() const { return !saving; }
    // The red line under the form, when there is one.
    std::optional<QString> errorLine() const;

    // The help dialog's text, from the working copies of the moment.
    QString helpText() const;

    // Validates, persists and only then updates the live settings.
    QCoro::Task<> save();
    // Connects the dialog's client to the board at `host`, or at the address
    // field's text.
    QCoro::Task<> connectBoard(std::optional<QString> host = std::nullopt);
    QCoro::Task<> selectBoard(DvbDevice board);
    QCoro::Task<> discoverBoards();
    QCoro::Task<> loadTxTimeout(DvbDevice board);
    QCoro::Task<> setTxTimeout(qint64 seconds);
    QCoro::Task<> stopDvbTx();
    QCoro::Task<> setDvbInhibit(bool inhibit);
    // A pairing made or dropped for `board`: the dialog client's token
    // follows it, and the board's status is read again with it.
    void pairingChanged(const DvbDevice &board, const std::optional<SdrPairing> &pairing);
    // The pairing panel's identity: it starts afresh when this changes.
    QString pairingPanelKey() const;

    static bool isRtlSource(DvbRxSource source);
    DvbPanelRows panelRows() const;

    // Transmit parameters.
    // "Enter 70-6000 MHz." unless the text reads as a finite number in range.
    static std::optional<QString> txFrequencyError(const QString &text);
    static constexpr double minTxMhz = 70;
    static constexpr double maxTxMhz = 6000;
    static constexpr double lowerChannelMhz = 435.25;
    static constexpr double upperChannelMhz = 437.75;
    // An edit of the frequency text; only a valid frequency reaches the configuration.
    void editFrequency(const QString &text);
    void chooseChannel(double mhz);
    void setTxConfig(DvbTxConfig config);
    bool qamAllowed() const;
    DvbCapacityLine capacityLine() const;
    QList<DvbProfileItem> profileItems() const;
    void setProfile(DvbProfile profile);
    void setLowLatency(bool on);
    void probeIntelProfiles();
    DvbGainSlider attenuationSlider() const;
    DvbGainSlider iqGainSlider() const;
    static DvbGainSlider gainSlider(double value, double minimum, double maximum, int divisions, bool saving);

    // The time-out controls.
    QList<DvbTimeoutChoice> timeoutChoices() const;
    QString timeoutNote() const;
    QString timeoutPickerKey() const;

    // Receive parameters.
    static QString rxSourceLabel(DvbRxSource source);
    QList<double> rxBandwidthChoices() const;
    // The bandwidth the dropdown shows; the field may hold another.
    double shownRxBandwidth() const;
    void setRxSource(DvbRxSource source);
    QCoro::Task<> findRtlSdrs();

    StationSettings &liveSettings() const { return m_settings; }
    const SettingsDialogInputs &inputs() const { return m_inputs; }
    // Shared with operations that may outlive the state: false once it is gone.
    std::shared_ptr<const bool> aliveFlag() const { return m_alive; }

private:
    // A failed board request, kept past the handler that caught it.
    struct BoardFailure {
        QString text;
        bool authRequired = false;
    };
    static BoardFailure boardFailure(const std::exception &error);
    QCoro::Task<> txTimeoutFailed(DvbDevice board, QString prefix, BoardFailure failure);
    bool stillSelected(const DvbDevice &board) const { return *m_alive && device && *device == board; }

    QCoro::Task<> loadSpeakers();
    QCoro::Task<> runProbes();
    QCoro::Task<> listCameras();
    void changed();
    // The fresh settings that a save persists, from the working copies.
    StationSettings freshSettings(const QString &host, const QString &uuid, double rxFrequencyMhz,
                                  std::optional<double> rxGainDb) const;
    void copyIntoLive(const StationSettings &fresh);

    bool showsTxParameters() const;
    bool boardIq() const;
    bool iqHere() const;
    qint64 capacityBps() const;

    StationSettings &m_settings;
    TimerSource &m_timers;
    SettingsDialogInputs m_inputs;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace tolvex
