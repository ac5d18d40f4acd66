/*
 * Fills one settings object from two stores and writes it back: the stream key lives in the secure
 * store, the other fields in the preferences. load reads the preferences first and the secret
 * after them, and records in m_unread and m_streamKeyKnown how far it got. save consults both
 * flags, so values that were not read cannot overwrite or delete stored ones; it validates, writes
 * the preferences as one batch and the secret last, and puts the batch back if the secret fails.
 * Board pairings go through static methods that need only a SecureStore.
 */
#include "settings.h"

#include "app_log.h"
#include "endpoints.h"
#include "errors.h"
#include "json_nesting.h"
#include "morse.h"

#include <QRegularExpression>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace tolvex {

namespace {

using Json = nlohmann::ordered_json;

const QString legacyStreamKey = QStringLiteral("streamKey");
const QStringList legacyLatencyKeys{QStringLiteral("latencyStampTx"),
                                    QStringLiteral("latencyStampRx"),
                                    QStringLiteral("latencyOnVideo")};

// Names of per-board secrets that are deleted here but never read or written: uuid "ab12" gives
// "tolvex.dvbt.ab12.txToken".
QString legacyTxTokenKey(const QString &uuid)
{
    return QStringLiteral("tolvex.dvbt.") + uuid + QStringLiteral(".txToken");
}

QString legacyRtmpKeyKey(const QString &uuid)
{
    return QStringLiteral("tolvex.dvbt.") + uuid + QStringLiteral(".rtmpKey");
}

// toUtf8 yields valid UTF-8 even for an unpaired surrogate, which matters because dump() throws on
// invalid bytes. Passing the size keeps an embedded NUL.
std::string utf8(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QString jsonText(const Json &json)
{
    return QString::fromStdString(json.dump());
}

// None for text that is not JSON, or nested deeper than any the station writes.
std::optional<Json> parsedJson(const QString &text)
{
    Json json = parseJsonWithin(text.toUtf8());
    if (json.is_discarded())
        return std::nullopt;
    return json;
}

// Typed reads: an absent key gives none; a value of another kind fails the
// load, as the store keeps kinds apart on purpose.
template <typename T>
std::optional<T> stored(const PreferencesStore &store, const QString &key)
{
    const auto value = store.value(key);
    if (!value)
        return std::nullopt;
    if (const T *held = std::get_if<T>(&*value))
        return *held;
    // Nothing is converted: a speed kept as a double where load asks for qint64 ends here, so save
    // must write each key as the type load reads.
    throw StateError(QStringLiteral("The stored setting \"") + key
                     + QStringLiteral("\" has an unexpected type."));
}

// Keys that only earlier versions wrote count only when they hold what those
// versions wrote.
template <typename T>
std::optional<T> storedLegacy(const PreferencesStore &store, const QString &key)
{
    const auto value = store.value(key);
    if (!value)
        return std::nullopt;
    if (const T *held = std::get_if<T>(&*value))
        return *held;
    return std::nullopt;
}

// An absent key leaves the field as it was: the default in a new object, the earlier value when
// load runs again.
void readText(const PreferencesStore &store, const QString &key, QString &field)
{
    if (const auto value = stored<QString>(store, key))
        field = *value;
}

void readBool(const PreferencesStore &store, const QString &key, bool &field)
{
    if (const auto value = stored<bool>(store, key))
        field = *value;
}

void readDouble(const PreferencesStore &store, const QString &key, double &field, double low,
                double high)
{
    // Out-of-range values are pulled in rather than refused: a stored attenuation of -100 becomes
    // -89.
    if (const auto value = stored<double>(store, key))
        field = std::clamp(*value, low, high);
}

// Damaged text gives an empty map, while a bad entry costs only itself: {"usb": 35, "hdmi": "x"}
// gives 20 dB for usb and nothing for hdmi.
QMap<QString, double> decodeMicGains(const QString &text)
{
    QMap<QString, double> gains;
    const auto json = parsedJson(text);
    if (!json || !json->is_object())
        return gains;
    for (const auto &[name, value] : json->items()) {
        if (value.is_number())
            gains.insert(QString::fromStdString(name), std::clamp(value.get<double>(), -20.0, 20.0));
    }
    return gains;
}

QString encodeMicGains(const QMap<QString, double> &gains)
{
    Json json = Json::object();
    for (auto it = gains.cbegin(); it != gains.cend(); ++it)
        json[utf8(it.key())] = it.value();
    return jsonText(json);
}

// Deletes a secure-store entry. The keychain's missing-entitlement status
// (-34018) means there is nothing this process may delete, which counts as
// done.
QCoro::Task<> deleteSecret(SecureStore &secrets, QString key)
{
    try {
        co_await secrets.remove(key);
    } catch (const StationError &error) {
        if (!error.message().contains(QStringLiteral("-34018")))
            throw;
    } catch (const std::exception &error) {
        if (!QString::fromUtf8(error.what()).contains(QStringLiteral("-34018")))
            throw;
    }
}

// The uuid is taken by value so that it lives in the coroutine frame across both waits; secrets is
// a reference and must outlive the task. If the first deletion throws, the second is not tried.
QCoro::Task<> deleteLegacyBoardSecrets(SecureStore &secrets, QString uuid)
{
    co_await deleteSecret(secrets, legacyTxTokenKey(uuid));
    co_await deleteSecret(secrets, legacyRtmpKeyKey(uuid));
}

// The board's host goes into every URL the station builds for the board, so
// it must name a host and nothing else: letters, digits, dots, hyphens and
// underscores. A port, a path, credentials ("@"), a query, a fragment or an
// escape would change which host such a URL reaches.
QString validatedDvbHost(const QString &host)
{
    static const QRegularExpression hostName(
        QStringLiteral("^[A-Za-z0-9_](?:[A-Za-z0-9_.-]*[A-Za-z0-9_])?$"));
    const QString trimmed = host.trimmed();
    // The second check has QUrl read the host back out. A name it would parse or rewrite into
    // another host fails the comparison even if the pattern accepts its characters. Case is
    // ignored because QUrl lowercases hosts.
    const QUrl probe(QStringLiteral("http://") + trimmed + QStringLiteral(":8087/"),
                     QUrl::StrictMode);
    if (!hostName.match(trimmed).hasMatch() || !probe.isValid()
        || probe.host().compare(trimmed, Qt::CaseInsensitive) != 0)
        throw FormatError(QStringLiteral("Enter a valid DVB board IP address or hostname."));
    return trimmed;
}

}  // namespace

QString streamKeySecretKey()
{
    return QStringLiteral("tolvex.prototype.streamKey");
}

QString boardPairingSecretKey(const QString &boardUuid)
{
    return QStringLiteral("tolvex.board.") + boardUuid + QStringLiteral(".pairing");
}

bool supportsDvbDiscovery()
{
    return true;
}

// Only pointers to the two stores are kept, so both must outlive this object and its copies.
// Pointers, unlike reference members, leave the settings assignable.
StationSettings::StationSettings(PreferencesStore &preferences, SecureStore &secrets)
    : m_preferences(&preferences), m_secrets(&secrets)
{
}

double StationSettings::gainFor(const QString &audioDevice) const
{
    return micGainDb.value(audioDevice, 0.0);
}

QCoro::Task<> StationSettings::load()
{
    const PreferencesStore &store = *m_preferences;
    // Cleared once every preference has been read.
    m_unread = true;

    readText(store, QStringLiteral("callsign"), callsign);
    readText(store, QStringLiteral("videoDevice"), videoDevice);
    readText(store, QStringLiteral("audioDevice"), audioDevice);
    readText(store, QStringLiteral("speakerDevice"), speakerDevice);
    readDouble(store, QStringLiteral("speakerVolume"), speakerVolume, 0.0, 100.0);
    if (const auto name = stored<QString>(store, QStringLiteral("quality")))
        quality = Quality::fromName(*name).value_or(Quality::medium);
    if (const auto name = stored<QString>(store, QStringLiteral("repeaterEncoder")))
        repeaterEncoder = repeaterEncoderFromName(*name);
    if (const auto name = stored<QString>(store, QStringLiteral("dvbtProfile")))
        dvbtProfile = DvbProfile::fromName(*name);
    readBool(store, QStringLiteral("dvbtHevc"), dvbtHevc);
    // The clamp has to come before the cast: 4294967321 cut to 32 bits would be 25, a valid speed,
    // while clamped it is 2147483647, which save refuses.
    if (const auto value = stored<qint64>(store, QStringLiteral("wpm"))) {
        // Not clamped to the Morse range: save rejects a bad speed with its
        // sentence. Only what an int cannot hold is brought within it.
        wpm = static_cast<int>(std::clamp<qint64>(*value, std::numeric_limits<int>::min(),
                                                  std::numeric_limits<int>::max()));
    }
    readBool(store, QStringLiteral("cwEnabled"), cwEnabled);
    // The old flags are consulted only while the new key is absent, so a stored false is not
    // turned back on by a leftover true. Once save has written latencyTools, the old keys have no
    // effect.
    if (const auto value = stored<bool>(store, QStringLiteral("latencyTools"))) {
        latencyTools = *value;
    } else {
        for (const QString &key : legacyLatencyKeys) {
            if (storedLegacy<bool>(store, key).value_or(false))
                latencyTools = true;
        }
    }
    readBool(store, QStringLiteral("verboseDiagnostics"), verboseDiagnostics);
    readBool(store, QStringLiteral("repeaterLowLatencyTransmit"), repeaterLowLatencyTransmit);
    readBool(store, QStringLiteral("dvbtMode"), dvbtMode);
    readText(store, QStringLiteral("dvbtHost"), dvbtHost);
    readText(store, QStringLiteral("dvbtUuid"), dvbtUuid);
    readDouble(store, QStringLiteral("dvbtAttenuationDb"), dvbtAttenuationDb, -89.0, 0.0);
    readDouble(store, QStringLiteral("dvbtIqGainDb"), dvbtIqGainDb, -12.0, 20.0);
    if (const auto text = stored<QString>(store, QStringLiteral("dvbtTx"))) {
        // Text that does not parse resets the field to its defaults, unlike an absent key, which
        // leaves the field alone. dvbtRx below follows the same rule.
        const auto json = parsedJson(*text);
        dvbtTx = json ? DvbTxConfig::fromJson(*json) : DvbTxConfig();
    }
    if (const auto text = stored<QString>(store, QStringLiteral("dvbtRx"))) {
        const auto json = parsedJson(*text);
        dvbtRx = json ? DvbIqReceive::fromJson(*json) : DvbIqReceive();
    }
    readBool(store, QStringLiteral("dvbtLowLatency"), dvbtLowLatency);
    readBool(store, QStringLiteral("dvbtUdp"), dvbtUdp);
    readBool(store, QStringLiteral("dvbtShowTxSummary"), dvbtShowTxSummary);
    readText(store, QStringLiteral("videoText"), videoText);
    if (const auto text = stored<QString>(store, QStringLiteral("micGainDb")))
        micGainDb = decodeMicGains(*text);
    if (const auto text = stored<QString>(store, QStringLiteral("spectrum")))
        spectrum = SpectrumSettings::decode(*text);
    if (const auto text = stored<QString>(store, QStringLiteral("callsignStyle")))
        callsignStyle = CallsignStyle::decode(*text);
    // Cleared before the keyring is asked: with the preferences read, save is allowed even if the
    // secret cannot be read, and m_streamKeyKnown alone then protects the stored key.
    m_unread = false;

    // A keyring that cannot be read is not an empty one: say so, and make
    // sure a later save cannot take the empty field for "delete the key".
    std::optional<QString> storedKey;
    try {
        storedKey = co_await m_secrets->read(streamKeySecretKey());
    } catch (const StationError &error) {
        streamKey.clear();
        m_streamKeyKnown = false;
        throw StateError(QStringLiteral("Could not read the stream key from the secure store: ")
                         + error.message());
    }
    streamKey = storedKey.value_or(QString());
    m_streamKeyKnown = true;
    AppLog::setStreamKey(streamKey);

    if (!dvbtUuid.isEmpty())
        co_await deleteLegacyBoardSecrets(*m_secrets, dvbtUuid);

    // Moves a plain-text key into the secure store. The write comes before the removal below, so
    // if it throws, the preference still holds the key and the next load can try again. A key
    // already in the secure store wins, and the plain one is then just removed.
    const auto plainKey = storedLegacy<QString>(store, legacyStreamKey);
    if (streamKey.isEmpty() && plainKey && !plainKey->isEmpty()) {
        co_await m_secrets->write(streamKeySecretKey(), *plainKey);
        streamKey = *plainKey;
        AppLog::setStreamKey(streamKey);
    }
    // Tested with contains rather than plainKey, so that an empty value or one of another type is
    // removed too.
    if (store.contains(legacyStreamKey)) {
        if (!m_preferences->remove(legacyStreamKey))
            throw StateError(QStringLiteral("Could not remove legacy plaintext credential."));
    }
}

QCoro::Task<> StationSettings::save()
{
    // This and the checks down to morseTiming run before anything is written or deleted, so a
    // refused value leaves both stores untouched.
    if (m_unread)
        throw StateError(QStringLiteral("Could not persist station settings."));
    (void)hlsEndpoint();
    if (!streamKey.isEmpty())
        (void)rtmpEndpoint(repeaterRtmpServer(), streamKey);
    // A known board needs a valid host even with dvbtMode off. Without a uuid only DVB mode is
    // refused, so a station that does not use DVB can save with no board.
    if (!dvbtUuid.isEmpty())
        (void)validatedDvbHost(dvbtHost);
    else if (dvbtMode)
        throw FormatError(QStringLiteral("Discover or enter a DVB board first."));
    if (dvbtMode)
        dvbtRx.validate();
    if (wpm < 10 || wpm > 40)
        throw FormatError(QStringLiteral("Morse speed must be between 10 and 40 WPM."));
    if (cwEnabled)
        (void)morseTiming(callsign);

    // Keys only earlier versions wrote go first: losing them changes nothing
    // a later load would not remove anyway.
    if (!dvbtUuid.isEmpty())
        co_await deleteLegacyBoardSecrets(*m_secrets, dvbtUuid);

    // Key names and types must match what load reads: wpm goes in as qint64 because load throws on
    // any other type. The two entries with std::nullopt are keys load does not read; listing them
    // puts their old values into previous as well, so a rollback covers them.
    const std::vector<PreferenceChange> changes{
        {QStringLiteral("callsign"), callsign},
        {QStringLiteral("videoDevice"), videoDevice},
        {QStringLiteral("audioDevice"), audioDevice},
        {QStringLiteral("speakerDevice"), speakerDevice},
        {QStringLiteral("speakerVolume"), speakerVolume},
        {QStringLiteral("quality"), quality.name()},
        {QStringLiteral("repeaterEncoder"), repeaterEncoder.name()},
        {QStringLiteral("dvbtProfile"), dvbtProfile.name()},
        {QStringLiteral("dvbtHevc"), dvbtHevc},
        {QStringLiteral("wpm"), qint64(wpm)},
        {QStringLiteral("cwEnabled"), cwEnabled},
        {QStringLiteral("latencyTools"), latencyTools},
        {QStringLiteral("verboseDiagnostics"), verboseDiagnostics},
        {QStringLiteral("repeaterLowLatencyTransmit"), repeaterLowLatencyTransmit},
        {QStringLiteral("dvbtMode"), dvbtMode},
        {QStringLiteral("dvbtHost"), dvbtHost},
        {QStringLiteral("dvbtUuid"), dvbtUuid},
        {QStringLiteral("dvbtLowLatency"), dvbtLowLatency},
        {QStringLiteral("dvbtUdp"), dvbtUdp},
        {QStringLiteral("dvbtShowTxSummary"), dvbtShowTxSummary},
        {QStringLiteral("dvbtAttenuationDb"), dvbtAttenuationDb},
        {QStringLiteral("dvbtIqGainDb"), dvbtIqGainDb},
        {QStringLiteral("dvbtTx"), jsonText(dvbtTx.toJson())},
        {QStringLiteral("dvbtRx"), jsonText(dvbtRx.toJson())},
        {QStringLiteral("dvbtFrequencyMhz"), std::nullopt},
        {QStringLiteral("dvbtBandwidthMhz"), std::nullopt},
        {QStringLiteral("micGainDb"), encodeMicGains(micGainDb)},
        {QStringLiteral("spectrum"), spectrum.normalized().encode()},
        {QStringLiteral("callsignStyle"), callsignStyle.encode()},
    };
    // Must be taken before apply, or it would record the new values. A key not yet stored is
    // recorded as none.
    std::vector<PreferenceChange> previous;
    previous.reserve(changes.size());
    for (const PreferenceChange &change : changes)
        previous.push_back({change.key, m_preferences->value(change.key)});

    // One atomic write for all 29: either every change is kept or none.
    if (!m_preferences->apply(changes))
        throw StateError(QStringLiteral("Could not persist station settings."));

    // The secret goes last, so a refused keyring write can be undone by
    // putting the preferences back: a failed save leaves both stores as they
    // were.
    try {
        // An empty field deletes the stored key only when that key is known; otherwise neither
        // branch runs and the stored key stays. The log is told after the store has accepted the
        // change, so a throw leaves it with the former key.
        if (!streamKey.isEmpty()) {
            co_await m_secrets->write(streamKeySecretKey(), streamKey);
            m_streamKeyKnown = true;
            AppLog::setStreamKey(streamKey);
        } else if (m_streamKeyKnown) {
            co_await deleteSecret(*m_secrets, streamKeySecretKey());
            AppLog::setStreamKey({});
        }
    } catch (...) {
        (void)m_preferences->apply(previous);
        // Passes on the store's own error once the preferences are back. The rollback has to be a
        // plain call, since C++ forbids co_await in a catch handler.
        throw;
    }
}

QCoro::Task<> StationSettings::saveDvbTx() const
{
    if (!m_preferences->set(QStringLiteral("dvbtTx"), jsonText(dvbtTx.toJson())))
        throw StateError(QStringLiteral("Could not persist DVB transmit settings."));
    // With no wait in the body, this statement is what makes the function a coroutine; a throw
    // above therefore reaches the caller through the task, when it is awaited.
    co_return;
}

QCoro::Task<> StationSettings::saveDvbRx() const
{
    if (!m_preferences->set(QStringLiteral("dvbtRx"), jsonText(dvbtRx.toJson())))
        throw StateError(QStringLiteral("Could not persist DVB receive settings."));
    co_return;
}

QCoro::Task<> StationSettings::saveVideoText() const
{
    if (!m_preferences->set(QStringLiteral("videoText"), videoText))
        throw StateError(QStringLiteral("Could not persist the video text."));
    co_return;
}

QCoro::Task<std::optional<SdrPairing>> StationSettings::loadBoardPairing(SecureStore &secrets,
                                                                         QString boardUuid)
{
    if (boardUuid.isEmpty())
        co_return std::nullopt;
    const auto text = co_await secrets.read(boardPairingSecretKey(boardUuid));
    if (!text)
        co_return std::nullopt;
    // Damaged or malformed text counts as no pairing, whereas a failed read throws from
    // secrets.read, so the caller can tell "not paired" from "could not look".
    const auto json = parsedJson(*text);
    if (!json)
        co_return std::nullopt;
    auto pairing = SdrPairing::fromJson(*json);
    if (pairing)
        AppLog::rememberSecret(pairing->token);
    co_return pairing;
}

QCoro::Task<> StationSettings::saveBoardPairing(SecureStore &secrets, QString boardUuid,
                                                SdrPairing pairing)
{
    if (boardUuid.isEmpty())
        throw FormatError(QStringLiteral("Connect to the board before pairing."));
    AppLog::rememberSecret(pairing.token);
    co_await secrets.write(boardPairingSecretKey(boardUuid), jsonText(pairing.toJson()));
}

QCoro::Task<> StationSettings::clearBoardPairing(SecureStore &secrets, QString boardUuid)
{
    // Without this the key would be "tolvex.board..pairing", which belongs to no board.
    if (boardUuid.isEmpty())
        co_return;
    co_await deleteSecret(secrets, boardPairingSecretKey(boardUuid));
}

QCoro::Task<bool> StationSettings::hasStreamKey(SecureStore &secrets)
{
    // A failure falls through to the full read below instead of being handled in the catch block,
    // where co_await is not allowed. If that read fails too, its error reaches the caller, so
    // false means that the store did answer.
    try {
        co_return co_await secrets.contains(streamKeySecretKey());
    } catch (...) {
    }
    co_return !(co_await readStreamKey(secrets)).isEmpty();
}

QCoro::Task<QString> StationSettings::readStreamKey(SecureStore &secrets)
{
    const auto key = co_await secrets.read(streamKeySecretKey());
    co_return key.value_or(QString()).trimmed();
}

}  // namespace tolvex
