#pragma once

#include "foundation/dvb_iq_receive.h"
#include "foundation/dvb_tx_config.h"
#include "foundation/overlay_styles.h"
#include "foundation/preferences_store.h"
#include "foundation/profiles.h"
#include "foundation/sdr_pairing.h"
#include "foundation/secure_store.h"

#include <QMap>
#include <QString>

#include <QCoroTask>

#include <optional>

namespace tolvex {

// Secure-store keys. The board uuid goes into a key exactly as given.
QString streamKeySecretKey();
QString boardPairingSecretKey(const QString &boardUuid);

// The station's whole configuration, one field per preference key, persisted
// in the preferences store and, for the stream key, in the secure store. A
// new object holds the defaults; `load` fills it in place and `save` writes
// it. Copies share the two stores.
class StationSettings {
public:
    StationSettings(PreferencesStore &preferences, SecureStore &secrets);

    QString callsign;
    QString streamKey;  // kept in the secure store, never in the preferences
    QString videoDevice = QStringLiteral("/dev/video0");
    QString audioDevice = QStringLiteral("default");
    QString speakerDevice;
    double speakerVolume = 100.0;  // percent, 0 to 100
    Quality quality = Quality::medium;
    DvbEncoder repeaterEncoder = DvbEncoder::software;
    DvbProfile dvbtProfile = DvbProfile::software480;
    bool dvbtHevc = false;
    int wpm = 25;
    bool cwEnabled = true;
    bool latencyTools = false;
    bool verboseDiagnostics = false;
    bool repeaterLowLatencyTransmit = false;
    // DVB mode; this system always supports DVB-T, so the stored flag is the
    // mode.
    bool dvbtMode = false;
    QString dvbtHost;
    QString dvbtUuid;
    double dvbtAttenuationDb = -20.0;  // -89 to 0
    double dvbtIqGainDb = 0.0;         // -12 to 20
    DvbTxConfig dvbtTx;
    DvbIqReceive dvbtRx;
    bool dvbtLowLatency = false;
    bool dvbtUdp = false;
    bool dvbtShowTxSummary = false;
    QString videoText;
    QMap<QString, double> micGainDb;  // audio device name to dB, -20 to 20
    SpectrumSettings spectrum;
    CallsignStyle callsignStyle;

    // Reads every setting into this object. Fails with a state error for a
    // preference stored with another type, for a secure store that cannot be
    // read ("Could not read the stream key from the secure store: ..."), or
    // when the legacy plain-text key cannot be removed.
    QCoro::Task<> load();

    // Validates, then writes every setting. Fails with a format error
    // carrying the first validation sentence, with the secure store's error,
    // or with "Could not persist station settings."; after a failure the
    // preferences and the stored key are as they were.
    QCoro::Task<> save();
    // Write only "dvbtTx", only "dvbtRx" or only "videoText".
    QCoro::Task<> saveDvbTx() const;
    QCoro::Task<> saveDvbRx() const;
    QCoro::Task<> saveVideoText() const;

    // The stored microphone gain for an audio device, 0 dB when none.
    double gainFor(const QString &audioDevice) const;

    // Whether `streamKey` is known to mirror the secure store: true once a
    // load has read the key or a save has written or deleted it. Until then
    // (a fresh object, or a load whose secure read failed) an empty stream
    // key means "unknown" and a save leaves the stored key alone.
    bool streamKeyKnown() const { return m_streamKeyKnown; }
    // A fresh object that is filled from `source` takes over whether the
    // stored key is known, so that emptying the key there clears it only
    // where the stored key was actually read.
    void takeStreamKeyStateFrom(const StationSettings &source)
    {
        m_streamKeyKnown = source.m_streamKeyKnown;
        m_unread = source.m_unread;
    }
    // Marks the values as not read from the stores (a start-up that could
    // not load them). Until a load reads every preference, a whole-object
    // save fails with "Could not persist station settings.": it would
    // overwrite the stored settings with defaults. The single-setting saves
    // stay allowed, as they write only what changed.
    void markUnread() { m_unread = true; }
    bool unread() const { return m_unread; }

    // The secure store this object saves its stream key to; the settings
    // dialog reads board pairings and the saved key from the same one.
    SecureStore &secureStore() const { return *m_secrets; }

    // Board pairings and the stream key, read by the board task manager
    // without loading the settings. Secure-store failures are passed on.
    static QCoro::Task<std::optional<SdrPairing>> loadBoardPairing(SecureStore &secrets,
                                                                   QString boardUuid);
    // Fails with "Connect to the board before pairing." for an empty uuid.
    static QCoro::Task<> saveBoardPairing(SecureStore &secrets, QString boardUuid,
                                          SdrPairing pairing);
    // An empty uuid does nothing.
    static QCoro::Task<> clearBoardPairing(SecureStore &secrets, QString boardUuid);
    static QCoro::Task<bool> hasStreamKey(SecureStore &secrets);
    // The stored key without surrounding white space; empty when none.
    static QCoro::Task<QString> readStreamKey(SecureStore &secrets);

private:
    PreferencesStore *m_preferences;
    SecureStore *m_secrets;
    bool m_streamKeyKnown = false;
    bool m_unread = false;
};

// Whether board discovery is offered: always, on this system.
bool supportsDvbDiscovery();

}  // namespace tolvex
