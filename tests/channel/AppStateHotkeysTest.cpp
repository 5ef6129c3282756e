// The application state's quick sources and key bindings on a manual main queue: hidden chips,
// the conflict rules of system and keyboard bindings per channel and device, clearing, the
// labels, and source switching with its format reset and toast. Every edit saves at once.

#include <gtest/gtest.h>

#include "channel/AppState.h"
#include "channel/HotkeyManager.h"
#include "support/SettingsWrites.h"
#include "support/TempDir.h"

namespace veltrin {
namespace {

// Usages on page 7, the HID keyboard page. summary() prints them as the trailing 93 and 94 of a
// row.
constexpr uint32_t keypad5 = 93, keypad6 = 94;

// Uses page 7 and no modifiers, as stored() does, so an event and a stored binding with equal
// usages count as the same key.
HIDKeyMonitor::KeyEvent press(uint32_t usage, std::string device = "pad-1", std::string name = "Numpad") {
    return HIDKeyMonitor::KeyEvent{7, usage, 0, std::move(device), std::move(name)};
}

class AppStateHotkeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppState::Environment environment;
        environment.mainQueue = mainQueue;
        // One manual queue plays both roles, so nothing queued runs until a test drains it. A
        // write counted without draining was therefore made inside the call itself.
        environment.workQueue = mainQueue;
        environment.installPlugin = [] {};
        environment.listenForControl = false;
        state = AppState::create(std::move(environment));
        // Assigned directly, which saves nothing, so each test starts with writes at 0. Channel A
        // is selected and the sources are present without a scan.
        state->settings.channels = {ChannelSettings::makeDefault(0), ChannelSettings::makeDefault(1)};
        state->settings.channels[0].name = "A";
        state->settings.channels[1].name = "B";
        state->selectedChannelID = channelA();
        state->sources = {{SourceKind::ndi, "one", "One"}, {SourceKind::ndi, "two", "Two"}, {SourceKind::ndi, "three", "Three"}};
    }
    void TearDown() override {
        // Members are destroyed in reverse order, so without this reset the state would outlive
        // countingWrites and writes, which are declared after it.
        state.reset();
    }

    Uuid channelA() const { return state->settings.channels[0].id; }
    Uuid channelB() const { return state->settings.channels[1].id; }
    const std::vector<SourceHotkey>& bindings() const { return state->settings.hotkeys.sourceBindings; }
    /// (source, channel or "-", device or "-") of every binding, in document order.
    std::vector<std::string> summary() const {
        std::vector<std::string> rows;
        for (const auto& b : bindings()) {
            std::string channel = "-";
            if (b.channelID == channelA().string()) channel = "A";
            if (b.channelID == channelB().string()) channel = "B";
            // A keyboard binding prints its bare usage, a system binding prints k and its key
            // code: k20 cannot be mistaken for usage 20.
            rows.push_back(b.sourceID + " " + channel + " " + b.deviceKey.value_or("-") + " " +
                           (b.hidUsage ? std::to_string(*b.hidUsage) : "k" + std::to_string(b.keyCode)));
        }
        return rows;
    }
    // Makes a keyboard binding. No channel means shared by all channels, or an action; no device
    // means any keyboard. The system key fields keep their defaults.
    SourceHotkey stored(std::string source, uint32_t usage, std::optional<Uuid> channel, std::optional<std::string> device) {
        SourceHotkey b;
        b.sourceID = std::move(source);
        b.hidUsagePage = 7;
        b.hidUsage = usage;
        b.hidModifiers = 0;
        b.deviceKey = std::move(device);
        if (channel) b.channelID = channel->string();
        return b;
    }

    test::PathsRedirect paths;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(100);
    std::shared_ptr<SerialQueue> mainQueue = std::make_shared<SerialQueue>("test.main", clock, SerialQueue::Threading::manual);
    std::shared_ptr<AppState> state;
    int writes = 0;
    // Counts through a reference to writes, so it has to be declared after it.
    test::CountSettingsWrites countingWrites{writes};
};

TEST_F(AppStateHotkeysTest, HiddenChipsLeaveTheQuickListAndComeBackInTheirOldPlace) {
    const auto one = state->sources[0], two = state->sources[1], three = state->sources[2];
    state->hideQuickSource(two.id());
    // The repeated hide changes nothing: the id is stored once and only the first call saves.
    state->hideQuickSource(two.id());
    EXPECT_EQ(state->settings.hiddenQuickSources, std::vector<std::string>{two.id()});
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(state->visibleQuickSources(), (std::vector<SourceDescriptor>{one, three}));
    // Hiding filters the visible list and leaves sources whole, which is how the chip returns
    // between its old neighbours without a stored position.
    EXPECT_EQ(state->sources.size(), 3u);

    state->showAllQuickSources();
    EXPECT_TRUE(state->settings.hiddenQuickSources.empty());
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(state->visibleQuickSources(), (std::vector<SourceDescriptor>{one, two, three}));
}

