/*
 * Filters the application's events from start() until one key press is taken, then removes itself
 * and calls the handler. eventFilter() holds back shortcuts and lone modifiers on the way, and
 * keyOf() turns the press into the stored form.
 */
#include "ui/KeyCapture.h"

#include <QCoreApplication>
#include <QKeyEvent>

#include "channel/HotkeyManager.h"

namespace veltrin::ui {
namespace {

constexpr unsigned long f1Keysym = 0xffbe;

bool isModifierOnly(int key) {
    switch (key) {
    case Qt::Key_Shift: case Qt::Key_Control: case Qt::Key_Meta: case Qt::Key_Alt: case Qt::Key_AltGr:
    case Qt::Key_Super_L: case Qt::Key_Super_R: case Qt::Key_Hyper_L: case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock: case Qt::Key_NumLock: case Qt::Key_ScrollLock:
        return true;
    default:
        return false;
    }
}

}  // namespace

KeyCapture::~KeyCapture() { stop(); }

void KeyCapture::start(Handler handler) {
    // Drops a running capture first, its handler uncalled.
    stop();
    m_handler = std::move(handler);
    QCoreApplication::instance()->installEventFilter(this);
    m_active = true;
}

void KeyCapture::stop() {
    if (!m_active) return;
    // The application object may already be gone when a capture is destroyed late.
    if (auto* application = QCoreApplication::instance()) application->removeEventFilter(this);
    m_active = false;
    m_handler = nullptr;
}

KeyCapture::Key KeyCapture::keyOf(const QKeyEvent& event) {
    if (event.nativeVirtualKey() != 0)
        return {event.nativeVirtualKey(), HotkeyManager::carbonModifiers(event.nativeModifiers())};
    Key key;
    const int qtKey = event.key();
    if (qtKey == Qt::Key_Escape) {
        key.keysym = escapeKeysym;
    } else if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F35) {
        // F5 gives 0xffbe + 4 = 0xffc2.
        key.keysym = f1Keysym + unsigned(qtKey - Qt::Key_F1);
    } else if (qtKey >= 0x20 && qtKey <= 0x7e) {
        key.keysym = unsigned(qtKey);  // Latin keysyms are their character codes
    }
    const Qt::KeyboardModifiers held = event.modifiers();
    // Ctrl+Shift+A ends as keysym 0x41 with modifiers 0x1200.
    if (held & Qt::MetaModifier) key.modifiers |= 0x100;
    if (held & Qt::ShiftModifier) key.modifiers |= 0x200;
    if (held & Qt::AltModifier) key.modifiers |= 0x800;
    if (held & Qt::ControlModifier) key.modifiers |= 0x1000;
    return key;
}

bool KeyCapture::eventFilter(QObject* watched, QEvent* event) {
    if (!m_active) return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::ShortcutOverride) {
        // Accepted, the key goes on as a key press instead of firing a shortcut (Ctrl+Q).
        event->accept();
        return true;
    }
    if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
    const auto* press = static_cast<QKeyEvent*>(event);
    // Repeats of a key held since before start() are swallowed as well, so only a fresh press
    // counts.
    if (isModifierOnly(press->key()) || press->isAutoRepeat()) return true;
    // Taken out before stop() clears it. By the time it is called the capture is inactive, so the
    // handler may start another.
    Handler handler = std::move(m_handler);
    stop();
    if (handler) handler(keyOf(*press));
    return true;
}

}  // namespace veltrin::ui
