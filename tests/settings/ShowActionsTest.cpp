/*
 * Runs the save and open actions against fake panels and a fake application core, then checks what
 * the user was asked, what the toast said, what landed on disk and which show is current. Each
 * test builds a Session, queues the panel answers, calls the action and reads back what the fakes
 * recorded. Files are written for real, in folders redirected by the Session. The current show is
 * static state of ShowDocument that outlives a Session, so it is reset when a Session ends and
 * after a fixture package is written.
 */
#include "settings/ShowActions.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/FileIO.h"
#include "base/Paths.h"
#include "base/TextFormat.h"
#include "i18n/CountedText.h"
#include "i18n/Localization.h"
#include "settings/SettingsStore.h"
#include "settings/ShowDocument.h"
#include "support/TempDir.h"

using namespace veltrin;
namespace fs = std::filesystem;

namespace {

// Looks the expected text up by the same kind of key as the interface uses, so the comparisons
// hold whichever language the shared Localization returns.
std::string tr(std::string_view key) { return Localization::shared().string(key); }

/// Answers the panels from a queue of prepared choices (nothing queued: the user cancels)
/// and records what each panel was asked to show.
class FakePanels : public ShowFilePanels {
public:
    // The request is recorded before the answer is taken, so a cancelled panel counts too:
    // saveRequests.size() tells how often the user was asked, not how many files were chosen.
    std::optional<fs::path> runSavePanel(const ShowSavePanelRequest& request) override {
        saveRequests.push_back(request);
        return next();
    }
    std::optional<fs::path> runOpenPanel(const ShowOpenPanelRequest& request) override {
        openRequests.push_back(request);
        return next();
    }

    // Save and open panels draw from this one queue, front first. A test that uses both must push
    // the answers in the order in which the panels will run.
    std::deque<std::optional<fs::path>> choices;
    std::vector<ShowSavePanelRequest> saveRequests;
    std::vector<ShowOpenPanelRequest> openRequests;

private:
    std::optional<fs::path> next() {
        // This check has to come first, because front() on an empty deque is undefined. It is also
        // what turns an unexpected panel into a harmless cancel.
        if (choices.empty()) return std::nullopt;
        auto choice = choices.front();
        choices.pop_front();
        return choice;
    }
};

/// Records every call in order, so a test can check what an action did and in which order.
class FakeCore : public ShowAppState, public ShowChannelManager, public ShowHotkeyManager {
public:
    FakeCore() { m_settings.setCountersCurrent(); }

    const AppSettings& settings() const override { return m_settings; }
    // The value is kept as well as logged, so a test can check both that the settings were applied
    // at the right moment and what they were.
    void setSettings(const AppSettings& settings) override {
        m_settings = settings;
        calls.push_back("settings");
    }
    // Not logged in calls, so the tests check the text of the last toast but not its place in the
    // order.
    void setToast(const std::string& text) override { toast = text; }
    // An empty id is logged like any other. That is why opening a show without channels still
    // yields "select" while selected stays empty.
    void setSelectedChannelID(std::optional<Uuid> id) override {
        selected = id;
        calls.push_back("select");
    }
    void cancelPersistTask() override { calls.push_back("cancel persist"); }
    void setSyncClockShared(bool on) override { calls.push_back(on ? "sync on" : "sync off"); }

    void syncChannels(const std::vector<ChannelSettings>& channels) override {
        calls.push_back("sync channels " + std::to_string(channels.size()));
    }
    // One object plays all three roles, so calls made through different interfaces land in one
    // list and their relative order can be compared.
    ShowHotkeyManager& hotkeys() override { return *this; }
    // Key code 42 with three channels is logged as "hotkeys 42 for 3", which lets one string prove
    // that both arguments came from the opened show.
    void apply(const HotkeySettings& settings, size_t channelCount) override {
        calls.push_back("hotkeys " + std::to_string(settings.panicKeyCode) + " for " +
                        std::to_string(channelCount));
    }

    std::vector<std::pair<Uuid, SourceDescriptor>> sourcesSetAside() const override { return setAside; }

