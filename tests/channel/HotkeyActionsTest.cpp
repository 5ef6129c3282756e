// The channel manager performing hotkey actions, fed by a real HotkeyManager on recorded global
// keys and test keyboards: matte toggles patching the document and the running copies without
// a save, the panic key stopping and starting every channel, source switching by quick-source
// position, by key and per channel, and a binding tied to a keyboard that is away for a while.

#include <gtest/gtest.h>

#include "base/TextFormat.h"
#include "channel/AppState.h"
#include "channel/ChannelManager.h"
#include "channel/ChannelRig.h"
#include "channel/HotkeyServices.h"
#include "channel/StatsStore.h"
#include "i18n/Localization.h"
#include "pipeline/PerformanceProfile.h"
#include "pipeline/ScriptedProbe.h"
#include "render/RecordingBackend.h"
#include "support/HotkeyFakes.h"
#include "support/SettingsWrites.h"
#include "support/TempDir.h"
#include "video/VirtualCameraHub.h"

namespace veltrin {
namespace {

using Action = HotkeyManager::Action;
// Expected toasts go through the same lookup as the code under test, so the comparisons hold in
// whichever language is active.
std::string localized(const char* key) { return Localization::shared().string(key); }

constexpr uint32_t actionsKeypad5 = 93;
// The device key of the keypad that the absent-keyboard test plugs in with vendor 4660, product
// 22136 and serial A1.
constexpr const char* padKey = "4660:22136:A1";

class HotkeyActionsTest : public ::testing::Test {
protected:
    // The state comes first because the manager is created from it. The manager is then given raw
    // pointers to the profile, center and stats members, which therefore have to outlive it.
    void SetUp() override {
        monitor.start();
        keyboards.add("node-kbd", 1, 2, "K", "Keyboard");

        AppState::Environment stateEnvironment;
        // Main-queue work runs only when a test drains it, so a test decides exactly when a posted
        // action takes effect.
        stateEnvironment.mainQueue = mainQueue;
        stateEnvironment.workQueue = rig.utility;
        stateEnvironment.installPlugin = [] {};
        // Together with the empty plugin installer above, this keeps the state from reaching
        // outside the test.
        stateEnvironment.listenForControl = false;
        state = AppState::create(std::move(stateEnvironment));

        profile = PerformanceProfile::create(std::make_shared<test::ScriptedProbe>(), rig.utility, rig.center, 1e9);
        GlobalHotkeyBackend::Made made;
        // The backend is moved into the manager, but it shares `keys` with the fixture, which is
        // how tests can still press registered keys.
        made.backend = std::make_unique<test::FakeHotkeyBackend>(keys);
        ChannelManager::Environment environment;
        environment.mainQueue = mainQueue;
        environment.makeRenderer = [] { return std::make_shared<RecordingBackend>(); };
        environment.channelEnvironment = [this] { return rig.environment(); };
        environment.profile = profile.get();
        environment.center = &rig.center;
        environment.stats = &stats;
        environment.hub = std::make_shared<VirtualCameraHub>(nullptr);
        environment.hotkeys =
            std::make_unique<HotkeyManagerService>(std::make_unique<HotkeyManager>(mainQueue, std::move(made), monitor));
        state->manager = ChannelManager::create(state, std::move(environment));

        // The default channels start with the matte on, which the toggle rows and the last test
        // build on.
        state->settings.channels.clear();
        for (int i = 0; i < 3; ++i) state->settings.channels.push_back(ChannelSettings::makeDefault(i));
        state->settings.channels[0].name = "A";
        state->settings.channels[1].name = "B";
        state->settings.channels[2].name = "C";
        // Quick-source keys act on the selected channel, so channel A is the one that switches
        // unless a test selects another.
        state->selectedChannelID = state->settings.channels[0].id;
        state->sources = {{SourceKind::ndi, "one", "One"}, {SourceKind::ndi, "two", "Two"},
                          {SourceKind::ndi, "three", "Three"}, {SourceKind::ndi, "four", "Four"}};
        // Channel C is in the document but not running.
        state->manager->syncChannels({state->settings.channels[0], state->settings.channels[1]});
        // The channel count is 3, from the document, and not 2, the number running, so channel C
        // gets its toggle key as well.
        state->manager->hotkeys().apply(state->settings.hotkeys, 3);
        drain();
        // Writes caused by the setup are discarded here, after the drain, so later counts belong
        // to the test alone.
        writes = 0;
    }
    // The manager goes before the state, and the drain afterwards runs whatever both left on the
    // queues. The state may already be null, as one test releases it itself.
    void TearDown() override {
        if (state) state->manager.reset();
        state.reset();
        drain();
    }

