// The application state on a manual main queue and clock: channels added and removed with
// saves at once, the 400 ms debounce and the store's sequence numbers, the at-most-8 rule and
// the output numbering, presets through safe names, and the control requests with their
// checks.

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "base/FileIO.h"
#include "base/TextFormat.h"
#include "channel/AppState.h"
#include "i18n/Localization.h"
#include "settings/SettingsStore.h"
#include "support/LogCapture.h"
#include "support/SettingsWrites.h"
#include "support/TempDir.h"
#include "video/framesharing/FakeFrameSharing.h"
#include "video/framesharing/SYBSyphon.h"

namespace veltrin {
namespace {

// Expected toasts go through the same lookup as the real ones, so the tests hold in whatever
// language is active.
std::string text(const char* key) { return Localization::shared().string(key); }

class AppStateTest : public ::testing::Test {
protected:
    void TearDown() override {
        state.reset();
    }

    // Called again within a test, it stands for a restart: the new state loads whatever document
    // lies in the redirected folder. Sources and models come from fixed lists, and no control
    // listener is started.
    std::shared_ptr<AppState> makeState() {
        AppState::Environment environment;
        environment.mainQueue = mainQueue;
        environment.workQueue = workQueue;
        environment.installPlugin = [] {};
        environment.discoverSources = [] { return std::vector<SourceDescriptor>{{SourceKind::avfoundation, "cam", "Cam"}}; };
        environment.listModels = [] { return std::vector<MatteModelDescriptor>{}; };
        environment.listenForControl = false;
        return AppState::create(std::move(environment));
    }
    void run() {
        // The plus evaluates both sides, so both queues are drained in every pass. Looping is
        // needed because work on one queue can post to the other, as a delayed save does.
        while (mainQueue->runUntilIdle() + workQueue->runUntilIdle() > 0) {}
    }
    void advance(double seconds) {
        // The clock moves first, since a delayed task runs only once its time has come.
        clock->advance(seconds);
        run();
    }
    /// The channels in the saved document.
    std::vector<ChannelSettings> saved() {
        const auto data = readFile(SettingsStore::directory() / SettingsStore::settingsFileName);
        // A missing file also reads as no channels, so an empty result means either that nothing
        // was ever written or that the saved document has none.
        if (!data) return {};
        return AppSettings::fromJson(nlohmann::json::parse(*data)).channels;
    }
    void withOutputs(const std::vector<int>& numbers) {
        state->settings.channels.clear();
        // Takes output numbers from 1 while makeDefault counts from 0: {1, 3} builds defaults 0
        // and 2. This neither saves nor moves the selection, which may now name a channel that is
        // gone.
        for (int n : numbers) state->settings.channels.push_back(ChannelSettings::makeDefault(n - 1));
    }

