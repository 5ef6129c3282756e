#pragma once
// Turns evdev key events into HID usages. A USB or Bluetooth HID keyboard reports the usage
// itself in MSC_SCAN ((page << 16) | usage) just before the key event; other keyboards (PS/2,
// platform buttons) report scan codes of their own, so their KEY_* code is looked up in a
// table of the keyboard and consumer pages instead.
//
// Threads: plain values; one translator per device, used by one thread.

#include <cstdint>
#include <optional>

namespace veltrin {

struct HIDUsage {
    uint32_t page = 0;
    uint32_t usage = 0;
    bool operator==(const HIDUsage&) const = default;
};

/// The HID usage of a Linux KEY_* code, if the keyboard or consumer page has one.
std::optional<HIDUsage> hidUsageForKeyCode(uint16_t keyCode);

class EvdevKeyTranslator {
public:
    /// Whether the device's scan codes are HID usages (USB and Bluetooth HID).
    explicit EvdevKeyTranslator(bool scanCodesAreUsages) : m_scanCodesAreUsages(scanCodesAreUsages) {}

    struct KeyValue {
        HIDUsage usage;
        int32_t value = 0;  ///< 1 press, 0 release
    };

    /// Feeds one evdev event (type, code, value); answers a key value for a press or release
    /// of a key with a usage. Auto-repeats (value 2) answer nothing: a HID key reports its
    /// state, not repeats.
    std::optional<KeyValue> feed(uint16_t type, uint16_t code, int32_t value);

private:
    bool m_scanCodesAreUsages;
    std::optional<uint32_t> m_scan;  ///< the MSC_SCAN of the event frame under way
};

}  // namespace veltrin
