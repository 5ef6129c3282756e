/*
 * Drives the binding that joins an effect panel to one channel of the window state, and checks
 * both the state and what the panel shows. One fixture steps its queues by hand on the test's own
 * thread, so a test can stop between two stages of a write, a scan or a save. The other gives the
 * state's queue a thread of its own and checks on which thread reports arrive. In both, a change
 * goes through the main queue, and its report reaches the panel once Qt events are processed.
 * Reading a result before both have run would see the old value.
 */
#include "ui/ChannelPanelBinding.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <atomic>

#include "base/Clock.h"
#include "base/FileIO.h"
#include "base/NotificationCenter.h"
#include "channel/Channel.h"
#include "channel/SystemStatus.h"
#include "channel/support/HotkeyFakes.h"
#include "settings/SettingsStore.h"
#include "ui/EffectPanel.h"
#include "UiStateSupport.h"

namespace veltrin::ui {
namespace {

// Answers any question from the panel with "nothing chosen", so a test never waits on a real
// dialog.
auto noDialog = [](QWidget*, const std::string&) { return std::nullopt; };

// Nothing queued here runs until a test pumps the queues, which lets it look at the state halfway.
// Members build on those above them: the state needs the clock and queues, the monitor needs the
// main queue and the fake keyboards, and the status keeps company with the monitor's address. Keep
// this order when adding one.
struct AppStateChannelBindingTest : testing::Test {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(100);
    std::shared_ptr<SerialQueue> mainQueue =
        std::make_shared<SerialQueue>("test.main", clock, SerialQueue::Threading::manual);
    std::shared_ptr<SerialQueue> workQueue =
        std::make_shared<SerialQueue>("test.work", clock, SerialQueue::Threading::manual);
    std::shared_ptr<AppState> state = makeState();
    veltrin::test::FakeKeyboards keyboards;
    HIDKeyMonitor monitor{mainQueue, keyboards.backend()};
    SystemStatus status{{mainQueue, mainQueue, &monitor, 2.0}};
    // Hands out pointers to fixture members, so a binding made from it must not outlive the
    // fixture; the tests hold theirs as locals.
    AppStateChannelBinding::Keyboards keyboardServices() { return {&status, &monitor, mainQueue}; }

