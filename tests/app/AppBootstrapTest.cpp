// The start-up on a manual main queue: the five lines, safe mode after a start-up that never
// ended, a manager that cannot be made, a start-up that runs once, a late camera grant, and a
// show given on the command line, whose channels run (without sources after a crash).

#include <gtest/gtest.h>

#include "app/AppBootstrap.h"
#include "base/FileIO.h"
#include "base/TextFormat.h"
#include "channel/AppState.h"
#include "channel/ChannelManager.h"
#include "channel/ChannelRig.h"
#include "i18n/Localization.h"
#include "render/RecordingBackend.h"
#include "settings/SettingsStore.h"
#include "settings/ShowActions.h"
#include "settings/ShowDocument.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "video/SourceError.h"
#include "video/VirtualCameraHub.h"

namespace veltrin {
namespace {

// Looks the expected text up by its key, so the toast comparisons do not depend on the interface
// language.
std::string text(const char* key) { return Localization::shared().string(key); }

/// The show commands on the state, from the test thread that drives its manual queue.
class StateShows : public ShowAppState {
public:
    // Keeps only a reference, so the state must outlive this adapter.
    explicit StateShows(AppState& state) : m_state(state) {}
    const AppSettings& settings() const override { return m_state.settings; }
    void setSettings(const AppSettings& settings) override { m_state.settings = settings; }
    void setToast(const std::string& text) override { m_state.setToast(text); }
    void setSelectedChannelID(std::optional<Uuid> id) override { m_state.selectedChannelID = id; }
    void cancelPersistTask() override { m_state.cancelPendingSave(); }
    void setSyncClockShared(bool) override {}
    // The sources that safe mode took off the channels, paired with channel ids. A save needs them
    // to write back what the live settings no longer hold.
    std::vector<std::pair<Uuid, SourceDescriptor>> sourcesSetAside() const override { return m_state.sourcesSetAside; }

private:
    AppState& m_state;
};

/// No panel is ever wanted: a plain save goes into the show opened at start.
class NoPanels : public ShowFilePanels {
public:
    std::optional<std::filesystem::path> runSavePanel(const ShowSavePanelRequest&) override {
        // ADD_FAILURE records the failure and carries on; FAIL would not compile here, as it
        // returns void from a function that has a result.
        ADD_FAILURE() << "a plain save asked where";
        return std::nullopt;
    }
    std::optional<std::filesystem::path> runOpenPanel(const ShowOpenPanelRequest&) override { return std::nullopt; }
};

// Shared set-up for the start-up tests. A test makes the state, builds an AppBootstrap from
// startup(), runs it and then drains, because work put on the manual main queue waits until the
// test drives it.
class AppBootstrapTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Both pointers are checked because some tests have already released the state and a
        // failed start leaves no manager. The channels are removed first and the queue drained
        // next, so that work still pending runs while the state is alive.
        if (state && state->manager) state->manager->syncChannels({});
        drain();
        state.reset();
    }

    std::shared_ptr<AppState> makeState() { return rig.makeAppState(mainQueue); }

    AppBootstrap::Environment startup() {
        AppBootstrap::Environment environment;
        environment.makeManager = [this](const std::shared_ptr<AppState>& owner) {
            // Read when the manager is requested, not when the environment is built, so a test can
            // let the first run fail and the second succeed with the same bootstrap.
            if (failManager) throw SourceError(SourceError::Kind::runtimeFailure);
            ChannelManager::Environment e;
            // The manager shares the queue that drain() drives, which puts its main-queue work
            // under the test's control.
            e.mainQueue = mainQueue;
            e.makeRenderer = [] { return std::make_shared<RecordingBackend>(); };
            e.channelEnvironment = [this] { return rig.environment(); };
            // A plain pointer into the rig, so the rig must outlive the manager. It does: rig is
            // declared before state and is therefore destroyed after it.
            e.center = &rig.center;
            e.hub = std::make_shared<VirtualCameraHub>(nullptr);
            return ChannelManager::create(owner, std::move(e));
        };
        return environment;
    }

