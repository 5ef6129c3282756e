// The channel manager on the channel rig: syncs against the running map, the performance
// profile's channel count and its notification (posted with the manager's lock free), the
// statistics reaching the store on the main queue, a renderer that cannot be made.

#include <gtest/gtest.h>

#include "base/TextFormat.h"
#include "channel/AppState.h"
#include "channel/ChannelManager.h"
#include "channel/ChannelRig.h"
#include "channel/StatsStore.h"
#include "i18n/Localization.h"
#include "pipeline/PerformanceProfile.h"
#include "pipeline/ScriptedProbe.h"
#include "render/RecordingBackend.h"
#include "support/FakeV4l2Device.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "video/SourceError.h"
#include "video/VirtualCameraHub.h"

namespace veltrin {
namespace {

using test::ChannelRig;

// Syncs channel lists into a manager whose main queue runs only when a test drains it, so the
// moment between a sync and its effects can be checked. SetUp builds the profile first, because
// the manager takes a raw pointer to it. A test then hands in a list, drains, and reads the
// running map, the profile's count, the statistics store or the app state. Tests that need other
// parts build another manager through the same helper, and it shares the fixture's profile,
// notification center and store.
class ChannelManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        profile = PerformanceProfile::create(std::make_shared<test::ScriptedProbe>(), rig.utility, rig.center, 1e9);
        // Registered before the manager exists, so the observer has to check for null: a change
        // posted while the first manager is being made would find none.
        rig.center.addObserver(PerformanceProfile::changed, [this](const Notification&) {
            ++profileChanges;
            // An observer that reaches back into the manager must not deadlock.
            if (manager) channelsSeenByObserver = manager->channels().size();
        });
        manager = makeManager();
    }
    void TearDown() override {
        // The manager ends while the profile, center and store it points to are still alive; the
        // drain then runs work its end may have left on the rig's queues.
        manager.reset();
        rig.drain();
    }

    // An argument left empty gets a working default, except `state`, which then means no app
    // state, and `keepAwake`, which is passed on empty. The environment holds raw pointers into
    // the fixture, so a manager made here must end before the fixture does.
    std::shared_ptr<ChannelManager> makeManager(std::function<std::shared_ptr<RenderBackend>()> renderer = {},
                                                std::weak_ptr<AppState> state = {},
                                                std::function<Channel::Environment()> channelEnvironment = {},
                                                std::shared_ptr<VirtualCameraHub> hub = {},
                                                std::function<void(bool)> keepAwake = {}) {
        ChannelManager::Environment environment;
        environment.mainQueue = mainQueue;
        environment.makeRenderer = renderer ? renderer : [] { return std::make_shared<RecordingBackend>(); };
        environment.channelEnvironment =
            channelEnvironment ? channelEnvironment : [this] { return rig.environment(); };
        environment.profile = profile.get();
        environment.center = &rig.center;
        environment.stats = &stats;
        environment.hub = hub ? hub : std::make_shared<VirtualCameraHub>(nullptr);
        environment.keepAwake = std::move(keepAwake);
        return ChannelManager::create(std::move(state), std::move(environment));
    }

    std::shared_ptr<AppState> makeState() { return rig.makeAppState(mainQueue); }

    // The channels are read from the member `manager` when the rig asks for them, so those made by
    // the sync just before are included. Channels of a manager kept in a local variable are not.
    void drain() {
        rig.drainWith(*mainQueue, [this] { return manager->channels(); });
    }

    std::vector<ChannelSettings> list(int count) {
        std::vector<ChannelSettings> channels;
        for (int i = 0; i < count; ++i) channels.push_back(ChannelSettings::makeDefault(i));
        return channels;
    }

    test::PathsRedirect paths;
    ChannelRig rig;
    std::shared_ptr<SerialQueue> mainQueue = std::make_shared<SerialQueue>("test.main", rig.clock, SerialQueue::Threading::manual);
    std::shared_ptr<PerformanceProfile> profile;
    StatsStore stats;
    // Declared after everything it points to, so it is also destroyed before them.
    std::shared_ptr<ChannelManager> manager;
    int profileChanges = 0;
    size_t channelsSeenByObserver = 0;
};