    std::shared_ptr<AppState> makeState() {
        AppState::Environment environment;
        environment.mainQueue = mainQueue;
        environment.workQueue = workQueue;
        environment.installPlugin = [] {};
        // The one source a scan can find. The panel's test picks it as "ndi|HOST (A)", which is
        // the kind and the identifier joined by a bar.
        environment.discoverSources = [] {
            return std::vector<SourceDescriptor>{{SourceKind::ndi, "HOST (A)", "HOST (A)"}};
        };
        environment.listModels = [] { return std::vector<MatteModelDescriptor>{}; };
        environment.listenForControl = false;
        return AppState::create(std::move(environment));
    }
    /// Runs the queues and the reports they carried to the GUI thread until nothing is left.
    void run() {
        // Handling Qt events can queue new work and that work can send new events, so the two are
        // alternated for a fixed five rounds.
        for (int i = 0; i < 5; ++i) {
            // The sum makes both queues run on each pass. With a short-circuiting "or", work on
            // one could keep the other from being pumped.
            while (mainQueue->runUntilIdle() + workQueue->runUntilIdle() > 0) {}
            QCoreApplication::processEvents();
        }
    }
    // Cancels the delayed save first, then drains what is queued while the queues and the state
    // are still alive.
    ~AppStateChannelBindingTest() override {
        state->cancelPendingSave();
        run();
    }
};

// Follows single edits from the panel's widgets to the settings, pumping the queues before each
// look at the result.
TEST_F(AppStateChannelBindingTest, PanelEditsReachTheDocumentAndItsSave) {
    ASSERT_FALSE(state->settings.channels.empty());
    const Uuid id = state->settings.channels[0].id;
    EXPECT_EQ(AppStateChannelBinding::make(state, Uuid()), nullptr) << "no such channel";
    auto binding = AppStateChannelBinding::make(state, id);
    ASSERT_TRUE(binding);
    EffectPanel panel(binding, nullptr, noDialog);

    panel.nameField()->clear();
    // No Return is pressed: the typed name is expected in the settings as it stands after the last
    // key.
    QTest::keyClicks(panel.nameField(), "San");
    run();
    EXPECT_EQ(state->settings.channels[0].name, "San");
    EXPECT_TRUE(state->hasPendingSave());

    panel.rescanButton()->click();
    // Pumps only the main queue, so the scan has been asked for but still waits on the work queue.
    // A full run() here would finish it, and the disabled button could not be seen.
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
    // The observer holds a reference to a local vector while the center is shared by the whole
    // process, so it has to be removed before the test returns.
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
    // Stays manual and is not pumped by these tests, so work handed to it does not run in the
    // background.
    std::shared_ptr<SerialQueue> workQueue =
        std::make_shared<SerialQueue>("test.work", clock, SerialQueue::Threading::manual);
    std::shared_ptr<AppState> state = test::makeTestState(mainQueue, workQueue);

    // Runs work on the state's queue and waits, so the state is touched only there and the result
    // is complete on return. The result is default-constructed and then assigned, so work must
    // return a value; callers with nothing to report return 0.
    template <class F>
    auto onState(F work) {
        decltype(work(*state)) result{};
        mainQueue->sync([&] { result = work(*state); });
        return result;
    }
    // The state belongs to its queue even during teardown, so the cancel goes through it. Reports
    // already posted to the GUI thread are then delivered.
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
    // Connected without a context object, the lambda runs on whichever thread emits the signal.
    // That makes the thread check meaningful, and it is why the flag and the counter are atomic.
    QObject::connect(binding.get(), &ChannelPanelBinding::changed, [&] {
        if (QThread::currentThread() != QCoreApplication::instance()->thread()) offGuiThread = true;
        ++reports;
    });

    ChannelSettings edited = binding->settings();
    edited.name = "Trái";
    binding->write([&](ChannelSettings& stored) { stored = edited; });
    EXPECT_EQ(binding->settings().name, "Trái") << "a read after a write sees it";
    EXPECT_EQ(onState([](AppState& s) { return s.settings.channels.at(0).name; }), "Trái");

    // Changes the state behind the binding's back, as another part of the window would, and
    // announces it from the queue's thread.
    onState([](AppState& s) {
        s.settings.channels.at(0).name = "Phải";
        s.changed.callAll();
        return 0;
    });
    // Taken after the queue has finished but before Qt events are processed, so the rise has to
    // come from a report delivered by this thread's event loop. Reports of the earlier write may
    // be among them, hence "greater than" and not an exact count.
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
    // The report is announced before the binding goes and the events are processed after, so
    // delivery must not reach the destroyed object.
    binding.reset();
    QCoreApplication::processEvents();
}

// The keyboard services live on a queue thread of their own, apart from the state's: a
// learned key and a change of access must reach the panel on the GUI thread.
TEST_F(AppStateChannelBindingThreads, LearnedKeysAndAccessChangesArriveOnTheGuiThread) {
    auto keyboardQueue = std::make_shared<SerialQueue>("test.keyboards", clock, SerialQueue::Threading::ownThread);
    veltrin::test::FakeKeyboards keyboards;
    // Set before the monitor and the status exist, so that the later grant is a real change.
    keyboards.shared->access = HIDAccess::denied;
    HIDKeyMonitor monitor{keyboardQueue, keyboards.backend()};
    {
        // The inner block ends the status and the binding before the monitor they point to.
        SystemStatus status{{keyboardQueue, keyboardQueue, &monitor, 2.0}};
        const Uuid id = onState([](AppState& s) { return s.settings.channels.at(0).id; });
        const auto channel = onState([&](AppState& s) { return s.binding(id); });
        AppStateChannelBinding binding(state, *channel, {&status, &monitor, keyboardQueue});
        const auto gui = QCoreApplication::instance()->thread();
        std::atomic<bool> offGuiThread{false};
        int reports = 0;
        QObject::connect(&binding, &ChannelPanelBinding::changed, [&] {
            offGuiThread = offGuiThread || QThread::currentThread() != gui;
            ++reports;
        });
        const auto settle = [&] {
            // Each sync returns once the work queued before it has run. A job that queues the next
            // needs another sync, so a chain of three takes three.
            for (int i = 0; i < 3; ++i) keyboardQueue->sync([] {});  // the refresh, the probe, the publishing
            QCoreApplication::processEvents();
        };

        settle();  // the status's first probe is over
        keyboards.shared->access = HIDAccess::granted;
        binding.recheckKeyboardAccess();
        settle();
        EXPECT_EQ(binding.keyboardAccess(), HIDAccess::granted);
        EXPECT_GT(reports, 0);

        std::vector<std::optional<HIDKeyMonitor::KeyEvent>> learned;
        binding.learnKeyboardKey([&](std::optional<HIDKeyMonitor::KeyEvent> key) {
            offGuiThread = offGuiThread || QThread::currentThread() != gui;
            learned.push_back(key);
        });
        // Plugs in and taps on the keyboards' own queue, so the key event starts off the GUI
        // thread and has to cross over to reach the callback.
        keyboardQueue->sync([&] {
            keyboards.add("pad", 1, 2, "", "Pad");
            keyboards.tap("pad", 30);
        });
        settle();
        ASSERT_EQ(learned.size(), 1u);
        EXPECT_EQ(learned[0]->deviceName, "Pad");
        EXPECT_FALSE(offGuiThread);
    }
    // Lets whatever the block's teardown left on the queue finish while the monitor is still
    // alive.
    keyboardQueue->sync([] {});
}

// Sets up two saves in flight: an older delayed one already handed to the work queue, and a newer
// immediate one. The stored result must hold the switch's new value together with the earlier
// rename.
TEST_F(AppStateChannelBindingTest, TheKeyboardSwitchSavesAtOnceAndAnOlderDelayedSaveNeverWritesOverIt) {
    const Uuid id = state->settings.channels[0].id;
    AppStateChannelBinding binding(state, *state->binding(id), keyboardServices());
    ASSERT_TRUE(binding.bindToKeyboard());
    ChannelSettings renamed = binding.settings();
    renamed.name = "Older";
    binding.write([&](ChannelSettings& stored) { stored = renamed; });
    // Makes the delayed save due. Pumping only the main queue next moves it on without letting it
    // write.
    clock->advance(AppState::persistDelay);
    mainQueue->runUntilIdle();  // the delayed save is now waiting on the work queue

    binding.setBindToKeyboard(false);
    run();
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
    // Counts the presses that reach the hotkeys. It is set before the first tap, so the final
    // count of 1 also shows that the learned key 30 was not passed on.
    monitor.onKeyDown = [&](const HIDKeyMonitor::KeyEvent&) { ++heard; };
    binding.learnKeyboardKey([&](std::optional<HIDKeyMonitor::KeyEvent> key) { learned.push_back(key); });
    keyboards.add("pad", 1, 2, "", "Pad");
    keyboards.tap("pad", 30);
    run();
    QCoreApplication::processEvents();  // the answer comes to the GUI thread
    ASSERT_EQ(learned.size(), 1u);
    EXPECT_EQ(learned[0]->usage, 30u);

    const uint64_t ticket = binding.learnKeyboardKey([&](std::optional<HIDKeyMonitor::KeyEvent> key) { learned.push_back(key); });
    // The ticket names the request to withdraw. After this, key 31 must raise the hotkey count and
    // leave the learned list at one entry.
    binding.stopLearningKey(ticket);
    keyboards.tap("pad", 31);
    run();
    QCoreApplication::processEvents();
    EXPECT_EQ(learned.size(), 1u);
    EXPECT_EQ(heard, 1);

    binding.savePreset(binding.settings(), "Show");
    run();
    EXPECT_EQ(binding.presets(), std::vector<std::string>{"Show"});
    // Sits one level above the preset folder, just where "../keep" would lead if it were joined to
    // the folder's path with ".json" added.
    const auto outside = SettingsStore::presetDirectory().parent_path() / "keep.json";
    ASSERT_TRUE(writeFileAtomically(outside, "{}"));
    binding.deletePreset("../keep");  // refused by the store: nothing outside the folder goes
    run();
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_EQ(binding.presets(), std::vector<std::string>{"Show"});
    binding.deletePreset("Show");
    run();
    EXPECT_TRUE(binding.presets().empty());
}

}  // namespace
}  // namespace veltrin::ui