    void drain() {
        // Passes a callback instead of a fixed list, so the channels are looked up at the time of
        // the call. Without a state or manager the list is empty.
        rig.drainWith(*mainQueue, [this] {
            return state && state->manager ? state->manager->channels() : std::vector<ChannelRef>{};
        });
    }

    static bool markerExists() {
        return std::filesystem::exists(SettingsStore::directory() / SettingsStore::bootMarkerName);
    }

    /// The lines that begin with "[n/5]", in order.
    static std::vector<std::string> steps(const test::LogCapture& log) {
        std::vector<std::string> found;
        for (const auto& line : log.lines()) {
            // "Veltrin: [" has ten characters, so in a step line the bracket is at index 9, the
            // digit at 10 and "/5]" at 11. Taking the text from 9 leaves "[1/5] ..." without the
            // prefix.
            const auto at = line.find("Veltrin: [");
            if (at == 0 && line.find("/5]") == 11) found.push_back(line.substr(9));
        }
        return found;
    }

    // Declared first, so it is constructed before the members below and destroyed after them.
    test::PathsRedirect paths;
    test::ChannelRig rig;
    // Must follow rig, whose clock it takes: members are initialised in declaration order.
    std::shared_ptr<SerialQueue> mainQueue = std::make_shared<SerialQueue>("test.main", rig.clock, SerialQueue::Threading::manual);
    std::shared_ptr<AppState> state;
    bool failManager = false;
};

TEST_F(AppBootstrapTest, ANormalStartWritesFiveLinesOnce) {
    state = makeState();
    test::LogCapture log;
    AppBootstrap bootstrap(state, startup());
    EXPECT_TRUE(bootstrap.run());
    drain();
    EXPECT_FALSE(bootstrap.safeMode());
    EXPECT_EQ(steps(log), (std::vector<std::string>{"[1/5] bắt đầu khởi động", "[2/5] quyền camera: có",
                                                    "[3/5] ChannelManager + renderer sẵn sàng",
                                                    "[4/5] đã dựng 1 kênh", "[5/5] khởi động xong"}));
    // The marker must be gone after a completed start, or the next one would be taken for a start
    // after a crash.
    EXPECT_FALSE(markerExists());
    ASSERT_NE(state->manager, nullptr);
    EXPECT_EQ(state->manager->channels().size(), 1u);

    // A repeated run still reports success but does no second start-up, so the count of step lines
    // stays at five.
    EXPECT_TRUE(bootstrap.run());  // the window shown again
    EXPECT_EQ(steps(log).size(), 5u);
}

TEST_F(AppBootstrapTest, AStartAfterAnUnfinishedOneRunsInSafeMode) {
    AppSettings settings;
    settings.setCountersCurrent();
    // Added to the list of a fresh AppSettings, this gives the two channels counted in the saved
    // file below.
    settings.channels.push_back(ChannelSettings::makeDefault(1));
    // Every channel gets a source, so that finding none afterwards proves safe mode removed them.
    for (auto& channel : settings.channels) channel.source = SourceDescriptor{SourceKind::avfoundation, "/dev/video9", "Cam"};
    ASSERT_EQ(SettingsStore::save(settings), SettingsStore::SaveResult::written);
    // Leaves the marker on disk with no matching end, which is what the next run takes as a crash.
    SettingsStore::beginBoot();  // a start-up that died

    state = makeState();
    test::LogCapture log;
    AppBootstrap bootstrap(state, startup());
    EXPECT_TRUE(bootstrap.run());
    drain();
    EXPECT_TRUE(bootstrap.safeMode());
    const auto lines = steps(log);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "[1/5] bắt đầu khởi động" + text(" — CHẾ ĐỘ AN TOÀN"));
    EXPECT_EQ(lines[3], "[4/5] chế độ an toàn, không mở nguồn nào");
    EXPECT_EQ(state->toast,
              text("Lần trước app chết khi đang mở nguồn. ") + text("Đã gỡ nguồn của các kênh — chọn lại để chạy tiếp."));
    // The sources must be gone in three places: the settings in memory, the settings file and the
    // running channels. If the file kept them, the next normal start would open them again.
    for (const auto& channel : state->settings.channels) EXPECT_FALSE(channel.source.has_value());
    const auto saved = AppSettings::fromJson(
        nlohmann::json::parse(*readFile(SettingsStore::directory() / SettingsStore::settingsFileName)));
    ASSERT_EQ(saved.channels.size(), 2u);
    for (const auto& channel : saved.channels) EXPECT_FALSE(channel.source.has_value());
    for (const auto& channel : state->manager->channels()) EXPECT_FALSE(channel->settingsCopy().source.has_value());
    // A safe-mode start that completes clears the marker too, so safe mode does not carry over to
    // the following start.
    EXPECT_FALSE(markerExists());
}