TEST_F(ChannelManagerTest, SyncCreatesUpdatesAndStopsAgainstTheList) {
    auto channels = list(4);
    manager->syncChannels(channels);
    drain();
    ASSERT_EQ(manager->channels().size(), 4u);
    EXPECT_EQ(profile->matteChannels(), 4);
    // One notification for the whole sync, not one per channel. It comes when the map is already
    // full, since the observer's own look found 4 channels.
    EXPECT_EQ(profileChanges, 1);
    EXPECT_EQ(channelsSeenByObserver, 4u);
    const ChannelRef first = manager->channel(channels[0].id);

    // The same list again: nothing made, every channel handed its (changed) settings.
    channels[0].name = "Renamed";
    manager->syncChannels(channels);
    drain();
    EXPECT_EQ(manager->channel(channels[0].id), first);
    EXPECT_EQ(first->settingsCopy().name, "Renamed");
    EXPECT_EQ(profileChanges, 1);

    // One of four removed: stopped and gone, the count 4 → 3 with one notification.
    const ChannelRef removed = manager->channel(channels[2].id);
    channels.erase(channels.begin() + 2);
    manager->syncChannels(channels);
    drain();
    EXPECT_EQ(manager->channels().size(), 3u);
    EXPECT_EQ(manager->channel(removed->id()), nullptr);
    EXPECT_FALSE(removed->isWantedRunning());
    EXPECT_EQ(profile->matteChannels(), 3);
    EXPECT_EQ(profileChanges, 2);

    // An empty list stops everything; the count never goes below 1.
    manager->syncChannels({});
    drain();
    EXPECT_TRUE(manager->channels().empty());
    // The list asks for 0 and the count stays at 1; 3 → 1 is still a change, hence the third
    // notification.
    EXPECT_EQ(profile->matteChannels(), 1);
    EXPECT_EQ(profileChanges, 3);
}

TEST_F(ChannelManagerTest, StatisticsReachTheStoreOnTheMainQueue) {
    auto channels = list(1);
    channels[0].source = SourceDescriptor{SourceKind::avfoundation, "cam", "Cam"};
    const auto model = stats.model(channels[0].id);  // asked for before the channel exists
    EXPECT_FALSE(model->stats().has_value());
    manager->syncChannels(channels);
    // Runs the channel's queue and the rig's by hand: drain() would run the main queue too and
    // hide which queue writes the model.
    for (auto& channel : manager->channels()) channel->workQueue()->runUntilIdle();
    rig.drain();
    EXPECT_FALSE(model->stats().has_value()) << "written before the main queue ran";
    drain();
    ASSERT_TRUE(model->stats().has_value());
    EXPECT_TRUE(model->stats()->connected);
    EXPECT_EQ(stats.model(channels[0].id), model);
}

TEST_F(ChannelManagerTest, FanOutsReachOnlyChannelsWithoutPicture) {
    auto channels = list(2);
    channels[0].source = SourceDescriptor{SourceKind::avfoundation, "live", "Live"};
    channels[1].source = SourceDescriptor{SourceKind::avfoundation, "gone", "Gone"};
    // Set before the sync, so the channel's very first start already finds no source.
    rig.setPresence("gone", test::Presence::absent);
    manager->syncChannels(channels);
    drain();
    ASSERT_TRUE(stats.model(channels[0].id)->stats()->connected);
    ASSERT_FALSE(stats.model(channels[1].id)->stats()->connected);

    // Everything connected or absent: a retry opens nothing new for the live channel.
    manager->retryWaiting();
    drain();
    // The number of sources made is the real check: a needless restart would end connected as
    // well, but with a second source.
    EXPECT_EQ(rig.sourcesMade("live"), 1);
    EXPECT_TRUE(stats.model(channels[0].id)->stats()->connected);

    // The absent source is back: the nudge starts the channel without picture at once.
    rig.setPresence("gone", test::Presence::present);
    manager->startDisconnected();
    drain();
    EXPECT_TRUE(stats.model(channels[1].id)->stats()->connected);
    EXPECT_EQ(rig.sourcesMade("live"), 1);
}

