/*
 * Drives HIDKeyMonitor with fake keyboards and checks which raw key values become key events.
 * Values enter through the fake backend, the monitor tracks held modifiers per device, and a
 * finished press goes either to a pending learn request or to onKeyDown. The separate tests at the
 * end cover the cached access state that start() relies on and the texts used for devices and
 * keys.
 */
#include "channel/HIDKeyMonitor.h"

#include <gtest/gtest.h>

#include "base/SerialQueue.h"
#include "i18n/Localization.h"
#include "support/HotkeyFakes.h"
#include "support/LogCapture.h"

namespace veltrin {
namespace {

using KeyEvent = HIDKeyMonitor::KeyEvent;

// Usages on page 7, the keyboard page. Left and right variants of a modifier have usages of their
// own but end up in the same modifier bit.
constexpr uint32_t leftShift = 225, rightShift = 229, leftCommand = 227, escape = 41;

class HIDKeyMonitorTest : public ::testing::Test {
protected:
    // "kbd" has no serial number, so its device key ends in "@0", while "pad" is known by its
    // serial as "4660:22136:A1". Tests below rely on both forms.
    void SetUp() override {
        m_monitor.onKeyDown = [this](const KeyEvent& event) { m_events.push_back(event); };
        m_monitor.start();
        ASSERT_TRUE(m_monitor.isListening());
        m_keyboards.add("kbd", 1452, 641, "", "Built-in");
        m_keyboards.add("pad", 4660, 22136, "A1", "Keypad");
    }