TEST_F(AppBootstrapTest, AManagerThatCannotBeMadeLeavesTheMarker) {
    state = makeState();
    failManager = true;
    test::LogCapture log;
    AppBootstrap bootstrap(state, startup());
    EXPECT_FALSE(bootstrap.run());
    EXPECT_EQ(log.linesContaining("KHỞI ĐỘNG LỖI: "), 1u);
    EXPECT_EQ(state->toast,
              formatText(text("Khởi tạo lỗi: %@"), {SourceError(SourceError::Kind::runtimeFailure).description()}));
    EXPECT_EQ(state->manager, nullptr);
    // The marker stays because the start never finished, and that is what puts the second run
    // below into safe mode.
    EXPECT_TRUE(markerExists());
    // The manager is made in the third step, so only the first two lines were written.
    EXPECT_EQ(steps(log).size(), 2u);

    // Shown again in the same process: the start-up runs again, now in safe mode.
    failManager = false;
    // A failed run does not count as the one start-up, so the same object can try again.
    EXPECT_TRUE(bootstrap.run());
    EXPECT_TRUE(bootstrap.safeMode());
    EXPECT_FALSE(markerExists());
}

TEST_F(AppBootstrapTest, ALateCameraGrantRestartsTheWaitingChannels) {
    for (const bool granted : {true, false}) {
        SCOPED_TRACE(granted);
        state = makeState();
        // Holds the callback of the permission request, which lets the test answer after the
        // start-up has finished.
        std::function<void(bool)> answer;
        auto environment = startup();
        environment.cameraAuthorized = [] { return false; };
        environment.requestCameraAccess = [&](std::function<void(bool)> done) { answer = std::move(done); };
        test::LogCapture log;
        AppBootstrap bootstrap(state, environment);
        EXPECT_TRUE(bootstrap.run());
        EXPECT_EQ(log.linesContaining("[2/5] quyền camera: đang hỏi (không chờ)"), 1u);
        // The start-up reached its last step although nobody has answered yet, so it does not wait
        // for the permission.
        EXPECT_EQ(log.linesContaining("[5/5] khởi động xong"), 1u);
        // Calling an empty std::function throws, so the test stops here if access was never
        // requested.
        ASSERT_TRUE(answer);
        answer(granted);
        drain();
        // Only a grant reopens channels; after a refusal the line must not appear.
        EXPECT_EQ(log.linesContaining("vừa được cấp quyền camera — mở lại các kênh chưa có hình"), granted ? 1u : 0u);
        // The next pass replaces the state, so this one is taken down here in the same order as in
        // TearDown, which then finds no state left.
        state->manager->syncChannels({});
        drain();
        state.reset();
    }
}

