/*
 * Tests how HotkeyManager turns settings into registered keys and key presses into actions. One
 * fixture runs it against a real X server with simulated key presses, which covers grabs,
 * conflicts and lock keys. The other uses a recorded backend and fake keyboards, which covers the
 * rules for which binding wins. In both, apply() has to come first, and the actions that fire are
 * collected through onTrigger in the order they arrive.
 */
#include "channel/HotkeyManager.h"

#include <gtest/gtest.h>

#include <X11/X.h>

#include "base/SerialQueue.h"
#include "channel/X11HotkeyBackend.h"
#include "i18n/Localization.h"
#include "i18n/TranslationTable.h"
#include "support/HotkeyFakes.h"
#include "support/LogCapture.h"
#include "support/ScopedEnvironment.h"
#include "support/XTestKeyboard.h"

namespace veltrin {
namespace {

using Action = HotkeyManager::Action;
using test::FakeHotkeyBackend;
using test::FakeKeyboards;

// The same line is logged whether another program holds the key or the manager itself has already
// registered it for an earlier action.
constexpr const char* takenLine = "Veltrin: đăng ký hotkey thất bại (-9878). Phím có thể đang bị app khác chiếm.";

// The default keys with six channels, in registration order: toggle all, channels 1 to 4,
// panic, quick sources 1 to 9.
std::vector<Action> defaultActions() {
    // Makes 1 + 4 + 1 + 9 = 15 entries. As ids start at 1, the action with a given id is at index
    // id - 1. Only four channel toggles exist, however many channels there are.
    std::vector<Action> actions{Action::toggleAll()};
    for (int i = 0; i < 4; ++i) actions.push_back(Action::toggleChannel(i));
    actions.push_back(Action::panic());
    for (int i = 0; i < 9; ++i) actions.push_back(Action::switchSource(i));
    return actions;
}

// Handlers are stored by id, so looking for an action means going through all of them.
bool hasAction(const HotkeyManager& manager, const Action& action) {
    for (const auto& [id, registered] : manager.handlers()) {
        if (registered == action) return true;
    }
    return false;
}

// The usage is on page 7. Without a device the binding answers to every keyboard; without a
// channel it fires switchSourceID rather than switchSourceInChannel.
SourceHotkey hidBinding(std::string sourceID, uint32_t usage, uint32_t modifiers,
                        std::optional<std::string> device = std::nullopt,
                        std::optional<std::string> channel = std::nullopt) {
    SourceHotkey binding;
    binding.sourceID = std::move(sourceID);
    binding.hidUsagePage = 7;
    binding.hidUsage = usage;
    binding.hidModifiers = modifiers;
    binding.deviceKey = std::move(device);
    binding.channelID = std::move(channel);
    return binding;
}

// The manager on a real X server: Xvfb of its own, keys pressed through XTest.
class HotkeyManagerTest : public test::XvfbTest {
protected:
    // The manager works with m_monitor and its callback points back to the fixture, so tests keep
    // it in a local variable that is gone before the fixture is.
    std::unique_ptr<HotkeyManager> makeManager() {
        GlobalHotkeyBackend::Made made;
        made.backend = X11HotkeyBackend::create(m_mainQueue, display());
        EXPECT_TRUE(made.backend);
        auto manager = std::make_unique<HotkeyManager>(m_mainQueue, std::move(made), m_monitor);
        manager->onTrigger = [this](const Action& action) { m_triggered.push_back(action); };
        return manager;
    }

    bool triggers(const Action& action) {
        // Presses arrive from the X server with a delay, hence the wait. Only the latest action is
        // compared, so two checks in a row for the same action would both pass on the first press.
        return test::drainUntil(*m_mainQueue, [&] { return !m_triggered.empty() && m_triggered.back() == action; });
    }

