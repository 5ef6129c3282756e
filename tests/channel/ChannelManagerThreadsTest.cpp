// The channel manager with channels on their own threads: a removed channel that is busy (here,
// loading its engine) never holds up the sync that removed it; it stays listed as draining
// until its queue has run its stop, and its end is reported as a change of the state.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "channel/AppState.h"
#include "channel/ChannelManager.h"
#include "channel/ChannelRig.h"
#include "pipeline/PerformanceProfile.h"
#include "pipeline/ScriptedProbe.h"
#include "render/RecordingBackend.h"
#include "support/TempDir.h"
#include "video/VirtualCameraHub.h"
#include "support/WaitUntil.h"

namespace veltrin {
namespace {

TEST(ChannelManagerThreads, ARemovedBusyChannelDrainsOnItsOwnQueueWhileTheSyncReturns) {
    test::PathsRedirect paths;
    test::ChannelRig rig{SerialQueue::Threading::ownThread};
    auto stateQueue = std::make_shared<SerialQueue>("test.state", rig.clock, SerialQueue::Threading::manual);
    auto state = rig.makeAppState(stateQueue);
    auto profile = PerformanceProfile::create(std::make_shared<test::ScriptedProbe>(), rig.utility, rig.center, 1e9);

    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> blockOnce{true};
    rig.duringEngineLoad = [&] {
        if (!blockOnce.exchange(false)) return;
        entered.set_value();
        released.wait();
    };

    ChannelManager::Environment environment;
    environment.mainQueue = stateQueue;
    environment.makeRenderer = [] { return std::make_shared<RecordingBackend>(); };
    environment.channelEnvironment = [&rig] { return rig.environment(); };
    environment.profile = profile.get();
    environment.center = &rig.center;
    environment.hub = std::make_shared<VirtualCameraHub>(nullptr);
    auto manager = ChannelManager::create(state, std::move(environment));
    std::atomic<int> changes{0};
    state->changed.add([&] { ++changes; });

    const ChannelSettings settings = rig.settings(test::camera);
    manager->syncChannels({settings});
    entered.get_future().wait();  // the channel's queue is inside its engine load now

    manager->syncChannels({});  // returns although the channel cannot stop yet
    EXPECT_TRUE(manager->channels().empty());
    EXPECT_EQ(manager->draining(), std::vector<Uuid>{settings.id});

    // Its end comes as a change of the state, on the state queue.
    release.set_value();
    EXPECT_TRUE(test::waitUntil([&] { return manager->draining().empty(); })) << test::waitBoundText();
    changes = 0;
    EXPECT_TRUE(test::waitUntil([&] { return changes.load() > 0; }, [&] {
        stateQueue->runUntilIdle();
        std::this_thread::yield();
    })) << test::waitBoundText();
    manager.reset();
    stateQueue->runUntilIdle();
}

}  // namespace
}  // namespace veltrin
