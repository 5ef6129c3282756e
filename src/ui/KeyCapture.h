#pragma once
// Takes the next key pressed anywhere in the application, before any text field, menu or
// shortcut sees it: an application-wide event filter, installed by start() and removed after
// the first key, by stop() or when the capture is destroyed, so it never outlives its owner.
//
// A key is its X keysym and the stored modifier bits (0x100 Super, 0x200 Shift, 0x800 Alt,
// 0x1000 Ctrl), read from the event's native fields on X11 and Wayland; where the platform
// gives none (the offscreen platform), from Qt's key and modifiers. Pressing a modifier alone
// is swallowed and the capture keeps waiting, as the key of a combination comes after them.
//
// GUI thread only.

#include <QObject>
#include <cstdint>
#include <functional>

class QKeyEvent;

namespace veltrin::ui {

class KeyCapture : public QObject {
public:
    struct Key {
        unsigned long keysym = 0;  ///< 0 when the key has no keysym we know
        uint32_t modifiers = 0;
        bool operator==(const Key&) const = default;
    };
    using Handler = std::function<void(const Key&)>;

    static constexpr unsigned long escapeKeysym = 0xff1b;

    KeyCapture() = default;
    ~KeyCapture() override;
    KeyCapture(const KeyCapture&) = delete;
    KeyCapture& operator=(const KeyCapture&) = delete;

    /// Replaces a running capture; `handler` gets the next key, once.
    void start(Handler handler);
    /// Removes the filter; nothing when none is installed.
    void stop();
    bool isActive() const { return m_active; }

    static Key keyOf(const QKeyEvent& event);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Handler m_handler;
    bool m_active = false;
};

}  // namespace veltrin::ui
