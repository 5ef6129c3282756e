/*
 * Checks how evdev input becomes HID key values, without a real device. A scripted node feeds
 * drain(), which passes each event to a translator and the resulting values to a callback, then
 * reports whether the node is kept or dropped. The translator is also tested alone, event by
 * event, for where a usage comes from. The last test opens the real backend on a machine without
 * input nodes.
 */
#include "channel/EvdevInputBackend.h"

#include <gtest/gtest.h>

#include <libevdev/libevdev.h>

#include <deque>

#include "base/SerialQueue.h"
#include "channel/EvdevKeyTable.h"

namespace veltrin {
namespace {

using KeyValue = EvdevKeyTranslator::KeyValue;

// One answer of the script: the status the read returns and the event it hands out. Failure steps
// carry an empty event, since only their status matters.
struct Step {
    int status;
    input_event event;
};

input_event ev(uint16_t type, uint16_t code, int32_t value) {
    input_event event{};
    event.type = type;
    event.code = code;
    event.value = value;
    return event;
}

// Plays `steps` as libevdev would answer, counting the reads.
struct ScriptedNode {
    std::deque<Step> steps;
    int reads = 0;
    // An exhausted script answers -EAGAIN, libevdev's status for nothing pending, so a drain that
    // reads past the script still comes to an end. That extra read is counted too.
    int operator()(unsigned, input_event& event) {
        ++reads;
        if (steps.empty()) return -EAGAIN;
        const Step step = steps.front();
        steps.pop_front();
        event = step.event;
        return step.status;
    }
};

// The scan code 0x70004 splits into page 7, usage 4. The press before the failure is still
// delivered, while the B press after -ENODEV must stay unread.
TEST(EvdevInputBackend, ANodeThatVanishesMidReadIsDroppedAfterOneFailedRead) {
    ScriptedNode node;
    node.steps = {{LIBEVDEV_READ_STATUS_SUCCESS, ev(EV_MSC, MSC_SCAN, 0x70004)},
                  {LIBEVDEV_READ_STATUS_SUCCESS, ev(EV_KEY, KEY_A, 1)},
                  {LIBEVDEV_READ_STATUS_SUCCESS, ev(EV_SYN, SYN_REPORT, 0)},
                  {-ENODEV, {}},
                  {LIBEVDEV_READ_STATUS_SUCCESS, ev(EV_KEY, KEY_B, 1)}};
    EvdevKeyTranslator translator(true);
    std::vector<KeyValue> values;
    // std::ref makes drain work on this very node; with a copy, node.reads would stay 0 here.
    const auto result = EvdevInputBackend::drain(std::ref(node), translator,
                                                 [&](const KeyValue& value) { values.push_back(value); });
    EXPECT_EQ(result, EvdevInputBackend::Drain::drop);
    EXPECT_EQ(node.reads, 4);  // no retry after the failure
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].usage, (HIDUsage{7, 4}));
}

// The first -EAGAIN closes the replay but not the drain: reading goes on to the 5 key, and only
// the -EAGAIN of the empty script ends it with keep. The replayed shift release is passed on like
// a normal value, so a release lost in the overflow is not missed.
TEST(EvdevInputBackend, AResyncIsReadThroughAndTheNodeIsKept) {
    ScriptedNode node;
    node.steps = {{LIBEVDEV_READ_STATUS_SYNC, ev(EV_KEY, KEY_LEFTSHIFT, 0)},
                  {-EAGAIN, {}},  // the end of the replayed state
                  {LIBEVDEV_READ_STATUS_SUCCESS, ev(EV_KEY, KEY_5, 1)}};
    EvdevKeyTranslator translator(false);
    std::vector<KeyValue> values;
    EXPECT_EQ(EvdevInputBackend::drain(std::ref(node), translator, [&](const KeyValue& v) { values.push_back(v); }),
              EvdevInputBackend::Drain::keep);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].usage, (HIDUsage{7, 225}));
    EXPECT_EQ(values[0].value, 0);
    EXPECT_EQ(values[1].usage, (HIDUsage{7, 34}));
}

