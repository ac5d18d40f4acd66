#pragma once

// What the station screen's tests build its services from: a settings
// folder, the messenger with a scripted host publisher, and a virtual clock.

#include "station/station_screen_state.h"

#include "scripted_host.h"

#include "foundation/preferences_store.h"
#include "messenger.h"
#include "transmit/host_publisher.h"

#include <QTemporaryDir>

namespace tolvex::testing {

struct StationPeers {
    QTemporaryDir folder;
    std::unique_ptr<JsonPreferencesStore> preferences = JsonPreferencesStore::open(folder.path());
    Messenger messenger;
    ScriptedHost host{messenger, publisherMethodChannelName, {publisherStateChannelName, publisherPreviewChannelName}};
    VirtualClock clock;

    // The services on these peers and the given secrets; players, cameras,
    // log and error hook are the test's to add.
    StationScreenState::Services stationServices(SecureStore &secrets)
    {
        StationScreenState::Services services;
        services.clock = &clock;
        services.timers = &clock;
        services.preferences = preferences.get();
        services.secrets = &secrets;
        services.messenger = &messenger;
        return services;
    }
};

}  // namespace tolvex::testing