    // Gives write access without logging a call. Tests use it to imitate edits by the user, which
    // must not show up among the calls of an action.
    AppSettings& edit() { return m_settings; }

    std::vector<std::pair<Uuid, SourceDescriptor>> setAside;
    std::optional<std::string> toast;
    std::optional<Uuid> selected;
    std::vector<std::string> calls;

private:
    AppSettings m_settings;
};

class Session {
public:
    Session() { fs::create_directories(shows()); }
    // The body runs before the members are destroyed, so the current show is forgotten while the
    // redirected folders are still in place.
    ~Session() { ShowDocument::resetCurrentURLForTesting(); }

    fs::path shows() const { return m_paths.root() / "shows"; }

    /// A package written by a save, holding `channels` channels and panic key 42.
    fs::path writePackage(const std::string& name, size_t channels) const {
        AppSettings settings;
        settings.setCountersCurrent();
        // Default settings already hold a channel (other tests edit channels[0] straight away), so
        // the list is emptied first to make the count exact, including the count of zero.
        settings.channels.clear();
        for (size_t i = 0; i < channels; ++i) {
            settings.channels.push_back(ChannelSettings::makeDefault(int64_t(i)));
        }
        settings.hotkeys.panicKeyCode = 42;
        settings.syncAllCameras = true;
        const fs::path package = shows() / name;
        ShowDocument::save(settings, package);
        // Leaves no current show behind, so a later plain save in the test cannot go into the
        // fixture unless the action under test made it current.
        ShowDocument::resetCurrentURLForTesting();
        return package;
    }

    FakePanels panels;
    FakeCore core;

private:
    test::PathsRedirect m_paths;
};

}  // namespace

// With no current show even a plain save has to ask for a place. The choice queue is empty, so the
// panel cancels, and the action must then end without a toast, a current show or a file.
TEST(ShowActions, FirstSaveAsksWhereAndCancellingChangesNothing) {
    Session session;
    ShowActions::save(session.core, session.panels, /*forceNew=*/false);

    ASSERT_EQ(session.panels.saveRequests.size(), 1u);
    const ShowSavePanelRequest& request = session.panels.saveRequests[0];
    EXPECT_EQ(request.title, tr("Lưu"));
    EXPECT_EQ(request.suggestedName, tr("Show mới") + ".veltrin");
    EXPECT_EQ(request.startFolder, Paths::desktopFolder());
    EXPECT_EQ(request.message, tr("Gói show mang theo cấu hình và toàn bộ ảnh/clip đã thêm."));
    EXPECT_FALSE(session.core.toast);
    EXPECT_FALSE(ShowDocument::currentURL());
    EXPECT_TRUE(fs::is_empty(session.shows()));
}

// The extension is compared with its case and is added, never swapped: "Concert.mov" becomes
// "Concert.mov.veltrin", and "Concert.VELTRIN" also gets a second ending.
TEST(ShowActions, SaveAsAppendsTheExtensionUnlessItIsExactlyVeltrin) {
    struct Case {
        std::string chosen;
        std::string saved;
    };
    for (const Case& c : std::vector<Case>{{"Concert", "Concert.veltrin"},
                                           {"Concert.veltrin", "Concert.veltrin"},
                                           {"Concert.VELTRIN", "Concert.VELTRIN.veltrin"},
                                           {"Concert.mov", "Concert.mov.veltrin"}}) {
        // A fresh Session for each name, so the current show and the files of the previous case
        // cannot influence this one.
        Session session;
        session.panels.choices.push_back(session.shows() / c.chosen);
        ShowActions::save(session.core, session.panels, /*forceNew=*/true);

        EXPECT_EQ(session.panels.saveRequests.at(0).title, tr("Lưu thành…"));
        EXPECT_TRUE(fs::exists(session.shows() / c.saved / "settings.json")) << c.chosen;
        EXPECT_EQ(session.core.toast, tr("Đã lưu") + " " + c.saved);
        EXPECT_EQ(ShowDocument::currentURL(), session.shows() / c.saved);
    }
}

