#pragma once
// Turns the hotkey part of the settings document into live keys for a show. Keys come by two
// roads: global hotkeys, taken from whatever program is in front (X11 grabs behind
// GlobalHotkeyBackend), and keys of attached keyboards heard by the HID key monitor, which
// only listens and can tie a binding to one physical device. Both end in one Action handed
// to onTrigger. The manager also names keys for the interface, in Linux notation
// ("Ctrl+Alt+1", "Alt+Super+B"); the stored key codes and modifier bits keep their stored
// values (0x100 command/Super, 0x200 shift, 0x800 option/Alt, 0x1000 control).
//
// Lifecycle: one manager per channel manager; apply() replaces every registration and HID
// binding; ids grow with every registration attempt and are never reused. Destroying the
// manager releases its keys.
//
// Threads: everything runs on the main queue: apply(), the pressed keys the backend posts
// there, and the HID key presses the monitor delivers there. No lock.
//
// Errors: a key that cannot be registered is logged and has no effect; the other keys work.
// Without an X display there are no global hotkeys (unavailableReason() says why) while HID
// bindings keep working.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "channel/GlobalHotkeyBackend.h"
#include "channel/HIDKeyMonitor.h"
#include "settings/HotkeySettings.h"

namespace veltrin {

class SerialQueue;

class HotkeyManager {
public:
    struct Action {
        enum class Kind { toggleAll, toggleChannel, panic, switchSource, switchSourceID, switchSourceInChannel };
        Kind kind = Kind::toggleAll;
        int index = 0;            ///< toggleChannel: channel position; switchSource: quick-source position
        std::string sourceID;     ///< switchSourceID, switchSourceInChannel
        std::string channelID;    ///< switchSourceInChannel

        static Action toggleAll() { return make(Kind::toggleAll); }
        static Action toggleChannel(int position) { return make(Kind::toggleChannel, position); }
        static Action panic() { return make(Kind::panic); }
        static Action switchSource(int position) { return make(Kind::switchSource, position); }
        static Action switchSourceID(std::string source) { return make(Kind::switchSourceID, 0, std::move(source)); }
        static Action switchSourceInChannel(std::string source, std::string channel) {
            return make(Kind::switchSourceInChannel, 0, std::move(source), std::move(channel));
        }
        static Action make(Kind kind, int index = 0, std::string sourceID = {}, std::string channelID = {}) {
            Action action;
            action.kind = kind;
            action.index = index;
            action.sourceID = std::move(sourceID);
            action.channelID = std::move(channelID);
            return action;
        }
        bool operator==(const Action&) const = default;
        struct Hash {
            size_t operator()(const Action& action) const;
        };
    };

    /// The stored key codes of the main-keyboard digits 1 to 9.
    static constexpr std::array<uint32_t, 9> digitKeyCodes{18, 19, 20, 21, 23, 22, 26, 28, 25};

    /// The X11 backend when a display answers, and the shared HID key monitor.
    static std::unique_ptr<HotkeyManager> create(std::shared_ptr<SerialQueue> mainQueue);
    /// `made.backend` may be null (no global hotkeys, for `made.unavailableReason`). `monitor`
    /// must outlive the manager.
    HotkeyManager(std::shared_ptr<SerialQueue> mainQueue, GlobalHotkeyBackend::Made made, HIDKeyMonitor& monitor);
    ~HotkeyManager();
    HotkeyManager(const HotkeyManager&) = delete;
    HotkeyManager& operator=(const HotkeyManager&) = delete;

    /// Called with every triggered action; while unset, actions are dropped.
    std::function<void(const Action&)> onTrigger;

    /// Drops every registration and registers `settings` anew for `channelCount` channels.
    void apply(const HotkeySettings& settings, int channelCount);
    /// Releases every global hotkey; the HID bindings stay until the next apply().
    void unregisterAll();

    bool globalHotkeysAvailable() const { return m_backend != nullptr; }
    const std::string& unavailableReason() const { return m_unavailableReason; }

    const std::map<uint32_t, Action>& handlers() const { return m_handlers; }
    uint32_t nextID() const { return m_nextID; }
    const std::vector<SourceHotkey>& hidBindings() const { return m_hidBindings; }

    /// "Ctrl+", "Alt+", "Shift+", "Super+" as present, then the key's name: 11 with 0x900 is
    /// "Alt+Super+B".
    static std::string describe(uint32_t keyCode, uint32_t modifiers);
    /// Stored modifier bits of an X modifier state (as a key event or the toolkit's native
    /// modifiers carry it): Super 0x100, Shift 0x200, Alt 0x800, Ctrl 0x1000; locks dropped.
    static uint32_t carbonModifiers(unsigned x11State);
    /// True for the stored codes of F1 to F19.
    static bool isFunctionKey(uint32_t keyCode);
    static std::string keyName(uint32_t keyCode);

private:
    void registerKey(uint32_t keyCode, uint32_t modifiers, const Action& action);
    void handlePressed(uint32_t id);
    void handleHID(const HIDKeyMonitor::KeyEvent& event);

    std::shared_ptr<SerialQueue> m_mainQueue;
    std::unique_ptr<GlobalHotkeyBackend> m_backend;
    std::string m_unavailableReason;
    HIDKeyMonitor& m_monitor;
    std::shared_ptr<HotkeyManager*> m_self;  ///< lets the monitor's callback see that the manager is gone

    std::map<uint32_t, Action> m_handlers;
    std::vector<uint32_t> m_registered;
    uint32_t m_nextID = 1;
    std::vector<SourceHotkey> m_hidBindings;
};

}  // namespace veltrin
