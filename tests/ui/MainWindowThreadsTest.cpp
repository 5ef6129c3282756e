// The main window over a core on its own threads, as in the application: the state on its own
// queue, four channels on their own queues whose fake sources deliver a frame each per 1/30 s
// of the channels' clock (so their statistics come at that pace too), the cards and the
// selected channel's panel shown, edits made from the GUI thread meanwhile, and a channel
// removed while its queue is busy. Run under ThreadSanitizer as well: no widget may be touched
// from a core thread, and removing a channel must hand the GUI thread back at once.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QtTest/QTest>
#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "base/UserDefaults.h"
#include "channel/AppState.h"
#include "channel/ChannelManager.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "ui/ChannelCard.h"
#include "ui/ChannelPanelBinding.h"
#include "ui/CoreBridge.h"
#include "ui/EffectPanel.h"
#include "ui/EffectToggle.h"
#include "ui/MainWindow.h"
#include "ui/SettingsPanel.h"
#include "video/VirtualCameraHub.h"

// The channel rigs name members after words Qt keeps as macros.
#undef emit
#undef slots
#include "channel/ChannelRig.h"
#include "pipeline/PerformanceProfile.h"
#include "pipeline/ScriptedProbe.h"
#include "render/RecordingBackend.h"

namespace veltrin::ui {
namespace {

class MainWindowThreads : public ::testing::Test {
protected:
    void SetUp() override {
        profile = PerformanceProfile::create(std::make_shared<veltrin::test::ScriptedProbe>(), rig.utility,
                                             rig.center, 1e9);
        stateQueue->sync([&] {
            state = rig.makeAppState(stateQueue);
            ChannelManager::Environment environment;
            environment.mainQueue = stateQueue;
            environment.makeRenderer = [] { return std::make_shared<RecordingBackend>(); };
            environment.channelEnvironment = [this] { return rig.environment(); };
            environment.profile = profile.get();
            environment.center = &rig.center;
            environment.hub = std::make_shared<VirtualCameraHub>(nullptr);
            state->manager = ChannelManager::create(state, std::move(environment));
            state->settings.channels.clear();
            for (int i = 0; i < 4; ++i) {
                ChannelSettings channel = ChannelSettings::makeDefault(i);
                channel.source = SourceDescriptor{SourceKind::avfoundation, sourceName(i), sourceName(i)};
                state->settings.channels.push_back(channel);
            }
            state->selectedChannelID = state->settings.channels.front().id;
            state->manager->syncChannels(state->settings.channels);
        });
        feeder = std::thread([this] {
            while (!stopFeeding.load()) {
                for (int i = 0; i < 4; ++i) rig.emit(sourceName(i));
                rig.clock->advance(1.0 / 30);
                std::this_thread::yield();
            }
        });
    }

    void TearDown() override {
        window.reset();
        stopFeeding = true;
        feeder.join();
        stateQueue->sync([&] {
            state->cancelPendingSave();
            state->manager.reset();
        });
        state.reset();
    }

    static std::string sourceName(int i) { return "cam-" + std::to_string(i); }

    void open() {
        MainWindow::Environment environment;
        environment.confirmRemove = [](const QString&) { return true; };
        environment.loadRuntimes = [] { return std::pair{true, true}; };
        environment.defaults = &defaults;
        environment.makePanel = [this](const Uuid& id, QWidget* parent) -> QWidget* {
            SettingsPanel::Services services;
            services.performanceWarning = [] { return std::optional<std::string>(); };
            services.rvmFallbackName = [] { return std::optional<std::string>(); };
            auto binding = AppStateChannelBinding::make(state, id);
            return binding ? SettingsPanel::make(std::move(binding), parent, services) : nullptr;
        };
        window = std::make_unique<MainWindow>(state, std::move(environment));
        window->resize(1300, 800);
        window->show();
    }

    /// Runs Qt's events until `done` holds, within the wait bound; the core's threads move on
    /// meanwhile. Whether it held.
    template <class Done>
    bool runUntil(Done done) {
        return veltrin::test::waitUntil(done, [] {
            QCoreApplication::processEvents();
            std::this_thread::yield();
        });
    }

    EffectPanel* shownPanel() const {
        for (EffectPanel* panel : window->findChildren<EffectPanel*>())
            if (panel->isVisible()) return panel;
        return nullptr;
    }

    veltrin::test::ChannelRig rig{SerialQueue::Threading::ownThread};
    veltrin::test::TempDir folder;
    UserDefaults defaults{folder.path() / "defaults.json"};
    std::shared_ptr<PerformanceProfile> profile;
    std::shared_ptr<SerialQueue> stateQueue = std::make_shared<SerialQueue>("test.state");
    std::shared_ptr<AppState> state;
    std::atomic<bool> stopFeeding{false};
    std::thread feeder;
    std::unique_ptr<MainWindow> window;
};

TEST_F(MainWindowThreads, CardsAndPanelFollowLiveChannelsWhileEditsAndARemovalAreMade) {
    open();
    ASSERT_TRUE(runUntil([&] { return window->cards().size() == 4 && shownPanel(); }))
        << veltrin::test::waitBoundText();
    // Every card shows figures that came from its channel's own thread.
    ASSERT_TRUE(runUntil([&] {
        for (ChannelCard* card : window->cards())
            if (card->statusLine()->text().isEmpty()) return false;
        return true;
    })) << veltrin::test::waitBoundText();

    // Edits from the GUI thread while the figures keep coming: keying switches, names typed
    // into the panel, selection moves (a new panel each time).
    for (int round = 0; round < 12; ++round) {
        const auto cards = window->cards();
        ChannelCard* card = cards[size_t(round) % cards.size()];
        QTest::mouseClick(card->keyingSwitch(), Qt::LeftButton);
        if (EffectPanel* panel = shownPanel()) QTest::keyClicks(panel->nameField(), QStringLiteral("x"));
        QTest::mouseClick(cards[size_t(round + 1) % cards.size()]->nameLabel(), Qt::LeftButton);
        for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    }

    // A channel removed while its queue is busy: the window gets its thread back at once, the
    // card stays (disabled) while the channel drains, and goes when the drain has ended.
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> blockOnce{true};
    const ChannelRef busy = state->manager->channels().front();
    busy->workQueue()->async([&] {
        if (!blockOnce.exchange(false)) return;
        entered.set_value();
        released.wait();
    });
    entered.get_future().wait();
    const Uuid id = busy->id();
    window->requestRemove(id);  // returns although the channel cannot stop yet
    const auto disabledCards = [&] {
        const auto cards = window->cards();
        return std::count_if(cards.begin(), cards.end(), [](ChannelCard* card) { return !card->isEnabled(); });
    };
    EXPECT_TRUE(runUntil([&] { return disabledCards() == 1; })) << veltrin::test::waitBoundText();
    EXPECT_EQ(window->cards().size(), 4u) << "the removed channel's card waits for its drain";
    release.set_value();
    ASSERT_TRUE(runUntil([&] { return window->cards().size() == 3; })) << veltrin::test::waitBoundText();
    for (ChannelCard* card : window->cards()) EXPECT_TRUE(card->isEnabled());
    EXPECT_TRUE(state->manager->draining().empty());
}

}  // namespace
}  // namespace veltrin::ui