TEST_F(AppStateHotkeysTest, KeyboardBindingsAreScopedByChannelAndDevice) {
    // Every row lists the complete result, order included: surviving bindings keep their order and
    // the new one comes last.
    const struct {
        const char* name;
        std::vector<SourceHotkey> before;
        // True stores the event's device with the binding. False stores none, so the new key
        // conflicts with that key on every keyboard: binding U on A drops S on pad-2 but leaves T,
        // which belongs to B.
        bool bindToKeyboard;
        std::optional<Uuid> selected;  // unset: none selected
        std::string source;
        HIDKeyMonitor::KeyEvent event;
        // Worked case, panic bound to 93 on pad-1: S goes for having the same key and device, T
        // because a binding without a device covers pad-1 too, and panic's old key 94 is replaced.
        // U stays, being on pad-2. The new row has no channel although A is selected, since
        // actions are not scoped to one.
        std::vector<std::string> after;
    } rows[] = {
        {"the same key keeps another channel's source",
         {stored("S", keypad5, channelA(), "pad-1")}, true, channelB(), "T", press(keypad5),
         {"S A pad-1 93", "T B pad-1 93"}},
        {"a new key replaces the source's key on its channel only",
         {stored("S", keypad5, channelA(), "pad-1"), stored("S", keypad5, channelB(), "pad-1")}, true, channelA(), "S",
         press(keypad6), {"S B pad-1 93", "S A pad-1 94"}},
        {"an action takes its key from every channel and shared bindings, not from another device",
         {stored("S", keypad5, channelA(), "pad-1"), stored("T", keypad5, channelB(), std::nullopt),
          stored("U", keypad5, channelB(), "pad-2"), stored("action:panic", keypad6, std::nullopt, "pad-1")},
         true, channelA(), "action:panic", press(keypad5), {"U B pad-2 93", "action:panic - pad-1 93"}},
        {"a source takes its key from an action",
         {stored("action:toggleAll", keypad5, std::nullopt, std::nullopt)}, true, channelA(), "S", press(keypad5),
         {"S A pad-1 93"}},
        {"for any keyboard: no device, and the key is taken on every device in scope",
         {stored("S", keypad5, channelA(), "pad-2"), stored("T", keypad5, channelB(), "pad-2")}, false, channelA(), "U",
         press(keypad5), {"T B pad-2 93", "U A - 93"}},
        {"nothing selected: the first channel",
         {}, true, std::nullopt, "S", press(keypad5), {"S A pad-1 93"}},
    };
    for (const auto& row : rows) {
        state->settings.hotkeys.sourceBindings = row.before;
        state->settings.hotkeys.bindToKeyboard = row.bindToKeyboard;
        state->selectedChannelID = row.selected;
        // The rows share one fixture and the count keeps growing, so each row checks the
        // difference: exactly one save per bind, however many bindings it displaced.
        const int writesBefore = writes;
        state->bindHIDHotkey(row.source, row.event);
        EXPECT_EQ(summary(), row.after) << row.name;
        EXPECT_EQ(writes, writesBefore + 1) << row.name;
    }
    state->settings.hotkeys.sourceBindings.clear();
    // B is selected so that a result on A can only come from the explicit third argument.
    state->selectedChannelID = channelB();
    state->bindHIDHotkey("S", press(keypad5), channelA());
    EXPECT_EQ(summary(), std::vector<std::string>{"S A pad-1 93"}) << "a named channel wins over the selection";

    state->selectedChannelID.reset();
    state->settings.channels.clear();
    state->settings.hotkeys.sourceBindings.clear();
    state->bindHIDHotkey("S", press(keypad5));
    EXPECT_EQ(summary(), std::vector<std::string>{"S - pad-1 93"}) << "no channels: no channel";
}

TEST_F(AppStateHotkeysTest, ASystemHotkeyRemovesTheSourcesKeysEverywhereAndTheKeysOtherSource) {
    SourceHotkey other;
    other.sourceID = "T";
    other.keyCode = 20;
    other.modifiers = 0x1800;
    state->settings.hotkeys.sourceBindings = {stored("S", keypad5, channelA(), "pad-1"),
                                              stored("S", keypad6, channelB(), std::nullopt), other,
                                              stored("U", keypad5, channelA(), "pad-1")};
    // S loses its keys on both channels, and T goes because it holds the same key code and
    // modifiers. U stays: its usage 93 belongs to a keyboard binding and is not compared with key
    // code 20. The new binding has neither channel nor device.
    state->bindHotkey("S", 20, 0x1800);
    EXPECT_EQ(summary(), (std::vector<std::string>{"U A pad-1 93", "S - - k20"}));
    EXPECT_EQ(writes, 1);
}