TEST(ShowActions, PlainSaveWritesIntoTheCurrentShowAndSaveAsStartsBesideIt) {
    Session session;
    session.panels.choices.push_back(session.shows() / "Tour");
    ShowActions::save(session.core, session.panels, false);
    const fs::path package = session.shows() / "Tour.veltrin";

    session.core.edit().channels[0].name = "Edited";
    // The queued choice was used up by the first save. If this one ran a panel it would be
    // cancelled and "Edited" would never reach the file, so the content check backs up the request
    // count.
    ShowActions::save(session.core, session.panels, false);
    EXPECT_EQ(session.panels.saveRequests.size(), 1u) << "no panel for a plain save of the current show";
    EXPECT_EQ(nlohmann::json::parse(readFile(package / "settings.json").value())["channels"][0]["name"],
              "Edited");

    ShowActions::save(session.core, session.panels, true);  // cancelled
    ASSERT_EQ(session.panels.saveRequests.size(), 2u);
    EXPECT_EQ(session.panels.saveRequests[1].suggestedName, "Tour.veltrin");
    EXPECT_EQ(session.panels.saveRequests[1].startFolder, session.shows());
}

TEST(ShowActions, FailedSavesSayWhyAndKeepTheCurrentShow) {
    Session session;
    session.panels.choices.push_back(session.shows() / "First.veltrin");
    ShowActions::save(session.core, session.panels, false);

    // The parent folder does not exist, so the save fails after a place was chosen. First.veltrin
    // must remain the current show, or the next plain save would go to a place that was never
    // written.
    session.panels.choices.push_back(session.shows() / "no such folder" / "Show.veltrin");
    ShowActions::save(session.core, session.panels, true);
    ASSERT_TRUE(session.core.toast);
    EXPECT_TRUE(session.core.toast->starts_with(tr("Lưu lỗi:") + " ")) << *session.core.toast;
    EXPECT_EQ(ShowDocument::currentURL(), session.shows() / "First.veltrin");

    // A clip that cannot be carried makes the save a failure the user hears of, even though
    // the package is written and becomes the current show.
    const fs::path folderNamedLikeAClip = session.shows() / "clip.mov";
    fs::create_directories(folderNamedLikeAClip / "x");
    session.core.edit().channels[0].source =
        SourceDescriptor{SourceKind::media, folderNamedLikeAClip.string(), "Clip"};
    session.panels.choices.push_back(session.shows() / "Second");
    ShowActions::save(session.core, session.panels, true);
    EXPECT_EQ(session.core.toast,
              tr("Lưu lỗi:") + " " + formatText(tr("Không chép được vào gói show: %@"), {"clip.mov"}));
    EXPECT_EQ(ShowDocument::currentURL(), session.shows() / "Second.veltrin");
}

TEST(ShowActions, SavingTheOpenShowThatHoldsAnotherIsRefusedAndLosesNothing) {
    Session session;
    const fs::path outer = session.writePackage("Outer.veltrin", 1);
    const fs::path inner = session.writePackage("Inner.veltrin", 2);
    // Moved in with a rename because a save into another package is refused. Opening the outer
    // package then makes it the current show, so the save below needs no panel.
    fs::rename(inner, outer / "Inner.veltrin");  // saved inside it by an earlier version
    session.panels.choices.push_back(outer);
    ShowActions::open(session.core, nullptr, session.panels);

    ShowActions::save(session.core, session.panels, false);
    ASSERT_TRUE(session.core.toast);
    EXPECT_EQ(*session.core.toast,
              tr("Lưu lỗi:") + " " + ShowDocument::refusal(outer, ShowDocument::checkSaveTarget(outer)));
    // A save replaces the package as a whole, so carrying on here would have removed the inner
    // show with its two channels. The refusal has to come before anything is touched.
    EXPECT_TRUE(fs::exists(outer / "Inner.veltrin" / "settings.json"));
    EXPECT_EQ(ShowDocument::load(outer / "Inner.veltrin").settings.channels.size(), 2u);
}