    std::shared_ptr<SerialQueue> m_mainQueue =
        std::make_shared<SerialQueue>("main", nullptr, SerialQueue::Threading::manual);
    test::FakeKeyboards m_keyboards;
    // Declared after the queue and the keyboards because its initializer uses both; it is also
    // destroyed before them.
    HIDKeyMonitor m_monitor{m_mainQueue, m_keyboards.backend()};
    std::vector<KeyEvent> m_events;
};

// The event carries the shift bit 0x200 from "kbd", but the device key and name of "pad", where
// the key itself went down.
TEST_F(HIDKeyMonitorTest, AModifierHeldOnOneKeyboardAppliesToAKeyOfAnother) {
    m_keyboards.value("kbd", 7, leftShift, 1);
    m_keyboards.tap("pad", 93);  // keypad 5
    ASSERT_EQ(m_events.size(), 1u);
    EXPECT_EQ(m_events[0], (KeyEvent{7, 93, 0x200, "4660:22136:A1", "Keypad"}));
}

// Both shifts set the single bit 0x200, so releasing the right one clears it although the left one
// is still down, and the A press arrives with modifiers 0.
TEST_F(HIDKeyMonitorTest, ModifiersAreBitsNotCounts) {
    m_keyboards.value("kbd", 7, leftShift, 1);
    m_keyboards.value("kbd", 7, rightShift, 1);
    m_keyboards.value("kbd", 7, rightShift, 0);
    m_keyboards.tap("kbd", 4);
    ASSERT_EQ(m_events.size(), 1u);
    EXPECT_EQ(m_events[0].modifiers, 0u);
}

TEST_F(HIDKeyMonitorTest, LockKeysModifiersAloneReleasesAndOtherPagesMakeNoEvents) {
    // 57, 71 and 83 are Caps Lock, Scroll Lock and Num Lock.
    for (uint32_t usage : {57u, 71u, 83u, leftShift, leftCommand}) m_keyboards.tap("kbd", usage);
    m_keyboards.value("kbd", 7, 4, 0);      // a release alone
    m_keyboards.value("kbd", 7, 3, 1);      // below the keys
    m_keyboards.value("kbd", 7, 232, 1);    // above them
    m_keyboards.value("kbd", 12, 0, 1);     // consumer usage 0
    m_keyboards.value("kbd", 12, 0xFFFF, 1);
    m_keyboards.value("kbd", 1, 0x30, 1);   // another page
    EXPECT_TRUE(m_events.empty());
    // The third argument is the page. This consumer key does make an event, which shows that the
    // values above were filtered out one by one and not because page 12 is ignored.
    m_keyboards.tap("kbd", 205, 12);
    ASSERT_EQ(m_events.size(), 1u);
    EXPECT_EQ(m_events[0].usagePage, 12u);
}

// Escape without modifiers cancels and answers an empty optional. With Command held, bit 0x100,
// the same key is learned like any other.
TEST_F(HIDKeyMonitorTest, LearnTakesOnePressAndEscapeAloneAnswersNothing) {
    std::vector<std::optional<KeyEvent>> learned;
    m_monitor.learn([&](std::optional<KeyEvent> event) { learned.push_back(event); });
    m_keyboards.tap("kbd", escape);
    ASSERT_EQ(learned.size(), 1u);
    EXPECT_FALSE(learned[0]);

    m_monitor.learn([&](std::optional<KeyEvent> event) { learned.push_back(event); });
    m_keyboards.value("kbd", 7, leftCommand, 1);
    m_keyboards.tap("pad", escape);
    m_keyboards.value("kbd", 7, leftCommand, 0);
    ASSERT_EQ(learned.size(), 2u);
    ASSERT_TRUE(learned[1]);
    EXPECT_EQ(learned[1]->modifiers, 0x100u);
    EXPECT_TRUE(m_events.empty());  // learned presses never reach onKeyDown

    m_keyboards.tap("kbd", 30);
    EXPECT_EQ(learned.size(), 2u);  // one press per request
    EXPECT_EQ(m_events.size(), 1u);
}

// learn() returns an id, and stopLearning() acts only while that id is the current request. A
// request replaced by a newer one gets no answer at all: three requests are made here, yet only
// the last callback runs.
TEST_F(HIDKeyMonitorTest, AWithdrawnRequestLeavesTheNextPressToTheHotkeysButNotALaterRequest) {
    std::vector<std::optional<KeyEvent>> learned;
    const uint64_t first = m_monitor.learn([&](std::optional<KeyEvent> event) { learned.push_back(event); });
    m_monitor.stopLearning(first);
    EXPECT_FALSE(m_monitor.isLearning());
    m_keyboards.tap("pad", 30);
    EXPECT_TRUE(learned.empty());
    EXPECT_EQ(m_events.size(), 1u);

    const uint64_t second = m_monitor.learn([&](std::optional<KeyEvent> event) { learned.push_back(event); });
    m_monitor.learn([&](std::optional<KeyEvent> event) { learned.push_back(event); });
    m_monitor.stopLearning(second);  // replaced already: the newer request stays
    m_keyboards.tap("pad", 31);
    EXPECT_EQ(learned.size(), 1u);
    EXPECT_EQ(m_events.size(), 1u);
}

// The late press must not make an event either, so the keypad press is the only one counted. The
// held state is looked up by device key, not by the node name "kbd".
TEST_F(HIDKeyMonitorTest, AModifierHeldOnAnUnpluggedKeyboardIsCleared) {
    m_keyboards.value("kbd", 7, leftShift, 1);
    m_keyboards.remove("kbd");
    m_keyboards.value("kbd", 7, 4, 1);  // a late value of the gone device
    m_keyboards.tap("pad", 93);
    ASSERT_EQ(m_events.size(), 1u);
    EXPECT_EQ(m_events[0].modifiers, 0u);
    EXPECT_EQ(m_monitor.heldModifiers().count("1452:641:@0"), 0u);
}

// start() opens the backend only when the cached access allows it. The cache is filled by one
// check and changes only through storeAccess(), so a permission granted later has no effect until
// it is stored.
TEST(HIDKeyMonitorAccess, StartsOnlyWithAccessAndTriesAgainAfterAFailedOpen) {
    auto queue = std::make_shared<SerialQueue>("main", nullptr, SerialQueue::Threading::manual);
    test::FakeKeyboards keyboards;
    keyboards.shared->access = HIDAccess::denied;
    HIDKeyMonitor monitor(queue, keyboards.backend());
    monitor.start();
    EXPECT_EQ(keyboards.shared->opens, 0);
    EXPECT_EQ(monitor.access(), HIDAccess::denied);
    EXPECT_EQ(keyboards.shared->accessChecks, 1);  // cached

    keyboards.shared->access = HIDAccess::granted;
    monitor.start();
    EXPECT_EQ(keyboards.shared->opens, 0);  // the cache still says denied
    monitor.storeAccess(monitor.checkAccess());
    keyboards.shared->openStatus = -13;
    test::LogCapture log;
    monitor.start();
    EXPECT_FALSE(monitor.isListening());
    EXPECT_EQ(log.linesContaining("Veltrin: không mở được bộ nghe phím HID (-13) — dùng phím Carbon."), 1u);
    keyboards.shared->openStatus = 0;
    monitor.start();
    EXPECT_TRUE(monitor.isListening());
    monitor.start();
    // One failed open and one successful retry make two; the last start() finds the monitor
    // listening and opens nothing.
    EXPECT_EQ(keyboards.shared->opens, 2);
}

// A device key is vendor, product and serial number; without a serial it takes "@" and the
// location, and without a location "@0".
TEST(HIDKeyMonitorNames, DevicesAndKeysAreNamed) {
    HIDDeviceInfo pad;
    pad.vendorID = 4660;
    pad.productID = 22136;
    pad.serialNumber = "A1";
    EXPECT_EQ(HIDKeyMonitor::deviceKey(pad), "4660:22136:A1");
    pad.serialNumber = "";
    pad.location = "20";
    EXPECT_EQ(HIDKeyMonitor::deviceKey(pad), "4660:22136:@20");
    EXPECT_EQ(HIDKeyMonitor::deviceKey(HIDDeviceInfo{}), "0:0:@0");

    HIDDeviceInfo bluetooth;
    // A product name of blanks counts as missing, so the generic name and the transport are used.
    // A real name is trimmed and shown without the transport.
    bluetooth.product = "   ";
    bluetooth.transport = "BlueTooth";
    EXPECT_EQ(HIDKeyMonitor::deviceName(bluetooth), Localization::shared().string("Bàn phím") + " (Bluetooth)");
    bluetooth.product = " Pad ";
    bluetooth.transport = "usb";
    EXPECT_EQ(HIDKeyMonitor::deviceName(bluetooth), "Pad");

    // The rows sit on the edges of the ranges: letters 4 to 29, digits 30 to 39 with 0 last, F1 to
    // F12 from 58, F13 to F24 from 104. Usages without a name show their hexadecimal number, so 50
    // reads "Key 32" and 116 "Key 74".
    const struct {
        uint32_t page, usage;
        const char* name;
    } keys[] = {
        {12, 0x6F, "Media 6F"}, {12, 205, "\u25B6\uFE0E\u23F8"}, {7, 4, "A"}, {7, 29, "Z"}, {7, 30, "1"},
        {7, 38, "9"}, {7, 39, "0"}, {7, 50, "Key 32"}, {7, 53, "`"}, {7, 58, "F1"}, {7, 69, "F12"},
        {7, 86, "Num −"}, {7, 89, "Num 1"}, {7, 98, "Num 0"}, {7, 104, "F13"}, {7, 115, "F24"},
        {7, 116, "Key 74"}, {7, 76, "Del→"},
    };
    for (const auto& key : keys) EXPECT_EQ(HIDKeyMonitor::keyName(key.page, key.usage), key.name) << key.usage;
    EXPECT_EQ(HIDKeyMonitor::keyName(12, 233), Localization::shared().string("Âm lượng +"));
    // 0x1800 is 0x1000 for Ctrl plus 0x800 for Alt; 0x300 is 0x200 for Shift plus 0x100 for Super.
    EXPECT_EQ(HIDKeyMonitor::describe(7, 30, 0x1800), "Ctrl+Alt+1");
    EXPECT_EQ(HIDKeyMonitor::describe(7, 41, 0x300), "Shift+Super+Esc");
}

}  // namespace
}  // namespace veltrin
