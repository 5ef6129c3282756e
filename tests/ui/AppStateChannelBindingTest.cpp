#include "ui/ChannelPanelBinding.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <atomic>

#include "base/Clock.h"
#include "base/NotificationCenter.h"
#include "channel/Channel.h"
#include "ui/EffectPanel.h"
#include "UiStateSupport.h"

namespace veltrin::ui {
namespace {

auto noDialog = [](QWidget*, const std::string&) { return std::nullopt; };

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
    /// Runs the queues and the reports they carried to the GUI thread until nothing is left.
    void run() {
        for (int i = 0; i < 5; ++i) {
            while (mainQueue->runUntilIdle() + workQueue->runUntilIdle() > 0) {}
            QCoreApplication::processEvents();
        }
    }
    ~AppStateChannelBindingTest() override {
        state->cancelPendingSave();
        run();
    }
};

TEST_F(AppStateChannelBindingTest, PanelEditsReachTheDocumentAndItsSave) {
    ASSERT_FALSE(state->settings.channels.empty());
    const Uuid id = state->settings.channels[0].id;
    EXPECT_EQ(AppStateChannelBinding::make(state, Uuid()), nullptr) << "no such channel";
    auto binding = AppStateChannelBinding::make(state, id);
    ASSERT_TRUE(binding);
    EffectPanel panel(binding, nullptr, noDialog);

    panel.nameField()->clear();
    QTest::keyClicks(panel.nameField(), "San");
    run();
    EXPECT_EQ(state->settings.channels[0].name, "San");
    EXPECT_TRUE(state->hasPendingSave());

    panel.rescanButton()->click();
    mainQueue->runUntilIdle();
    QCoreApplication::processEvents();
    EXPECT_FALSE(panel.rescanButton()->isEnabled());  // the scan runs on the work queue
    run();
    EXPECT_TRUE(panel.rescanButton()->isEnabled());
    panel.chooseSource("ndi|HOST (A)");
    run();
    ASSERT_TRUE(state->settings.channels[0].source);
    EXPECT_EQ(state->settings.channels[0].source->displayName, "HOST (A)");

    binding->showToast("x");
    run();
    EXPECT_EQ(state->toast, "x");

    std::vector<std::optional<std::string>> captures;
    const auto observer = NotificationCenter::shared().addObserver(
        Channel::captureBackgroundNotification, [&](const Notification& n) { captures.push_back(n.string("source")); });
    binding->captureBackground("ndi|HOST (A)");
    EXPECT_TRUE(captures.empty()) << "posted from the main queue, not the GUI thread";
    run();
    NotificationCenter::shared().removeObserver(observer);
    EXPECT_EQ(captures, (std::vector<std::optional<std::string>>{"ndi|HOST (A)"}));
}

// The window's state lives on a queue thread of its own: the panel must reach it only through
// that queue and hear of its changes on the GUI thread.
struct AppStateChannelBindingThreads : testing::Test {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(100);
    std::shared_ptr<SerialQueue> mainQueue =
        std::make_shared<SerialQueue>("test.main", clock, SerialQueue::Threading::ownThread);
    std::shared_ptr<SerialQueue> workQueue =
        std::make_shared<SerialQueue>("test.work", clock, SerialQueue::Threading::manual);
    std::shared_ptr<AppState> state = test::makeTestState(mainQueue, workQueue);

    template <class F>
    auto onState(F work) {
        decltype(work(*state)) result{};
        mainQueue->sync([&] { result = work(*state); });
        return result;
    }
    void TearDown() override {
        mainQueue->sync([&] { state->cancelPendingSave(); });
        mainQueue->runUntilIdle();
        QCoreApplication::processEvents();
    }
};

TEST_F(AppStateChannelBindingThreads, WritesGoThroughTheQueueAndChangesArriveOnTheGuiThread) {
    const Uuid id = onState([](AppState& s) { return s.settings.channels.at(0).id; });
    auto binding = AppStateChannelBinding::make(state, id);
    ASSERT_TRUE(binding);
    std::atomic<int> reports{0};
    std::atomic<bool> offGuiThread{false};
    binding->changed.add([&] {
        if (QThread::currentThread() != QCoreApplication::instance()->thread()) offGuiThread = true;
        ++reports;
    });

    ChannelSettings edited = binding->settings();
    edited.name = "Trái";
    binding->write(edited);
    EXPECT_EQ(binding->settings().name, "Trái") << "a read after a write sees it";
    EXPECT_EQ(onState([](AppState& s) { return s.settings.channels.at(0).name; }), "Trái");

    onState([](AppState& s) {
        s.settings.channels.at(0).name = "Phải";
        s.changed.callAll();
        return 0;
    });
    const int before = reports;
    QCoreApplication::processEvents();
    EXPECT_GT(reports, before);
    EXPECT_FALSE(offGuiThread);
    EXPECT_EQ(binding->settings().name, "Phải");

    // A report still on its way when the binding goes is dropped.
    onState([](AppState& s) {
        s.changed.callAll();
        return 0;
    });
    binding.reset();
    QCoreApplication::processEvents();
}

}  // namespace
}  // namespace veltrin::ui