TEST_F(AppBootstrapTest, AShowGivenAtStartRunsItsChannelsAndAfterACrashNoneOfItsSources) {
    const SourceDescriptor camera{SourceKind::avfoundation, "/dev/video9", "Cam"};
    AppSettings show;
    show.setCountersCurrent();
    // Made from numbers other than the 0 used for the stored settings below, so the ids show which
    // list is in use.
    show.channels = {ChannelSettings::makeDefault(2), ChannelSettings::makeDefault(4)};
    for (auto& channel : show.channels) channel.source = camera;
    test::TempDir folder;
    const auto url = folder.path() / "Show.veltrin";
    ShowDocument::save(show, url);
    const auto ids = [](const std::vector<ChannelSettings>& channels) {
        std::vector<Uuid> result;
        for (const auto& channel : channels) result.push_back(channel.id);
        return result;
    };

    for (const bool crashed : {false, true}) {
        SCOPED_TRACE(crashed ? "after a start that died" : "a normal start");
        AppSettings own;
        own.setCountersCurrent();
        own.channels = {ChannelSettings::makeDefault(0)};
        // Saved anew in each pass, because the start-up of the previous pass may have changed the
        // stored settings.
        ASSERT_EQ(SettingsStore::save(own), SettingsStore::SaveResult::written);
        if (crashed) SettingsStore::beginBoot();
        state = makeState();
        // Checks the premise: if both lists had the same ids, the comparisons after the run would
        // prove nothing.
        ASSERT_NE(ids(state->settings.channels), ids(show.channels));
        test::LogCapture log;
        auto environment = startup();
        environment.show = url;
        AppBootstrap bootstrap(state, environment);
        ASSERT_TRUE(bootstrap.run());
        drain();

        EXPECT_EQ(ids(state->settings.channels), ids(show.channels));
        std::vector<Uuid> running;
        for (const auto& channel : state->manager->channels()) {
            running.push_back(channel->settingsCopy().id);
            // A normal start must give each running channel its source, and a start after a crash
            // must give it none.
            EXPECT_EQ(channel->settingsCopy().source.has_value(), !crashed) << "a source started after a crash";
        }
        // Both lists are sorted because the manager's channel order is not part of what is
        // checked; only the set of ids matters.
        std::sort(running.begin(), running.end());
        auto expected = ids(show.channels);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(running, expected) << "the show's channels, not the settings' ones";
        for (const auto& channel : state->settings.channels) EXPECT_EQ(channel.source.has_value(), !crashed);
        EXPECT_EQ(log.linesContaining("mở show " + url.string() + (crashed ? " ở chế độ an toàn" : "")), 1u);
        if (crashed) {
            EXPECT_EQ(state->toast, text("Lần trước app chết khi đang mở nguồn. ") +
                                        text("Đã gỡ nguồn của các kênh — chọn lại để chạy tiếp."));
            EXPECT_EQ(ShowDocument::load(url).settings.channels.at(0).source, camera) << "the show file keeps its sources";
            // Saved out of habit, the show still keeps them: safe mode only set them aside.
            StateShows shows(*state);
            NoPanels panels;
            // forceNew is false, so the save goes to the show already open, and NoPanels reports a
            // failure if a location is asked for.
            ShowActions::save(shows, panels, /*forceNew=*/false);
            EXPECT_EQ(state->toast, text("Đã lưu") + " Show.veltrin");
            // The live channels had no source at the time of the save, so the camera in the file
            // can only come from the sources set aside.
            for (const auto& channel : ShowDocument::load(url).settings.channels) EXPECT_EQ(channel.source, camera);
            // Saving must not put the sources back on the live channels, which would end the
            // protection of safe mode.
            for (const auto& channel : state->settings.channels) EXPECT_FALSE(channel.source);
        } else {
            EXPECT_EQ(state->toast, text("Đã mở") + " Show.veltrin");
        }
        EXPECT_FALSE(markerExists());

        EXPECT_TRUE(bootstrap.run());  // the window shown again opens nothing more
        // The count covers both runs, so one line means that the show was opened by the first run
        // alone.
        EXPECT_EQ(log.linesContaining("mở show "), 1u);
        state->manager->syncChannels({});
        drain();
        state.reset();
    }
}

}  // namespace
}  // namespace veltrin