    test::PathsRedirect paths;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(100);
    std::shared_ptr<SerialQueue> mainQueue = std::make_shared<SerialQueue>("test.main", clock, SerialQueue::Threading::manual);
    // Separate from the main queue so that a test can stop between the moment a save is handed
    // over and the moment it is written.
    std::shared_ptr<SerialQueue> workQueue = std::make_shared<SerialQueue>("test.work", clock, SerialQueue::Threading::manual);
    int writes = 0;
    test::CountSettingsWrites countingWrites{writes};
    // Has to stay the last member: makeState() uses the queues, and the paths must be redirected
    // before the state loads its document.
    std::shared_ptr<AppState> state = makeState();
};

// A new channel's frame-sharing switch is on only where frame sharing can send.
TEST_F(AppStateTest, NewChannelsFrameSharingSwitchFollowsTheBackend) {
    SYBSyphon::installForTesting(nullptr);  // as if loading had failed
    // Stands for a stored choice of on. It reaches the disk with the next add and is what the
    // reload below must keep.
    state->settings.channels.front().syphonEnabled = true;
    state->addChannel();  // saves the document, the first channel's switch on
    EXPECT_FALSE(state->settings.channels.back().syphonEnabled);
    SYBSyphon::installForTesting(test::FakeFrameSharing::table());
    state->addChannel();
    EXPECT_TRUE(state->settings.channels.back().syphonEnabled);

    // The first run's channel alike; a stored document keeps what it says.
    SYBSyphon::installForTesting(nullptr);
    // The backend is still absent, yet the loaded channel stays on: the default applies to new
    // channels, not to stored ones.
    EXPECT_TRUE(makeState()->settings.channels.front().syphonEnabled);
    // Without a document the next state is a first run again and creates its channel from the
    // defaults.
    std::filesystem::remove(SettingsStore::directory() / SettingsStore::settingsFileName);
    EXPECT_FALSE(makeState()->settings.channels.front().syphonEnabled);
    // The installed table is global and would carry over into later tests.
    SYBSyphon::resetForTesting();
}

TEST_F(AppStateTest, AddsUpToEightChannelsNumberingTheFirstFreeOutput) {
    // A first run starts with one channel, so seven adds reach the limit of eight.
    ASSERT_EQ(state->settings.channels.size(), 1u);
    for (int i = 0; i < 7; ++i) state->addChannel();
    EXPECT_EQ(state->settings.channels.size(), 8u);
    EXPECT_EQ(writes, 7) << "every add saves at once";
    EXPECT_EQ(saved().size(), 8u);
    EXPECT_EQ(state->selectedChannelID, state->settings.channels.back().id);

    // The ninth add is refused with a toast and does not save, so the count stays at 7.
    state->addChannel();
    EXPECT_EQ(state->settings.channels.size(), 8u);
    EXPECT_EQ(state->toast, formatText(text("Tối đa %@ kênh."), {"8"}));
    EXPECT_EQ(writes, 7);

    struct Case {
        std::vector<int> taken;
        int expected;
    };
    // The lowest free number wins, not the count plus one: with 1 and 3 taken the new channel gets
    // 2, its names end in 2 and its camera index, counted from 0, is 1.
    for (const Case& c : {Case{{1, 3}, 2}, Case{{2}, 1}, Case{{1, 2, 3, 4, 5, 6, 7}, 8}}) {
        withOutputs(c.taken);
        state->addChannel();
        const auto& added = state->settings.channels.back();
        EXPECT_EQ(added.syphonName, "Veltrin " + std::to_string(c.expected));
        EXPECT_EQ(added.ndiName, "Veltrin " + std::to_string(c.expected));
        EXPECT_EQ(added.virtualCameraIndex, c.expected - 1);
    }
}

TEST_F(AppStateTest, RemovingMovesTheSelectionAndSavesAtOnce) {
    withOutputs({1, 2, 3});
    const auto ids = std::vector{state->settings.channels[0].id, state->settings.channels[1].id,
                                 state->settings.channels[2].id};
    state->selectedChannelID = ids[1];
    // Removing the selected middle channel moves the selection to the first.
    state->removeChannel(ids[1]);
    EXPECT_EQ(state->selectedChannelID, ids[0]);
    state->selectedChannelID = ids[2];
    state->removeChannel(ids[0]);
    EXPECT_EQ(state->selectedChannelID, ids[2]) << "another selection stays";
    state->removeChannel(Uuid::random());
    EXPECT_EQ(writes, 3) << "an unknown id still saves";
    // The last channel may go too. That leaves no selection and a saved document without channels,
    // not a new default channel.
    state->removeChannel(ids[2]);
    EXPECT_FALSE(state->selectedChannelID.has_value());
    EXPECT_TRUE(saved().empty());
}

TEST_F(AppStateTest, EditsAreSavedOnce400msAfterTheLast) {
    auto edited = state->settings.channels[0];
    edited.name = "First";
    state->updateChannel(edited);
    advance(0.1);
    edited.lowLatency = !edited.lowLatency;
    state->updateChannel(edited);
    // The second edit at 0.1 s restarts the wait, so the save is due at 0.5 s. At 0.49 s nothing
    // may be written yet; had the first edit's timer kept running, it would have fired at 0.4 s.
    advance(0.39);
    EXPECT_EQ(writes, 0);
    advance(0.01);
    EXPECT_EQ(writes, 1);
    ASSERT_EQ(saved().size(), 1u);
    EXPECT_EQ(saved()[0].name, "First");
    EXPECT_EQ(saved()[0].lowLatency, edited.lowLatency);
    // No timer is left from the first edit, so the count holds.
    advance(5);
    EXPECT_EQ(writes, 1);

    // An add in between cancels the pending save and writes everything at once.
    edited.name = "Second";
    state->updateChannel(edited);
    state->addChannel();
    EXPECT_EQ(writes, 2);
    // Goes well past the moment the cancelled save was due; a third write here would mean its
    // timer had survived.
    advance(1);
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(saved().size(), 2u);
    EXPECT_EQ(saved()[0].name, "Second");
}

TEST_F(AppStateTest, APendingSaveIsWrittenAtTheEnd) {
    auto edited = state->settings.channels[0];
    edited.name = "Pending";
    state->updateChannel(edited);
    EXPECT_TRUE(state->hasPendingSave());
    // Writes inside the call: neither the clock nor a queue is advanced before the count is
    // checked.
    state->flushPendingSave();
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(saved()[0].name, "Pending");
    EXPECT_FALSE(state->hasPendingSave());
    // The flush must also cancel the timer, or the same document would be written a second time
    // here.
    advance(1);
    EXPECT_EQ(writes, 1);

    state->updateChannel(edited);
    advance(AppState::persistDelay);
    EXPECT_EQ(writes, 2);
    EXPECT_FALSE(state->hasPendingSave()) << "a save that ran is no longer pending";
    // With nothing pending a flush writes nothing.
    state->flushPendingSave();
    EXPECT_EQ(writes, 2);
}

TEST_F(AppStateTest, AnOlderDelayedSaveNeverOverwritesANewerDocument) {
    auto edited = state->settings.channels[0];
    edited.name = "Old";
    state->updateChannel(edited);
    // Clock and queues are driven by hand because advance() would drain both queues and the late
    // arrival could not be staged.
    clock->advance(AppState::persistDelay);
    mainQueue->runUntilIdle();  // the delayed save is on its way, not yet written
    state->addChannel();        // the newer document, written at once
    workQueue->runUntilIdle();  // the older snapshot arrives late
    // The late snapshot holds one channel and a lower sequence number, so it is dropped: the file
    // keeps both channels and only one write is counted.
    EXPECT_EQ(saved().size(), 2u);
    EXPECT_EQ(writes, 1);
}

// Writes of `file` fail with `code` while `failing` is set; the others go through.
class FailingWrites {
public:
    FailingWrites(const std::string& file, int code) {
        // The writer is global and captures this, so the object must outlive every save made
        // through it, and a second instance would replace it.
        SettingsStore::setFileWriterForTesting([this, file, code](const std::filesystem::path& path, std::string_view data,
                                                                  std::string* error) {
            if (failing && path.filename() == file) {
                // The message carries a path on purpose: toasts must give the cause without
                // repeating it.
                if (error) *error = "cannot create a temporary file in " + path.parent_path().string() + ": full";
                // Set after the message is built, since building it could change errno, from which
                // the reason shown to the user is taken.
                errno = code;
                return false;
            }
            if (path.filename() == file) ++writes;
            return writeFileAtomically(path, data, error);
        });
    }
    // Takes the writer out again; otherwise later saves would call into a destroyed object.
    ~FailingWrites() { SettingsStore::setFileWriterForTesting({}); }
    bool failing = true;
    int writes = 0;  ///< of `file`, that went through
};

TEST_F(AppStateTest, AFailedSaveIsToldOnceAndTheNewestDocumentIsWrittenOnceItCan) {
    FailingWrites disk(SettingsStore::settingsFileName, ENOSPC);
    auto edited = state->settings.channels[0];
    edited.name = "Edited";
    state->updateChannel(edited);
    advance(AppState::persistDelay);
    // The reason is the plain text for ENOSPC, not the writer's own message with its path.
    const std::string told =
        formatText(text("Không lưu được cấu hình: %@. Veltrin sẽ tự thử lưu lại."), {text("ổ đĩa đã hết chỗ trống")});
    EXPECT_EQ(state->toast, told);
    EXPECT_TRUE(state->hasUnsavedSettings());

    // Later failures, of retries and of new edits alike, are not told again.
    state->toast.reset();
    state->addChannel();
    state->toast.reset();
    advance(AppState::saveRetryInterval);
    // Two retries come due and fail here without a new toast.
    advance(AppState::saveRetryInterval);
    EXPECT_FALSE(state->toast);
    // No save has succeeded so far, so there is no file at all.
    EXPECT_TRUE(saved().empty());

    // Space is freed: the next retry writes the newest document and says so; retries stop.
    disk.failing = false;
    advance(AppState::saveRetryInterval);
    // A single retry brings both the edit and the added channel: it writes the current document,
    // not the one that first failed.
    ASSERT_EQ(saved().size(), 2u);
    EXPECT_EQ(saved()[0].name, "Edited");
    EXPECT_EQ(state->toast, text("Đã lưu lại cấu hình."));
    EXPECT_FALSE(state->hasUnsavedSettings());
    // One write covers all the failed saves; they are not queued up and replayed.
    EXPECT_EQ(disk.writes, 1);
    advance(10 * AppState::saveRetryInterval);
    EXPECT_EQ(disk.writes, 1);
    // Nothing is scheduled any more, so retries end with the first success and do not keep the
    // queue awake.
    EXPECT_EQ(mainQueue->pendingCount(), 0u);

    // A new run of failures is told again.
    disk.failing = true;
    state->addChannel();
    EXPECT_EQ(state->toast, told);
}

TEST_F(AppStateTest, QuittingWritesTheFailedDocumentOrSaysWhyItCannot) {
    FailingWrites disk(SettingsStore::settingsFileName, EROFS);
    auto edited = state->settings.channels[0];
    edited.name = "Last edit";
    state->updateChannel(edited);  // still waiting for its delayed save
    // Does not wait for the delay: it tries the write inside the call and returns the reason as
    // text, or nullopt once nothing is left unsaved.
    EXPECT_EQ(state->saveBeforeQuit(), text("ổ đĩa chỉ cho phép đọc"));
    EXPECT_EQ(state->saveBeforeQuit(), text("ổ đĩa chỉ cho phép đọc")) << "asked again, it tries again";
    disk.failing = false;
    EXPECT_EQ(state->saveBeforeQuit(), std::nullopt);
    ASSERT_EQ(saved().size(), 1u);
    EXPECT_EQ(saved()[0].name, "Last edit");
    EXPECT_EQ(state->saveBeforeQuit(), std::nullopt) << "nothing waits";
}

TEST_F(AppStateTest, APresetThatCannotBeWrittenSaysWhyWithoutFileNames) {
    // Only the preset's own file fails; the settings file would still be written.
    FailingWrites disk("Full.json", ENOSPC);
    state->savePreset(state->settings.channels[0], "Full");
    EXPECT_EQ(state->toast, formatText(text("Lưu preset lỗi: %@"), {text("ổ đĩa đã hết chỗ trống")}));
    // A preset that did not reach the disk must not be listed.
    EXPECT_TRUE(state->presets.empty());
}

TEST_F(AppStateTest, LoadKeepsTheFirstEightChannels) {
    AppSettings ten;
    ten.setCountersCurrent();
    ten.channels.clear();
    for (int i = 0; i < 10; ++i) ten.channels.push_back(ChannelSettings::makeDefault(i));
    // Saved straight through the store, past the limit that addChannel() keeps, to get a file with
    // more channels than the state accepts.
    ASSERT_EQ(SettingsStore::save(ten), SettingsStore::SaveResult::written);
    state = makeState();
    // The first eight are kept in document order, and loading writes nothing back.
    EXPECT_EQ(state->settings.channels.size(), 8u);
    EXPECT_EQ(saved().size(), 10u) << "the other two stay in the file until the next save";
    EXPECT_EQ(state->selectedChannelID, ten.channels[0].id);
}

// A document that cannot be read is set aside at start; the user hears of it, with the place
// of the copy, before the next save writes defaults in its place.
TEST_F(AppStateTest, ADocumentSetAsideAtStartIsToldWithThePlaceOfItsCopy) {
    // A missing document is an ordinary first run and raises no message.
    EXPECT_FALSE(state->toast);
    const std::string show = "{\"channels\":[{\"name\":\"S\xE2n kh\xE1u\"}]}";  // Latin-1 bytes: no UTF-8
    ASSERT_TRUE(writeFileAtomically(SettingsStore::directory() / SettingsStore::settingsFileName, show));
    // The restart finds bytes it cannot read as JSON text and has to move them aside before
    // running with defaults.
    state = makeState();
    ASSERT_TRUE(state->toast);
    std::optional<std::filesystem::path> copy;
    // Looks the copy up by the end of its name, so the test does not depend on the part before it.
    for (const auto& entry : std::filesystem::directory_iterator(SettingsStore::directory())) {
        if (entry.path().filename().string().ends_with("broken.json")) copy = entry.path();
    }
    ASSERT_TRUE(copy);
    // The copy must hold the exact original bytes, so that the user can still recover the show.
    EXPECT_EQ(readFile(*copy), show);
    EXPECT_EQ(*state->toast,
              formatText(text("Không đọc được settings.json — tài liệu của bạn được giữ ở %@; Veltrin đang chạy với "
                              "cấu hình mặc định."),
                         {copy->string()}));
}

TEST_F(AppStateTest, NamesTypedIntoAChannelAreCleaned) {
    auto binding = state->binding(state->settings.channels[0].id);
    ASSERT_TRUE(binding);
    ChannelSettings edited = binding->get();
    // The tab becomes a space and the escape character is dropped, while the printable [1m after
    // it stays: the result is "Cam A[1m".
    edited.name = "Cam\tA\x1b[1m";
    // Longer than the limit: 300 characters are cut to 255.
    edited.ndiName = std::string(300, 'n');
    // Cleaning happens on the way through the binding; assigning to the settings directly, as
    // other tests do, skips it.
    binding->set(edited);
    EXPECT_EQ(state->settings.channels[0].name, "Cam A[1m");
    EXPECT_EQ(state->settings.channels[0].ndiName, std::string(255, 'n'));
}

TEST_F(AppStateTest, ControlRequestsTargetByOutputNameThenPosition) {
    // Names and positions disagree: "Veltrin 2" is first, position 2 holds "Veltrin 5".
    withOutputs({2, 5, 7});
    for (auto& channel : state->settings.channels) channel.matteEnabled = true;
    const auto keyed = [&] {
        std::vector<bool> on;
        for (const auto& channel : state->settings.channels) on.push_back(channel.matteEnabled);
        return on;
    };
    state->handlePluginControl(ControlRequest{{"camera", int64_t(2)}, {"matte", false}});
    EXPECT_EQ(keyed(), (std::vector<bool>{false, true, true})) << "the channel named Veltrin 2, not the second";

    // Whole doubles and the integer 0 are accepted as well. No output is named Veltrin 3, so
    // position decides and the third channel, Veltrin 7, is switched.
    state->handlePluginControl(ControlRequest{{"camera", 3.0}, {"matte", int64_t(0)}});
    EXPECT_EQ(keyed(), (std::vector<bool>{false, true, false})) << "no Veltrin 3: the third channel";

    state->toast.reset();
    state->handlePluginControl(ControlRequest{{"camera", int64_t(4)}, {"matte", true}});
    EXPECT_FALSE(state->toast.has_value()) << "camera 4 of three channels, no name: ignored";
    EXPECT_EQ(keyed(), (std::vector<bool>{false, true, false}));
    state->handlePluginControl(ControlRequest{{"camera", int64_t(2)}, {"matte", false}});
    EXPECT_FALSE(state->toast.has_value()) << "no change: no toast";
    // Lets the save pending from the two accepted requests run first, so that the count below
    // shows only what the empty request does.
    advance(1);
    const int before = writes;
    state->handlePluginControl(std::nullopt);
    advance(1);
    EXPECT_EQ(writes, before);
}

TEST_F(AppStateTest, ControlRequestToastAndOneDelayedSave) {
    withOutputs({1});
    auto& channel = state->settings.channels[0];
    // The toast uses this display name, while the request finds the channel by its output name or
    // position.
    channel.name = "Camera 1";
    channel.matteEnabled = true;
    channel.lowLatency = false;
    // Two changes in one request give one toast, joined by a dot, and one delayed save.
    state->handlePluginControl(ControlRequest{{"camera", int64_t(1)}, {"matte", false}, {"lowLatency", true}});
    EXPECT_EQ(state->toast, "Resolume → Camera 1: " + text("Tách nền: TẮT") + " · " + text("Độ trễ thấp") + " ✓");
    EXPECT_EQ(writes, 0);
    advance(AppState::persistDelay);
    EXPECT_EQ(writes, 1);
    ASSERT_EQ(saved().size(), 1u);
    EXPECT_FALSE(saved()[0].matteEnabled);

    // Only the setting in the request is mentioned; low latency, already on, does not appear
    // again.
    state->handlePluginControl(ControlRequest{{"camera", int64_t(1)}, {"matte", true}});
    EXPECT_EQ(state->toast, "Resolume → Camera 1: " + text("Tách nền: BẬT"));
}

TEST_F(AppStateTest, ControlValuesAreCheckedForTypeAndRange) {
    withOutputs({1});
    state->settings.channels[0].matteEnabled = true;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Converting 1e300, infinity or NaN to an integer is undefined in C++, so the range has to be
    // checked before the conversion. 0.5 would truncate to 0, below the first camera. A string "1"
    // and the boolean true are refused for their type even though they could be read as 1, and a
    // bad matte value is refused even with a valid camera.
    const std::vector<ControlRequest> refused = {
        {{"matte", false}},
        {{"camera", 1e300}, {"matte", false}},
        {{"camera", -1.0}, {"matte", false}},
        {{"camera", int64_t(-1)}, {"matte", false}},
        {{"camera", int64_t(0)}, {"matte", false}},
        {{"camera", 0.5}, {"matte", false}},
        {{"camera", nan}, {"matte", false}},
        {{"camera", std::numeric_limits<double>::infinity()}, {"matte", false}},
        {{"camera", std::string("1")}, {"matte", false}},
        {{"camera", true}, {"matte", false}},
        {{"camera", std::numeric_limits<int64_t>::max()}, {"matte", false}},
        {{"camera", int64_t(1)}, {"matte", std::string("false")}},
        {{"camera", int64_t(1)}, {"matte", nan}},
    };
    for (const auto& request : refused) {
        // A fresh capture for each request, so exactly one log line is demanded of every refusal.
        test::LogCapture log;
        state->handlePluginControl(request);
        EXPECT_TRUE(state->settings.channels[0].matteEnabled);
        EXPECT_EQ(log.linesContaining("điều khiển D-Bus bỏ qua"), 1u);
    }
    EXPECT_FALSE(state->toast.has_value());
    // Truncation, not rounding: 1.9 addresses camera 1, where rounding would give 2 and find no
    // channel. The number 0.0 counts as off.
    state->handlePluginControl(ControlRequest{{"camera", 1.9}, {"matte", 0.0}});
    EXPECT_FALSE(state->settings.channels[0].matteEnabled) << "the integer part of 1.9 is channel 1";
}

TEST_F(AppStateTest, PresetsKeepTheChannelsIdentityAndGoThroughSafeNames) {
    withOutputs({1, 2});
    // A copy that is never put back: the preset stores the settings passed in, not those of the
    // live channel.
    auto source = state->settings.channels[0];
    source.matteEnabled = false;
    source.lowLatency = !source.lowLatency;
    state->savePreset(source, "Show A");
    EXPECT_EQ(state->toast, formatText(text("Đã lưu preset \"%@\"."), {"Show A"}));
    EXPECT_EQ(state->presets, std::vector<std::string>{"Show A"});

    auto target = state->settings.channels[1];
    // Gives the target a source of its own, so that keeping it can be told from taking over the
    // preset's.
    target.source = SourceDescriptor{SourceKind::avfoundation, "/dev/video4", "Cam"};
    state->settings.channels[1] = target;
    // Id, name, source and camera index stay with the target. Everything else checked here comes
    // from the preset, including the frame-sharing name, which is therefore not part of the
    // identity.
    state->applyPreset("Show A", target.id);
    const auto& applied = state->settings.channels[1];
    EXPECT_EQ(applied.id, target.id);
    EXPECT_EQ(applied.name, target.name);
    EXPECT_EQ(applied.source, target.source);
    EXPECT_EQ(applied.virtualCameraIndex, target.virtualCameraIndex);
    EXPECT_FALSE(applied.matteEnabled);
    EXPECT_EQ(applied.lowLatency, source.lowLatency);
    EXPECT_EQ(applied.syphonName, source.syphonName);

    // A name that would leave the preset folder is refused; nothing changes.
    state->savePreset(source, "../settings");
    // Formatting with an empty argument leaves the fixed start of the message, and rfind from
    // position 0 checks only that the toast begins with it. The reason after it is left open.
    EXPECT_EQ(state->toast->rfind(formatText(text("Lưu preset lỗi: %@"), {""}), 0), 0u);
    const auto before = state->settings.channels[1];
    // A refused name and a preset that does not exist end the same way: an error toast and an
    // unchanged channel.
    for (const char* name : {"../settings", "missing"}) {
        state->applyPreset(name, target.id);
        EXPECT_EQ(state->toast->rfind(formatText(text("Mở preset lỗi: %@"), {""}), 0), 0u) << name;
        EXPECT_EQ(state->settings.channels[1], before) << name;
    }
    // The name is valid and the file exists, but its content does not parse. The channel must not
    // end up with half of a preset applied.
    ASSERT_TRUE(writeFileAtomically(SettingsStore::presetDirectory() / "broken.json", "{not json"));
    state->applyPreset("broken", target.id);
    EXPECT_EQ(state->settings.channels[1], before);
}

TEST_F(AppStateTest, BindingsOfRemovedChannels) {
    withOutputs({1, 2});
    const auto id = state->settings.channels[1].id;
    auto binding = state->binding(id);
    ASSERT_TRUE(binding.has_value());
    auto value = binding->get();
    value.name = "Bound";
    // Reaches the live channel, although value was only a copy from get().
    binding->set(value);
    EXPECT_EQ(state->settings.channels[1].name, "Bound");

    state->removeChannel(id);
    EXPECT_FALSE(state->binding(id).has_value());
    // The binding taken earlier survives its channel: reading gives default settings, and writing
    // does nothing rather than changing or re-creating a channel.
    EXPECT_NE(binding->get().id, id) << "default settings";
    EXPECT_EQ(binding->get().name, ChannelSettings().name);
    binding->set(value);
    EXPECT_EQ(state->settings.channels.size(), 1u);
}

TEST_F(AppStateTest, ARescanRunsOnceAtATimeAndPublishesTogether) {
    state->rescanSources();
    // The flag is set inside the call, before any queue runs, which is what lets the second call
    // be turned away.
    EXPECT_TRUE(state->isScanning);
    state->rescanSources();
    // Drains only the main queue, so the scan itself stays waiting on the work queue and can be
    // counted.
    mainQueue->runUntilIdle();
    EXPECT_EQ(workQueue->pendingCount(), 1u) << "the second rescan did nothing";
    EXPECT_TRUE(state->sources.empty());
    // Runs the scan on the work queue and then its result on the main queue, where the sources
    // appear and the flag is cleared.
    run();
    EXPECT_FALSE(state->isScanning);
    EXPECT_EQ(state->sources.size(), 1u);
}

}  // namespace
}  // namespace veltrin