TEST_F(ChannelManagerTest, AChannelThatCannotBeMadeLeavesNoEntryAndAToast) {
    auto state = makeState();
    // A failing creation, then a working one for the same entry on the next sync.
    bool fail = true;
    // `fail` is captured by reference, so one and the same manager first meets a throwing
    // environment and later a working one. The exception must stay inside syncChannels.
    auto failing = makeManager({}, state, [this, &fail] {
        if (fail) throw SourceError(SourceError::Kind::runtimeFailure);
        return rig.environment();
    });
    const auto channels = list(2);
    failing->syncChannels(channels);
    // The toast is awaited on the main queue, which the state was made with.
    drain();
    EXPECT_TRUE(failing->channels().empty());
    EXPECT_EQ(state->toast, formatText(Localization::shared().string("Không tạo được kênh: %@"),
                                       {SourceError(SourceError::Kind::runtimeFailure).description()}));
    fail = false;
    // The failed entries left nothing in the map, so the same ids count as new: 0 → 2 channels,
    // visible as soon as the sync returns.
    failing->syncChannels(channels);
    EXPECT_EQ(failing->channels().size(), 2u);
    failing.reset();
    drain();
}

TEST_F(ChannelManagerTest, CreationFailsOnlyWithoutAWorkingRenderer) {
    test::LogCapture log;
    EXPECT_THROW(makeManager([] { return std::shared_ptr<RenderBackend>(); }), SourceError);
    EXPECT_EQ(log.linesContaining("không tạo được renderer"), 1u);
    // EXPECT_THROW checks only the type, so a second creation is caught by hand to read its kind.
    // It stays below the count of log lines, which another failure would raise.
    try {
        makeManager([] { return std::shared_ptr<RenderBackend>(); });
    } catch (const SourceError& error) {
        EXPECT_EQ(error.kind(), SourceError::Kind::runtimeFailure);
    }
    EXPECT_NE(makeManager(), nullptr);
    EXPECT_GE(log.linesContaining("renderer = recording"), 1u);
}

TEST_F(ChannelManagerTest, VirtualCameraStatusWithoutDevices) {
    auto state = makeState();
    // Unlike the default hub this one has a device layer, but no device is added to it, so the
    // status must end as the setup hint.
    auto withState = makeManager({}, state, {}, std::make_shared<VirtualCameraHub>(std::make_shared<test::FakeV4l2Device>()));
    withState->connectVirtualCameras();
    drain();
    EXPECT_EQ(state->virtualCameraStatus, VirtualCameraHub::setupHint());
}

TEST_F(ChannelManagerTest, KeepsTheMachineAwakeExactlyWhileAnyChannelRuns) {
    auto state = makeState();
    std::vector<bool> told;
    // Replaces the fixture's manager instead of using a local one, so that drain() reaches its
    // channels.
    manager = makeManager({}, state, {}, {}, [&told](bool anyRunning) { told.push_back(anyRunning); });
    state->manager = manager;
    const auto channels = list(2);
    manager->syncChannels(channels);
    drain();
    manager->syncChannels(channels);  // nothing changed: nobody is told again
    drain();
    state->togglePanic();  // every output stopped
    drain();
    state->togglePanic();
    drain();
    manager->syncChannels({});
    drain();
    // First sync true, same list nothing, panic false, panic lifted true, empty list false. Two
    // channels starting together give one true, so the callback follows the change from none to
    // some and not each channel.
    EXPECT_EQ(told, (std::vector<bool>{true, false, true, false}));
    state->manager.reset();
}

}  // namespace
}  // namespace veltrin
