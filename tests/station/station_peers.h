#pragma once

// What the station screen's tests build its services from: a settings
// folder, the messenger with a scripted host publisher, and a virtual clock.

#include "station/station_screen_state.h"

#include "fake_station_player.h"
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

    // The same with fake receive and sound players, which the test reads
    // through `player` and `effects`.
    StationScreenState::Services stationServices(SecureStore &secrets, FakeStationPlayer *&player,
                                                 FakeStationPlayer *&effects)
    {
        StationScreenState::Services services = stationServices(secrets);
        auto receive = std::make_unique<FakeStationPlayer>();
        auto sounds = std::make_unique<FakeStationPlayer>();
        player = receive.get();
        effects = sounds.get();
        services.player = std::move(receive);
        services.effects = std::move(sounds);
        return services;
    }
};

}  // namespace tolvex::testing
