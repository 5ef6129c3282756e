#include "ui/ChannelPanelBinding.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "base/Clock.h"
#include "channel/SystemStatus.h"
#include "channel/support/HotkeyFakes.h"
#include "base/FileIO.h"
#include "settings/SettingsStore.h"
#include "ui/EffectPanel.h"

namespace veltrin::ui {
namespace {

struct AppStateChannelBindingTest : testing::Test {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(100);
    std::shared_ptr<SerialQueue> mainQueue =
        std::make_shared<SerialQueue>("test.main", clock, SerialQueue::Threading::manual);
    std::shared_ptr<SerialQueue> workQueue =
        std::make_shared<SerialQueue>("test.work", clock, SerialQueue::Threading::manual);
    std::shared_ptr<AppState> state = makeState();
    test::FakeKeyboards keyboards;
    HIDKeyMonitor monitor{mainQueue, keyboards.backend()};
    SystemStatus status{{mainQueue, mainQueue, &monitor, 2.0}};
    AppStateChannelBinding::Keyboards keyboardServices() { return {&status, &monitor, mainQueue}; }

    std::shared_ptr<AppState> makeState() {
        AppState::Environment environment;
        environment.mainQueue = mainQueue;
        environment.workQueue = workQueue;
        environment.installPlugin = [] {};
        environment.discoverSources = [] {
            return std::vector<SourceDescriptor>{{SourceKind::ndi, "HOST (A)", "HOST (A)"}};
        };
        environment.listModels = [] { return std::vector<MatteModelDescriptor>{}; };
        environment.listenForControl = false;
        return AppState::create(std::move(environment));
    }
    void run() {
        while (mainQueue->runUntilIdle() + workQueue->runUntilIdle() > 0) {}
    }
    ~AppStateChannelBindingTest() override {
        state->cancelPendingSave();
        run();
    }
};

TEST_F(AppStateChannelBindingTest, PanelEditsReachTheDocumentAndItsSave) {
    ASSERT_FALSE(state->settings.channels.empty());
    const Uuid id = state->settings.channels[0].id;
    auto binding = std::make_shared<AppStateChannelBinding>(state, *state->binding(id), keyboardServices());
    EffectPanel panel(binding, nullptr, [](QWidget*, const std::string&) { return std::nullopt; });

    panel.nameField()->clear();
    QTest::keyClicks(panel.nameField(), "San");
    EXPECT_EQ(state->settings.channels[0].name, "San");
    EXPECT_TRUE(state->hasPendingSave());

    panel.rescanButton()->click();
    EXPECT_FALSE(panel.rescanButton()->isEnabled());  // the scan runs on the work queue
    run();
    EXPECT_TRUE(panel.rescanButton()->isEnabled());
    panel.chooseSource("ndi|HOST (A)");
    ASSERT_TRUE(state->settings.channels[0].source);
    EXPECT_EQ(state->settings.channels[0].source->displayName, "HOST (A)");

    binding->showToast("x");
    EXPECT_EQ(state->toast, "x");
}

TEST_F(AppStateChannelBindingTest, TheKeyboardSwitchSavesAtOnceAndAnOlderDelayedSaveNeverWritesOverIt) {
    const Uuid id = state->settings.channels[0].id;
    AppStateChannelBinding binding(state, *state->binding(id), keyboardServices());
    ASSERT_TRUE(binding.bindToKeyboard());
    ChannelSettings renamed = binding.settings();
    renamed.name = "Older";
    binding.write(renamed);
    clock->advance(AppState::persistDelay);
    mainQueue->runUntilIdle();  // the delayed save is now waiting on the work queue

    binding.setBindToKeyboard(false);
    workQueue->runUntilIdle();
    const AppSettings saved = SettingsStore::load();
    EXPECT_FALSE(saved.hotkeys.bindToKeyboard);
    EXPECT_EQ(saved.channels[0].name, "Older");
    EXPECT_FALSE(binding.bindToKeyboard());
}

TEST_F(AppStateChannelBindingTest, AWithdrawnKeyRequestLeavesThePressToTheHotkeysAndPresetsComeAndGo) {
    const Uuid id = state->settings.channels[0].id;
    AppStateChannelBinding binding(state, *state->binding(id), keyboardServices());
    std::vector<std::optional<HIDKeyMonitor::KeyEvent>> learned;
    int heard = 0;
    monitor.onKeyDown = [&](const HIDKeyMonitor::KeyEvent&) { ++heard; };
    binding.learnKeyboardKey([&](std::optional<HIDKeyMonitor::KeyEvent> key) { learned.push_back(key); });
    keyboards.add("pad", 1, 2, "", "Pad");
    keyboards.tap("pad", 30);
    run();
    QCoreApplication::processEvents();  // the answer comes to the GUI thread
    ASSERT_EQ(learned.size(), 1u);
    EXPECT_EQ(learned[0]->usage, 30u);

    const uint64_t ticket = binding.learnKeyboardKey([&](std::optional<HIDKeyMonitor::KeyEvent> key) { learned.push_back(key); });
    binding.stopLearningKey(ticket);
    keyboards.tap("pad", 31);
    run();
    QCoreApplication::processEvents();
    EXPECT_EQ(learned.size(), 1u);
    EXPECT_EQ(heard, 1);

    binding.savePreset(binding.settings(), "Show");
    EXPECT_EQ(binding.presets(), std::vector<std::string>{"Show"});
    const auto outside = SettingsStore::presetDirectory().parent_path() / "keep.json";
    ASSERT_TRUE(writeFileAtomically(outside, "{}"));
    binding.deletePreset("../keep");  // refused by the store: nothing outside the folder goes
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_EQ(binding.presets(), std::vector<std::string>{"Show"});
    binding.deletePreset("Show");
    EXPECT_TRUE(binding.presets().empty());
}

}  // namespace
}  // namespace veltrin::ui
