#pragma once

#include <board/dvb_client.h>
#include <board/dvb_device.h>
#include <board/dvb_tx_status.h>
#include <foundation/clock.h>
#include <foundation/settings.h>

#include <QList>
#include <QMap>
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

    // The board the dialog's own client talks to.
    DvbClient dvbClient;
    std::optional<DvbDevice> device;
    std::optional<DvbTxStatus> txStatus;
    QList<DvbDevice> boards;
    bool discovering = false;
    bool connecting = false;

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

    StationSettings &liveSettings() const { return m_settings; }
    const SettingsDialogInputs &inputs() const { return m_inputs; }
    // Shared with operations that may outlive the state: false once it is gone.
    std::shared_ptr<const bool> aliveFlag() const { return m_alive; }

private:
    QCoro::Task<> loadSpeakers();
    QCoro::Task<> runProbes();
    QCoro::Task<> listCameras();
    void changed();
    // The fresh settings that a save persists, from the working copies.
    StationSettings freshSettings(const QString &host, const QString &uuid, double rxFrequencyMhz,
                                  std::optional<double> rxGainDb) const;
    void copyIntoLive(const StationSettings &fresh);

    StationSettings &m_settings;
    SettingsDialogInputs m_inputs;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace tolvex
