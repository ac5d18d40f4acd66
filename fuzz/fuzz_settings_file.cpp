// The station's settings file, "preferences.json", as anyone who can write
// the file may have left it, and what it holds: the texts of JSON inside it
// (the transmit and receive parameters, the overlay styles, the microphone
// gains). The input is the whole file. The store opens it, the settings load
// from it; settings that load are saved and load again the same, and one
// changed preference rewrites the whole file, which reads back with it. A
// file may only be refused with the station's own errors.

#include "fuzz_support.h"

#include "fake_secure_store.h"
#include "foundation/errors.h"
#include "foundation/preferences_store.h"
#include "foundation/settings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace tolvex;

namespace {

// Runs one of the settings' operations to its end; false when it failed
// with one of the station's errors.
bool run(std::function<QCoro::Task<>()> operation)
{
    auto done = std::make_shared<bool>(false);
    auto failed = std::make_shared<bool>(false);
    fuzz::runToEnd(
        [operation, failed]() -> QCoro::Task<> {
            try {
                co_await operation();
            } catch (const StationError &) {
                *failed = true;
            }
        },
        done);
    if (!fuzz::spinUntil([&] { return *done; }, 60'000))
        __builtin_trap();
    return !*failed;
}

bool sameSettings(const StationSettings &a, const StationSettings &b)
{
    return a.callsign == b.callsign && a.videoDevice == b.videoDevice && a.audioDevice == b.audioDevice
        && a.speakerDevice == b.speakerDevice && a.speakerVolume == b.speakerVolume && a.quality == b.quality
        && a.repeaterEncoder == b.repeaterEncoder && a.dvbtProfile == b.dvbtProfile && a.dvbtHevc == b.dvbtHevc
        && a.wpm == b.wpm && a.cwEnabled == b.cwEnabled && a.latencyTools == b.latencyTools
        && a.verboseDiagnostics == b.verboseDiagnostics
        && a.repeaterLowLatencyTransmit == b.repeaterLowLatencyTransmit && a.dvbtMode == b.dvbtMode
        && a.dvbtHost == b.dvbtHost && a.dvbtUuid == b.dvbtUuid && a.dvbtAttenuationDb == b.dvbtAttenuationDb
        && a.dvbtIqGainDb == b.dvbtIqGainDb && a.dvbtTx == b.dvbtTx && a.dvbtRx == b.dvbtRx
        && a.dvbtLowLatency == b.dvbtLowLatency && a.dvbtUdp == b.dvbtUdp
        && a.dvbtShowTxSummary == b.dvbtShowTxSummary && a.videoText == b.videoText && a.micGainDb == b.micGainDb
        && a.spectrum == b.spectrum && a.callsignStyle == b.callsignStyle;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::ensureApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static QTemporaryDir folder;
    const QString path = folder.filePath(QString::fromLatin1(JsonPreferencesStore::fileName));
    QFile::remove(path + QStringLiteral(".invalid"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(fuzz::bytes(data, size)) != qint64(size))
            __builtin_trap();
    }

    std::unique_ptr<JsonPreferencesStore> store;
    try {
        store = JsonPreferencesStore::open(folder.path());
    } catch (const StationError &) {
        return 0;
    }
    FakeSecureStore secrets;
    StationSettings settings(*store, secrets);
    if (run([&settings] { return settings.load(); }) && run([&settings] { return settings.save(); })) {
        const auto saved = JsonPreferencesStore::open(folder.path());
        StationSettings again(*saved, secrets);
        if (!run([&again] { return again.load(); }) || !sameSettings(settings, again))
            __builtin_trap();
    }

    const auto reopened = JsonPreferencesStore::open(folder.path());
    if (reopened->set(QStringLiteral("fuzzMarker"), qint64(7))) {
        const auto rewritten = JsonPreferencesStore::open(folder.path());
        if (rewritten->value(QStringLiteral("fuzzMarker")) != std::optional<PreferenceValue>(qint64(7)))
            __builtin_trap();
    }
    return 0;
}