TEST_F(AppStateHotkeysTest, ClearingKeepsTheKeysOfOtherChannels) {
    const std::vector<SourceHotkey> before = {stored("S", keypad5, channelA(), "pad-1"),
                                              stored("S", keypad6, channelB(), "pad-1"),
                                              stored("S", 95, std::nullopt, "pad-1"),
                                              stored("action:panic", 96, std::nullopt, "pad-1")};
    state->settings.hotkeys.sourceBindings = before;
    // Binding falls back to the first channel when nothing is selected; clearing does not. Only
    // the shared key 95 goes, and the keys of A and B stay.
    state->selectedChannelID.reset();
    state->clearHotkey("S");
    EXPECT_EQ(summary(), (std::vector<std::string>{"S A pad-1 93", "S B pad-1 94", "action:panic - pad-1 96"}));

    state->settings.hotkeys.sourceBindings = before;
    // With B selected, S loses B's key 94 and the shared 95 but keeps A's 93. The action's key is
    // cleared whatever the selection.
    state->selectedChannelID = channelB();
    state->clearHotkey("S");
    state->clearHotkey("action:panic");
    EXPECT_EQ(summary(), std::vector<std::string>{"S A pad-1 93"});
    // One save for each of the three clear calls.
    EXPECT_EQ(writes, 3);
}

TEST_F(AppStateHotkeysTest, LabelsNameTheChannelsKeyTheSharedKeyOrTheDefault) {
    auto named = stored("S", keypad5, channelA(), "pad-1");
    // The device name becomes the suffix after the dot in the label; the shared binding has none
    // and shows the key alone.
    named.deviceName = "Numpad";
    SourceHotkey system;
    system.sourceID = "T";
    system.keyCode = 11;
    system.modifiers = 0x900;
    state->settings.hotkeys.sourceBindings = {stored("S", keypad6, std::nullopt, std::nullopt), named, system};
    const struct {
        std::optional<Uuid> selected;
        std::string source;
        // Zero-based place in the quick list, used only for a source without a binding: 0 to 8
        // give Ctrl+Alt+1 to Ctrl+Alt+9, and 9 has no default. T at position 3 shows its own key
        // instead.
        int position;
        std::optional<std::string> label;
    } rows[] = {
        {channelA(), "S", 0, HIDKeyMonitor::describe(7, keypad5, 0) + " · Numpad"},
        {channelB(), "S", 0, HIDKeyMonitor::describe(7, keypad6, 0)},
        {channelA(), "T", 3, "Alt+Super+B"},
        {channelA(), "none", 0, "Ctrl+Alt+1"},
        {channelA(), "none", 8, "Ctrl+Alt+9"},
        {channelA(), "none", 9, std::nullopt},
    };
    // A channel's own key comes before the shared one: S reads 93 on A, and 94 on B, which has no
    // key of its own.
    for (const auto& row : rows) {
        state->selectedChannelID = row.selected;
        EXPECT_EQ(state->hotkeyLabel(row.source, row.position), row.label) << row.source << " " << row.position;
    }
    // The rows above build their expected text with describe() itself, so this line pins the
    // actual wording.
    EXPECT_EQ(HIDKeyMonitor::describe(7, keypad5, 0), "Num 5");
}

TEST_F(AppStateHotkeysTest, SwitchingResetsTheFormatAndSaysSoOnlyWhenTheSourceChanges) {
    auto& a = state->settings.channels[0];
    a.source = state->sources[0];
    // Any set width makes the preference non-automatic, so a reset can be seen.
    a.formatPreference.width = 1920;
    state->hideQuickSource(state->sources[1].id());
    // Taken after the hide, which saves at once and would otherwise be counted with the switches.
    const int writesBefore = writes;

    // The channel already shows this source: no toast, and the chosen width survives.
    state->switchSelectedChannel(state->sources[0].id());
    EXPECT_FALSE(state->toast);
    EXPECT_EQ(state->settings.channels[0].formatPreference.width, 1920);

    state->switchSelectedChannel(state->sources[1].id());  // hidden, reached by its own key
    EXPECT_EQ(state->settings.channels[0].source, state->sources[1]);
    EXPECT_TRUE(state->settings.channels[0].formatPreference.isAutomatic());
    EXPECT_EQ(state->toast, "A → Two");

    state->toast.reset();
    // Three requests that must be ignored: text that is no UUID, a valid id no channel has, and a
    // source that is not in the list.
    state->switchChannel("not a uuid", state->sources[2].id());
    state->switchChannel(Uuid::random().string(), state->sources[2].id());
    state->switchChannel(channelB().string(), "ndi|missing");
    EXPECT_FALSE(state->toast);
    // B is switched while A stays selected, so the toast has to name the channel it was given.
    state->switchChannel(channelB().string(), state->sources[2].id());
    EXPECT_EQ(state->toast, "B → Three");

    // Saved by the usual debounce, not at once.
    EXPECT_EQ(writes, writesBefore);
    clock->advance(AppState::persistDelay);
    // Drains until a pass runs nothing, so that the write handed on by the delayed save runs as
    // well.
    while (mainQueue->runUntilIdle() > 0) {}
    // Both switches end up in a single write.
    EXPECT_EQ(writes, writesBefore + 1);
}

}  // namespace
}  // namespace veltrin