// For HID devices the upper 16 bits of the scan code are the page and the lower 16 the usage:
// 0xC00B5 gives page 12, usage 0xB5 = 181. A SYN_REPORT ends the frame, so KEY_KP3 after it falls
// back to the table's 91 rather than taking the earlier 4.
TEST(EvdevKeyTranslator, UsagesComeFromTheScanCodeOfHidDevicesElseFromTheKeyTable) {
    const struct {
        const char* name;
        bool hid;
        std::vector<input_event> events;
        std::optional<HIDUsage> usage;
    } rows[] = {
        {"USB scan code wins", true, {ev(EV_MSC, MSC_SCAN, 0x70059), ev(EV_KEY, KEY_END, 1)}, HIDUsage{7, 0x59}},
        {"consumer scan code", true, {ev(EV_MSC, MSC_SCAN, 0xC00B5), ev(EV_KEY, KEY_NEXTSONG, 1)}, HIDUsage{12, 181}},
        {"vendor page scan falls back", true, {ev(EV_MSC, MSC_SCAN, 0xFF0001), ev(EV_KEY, KEY_MUTE, 1)},
         HIDUsage{12, 226}},
        {"PS/2 scan code is not a usage", false, {ev(EV_MSC, MSC_SCAN, 0x1e), ev(EV_KEY, KEY_A, 1)}, HIDUsage{7, 4}},
        {"scan of an earlier frame", true,
         {ev(EV_MSC, MSC_SCAN, 0x70004), ev(EV_SYN, SYN_REPORT, 0), ev(EV_KEY, KEY_KP3, 1)}, HIDUsage{7, 91}},
        {"auto-repeat", false, {ev(EV_KEY, KEY_A, 2)}, std::nullopt},
        {"key without usage", false, {ev(EV_KEY, BTN_LEFT, 1)}, std::nullopt},
        {"right super", false, {ev(EV_KEY, KEY_RIGHTMETA, 1)}, HIDUsage{7, 231}},
        {"F24", false, {ev(EV_KEY, KEY_F24, 1)}, HIDUsage{7, 115}},
        {"num lock", false, {ev(EV_KEY, KEY_NUMLOCK, 1)}, HIDUsage{7, 83}},
    };
    for (const auto& row : rows) {
        // The translator remembers a scan code between events, so each row gets its own.
        EvdevKeyTranslator translator(row.hid);
        std::optional<HIDUsage> usage;
        for (const auto& event : row.events) {
            // Events that yield no value leave `usage` alone; it stays empty only when the whole
            // row yields nothing.
            if (auto value = translator.feed(event.type, event.code, event.value)) usage = value->usage;
        }
        EXPECT_EQ(usage, row.usage) << row.name;
    }
}

}  // namespace
}  // namespace veltrin

namespace veltrin {
namespace {

// This machine has no input nodes: nothing to read, so access is unknown, and listening
// starts (udev allowing) and stops with the backend without a device ever being announced.
TEST(EvdevInputBackend, WithoutKeyboardsAccessIsUnknownAndListeningStopsCleanly) {
    auto queue = std::make_shared<SerialQueue>("main", nullptr, SerialQueue::Threading::manual);
    int announced = 0;
    {
        EvdevInputBackend backend;
        EXPECT_EQ(backend.checkAccess(), HIDAccess::unknown);
        HIDInputBackend::Callbacks callbacks;
        callbacks.deviceAdded = [&](const HIDDeviceInfo&) { ++announced; };
        // Zero means listening and a negative status means failure. Both are accepted because the
        // outcome depends on udev on the machine running the test.
        const int status = backend.open(queue, callbacks);
        EXPECT_LE(status, 0);
        if (status == 0) {
            EXPECT_EQ(backend.open(queue, callbacks), 0);  // already listening: nothing changes
        }
    }
    // The queue is manual, so announcements posted by the backend would run only here, after its
    // destruction.
    queue->runUntilIdle();
    EXPECT_EQ(announced, 0);
}

}  // namespace
}  // namespace veltrin