TEST(ShowActions, ASavedShowKeepsTheSourcesSafeModeSetAside) {
    Session session;
    const SourceDescriptor camera{SourceKind::avfoundation, "/dev/video2", "Cam"};
    const SourceDescriptor chosen{SourceKind::avfoundation, "/dev/video4", "Other"};
    // A reference into the core, so the new channels and the source set further down are what the
    // save reads.
    AppSettings& settings = session.core.edit();
    settings.channels = {ChannelSettings::makeDefault(0), ChannelSettings::makeDefault(1), ChannelSettings::makeDefault(2)};
    // Safe mode took the sources of the first two; the user has chosen a new one for the second.
    session.core.setAside = {{settings.channels[0].id, camera}, {settings.channels[1].id, camera}};
    settings.channels[1].source = chosen;

    session.panels.choices.push_back(session.shows() / "Live");
    ShowActions::save(session.core, session.panels, false);
    const auto saved = ShowDocument::load(session.shows() / "Live.veltrin").settings.channels;
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[0].source, camera);
    EXPECT_EQ(saved[1].source, chosen);
    EXPECT_FALSE(saved[2].source);
    // The sources are put back only in what is written. If the save changed the running settings
    // too, the camera taken away by safe mode would be in use again.
    EXPECT_FALSE(session.core.settings().channels[0].source) << "the running settings stay without it";
}

TEST(ShowActions, OpeningAppliesTheShowInOrderAndMakesItCurrent) {
    Session session;
    const fs::path package = session.writePackage("Gig.veltrin", 3);
    session.panels.choices.push_back(package);
    // The core is passed twice, as application state and as channel manager, so the manager's
    // calls join the same list.
    ShowActions::open(session.core, &session.core, session.panels);

    ASSERT_EQ(session.panels.openRequests.size(), 1u);
    EXPECT_EQ(session.panels.openRequests[0].title, tr("Mở…"));
    EXPECT_EQ(session.panels.openRequests[0].message, tr("Chọn gói .veltrin"));
    // The whole list is compared, so an added, missing or moved call fails the test. "sync on", 42
    // and the count of 3 come from the values writePackage stored.
    EXPECT_EQ(session.core.calls,
              (std::vector<std::string>{"settings", "sync on", "select", "sync channels 3",
                                        "hotkeys 42 for 3", "cancel persist"}));
    ASSERT_EQ(session.core.settings().channels.size(), 3u);
    EXPECT_EQ(session.core.selected, session.core.settings().channels[0].id);
    EXPECT_EQ(session.core.toast, tr("Đã mở") + " Gig.veltrin");
    EXPECT_EQ(ShowDocument::currentURL(), package);
    // Also the configuration of the next start.
    const auto stored = readFile(SettingsStore::directory() / "settings.json");
    ASSERT_TRUE(stored);
    EXPECT_EQ(nlohmann::json::parse(*stored)["hotkeys"]["panicKeyCode"], 42);

    // The next plain save goes back into the opened package, without a panel.
    session.core.edit().channels[1].name = "Renamed";
    ShowActions::save(session.core, session.panels, false);
    EXPECT_TRUE(session.panels.saveRequests.empty());
    EXPECT_EQ(nlohmann::json::parse(readFile(package / "settings.json").value())["channels"][1]["name"],
              "Renamed");
}

// Without a manager neither the channels nor the hotkeys are synchronised, so those two entries
// are absent. The other steps still run, and with no first channel the selection is cleared
// instead of keeping an old id.
TEST(ShowActions, OpeningWithoutAManagerOrChannelsLeavesThoseAlone) {
    Session session;
    session.panels.choices.push_back(session.writePackage("Empty.veltrin", 0));
    ShowActions::open(session.core, nullptr, session.panels);
    EXPECT_EQ(session.core.calls,
              (std::vector<std::string>{"settings", "sync on", "select", "cancel persist"}));
    EXPECT_FALSE(session.core.selected);
    EXPECT_EQ(session.core.toast, tr("Đã mở") + " Empty.veltrin");
}