    // The cast holds because SetUp always installs a HotkeyManagerService. It goes through
    // `state`, so it can't be used once the state is released.
    HotkeyManager& hotkeyManager() { return static_cast<HotkeyManagerService&>(state->manager->hotkeys()).manager(); }
    /// Presses the global key registered for `action`, else hands it on as the manager does.
    void pressKey(const Action& action) {
        // Ids change with every registration, so the key is found by its action. Returning right
        // after the press also ends the loop before it could step through a map that the action
        // may have changed.
        for (const auto& [id, registered] : hotkeyManager().handlers()) {
            if (registered == action) {
                keys->pressed(id);
                drain();
                return;
            }
        }
        // No global key for it (a channel beyond the key list): as a bound keyboard key would.
        hotkeyManager().onTrigger(action);
        drain();
    }
    // The channel list is asked for through a callback rather than passed once, as draining can
    // add or remove channels. It has to cope with a missing state or manager because TearDown
    // drains after releasing both.
    void drain() {
        rig.drainWith(*mainQueue, [this] {
            return state && state->manager ? state->manager->channels() : std::vector<ChannelRef>{};
        });
    }
    // Reads the copy held by the running channel, not the document. It may be used only for
    // positions 0 and 1, since C isn't running.
    bool runningMatte(int position) {
        return state->manager->channel(state->settings.channels[size_t(position)].id)->settingsCopy().matteEnabled;
    }
    std::vector<bool> documentMattes() {
        std::vector<bool> flags;
        for (const auto& channel : state->settings.channels) flags.push_back(channel.matteEnabled);
        return flags;
    }

