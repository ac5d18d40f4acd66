#include "station_screen_state.h"

#include "foundation/errors.h"

#include <QPointer>

namespace tolvex {

// What the station's controls do themselves; everything else they call is
// an operation of another road.

void StationScreenState::runControl(QCoro::Task<> task, const QString &context) { run(std::move(task), context); }

QCoro::Task<> StationScreenState::selectDvbChannel(double mhz)
{
    if (settings.dvbtTx.frequencyMhz() == mhz)
        co_return;
    QPointer self(this);
    settings.dvbtTx = settings.dvbtTx.copyWith({.frequencyMhz = mhz});
    rebuildIfShown();
    std::optional<QString> failure;
    try {
        co_await settings.saveDvbTx();
    } catch (const StationError &e) {
        failure = e.message();
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    // The frequency stays in memory and is shown; nothing is retried.
    if (self && failure && !shuttingDown) {
        setMessage(QStringLiteral("Could not save channel: ") + *failure);
        rebuildIfShown();
    }
}

}  // namespace tolvex
