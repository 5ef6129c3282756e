/*
 * Finds the HID usage of a pressed or released key in one of two ways. feed() takes a device's
 * events in order and remembers a scan code for the key event that follows it; if the device's
 * scan codes are usages, that code gives the answer. Otherwise, or when the code does not fit, the
 * KEY_* code is looked up in two constant tables, the keyboard page first.
 */
#include "channel/EvdevKeyTable.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace veltrin {

namespace {

constexpr uint32_t keyboardPage = 7;
constexpr uint32_t consumerPage = 12;

// KEY_* code to keyboard-page usage, as the kernel's HID input layer maps them the other way.
constexpr std::pair<uint16_t, uint16_t> keyboardTable[] = {
    {KEY_A, 4}, {KEY_B, 5}, {KEY_C, 6}, {KEY_D, 7}, {KEY_E, 8}, {KEY_F, 9}, {KEY_G, 10}, {KEY_H, 11},
    {KEY_I, 12}, {KEY_J, 13}, {KEY_K, 14}, {KEY_L, 15}, {KEY_M, 16}, {KEY_N, 17}, {KEY_O, 18}, {KEY_P, 19},
    {KEY_Q, 20}, {KEY_R, 21}, {KEY_S, 22}, {KEY_T, 23}, {KEY_U, 24}, {KEY_V, 25}, {KEY_W, 26}, {KEY_X, 27},
    {KEY_Y, 28}, {KEY_Z, 29}, {KEY_1, 30}, {KEY_2, 31}, {KEY_3, 32}, {KEY_4, 33}, {KEY_5, 34}, {KEY_6, 35},
    {KEY_7, 36}, {KEY_8, 37}, {KEY_9, 38}, {KEY_0, 39}, {KEY_ENTER, 40}, {KEY_ESC, 41}, {KEY_BACKSPACE, 42},
    {KEY_TAB, 43}, {KEY_SPACE, 44}, {KEY_MINUS, 45}, {KEY_EQUAL, 46}, {KEY_LEFTBRACE, 47},
    {KEY_RIGHTBRACE, 48}, {KEY_BACKSLASH, 49}, {KEY_SEMICOLON, 51}, {KEY_APOSTROPHE, 52}, {KEY_GRAVE, 53},
    {KEY_COMMA, 54}, {KEY_DOT, 55}, {KEY_SLASH, 56}, {KEY_CAPSLOCK, 57}, {KEY_F1, 58}, {KEY_F2, 59},
    {KEY_F3, 60}, {KEY_F4, 61}, {KEY_F5, 62}, {KEY_F6, 63}, {KEY_F7, 64}, {KEY_F8, 65}, {KEY_F9, 66},
    {KEY_F10, 67}, {KEY_F11, 68}, {KEY_F12, 69}, {KEY_SYSRQ, 70}, {KEY_SCROLLLOCK, 71}, {KEY_PAUSE, 72},
    {KEY_INSERT, 73}, {KEY_HOME, 74}, {KEY_PAGEUP, 75}, {KEY_DELETE, 76}, {KEY_END, 77}, {KEY_PAGEDOWN, 78},
    {KEY_RIGHT, 79}, {KEY_LEFT, 80}, {KEY_DOWN, 81}, {KEY_UP, 82}, {KEY_NUMLOCK, 83}, {KEY_KPSLASH, 84},
    {KEY_KPASTERISK, 85}, {KEY_KPMINUS, 86}, {KEY_KPPLUS, 87}, {KEY_KPENTER, 88}, {KEY_KP1, 89},
    {KEY_KP2, 90}, {KEY_KP3, 91}, {KEY_KP4, 92}, {KEY_KP5, 93}, {KEY_KP6, 94}, {KEY_KP7, 95}, {KEY_KP8, 96},
    {KEY_KP9, 97}, {KEY_KP0, 98}, {KEY_KPDOT, 99}, {KEY_102ND, 100}, {KEY_COMPOSE, 101}, {KEY_KPEQUAL, 103},
    {KEY_F13, 104}, {KEY_F14, 105}, {KEY_F15, 106}, {KEY_F16, 107}, {KEY_F17, 108}, {KEY_F18, 109},
    {KEY_F19, 110}, {KEY_F20, 111}, {KEY_F21, 112}, {KEY_F22, 113}, {KEY_F23, 114}, {KEY_F24, 115},
    {KEY_LEFTCTRL, 224}, {KEY_LEFTSHIFT, 225}, {KEY_LEFTALT, 226}, {KEY_LEFTMETA, 227},
    {KEY_RIGHTCTRL, 228}, {KEY_RIGHTSHIFT, 229}, {KEY_RIGHTALT, 230}, {KEY_RIGHTMETA, 231},
    {KEY_POWER, 102},
};

// A usage number means nothing without its page: 226 is KEY_MUTE here and KEY_LEFTALT in the
// keyboard table.
constexpr std::pair<uint16_t, uint16_t> consumerTable[] = {
    {KEY_NEXTSONG, 181}, {KEY_PREVIOUSSONG, 182}, {KEY_STOPCD, 183}, {KEY_PLAYPAUSE, 205},
    {KEY_MUTE, 226}, {KEY_VOLUMEUP, 233}, {KEY_VOLUMEDOWN, 234},
};

}  // namespace

// KEY_A gives page 7, usage 4; KEY_MUTE is not in the first table and gives page 12, usage 226.
// For a code in neither table the answer is empty, and feed() then drops the key.
std::optional<HIDUsage> hidUsageForKeyCode(uint16_t keyCode) {
    const auto match = [keyCode](const auto& row) { return row.first == keyCode; };
    if (auto found = std::find_if(std::begin(keyboardTable), std::end(keyboardTable), match); found != std::end(keyboardTable)) {
        return HIDUsage{keyboardPage, found->second};
    }
    if (auto found = std::find_if(std::begin(consumerTable), std::end(consumerTable), match); found != std::end(consumerTable)) {
        return HIDUsage{consumerPage, found->second};
    }
    return std::nullopt;
}

std::optional<EvdevKeyTranslator::KeyValue> EvdevKeyTranslator::feed(uint16_t type, uint16_t code, int32_t value) {
    if (type == EV_MSC && code == MSC_SCAN) {
        // Unsigned, so the shift by 16 below brings in zeros even when the top bit is set.
        m_scan = uint32_t(value);
        return std::nullopt;
    }
    if (type == EV_SYN) {
        // A scan code must not carry over into the next frame's key.
        m_scan.reset();
        return std::nullopt;
    }
    if (type != EV_KEY || (value != 0 && value != 1)) return std::nullopt;
    std::optional<HIDUsage> usage;
    if (m_scanCodesAreUsages && m_scan) {
        // 0x70004 splits into page 7 and usage 4, the same answer the table gives for KEY_A.
        // Another page, or usage 0, is refused and the table decides.
        const uint32_t page = *m_scan >> 16, id = *m_scan & 0xFFFF;
        if ((page == keyboardPage || page == consumerPage) && id != 0) usage = HIDUsage{page, id};
    }
    // Used up by this key, so a second key in the same frame without a scan code of its own goes
    // to the table.
    m_scan.reset();
    if (!usage) usage = hidUsageForKeyCode(code);
    if (!usage) return std::nullopt;
    return KeyValue{*usage, value};
}

}  // namespace veltrin
