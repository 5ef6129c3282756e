#pragma once
// The seam between the hotkey manager and the system's global key grabs: keys taken from
// whatever program is in front, by stored key code and modifier bits (0x100 command/Super,
// 0x200 shift, 0x800 option/Alt, 0x1000 control). The real backend grabs keys on X11
// (X11HotkeyBackend); without an X display there is none and the manager says why.
//
// Threads: registerKey() and unregisterKey() are called on the main queue; the pressed handler
// runs on the main queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace veltrin {

class SerialQueue;

class GlobalHotkeyBackend {
public:
    /// Statuses of registerKey(), with the values the stored hotkey format's system used.
    static constexpr int32_t ok = 0;
    static constexpr int32_t keyTaken = -9878;    ///< another program (or this one) holds the key
    static constexpr int32_t keyInvalid = -9879;  ///< the key code names no key here

    /// Shown when there is no X display to take keys from.
    static constexpr std::string_view unavailableText =
        "Phím tắt toàn hệ thống cần X11: phiên này không có màn hình X (Wayland không có XWayland). "
        "Phím gắn cho bàn phím rời vẫn hoạt động.";

    virtual ~GlobalHotkeyBackend() = default;

    /// `handler` receives the id of a registered key when it is pressed.
    virtual void setPressedHandler(std::function<void(uint32_t id)> handler) = 0;
    /// Takes the key for `id`; answers ok or a failure status, and holds nothing on failure.
    virtual int32_t registerKey(uint32_t id, uint32_t keyCode, uint32_t modifiers) = 0;
    virtual void unregisterKey(uint32_t id) = 0;

    struct Made {
        std::unique_ptr<GlobalHotkeyBackend> backend;  ///< null when global keys cannot work here
        std::string unavailableReason;                 ///< the translated reason, when null
    };
    /// The X11 backend on the display of $DISPLAY, or none with the reason (no X server, as
    /// under Wayland without XWayland).
    static Made makeDefault(std::shared_ptr<SerialQueue> mainQueue);
};

}  // namespace veltrin