TEST(ShowActions, FailedOrCancelledOpensChangeNothing) {
    Session session;
    const AppSettings before = session.core.settings();
    ShowActions::open(session.core, &session.core, session.panels);  // cancelled
    EXPECT_FALSE(session.core.toast);

    const fs::path notAShow = session.shows() / "Photos";
    fs::create_directories(notAShow);
    session.panels.choices.push_back(notAShow);
    // The folder exists but has no settings.json, so loading fails before the first setter is
    // called. The empty call list proves that nothing was applied halfway.
    ShowActions::open(session.core, &session.core, session.panels);

    EXPECT_EQ(
        session.core.toast,
        tr("Mở lỗi:") + " " + formatText(tr("Không phải gói show hợp lệ — thiếu %@."), {"settings.json"}));
    EXPECT_TRUE(session.core.calls.empty());
    EXPECT_EQ(session.core.settings(), before);
    EXPECT_FALSE(ShowDocument::currentURL());
    EXPECT_FALSE(fs::exists(Paths::settingsFolder() / "settings.json"));
}

TEST(ShowActions, AnOpenedFolderThatIsNoPackageIsNeverSavedInto) {
    Session session;
    // The settings folder holds a settings.json like a package does.
    SettingsStore::save(session.core.settings());
    const fs::path settingsFolder = SettingsStore::directory();
    session.panels.choices.push_back(settingsFolder);
    ShowActions::open(session.core, &session.core, session.panels);
    EXPECT_EQ(session.core.toast, tr("Đã mở") + " " + settingsFolder.filename().string());
    EXPECT_FALSE(ShowDocument::currentURL());

    // If the folder had become current, this save would go straight into it. The empty queue
    // cancels the panel, and the single request shows that the user was asked.
    ShowActions::save(session.core, session.panels, false);
    EXPECT_EQ(session.panels.saveRequests.size(), 1u) << "a plain save asks where instead";
    EXPECT_FALSE(fs::exists(settingsFolder / "media"));
}

TEST(ShowActions, OpeningTellsHowManyMediaFilesWereLeftOutOfTheLibrary) {
    Session session;
    const fs::path package = session.writePackage("Big.veltrin", 1);
    // One file more than the bound, so exactly one is left out and the text uses the form for a
    // count of 1. The streams create no folders, so this relies on the media folder the save made.
    for (size_t i = 0; i < ShowDocument::maxLibraryFilesPerOpen + 1; ++i)
        std::ofstream(package / "media" / ("c" + std::to_string(i) + ".jpg")) << "x";
    session.panels.choices.push_back(package);
    ShowActions::open(session.core, nullptr, session.panels);
    EXPECT_EQ(session.core.toast, tr("Đã mở") + " Big.veltrin — " +
                                      formatText(lookedUpCount("%@ file media trong gói không được thêm vào thư viện.", 1), {1}));
}

TEST(ShowActions, OpeningTellsOfMediaOutsideThePackage) {
    Session session;
    const fs::path package = session.writePackage("Odd.veltrin", 1);
    auto document = nlohmann::json::parse(readFile(package / "settings.json").value());
    // The stored JSON is edited directly to get a path that climbs out of the package. The channel
    // loses its source, the rest of the show still opens, and the toast quotes the path as it was
    // stored.
    document["channels"][0]["source"] = {
        {"kind", "media"}, {"identifier", "../../secret.mov"}, {"displayName", "S"}};
    ASSERT_TRUE(writeFileAtomically(package / "settings.json", document.dump()));
    session.panels.choices.push_back(package);
    ShowActions::open(session.core, nullptr, session.panels);

    EXPECT_FALSE(session.core.settings().channels.at(0).source);
    EXPECT_EQ(session.core.toast,
              tr("Đã mở") + " Odd.veltrin — " +
                  formatText(tr("bỏ qua nguồn media ngoài gói: %@"), {"../../secret.mov"}));
}