    FakeKeyboards m_keyboards;
    HIDKeyMonitor m_monitor{m_mainQueue, m_keyboards.backend()};
    std::vector<Action> m_triggered;
};

TEST_F(HotkeyManagerTest, DefaultsWithSixChannelsTakeIdsOneToFifteenAndTheNextApplyGoesOn) {
    auto manager = makeManager();
    manager->apply(HotkeySettings{}, 6);
    const auto expected = defaultActions();
    ASSERT_EQ(manager->handlers().size(), 15u);
    for (uint32_t id = 1; id <= 15; ++id) EXPECT_EQ(manager->handlers().at(id), expected[id - 1]) << id;

    // Applying again replaces all keys but never reuses an id: the second round takes 16 to 30,
    // leaving 31 as the next.
    manager->apply(HotkeySettings{}, 6);
    ASSERT_EQ(manager->handlers().size(), 15u);
    EXPECT_EQ(manager->handlers().begin()->first, 16u);
    EXPECT_EQ(manager->nextID(), 31u);

    // Without channels the four toggles fall away: 15 - 4 = 11.
    manager->apply(HotkeySettings{}, 0);
    EXPECT_EQ(manager->handlers().size(), 11u);
    EXPECT_FALSE(hasAction(*manager, Action::toggleChannel(0)));
}

TEST_F(HotkeyManagerTest, KeysPressedThroughXTestReachTheAction) {
    auto manager = makeManager();
    manager->apply(HotkeySettings{}, 6);
    test::XTestKeyboard keyboard(display());
    ASSERT_TRUE(keyboard.isOpen());

    // Each chord stands for a default key: Ctrl+Alt with a digit for the quick sources,
    // Alt+Super+B for toggle all, Alt+Super+Esc for panic.
    keyboard.chord({XK_Control_L, XK_Alt_L, XK_1});
    EXPECT_TRUE(triggers(Action::switchSource(0)));
    keyboard.chord({XK_Alt_L, XK_Super_L, XK_b});
    EXPECT_TRUE(triggers(Action::toggleAll()));
    keyboard.chord({XK_Alt_L, XK_Super_L, XK_Escape});
    EXPECT_TRUE(triggers(Action::panic()));
    // Caps Lock on: the lock variants of the grab still catch the key.
    keyboard.chord({XK_Caps_Lock});
    keyboard.chord({XK_Control_L, XK_Alt_L, XK_9});
    EXPECT_TRUE(triggers(Action::switchSource(8)));
    // A second press switches the lock off again.
    keyboard.chord({XK_Caps_Lock});
}

TEST_F(HotkeyManagerTest, AKeyAnotherProgramHoldsIsLoggedAndTheOthersWork) {
    test::XTestKeyboard other(display());
    // The grab must be in place before apply(), so that the manager's own attempt on Ctrl+Alt+3 is
    // the one refused. Mod1 is the Alt modifier here.
    ASSERT_TRUE(other.grab(XK_3, ControlMask | Mod1Mask));
    test::LogCapture log;
    auto manager = makeManager();
    manager->apply(HotkeySettings{}, 6);

    EXPECT_EQ(log.linesContaining(takenLine), 1u);
    EXPECT_EQ(manager->handlers().size(), 14u);
    EXPECT_FALSE(hasAction(*manager, Action::switchSource(2)));
    EXPECT_EQ(manager->nextID(), 16u);  // the failed attempt used its id too

    // One refused key must not stop the registration of those after it, so the neighbouring digit
    // still works.
    other.chord({XK_Control_L, XK_Alt_L, XK_4});
    EXPECT_TRUE(triggers(Action::switchSource(3)));
}

TEST_F(HotkeyManagerTest, AnActionKeyEqualToAQuickSourceKeyKeepsItAndTheDefaultIsLogged) {
    HotkeySettings settings;
    // Together with 0x1800, Ctrl and Alt, this gives toggle all the default key of the first quick
    // source. Actions are registered before quick sources, so the action gets the key and the
    // quick source is the one refused.
    settings.toggleAllKeyCode = 18;  // the digit 1
    settings.toggleAllModifiers = 0x1800;
    test::LogCapture log;
    auto manager = makeManager();
    manager->apply(settings, 2);
    EXPECT_EQ(log.linesContaining(takenLine), 1u);
    EXPECT_FALSE(hasAction(*manager, Action::switchSource(0)));

    test::XTestKeyboard keyboard(display());
    keyboard.chord({XK_Control_L, XK_Alt_L, XK_1});
    EXPECT_TRUE(triggers(Action::toggleAll()));
}

TEST_F(HotkeyManagerTest, ReleasedManagerGivesItsKeysBack) {
    // The manager is a temporary and is destroyed at the end of this statement. X grants a key
    // combination to one client at a time, so the grab below succeeds only if the manager's grab
    // on toggle all was released.
    makeManager()->apply(HotkeySettings{}, 6);
    test::XTestKeyboard other(display());
    EXPECT_TRUE(other.grab(XK_b, Mod1Mask | Mod4Mask));
}

// The binding rules, on recorded registrations.
class HotkeyManagerBindingTest : public ::testing::Test {
protected:
    // Two keyboards with different device keys, 4660:22136:A1 and 1:2:K, so that bindings limited
    // to one device can be told from those for any.
    void SetUp() override {
        m_monitor.start();
        m_keyboards.add("node-pad", 4660, 22136, "A1");
        m_keyboards.add("node-kbd", 1, 2, "K");
    }

