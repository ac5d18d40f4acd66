#pragma once

// What the settings dialog's tests share: a secure store whose writes wait
// for the test, so a save can be caught in flight, and the dialog's inputs
// with no camera to list.

#include <settings/settings_dialog_state.h>

#include "fake_secure_store.h"
#include "gate.h"

namespace tolvex::testing {

// Holds every write until the test opens the gate.
class HeldSecureStore final : public SecureStore {
public:
    FakeSecureStore inner;
    Gate<bool> gate;

    QCoro::Task<std::optional<QString>> read(QString key) override { return inner.read(key); }
    QCoro::Task<> write(QString key, QString value) override
    {
        co_await gate.wait();
        co_await inner.write(key, value);
    }
    QCoro::Task<> remove(QString key) override { return inner.remove(key); }
    QCoro::Task<bool> contains(QString key) override { return inner.contains(key); }
};

inline SettingsDialogInputs quietInputs()
{
    SettingsDialogInputs inputs;
    inputs.listCameras = []() -> QCoro::Task<> { co_return; };
    return inputs;
}

}  // namespace tolvex::testing
