#include "ui/ChannelPanelBinding.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "base/Clock.h"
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
    auto binding = std::make_shared<AppStateChannelBinding>(state, *state->binding(id));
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

}  // namespace
}  // namespace veltrin::ui
