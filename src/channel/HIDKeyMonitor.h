#pragma once
// Listens to the keys of every attached keyboard, keypad and media-key device without taking
// them away from other programs, and reports each press with the device it came from, so a
// show operator can give a cheap USB keypad to source switching while the main keyboard keeps
// typing. Two clients: the hotkey manager gets every press through onKeyDown; the key-recording
// controls take one press through learn().
//
// Keys are HID usages (page 7 keyboard/keypad, page 12 consumer) and modifiers are the stored
// hotkey bits (0x100 command/Super, 0x200 shift, 0x800 option/Alt, 0x1000 control). Texts for
// keys are in Linux notation: "Ctrl+Alt+1".
//
// Lifecycle: shared() lives for the whole process. Not listening until start() succeeds; then
// listening for good (there is no stop). A failed start is logged and tried again at the next.
//
// Threads: onKeyDown, learn(), start() and every callback run on the main queue. access() and
// storeAccess() are [[thread_safe]] (the system-status probe writes a fresh answer from its
// own queue); checkAccess() is slow and takes no lock.
//
// Errors: without access start() does nothing and HID bindings stay inert; the global
// hotkeys keep working.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "channel/HIDInputBackend.h"

namespace veltrin {

class SerialQueue;

class HIDKeyMonitor {
public:
    using Access = HIDAccess;

    struct KeyEvent {
        uint32_t usagePage = 0;
        uint32_t usage = 0;
        uint32_t modifiers = 0;
        std::string deviceKey;
        std::string deviceName;
        bool operator==(const KeyEvent&) const = default;
    };

    /// The process's monitor on the evdev backend. Its callbacks run on the queue handed to
    /// setSharedMainQueue() before the first use.
    /// Shown when keyboards cannot be read for want of permission.
    static constexpr std::string_view accessDeniedText =
        "Chưa đọc được bàn phím: thêm tài khoản vào nhóm \"input\" (sudo usermod -aG input $USER) rồi đăng nhập lại.";

    static HIDKeyMonitor& shared();
    /// The main queue of the process's hotkey and status services; set once at start-up.
    static void setSharedMainQueue(std::shared_ptr<SerialQueue> mainQueue);
    /// That queue, or a queue of their own when none was set (callbacks then still run one at a time).
    static std::shared_ptr<SerialQueue> sharedMainQueue();

    HIDKeyMonitor(std::shared_ptr<SerialQueue> mainQueue, std::unique_ptr<HIDInputBackend> backend);
    ~HIDKeyMonitor();
    HIDKeyMonitor(const HIDKeyMonitor&) = delete;
    HIDKeyMonitor& operator=(const HIDKeyMonitor&) = delete;

    std::function<void(const KeyEvent&)> onKeyDown;

    /// The cached answer, asked of the backend on first use. [[thread_safe]]
    Access access();
    /// The backend's fresh answer, uncached. [[thread_safe]], slow.
    Access checkAccess();
    /// Replaces the cached answer (the system-status probe). [[thread_safe]]
    void storeAccess(Access access);

    /// Starts listening; nothing when already listening or access() is not granted.
    void start();
    bool isListening() const { return m_listening; }

    /// The next press goes to `handler` instead of onKeyDown; Esc without modifiers answers
    /// nothing. A new request replaces one not yet answered, which is then never called.
    /// Returns the request's ticket for stopLearning().
    uint64_t learn(std::function<void(std::optional<KeyEvent>)> handler);
    /// Withdraws the request with this ticket while it is unanswered, so the next press
    /// reaches onKeyDown again; a later request is left alone.
    void stopLearning(uint64_t ticket);
    bool isLearning() const { return bool(m_learnHandler); }

    static std::string keyName(uint32_t usagePage, uint32_t usage);
    /// "Ctrl+", "Alt+", "Shift+", "Super+" as present, in that order, then keyName().
    static std::string describe(uint32_t usagePage, uint32_t usage, uint32_t modifiers);
    /// Modifier names in the stored bits' fixed order, each followed by "+".
    static std::string modifierPrefix(uint32_t modifiers);
    static std::string deviceKey(const HIDDeviceInfo& device);
    static std::string deviceName(const HIDDeviceInfo& device);
    /// The stored bit of a keyboard-page modifier usage (224…231), if it is one.
    static std::optional<uint32_t> modifierBit(uint32_t usage);

    /// Modifiers held per device key; for tests.
    const std::map<std::string, uint32_t>& heldModifiers() const { return m_heldModifiers; }

private:
    void handle(const HIDInputValue& value);
    void deviceAdded(const HIDDeviceInfo& device);
    void deviceRemoved(const std::string& deviceID);

    std::shared_ptr<SerialQueue> m_mainQueue;
    std::unique_ptr<HIDInputBackend> m_backend;
    std::shared_ptr<HIDKeyMonitor*> m_self;  ///< lets queued callbacks see that the monitor is gone

    // Main queue only.
    bool m_listening = false;
    std::function<void(std::optional<KeyEvent>)> m_learnHandler;
    uint64_t m_learnTicket = 0;
    std::map<std::string, uint32_t> m_heldModifiers;
    std::map<std::string, HIDDeviceInfo> m_devices;  ///< by backend id

    std::mutex m_accessLock;
    std::optional<Access> m_cachedAccess;
};

}  // namespace veltrin
