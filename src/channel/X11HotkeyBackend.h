#pragma once
// Global hotkeys on X11: passive key grabs on the root window, one per stored key and, since X
// matches modifiers exactly, one more for each Caps Lock and Num Lock variant, so a key still
// works while a lock is on.
//
// A key another program holds makes X answer BadAccess, asynchronously. Grabs are therefore
// made with a trapping error handler installed and XSync'd before it is removed; the handler is
// process-wide in Xlib, so every trap in the process is serialised under one lock. A key code
// without a keysym here, or a keysym the keyboard does not have, is refused: X would read a
// keycode of 0 as "any key" and take the whole keyboard.
//
// Threads: registerKey() and unregisterKey() are called on the main queue; one X thread reads
// the connection and posts each press to the main queue. Calls on the Display are serialised
// by the backend's own lock. The destructor stops the thread and releases every grab.
//
// Errors: when the X server goes away the keys end (logged once) and every later
// registration is refused; the process goes on, whichever thread noticed.

#include <memory>
#include <optional>
#include <string>

#include "channel/GlobalHotkeyBackend.h"

namespace veltrin {

class X11HotkeyBackend final : public GlobalHotkeyBackend {
public:
    /// Connects to `displayName` (empty: $DISPLAY); null when no X server answers.
    static std::unique_ptr<X11HotkeyBackend> create(std::shared_ptr<SerialQueue> mainQueue,
                                                    const std::string& displayName = {});
    ~X11HotkeyBackend() override;

    void setPressedHandler(std::function<void(uint32_t id)> handler) override;
    int32_t registerKey(uint32_t id, uint32_t keyCode, uint32_t modifiers) override;
    void unregisterKey(uint32_t id) override;

    struct State;

private:
    explicit X11HotkeyBackend(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

}  // namespace veltrin