    std::unique_ptr<HotkeyManager> makeManager() {
        GlobalHotkeyBackend::Made made;
        // The backend shares m_keys with the fixture, which lets a test press an id after the
        // backend has moved into the manager. Presses reach onTrigger directly, so these tests
        // check m_triggered without running the queue.
        made.backend = std::make_unique<FakeHotkeyBackend>(m_keys);
        auto manager = std::make_unique<HotkeyManager>(m_mainQueue, std::move(made), m_monitor);
        manager->onTrigger = [this](const Action& action) { m_triggered.push_back(action); };
        return manager;
    }

    std::shared_ptr<SerialQueue> m_mainQueue =
        std::make_shared<SerialQueue>("main", nullptr, SerialQueue::Threading::manual);
    FakeKeyboards m_keyboards;
    HIDKeyMonitor m_monitor{m_mainQueue, m_keyboards.backend()};
    std::shared_ptr<FakeHotkeyBackend::Shared> m_keys = std::make_shared<FakeHotkeyBackend::Shared>();
    std::vector<Action> m_triggered;
};

// A default key gives way only to a binding with the same key and the same modifiers. Usage 32 is
// the digit 3 of the main block (30 is 1), so with Ctrl+Alt it displaces the third quick source,
// even if limited to one device. Usage 91 is the 3 of the keypad, a different key.
TEST_F(HotkeyManagerBindingTest, SourceBindingsSuppressOnlyTheDefaultTheyUseExactly) {
    SourceHotkey carbon;
    carbon.sourceID = "ndi|A";
    carbon.keyCode = 20;  // the digit 3
    carbon.modifiers = 0x1800;
    const struct {
        const char* name;
        SourceHotkey binding;
        bool defaultThreeStays;
    } rows[] = {
        {"system key ctrl-alt-3", carbon, false},
        {"keyboard 3 with ctrl-alt", hidBinding("ndi|A", 32, 0x1800), false},
        {"keyboard 3 with ctrl-alt on one device", hidBinding("ndi|A", 32, 0x1800, "4660:22136:A1"), false},
        {"keypad 3", hidBinding("ndi|A", 91, 0x1800), true},
        {"keyboard 3 with alt only", hidBinding("ndi|A", 32, 0x800), true},
    };
    for (const auto& row : rows) {
        auto manager = makeManager();
        HotkeySettings settings;
        settings.sourceBindings = {row.binding};
        manager->apply(settings, 6);
        EXPECT_EQ(hasAction(*manager, Action::switchSource(2)), row.defaultThreeStays) << row.name;
        // The next quick source must survive in every row, which shows that only the matching
        // default is dropped.
        EXPECT_TRUE(hasAction(*manager, Action::switchSource(3))) << row.name;
    }
    // A system key binding takes the freed place as a global key of its own.
    auto manager = makeManager();
    HotkeySettings settings;
    settings.sourceBindings = {carbon};
    manager->apply(settings, 6);
    EXPECT_TRUE(hasAction(*manager, Action::switchSourceID("ndi|A")));
}

TEST_F(HotkeyManagerBindingTest, AnIdWithoutHandlerIsConsumedWithoutEffect) {
    auto manager = makeManager();
    manager->apply(HotkeySettings{}, 1);
    // No key was ever given this id, so the press finds no handler and is dropped.
    m_keys->pressed(999);
    EXPECT_TRUE(m_triggered.empty());
    m_keys->pressed(1);
    EXPECT_EQ(m_triggered, std::vector<Action>{Action::toggleAll()});
}

// Usage 30 is bound to the keypad alone and usage 31 to any keyboard, so the four taps give three
// actions: one for the keypad binding and two for the open one.
TEST_F(HotkeyManagerBindingTest, DeviceBindingsFireOnlyForTheirDevice) {
    auto manager = makeManager();
    HotkeySettings settings;
    settings.sourceBindings = {hidBinding("ndi|Pad", 30, 0, "4660:22136:A1"), hidBinding("ndi|Any", 31, 0)};
    manager->apply(settings, 1);

    m_keyboards.tap("node-kbd", 30);
    EXPECT_TRUE(m_triggered.empty());
    m_keyboards.tap("node-pad", 30);
    m_keyboards.tap("node-kbd", 31);
    m_keyboards.tap("node-pad", 31);
    EXPECT_EQ(m_triggered, (std::vector<Action>{Action::switchSourceID("ndi|Pad"), Action::switchSourceID("ndi|Any"),
                                                Action::switchSourceID("ndi|Any")}));
}

// Each target channel takes its first binding: C loses to A because both name chan-A. Bindings
// without a channel count as one more target, where D comes before E.
TEST_F(HotkeyManagerBindingTest, OneKeySwitchesEachChannelOnceTheEarliestBindingWinning) {
    auto manager = makeManager();
    HotkeySettings settings;
    settings.sourceBindings = {hidBinding("ndi|A", 30, 0, std::nullopt, "chan-A"),
                               hidBinding("ndi|B", 30, 0, std::nullopt, "chan-B"),
                               hidBinding("ndi|C", 30, 0, std::nullopt, "chan-A"),
                               hidBinding("ndi|D", 30, 0), hidBinding("ndi|E", 30, 0)};
    manager->apply(settings, 2);
    m_keyboards.tap("node-kbd", 30);
    EXPECT_EQ(m_triggered, (std::vector<Action>{Action::switchSourceInChannel("ndi|A", "chan-A"),
                                                Action::switchSourceInChannel("ndi|B", "chan-B"),
                                                Action::switchSourceID("ndi|D")}));
}

// The action binding stands second in the list and still wins, so its rank doesn't depend on
// order. A malformed action name such as "action:channel:2x" fires nothing, but it still keeps the
// source binding of that key from firing.
TEST_F(HotkeyManagerBindingTest, AnActionBindingOutranksSourceBindingsOfItsKey) {
    const struct {
        const char* sourceID;
        std::optional<Action> fires;
    } rows[] = {
        {"action:panic", Action::panic()},
        {"action:toggleAll", Action::toggleAll()},
        {"action:channel:2", Action::toggleChannel(2)},
        {"action:channel:abc", std::nullopt},
        {"action:channel:", std::nullopt},
        {"action:channel:2x", std::nullopt},
        {"action:other", std::nullopt},
    };
    for (const auto& row : rows) {
        m_triggered.clear();
        // Created inside the loop, so the manager of one row is destroyed before the next row and
        // can't answer its taps.
        auto manager = makeManager();
        HotkeySettings settings;
        settings.sourceBindings = {hidBinding("ndi|A", 30, 0), hidBinding(row.sourceID, 30, 0)};
        manager->apply(settings, 1);
        m_keyboards.tap("node-kbd", 30);
        if (row.fires) {
            EXPECT_EQ(m_triggered, std::vector<Action>{*row.fires}) << row.sourceID;
        } else {
            EXPECT_TRUE(m_triggered.empty()) << row.sourceID;
        }
    }
}

TEST_F(HotkeyManagerBindingTest, WithoutAnXDisplayGlobalKeysSayWhyAndKeyboardBindingsStillWork) {
    // With DISPLAY unset and only a Wayland session announced, makeDefault() returns no backend
    // but a reason in its place.
    test::ScopedEnvironment display("DISPLAY", nullptr);
    test::ScopedEnvironment wayland("WAYLAND_DISPLAY", "wayland-0");
    auto made = GlobalHotkeyBackend::makeDefault(m_mainQueue);
    EXPECT_FALSE(made.backend);
    EXPECT_EQ(made.unavailableReason, Localization::shared().string(GlobalHotkeyBackend::unavailableText));
    HotkeyManager manager(m_mainQueue, std::move(made), m_monitor);
    manager.onTrigger = [this](const Action& action) { m_triggered.push_back(action); };
    EXPECT_FALSE(manager.globalHotkeysAvailable());

    HotkeySettings settings;
    settings.sourceBindings = {hidBinding("ndi|A", 30, 0)};
    // With no backend, apply() registers no global keys, but it still takes over the keyboard
    // bindings, which come through the monitor and need no display.
    manager.apply(settings, 6);
    EXPECT_TRUE(manager.handlers().empty());
    m_keyboards.tap("node-kbd", 30);
    EXPECT_EQ(m_triggered, std::vector<Action>{Action::switchSourceID("ndi|A")});
}

TEST(HotkeyManagerNames, TheTextsForTheUserAreTranslated) {
    const auto tables = translationTables();
    // One table with an entry is enough; this doesn't check that every language has one.
    for (const std::string_view key : {GlobalHotkeyBackend::unavailableText, HIDKeyMonitor::accessDeniedText}) {
        EXPECT_TRUE(std::any_of(tables.begin(), tables.end(),
                                [&](const TranslationTable& table) { return table.find(key) != nullptr; }))
            << key;
    }
}

TEST(HotkeyManagerNames, KeysReadInLinuxNotation) {
    EXPECT_EQ(HotkeyManager::describe(50, 0), "key50");
    // 0x900 is 0x800 for Alt plus 0x100 for Super. The order of the names is fixed, Ctrl, Alt,
    // Shift, Super, as the row with all four shows. A key code without a name, such as 50, reads
    // "key50".
    EXPECT_EQ(HotkeyManager::describe(11, 0x900), "Alt+Super+B");
    EXPECT_EQ(HotkeyManager::describe(18, 0x1800), "Ctrl+Alt+1");
    EXPECT_EQ(HotkeyManager::describe(53, 0x1B00), "Ctrl+Alt+Shift+Super+Esc");
    EXPECT_EQ(HotkeyManager::describe(111, 0), "F12");
    EXPECT_EQ(HotkeyManager::describe(29, 0x200), "Shift+0");
    EXPECT_EQ(HotkeyManager::carbonModifiers(Mod4Mask | ShiftMask), 0x300u);
    // Caps Lock (LockMask), Mod2 and Mod5 are left out, so only Control, 0x1000, and Mod1, 0x800,
    // add up to 0x1800. Lock states thus can't change which key a press is taken for.
    EXPECT_EQ(HotkeyManager::carbonModifiers(LockMask | Mod2Mask | Mod5Mask | ControlMask | Mod1Mask), 0x1800u);
    EXPECT_TRUE(HotkeyManager::isFunctionKey(80));
    EXPECT_FALSE(HotkeyManager::isFunctionKey(18));
}

}  // namespace
}  // namespace veltrin
