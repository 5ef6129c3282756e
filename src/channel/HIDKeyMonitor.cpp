/*
 * Turns device and key values from the input backend into key-down events, and names keys and
 * devices for display. start() checks access and hands the backend callbacks that keep m_devices
 * current and feed handle(), which folds modifier keys into m_heldModifiers and sends other
 * accepted presses to the waiting learn() handler or else to onKeyDown. A value counts only once
 * its device has been announced, since its key and name come from m_devices. The cached access
 * answer has its own lock; the listening, learning and device state has none and relies on the
 * main queue.
 */
#include "channel/HIDKeyMonitor.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/SerialQueue.h"
#include "base/SystemLog.h"
#include "channel/EvdevInputBackend.h"
#include "i18n/Localization.h"

namespace veltrin {

namespace {

constexpr uint32_t hidKeyboardPage = 7;
constexpr uint32_t hidConsumerPage = 12;
constexpr uint32_t escapeUsage = 41;

std::mutex& sharedQueueLock() {
    static std::mutex lock;
    return lock;
}

// Hands out a reference to the shared slot itself, so callers must hold sharedQueueLock() for as
// long as they use it.
std::shared_ptr<SerialQueue>& sharedQueueSlot() {
    static std::shared_ptr<SerialQueue> queue;
    return queue;
}

// Pads to at least two digits but never cuts: 10 gives "0A" and 0x1A2 gives "1A2".
std::string hex2(const char* prefix, uint32_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%02X", prefix, value);
    return text;
}

std::string trimmed(const std::string& text) {
    const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    auto begin = std::find_if_not(text.begin(), text.end(), isSpace);
    // base() of the reverse search is one past the last non-space character. For a text of spaces
    // only, begin reaches the end and this falls back to the start, so the comparison below yields
    // an empty string.
    auto end = std::find_if_not(text.rbegin(), text.rend(), isSpace).base();
    return begin < end ? std::string(begin, end) : std::string();
}

bool containsBluetooth(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text.find("bluetooth") != std::string::npos;
}

}  // namespace

void HIDKeyMonitor::setSharedMainQueue(std::shared_ptr<SerialQueue> mainQueue) {
    std::lock_guard guard(sharedQueueLock());
    sharedQueueSlot() = std::move(mainQueue);
}

std::shared_ptr<SerialQueue> HIDKeyMonitor::sharedMainQueue() {
    std::lock_guard guard(sharedQueueLock());
    // Created under the lock, so callers racing for the first use get the same fallback queue.
    if (!sharedQueueSlot()) sharedQueueSlot() = std::make_shared<SerialQueue>("com.ordwell.veltrin.hotkeys");
    return sharedQueueSlot();
}

HIDKeyMonitor& HIDKeyMonitor::shared() {
    // The queue is read once, here: a later setSharedMainQueue() does not move this monitor to
    // another queue. The object is never deleted, so it stays usable while other statics are
    // destroyed at exit.
    static HIDKeyMonitor* monitor = new HIDKeyMonitor(sharedMainQueue(), std::make_unique<EvdevInputBackend>());
    return *monitor;
}

HIDKeyMonitor::HIDKeyMonitor(std::shared_ptr<SerialQueue> mainQueue, std::unique_ptr<HIDInputBackend> backend)
    : m_mainQueue(std::move(mainQueue)), m_backend(std::move(backend)), m_self(std::make_shared<HIDKeyMonitor*>(this)) {}

HIDKeyMonitor::~HIDKeyMonitor() {
    // The backend stops delivering before the monitor's state goes.
    m_backend.reset();
}

HIDKeyMonitor::Access HIDKeyMonitor::access() {
    {
        std::lock_guard guard(m_accessLock);
        if (m_cachedAccess) return *m_cachedAccess;
    }
    // The backend is asked without the lock because the check may be slow and storeAccess() must
    // not wait for it. If another thread stored an answer meanwhile, that one is kept and this
    // result is dropped.
    const Access fresh = checkAccess();
    std::lock_guard guard(m_accessLock);
    if (!m_cachedAccess) m_cachedAccess = fresh;
    return *m_cachedAccess;
}

HIDKeyMonitor::Access HIDKeyMonitor::checkAccess() {
    return m_backend ? m_backend->checkAccess() : Access::unknown;
}

void HIDKeyMonitor::storeAccess(Access access) {
    std::lock_guard guard(m_accessLock);
    m_cachedAccess = access;
}

void HIDKeyMonitor::start() {
    // A cached denial also stops later calls here, until storeAccess() replaces it with granted.
    if (m_listening || !m_backend || access() != Access::granted) return;
    // The callbacks hold only a weak reference to m_self, so one that runs after the monitor is
    // gone finds nothing to lock and does nothing.
    std::weak_ptr<HIDKeyMonitor*> weak = m_self;
    HIDInputBackend::Callbacks callbacks;
    callbacks.deviceAdded = [weak](const HIDDeviceInfo& device) {
        if (auto self = weak.lock()) (*self)->deviceAdded(device);
    };
    callbacks.deviceRemoved = [weak](const std::string& id) {
        if (auto self = weak.lock()) (*self)->deviceRemoved(id);
    };
    callbacks.value = [weak](const HIDInputValue& value) {
        if (auto self = weak.lock()) (*self)->handle(value);
    };
    const int status = m_backend->open(m_mainQueue, std::move(callbacks));
    if (status != 0) {
        SystemLog::write("không mở được bộ nghe phím HID (" + std::to_string(status) + ") — dùng phím Carbon.");
        return;
    }
    // Set only after a successful open, which is what lets a later start() try again.
    m_listening = true;
}

uint64_t HIDKeyMonitor::learn(std::function<void(std::optional<KeyEvent>)> handler) {
    m_learnHandler = [handler = std::move(handler)](std::optional<KeyEvent> event) {
        // Only a bare Esc cancels: Ctrl+Esc arrives with modifiers 0x1000 and is passed on as a
        // key to record.
        if (event && event->usagePage == hidKeyboardPage && event->usage == escapeUsage && event->modifiers == 0) {
            handler(std::nullopt);
        } else {
            handler(std::move(event));
        }
    };
    return ++m_learnTicket;
}

void HIDKeyMonitor::stopLearning(uint64_t ticket) {
    // Each learn() raises the ticket, so a client whose request was replaced cannot withdraw its
    // successor. After an answer the handler is already null and this changes nothing.
    if (ticket == m_learnTicket) m_learnHandler = nullptr;
}

void HIDKeyMonitor::deviceAdded(const HIDDeviceInfo& device) { m_devices[device.id] = device; }

void HIDKeyMonitor::deviceRemoved(const std::string& deviceID) {
    const auto found = m_devices.find(deviceID);
    if (found == m_devices.end()) return;
    // A modifier still held when its keyboard was pulled would otherwise stick to every later
    // key of every other device.
    m_heldModifiers.erase(deviceKey(found->second));
    m_devices.erase(found);
}

void HIDKeyMonitor::handle(const HIDInputValue& value) {
    const auto device = m_devices.find(value.deviceID);
    if (device == m_devices.end()) return;  // a value after its device left
    const std::string key = deviceKey(device->second);
    if (value.usagePage == hidConsumerPage) {
        if (value.usage == 0 || value.usage >= 0xFFFF) return;
    } else if (value.usagePage == hidKeyboardPage) {
        if (value.usage < 4 || value.usage > 231) return;
        if (value.usage == 57 || value.usage == 71 || value.usage == 83) return;  // lock keys
        // Modifiers are handled before releases are dropped below, because a release has to clear
        // its bit. They end here, so a modifier alone never becomes an event or answers learn().
        if (const auto bit = modifierBit(value.usage)) {
            uint32_t& held = m_heldModifiers[key];
            held = value.value != 0 ? (held | *bit) : (held & ~*bit);
            return;
        }
    } else {
        return;
    }
    if (value.value == 0) return;
    uint32_t modifiers = 0;
    // Modifiers count across devices: Ctrl held on one keyboard (0x1000) and Shift on another
    // (0x200) give 0x1200 for a key pressed on a third.
    for (const auto& [deviceKey, bits] : m_heldModifiers) modifiers |= bits;
    KeyEvent event{value.usagePage, value.usage, modifiers, key, deviceName(device->second)};
    if (m_learnHandler) {
        // The handler is taken out and the member cleared before the call, so a handler may call
        // learn() again without its new request being wiped.
        auto handler = std::move(m_learnHandler);
        m_learnHandler = nullptr;
        handler(std::move(event));
    } else if (onKeyDown) {
        onKeyDown(event);
    }
}

// Left and right keys share a bit: 224 and 228 both give 0x1000, so bindings do not tell the sides
// apart.
std::optional<uint32_t> HIDKeyMonitor::modifierBit(uint32_t usage) {
    switch (usage) {
    case 224: case 228: return 0x1000u;
    case 225: case 229: return 0x200u;
    case 226: case 230: return 0x800u;
    case 227: case 231: return 0x100u;
    default: return std::nullopt;
    }
}

// Builds the identity that device-bound hotkeys are compared with, so a changed format would stop
// existing bindings from matching. Vendor 10, product 20 and serial "A1" give "10:20:A1"; without
// a serial, location "p3" gives "10:20:@p3", and with neither it ends in "@0". The "@" marks a key
// that depends on where the device is plugged in.
std::string HIDKeyMonitor::deviceKey(const HIDDeviceInfo& device) {
    const std::string prefix = std::to_string(device.vendorID.value_or(0)) + ":" +
                               std::to_string(device.productID.value_or(0)) + ":";
    if (device.serialNumber && !device.serialNumber->empty()) return prefix + *device.serialNumber;
    return prefix + "@" + (device.location && !device.location->empty() ? *device.location : "0");
}

std::string HIDKeyMonitor::deviceName(const HIDDeviceInfo& device) {
    std::string name = device.product ? trimmed(*device.product) : std::string();
    // Reached also when the product name holds nothing but spaces, since it was trimmed first.
    if (name.empty()) name = Localization::shared().string("Bàn phím");
    if (device.transport && containsBluetooth(*device.transport)) name += " (Bluetooth)";
    return name;
}

std::string HIDKeyMonitor::modifierPrefix(uint32_t modifiers) {
    std::string text;
    if (modifiers & 0x1000) text += "Ctrl+";
    if (modifiers & 0x800) text += "Alt+";
    if (modifiers & 0x200) text += "Shift+";
    if (modifiers & 0x100) text += "Super+";
    return text;
}

std::string HIDKeyMonitor::describe(uint32_t usagePage, uint32_t usage, uint32_t modifiers) {
    return modifierPrefix(modifiers) + keyName(usagePage, usage);
}

std::string HIDKeyMonitor::keyName(uint32_t usagePage, uint32_t usage) {
    // The page must be tested first, because usage numbers overlap: 226 is mute here but a
    // modifier on the keyboard page. Any page other than consumer is named as keyboard.
    if (usagePage == hidConsumerPage) {
        switch (usage) {
        case 181: return "⏭";
        case 182: return "⏮";
        case 183: return "⏹";
        case 205: return "\u25B6\uFE0E\u23F8";
        case 226: return Localization::shared().string("Tắt tiếng");
        case 233: return Localization::shared().string("Âm lượng +");
        case 234: return Localization::shared().string("Âm lượng −");
        default: return hex2("Media ", usage);
        }
    }
    // The ranges map by offset: 4 is "A" and 29 "Z", 30 is "1", 58 is "F1", 89 is "Num 1", and 104
    // is "F13" (104 - 91). The zeros follow their nines, at 39 and 98, so they are named in the
    // switch.
    if (usage >= 4 && usage <= 29) return std::string(1, char('A' + (usage - 4)));
    if (usage >= 30 && usage <= 38) return std::to_string(usage - 29);
    if (usage >= 58 && usage <= 69) return "F" + std::to_string(usage - 57);
    if (usage >= 89 && usage <= 97) return "Num " + std::to_string(usage - 88);
    if (usage >= 104 && usage <= 115) return "F" + std::to_string(usage - 91);
    switch (usage) {
    case 39: return "0";
    case 40: return "Return";
    case 41: return "Esc";
    case 42: return "Delete";
    case 43: return "Tab";
    case 44: return "Space";
    case 45: return "-";
    case 46: return "=";
    case 47: return "[";
    case 48: return "]";
    case 49: return "\\";
    case 51: return ";";
    case 52: return "'";
    case 53: return "`";
    case 54: return ",";
    case 55: return ".";
    case 56: return "/";
    case 57: return "CapsLock";
    case 70: return "PrtSc";
    case 71: return "ScrLk";
    case 72: return "Pause";
    case 73: return "Insert";
    case 74: return "Home";
    case 75: return "PgUp";
    case 76: return "Del→";
    case 77: return "End";
    case 78: return "PgDn";
    case 79: return "→";
    case 80: return "←";
    case 81: return "↓";
    case 82: return "↑";
    case 83: return "Clear";
    case 84: return "Num /";
    case 85: return "Num *";
    case 86: return "Num −";
    case 87: return "Num +";
    case 88: return "Num Enter";
    case 98: return "Num 0";
    case 99: return "Num .";
    case 103: return "Num =";
    default: return hex2("Key ", usage);
    }
}

}  // namespace veltrin