    // Declared first, so the redirect is in place before the other members are built and outlasts
    // them all.
    test::PathsRedirect paths;
    test::ChannelRig rig;
    std::shared_ptr<SerialQueue> mainQueue =
        std::make_shared<SerialQueue>("test.main", rig.clock, SerialQueue::Threading::manual);
    std::shared_ptr<PerformanceProfile> profile;
    StatsStore stats;
    test::FakeKeyboards keyboards;
    HIDKeyMonitor monitor{mainQueue, keyboards.backend()};
    std::shared_ptr<test::FakeHotkeyBackend::Shared> keys = std::make_shared<test::FakeHotkeyBackend::Shared>();
    std::shared_ptr<AppState> state;
    int writes = 0;
    // Declared after the counter it is bound to.
    test::CountSettingsWrites countingWrites{writes};
};

// The rows form one sequence, each starting from the result of the row before. From off, on, on,
// the second toggle-all turns every channel on instead of flipping each one. Positions 5 and -1
// match no channel, so they change nothing and show no toast.
TEST_F(HotkeyActionsTest, MatteTogglesPatchTheDocumentAndTheRunningCopiesWithoutSaving) {
    const struct {
        Action action;
        std::vector<bool> mattes;
        std::optional<std::string> toast;
    } rows[] = {
        {Action::toggleAll(), {false, false, false}, localized("Tách nền: TẮT")},
        {Action::toggleChannel(1), {false, true, false}, formatText(localized("%@: %@"), {"B", localized("BẬT")})},
        {Action::toggleChannel(2), {false, true, true}, formatText(localized("%@: %@"), {"C", localized("BẬT")})},
        {Action::toggleAll(), {true, true, true}, localized("Tách nền: BẬT")},
        {Action::toggleChannel(0), {false, true, true}, formatText(localized("%@: %@"), {"A", localized("TẮT")})},
        {Action::toggleChannel(5), {false, true, true}, std::nullopt},
        {Action::toggleChannel(-1), {false, true, true}, std::nullopt},
    };
    for (const auto& row : rows) {
        // Without this, the toast of the previous row would remain and hide that an out-of-range
        // position shows none.
        state->toast.reset();
        pressKey(row.action);
        EXPECT_EQ(documentMattes(), row.mattes) << row.action.index;
        EXPECT_EQ(runningMatte(0), row.mattes[0]);
        EXPECT_EQ(runningMatte(1), row.mattes[1]);
        EXPECT_EQ(state->toast, row.toast) << row.action.index;
    }
    // Checks both halves: no save is waiting to run, and none has been written.
    EXPECT_FALSE(state->hasPendingSave());
    EXPECT_EQ(writes, 0);

    // With no channels left there is nothing to patch, yet the global flag still flips and the
    // toast still appears. The flag is set first so that the result doesn't depend on the rows
    // above.
    state->settings.channels.clear();
    state->globalMatteEnabled = true;
    state->toast.reset();
    pressKey(Action::toggleAll());
    EXPECT_FALSE(state->globalMatteEnabled);
    EXPECT_EQ(state->toast, localized("Tách nền: TẮT"));
}

// The pause flag decides what a press does, not the state of the channels. The last part shows
// this: with no channel running, the third press still pauses and says so.
TEST_F(HotkeyActionsTest, PanicStopsEveryChannelAndTheNextPressStartsThem) {
    for (auto& channel : state->manager->channels()) channel->start();
    drain();
    pressKey(Action::panic());
    EXPECT_TRUE(state->outputsPaused);
    EXPECT_EQ(state->toast, localized("ĐÃ DỪNG TOÀN BỘ OUTPUT"));
    for (auto& channel : state->manager->channels()) EXPECT_FALSE(channel->isWantedRunning());

    pressKey(Action::panic());
    EXPECT_FALSE(state->outputsPaused);
    EXPECT_EQ(state->toast, localized("Đã chạy lại"));
    for (auto& channel : state->manager->channels()) EXPECT_TRUE(channel->isWantedRunning());

    state->manager->syncChannels({});
    drain();
    pressKey(Action::panic());
    EXPECT_TRUE(state->outputsPaused);
    EXPECT_EQ(state->toast, localized("ĐÃ DỪNG TOÀN BỘ OUTPUT"));
    EXPECT_EQ(writes, 0);
}

TEST_F(HotkeyActionsTest, QuickSourceKeysFollowTheVisibleChips) {
    // Only actions are compared, because registering again hands out new ids for the same keys.
    const auto actions = [this] {
        std::vector<Action> list;
        for (const auto& [id, action] : hotkeyManager().handlers()) list.push_back(action);
        return list;
    };
    const auto before = actions();
    state->hideQuickSource(state->sources[1].id());
    EXPECT_EQ(actions(), before);  // registered anew, the same keys
    // Hiding "Two" leaves One, Three, Four, so position 1 now means sources[2]. Both the document
    // and the running copy must receive it.
    pressKey(Action::switchSource(1));  // control-option-2: the former third chip
    EXPECT_EQ(state->settings.channels[0].source, state->sources[2]);
    EXPECT_EQ(state->toast, "A → Three");
    EXPECT_EQ(state->manager->channel(state->settings.channels[0].id)->settingsCopy().source, state->sources[2]);

    state->toast.reset();
    pressKey(Action::switchSource(3));  // only three visible chips
    pressKey(Action::switchSource(8));
    EXPECT_FALSE(state->toast);
    EXPECT_EQ(state->settings.channels[0].source, state->sources[2]);
}

// A binding belongs to the channel selected when it is made. The same key can therefore be bound
// once for A and once for B, and a single tap switches both.
TEST_F(HotkeyActionsTest, OneKeyboardKeySwitchesEachChannelToItsOwnSource) {
    // Off, so that the bindings name no keyboard and a tap on any of them counts.
    state->settings.hotkeys.bindToKeyboard = false;
    state->bindHIDHotkey(state->sources[0].id(), HIDKeyMonitor::KeyEvent{7, actionsKeypad5, 0, "", ""});
    state->selectedChannelID = state->settings.channels[1].id;
    state->bindHIDHotkey(state->sources[1].id(), HIDKeyMonitor::KeyEvent{7, actionsKeypad5, 0, "", ""});
    EXPECT_EQ(hotkeyManager().hidBindings().size(), 2u);

    keyboards.tap("node-kbd", actionsKeypad5);
    drain();
    EXPECT_EQ(state->settings.channels[0].source, state->sources[0]);
    EXPECT_EQ(state->settings.channels[1].source, state->sources[1]);

    // The same key for an action takes it from both channels.
    state->bindHIDHotkey("action:panic", HIDKeyMonitor::KeyEvent{7, actionsKeypad5, 0, "", ""});
    keyboards.tap("node-kbd", actionsKeypad5);
    drain();
    EXPECT_TRUE(state->outputsPaused);
    // The two source bindings are gone and only the panic binding is left.
    EXPECT_EQ(state->settings.hotkeys.sourceBindings.size(), 1u);
}

TEST_F(HotkeyActionsTest, ABindingForAnAbsentKeyboardStaysAndWorksWhenItReturns) {
    keyboards.add("node-pad", 4660, 22136, "A1", "Numpad");
    state->bindHIDHotkey(state->sources[3].id(), HIDKeyMonitor::KeyEvent{7, actionsKeypad5, 0, padKey, "Numpad"});
    keyboards.remove("node-pad");
    // Start-up with the keypad away: the stored binding is registered all the same.
    state->manager->hotkeys().apply(state->settings.hotkeys, 3);
    // The same usage on another keyboard must not fire the binding, because the device key
    // differs.
    keyboards.tap("node-kbd", actionsKeypad5);
    drain();
    EXPECT_FALSE(state->settings.channels[0].source);
    ASSERT_EQ(state->settings.hotkeys.sourceBindings.size(), 1u);
    // The label uses the keyboard name stored with the binding, so it reads the same while the
    // keypad is away.
    EXPECT_EQ(state->hotkeyLabel(state->sources[3].id(), 0), "Num 5 · Numpad");

    // Plugged in again with the same vendor, product and serial, the keypad gets the same device
    // key, and the binding matches without being applied again.
    keyboards.add("node-pad", 4660, 22136, "A1", "Numpad");
    keyboards.tap("node-pad", actionsKeypad5);
    drain();
    EXPECT_EQ(state->settings.channels[0].source, state->sources[3]);
    EXPECT_EQ(state->toast, "A → Four");
}

TEST_F(HotkeyActionsTest, AnActionAfterTheStateHasGoneDoesNothing) {
    // Keeps the manager alive beyond the state. That the state still expires shows that the
    // manager holds no owning reference to it.
    auto manager = state->manager;
    std::weak_ptr<AppState> gone = state;
    // Fetched before the reset, since the helper reaches the hotkey manager through the state.
    const uint32_t toggleAllID = hotkeyManager().handlers().begin()->first;  // the first key: toggle all
    state.reset();
    EXPECT_TRUE(gone.expired());
    keys->pressed(toggleAllID);
    mainQueue->runUntilIdle();
    // Still the default of on: the toggle found no state and changed nothing.
    for (auto& channel : manager->channels()) EXPECT_TRUE(channel->settingsCopy().matteEnabled);
    // TearDown finds no state and would not release the manager, so the test does it and then
    // drains.
    manager.reset();
    drain();
}

}  // namespace
}  // namespace veltrin
