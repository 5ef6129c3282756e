#include "channel/X11HotkeyBackend.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/SerialQueue.h"
#include "base/SystemLog.h"
#include "base/ThreadGuard.h"
#include "channel/X11KeyTable.h"

namespace veltrin {

namespace {

// Xlib has one error handler for the whole process: whoever traps errors holds this lock
// from installing the trap to removing it, so two displays never trap at the same time.
std::mutex& errorTrapLock() {
    static std::mutex lock;
    return lock;
}

struct ErrorTrap {
    Display* display = nullptr;
    unsigned long firstSerial = 0;
    int firstError = Success;
    int (*previous)(Display*, XErrorEvent*) = nullptr;
};
ErrorTrap* g_trap = nullptr;  // guarded by errorTrapLock()

int trapError(Display* display, XErrorEvent* event) {
    if (g_trap && display == g_trap->display && event->serial >= g_trap->firstSerial) {
        if (g_trap->firstError == Success) g_trap->firstError = event->error_code;
        return 0;
    }
    return g_trap && g_trap->previous ? g_trap->previous(display, event) : 0;
}

// Runs `requests` on `display` with X errors trapped and answers the first error's code
// (Success when there was none).
template <class Requests>
int withErrorsTrapped(Display* display, Requests&& requests) {
    std::lock_guard guard(errorTrapLock());
    ErrorTrap trap;
    trap.display = display;
    trap.firstSerial = NextRequest(display);
    g_trap = &trap;
    trap.previous = XSetErrorHandler(trapError);
    requests();
    XSync(display, False);
    XSetErrorHandler(trap.previous);
    g_trap = nullptr;
    return trap.firstError;
}

constexpr unsigned storedModifierMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// Xlib's default answer to a lost connection is exit() from whichever thread noticed, with
// every other thread still running: a crash in the making. Our displays' loss only ends the
// keys: the process-wide IO error handler returns for them (and hands every other display to
// the handler it replaced), and their exit handler only marks them lost. Xlib then refuses
// further calls on such a display, and we make none.
std::mutex& ownDisplaysLock() {
    static std::mutex lock;
    return lock;
}
std::set<Display*>& ownDisplays() {  // guarded by ownDisplaysLock()
    // Never destroyed: a lost display stays listed, and reachable, to the process's end.
    static auto* displays = new std::set<Display*>;
    return *displays;
}
XIOErrorHandler g_previousIOErrorHandler = nullptr;

int ioErrorHandler(Display* display) {
    {
        std::lock_guard guard(ownDisplaysLock());
        if (ownDisplays().count(display)) return 0;
    }
    return g_previousIOErrorHandler ? g_previousIOErrorHandler(display) : 0;
}

void connectionLost(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

void adoptDisplay(Display* display, std::atomic<bool>* lost) {
    static std::once_flag installed;
    std::call_once(installed, [] { g_previousIOErrorHandler = XSetIOErrorHandler(ioErrorHandler); });
    {
        std::lock_guard guard(ownDisplaysLock());
        ownDisplays().insert(display);
    }
    XSetIOErrorExitHandler(display, connectionLost, lost);
}

// A lost display is never closed: Xlib may have left it locked by the thread that met the
// loss, and XCloseDisplay would wait on that lock for ever. It stays listed (reachable, and
// still answered by our handler); a process whose X server went away is ending anyway.
void closeOwnDisplay(Display* display, bool lost) {
    if (lost) return;
    XCloseDisplay(display);
    std::lock_guard guard(ownDisplaysLock());
    ownDisplays().erase(display);
}

}  // namespace

struct X11HotkeyBackend::State {
    struct Grab {
        KeyCode keycode = 0;
        unsigned modifiers = 0;
    };

    std::shared_ptr<SerialQueue> mainQueue;
    std::mutex displayLock;  // every Display call
    Display* display = nullptr;
    Window root = 0;
    unsigned numLockMask = 0;
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    std::atomic<bool> lost{false};  // the X server went away; no Display call after it
    std::thread thread;

    // Main queue only (also the X thread reads `pressedIds`, under displayLock).
    std::function<void(uint32_t)> pressedHandler;
    std::map<uint32_t, Grab> grabs;
    std::map<std::pair<KeyCode, unsigned>, uint32_t> pressedIds;  // under displayLock

    ~State() {
        if (display) closeOwnDisplay(display, lost.load());
        if (wakeFd >= 0) ::close(wakeFd);
    }

    std::vector<unsigned> lockVariants(unsigned modifiers) const {
        std::vector<unsigned> variants{modifiers, modifiers | LockMask};
        if (numLockMask) {
            variants.push_back(modifiers | numLockMask);
            variants.push_back(modifiers | numLockMask | LockMask);
        }
        return variants;
    }

    void wake() {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof one);
    }

    void run(std::weak_ptr<State> weak) {
        while (!stopping.load()) {
            std::array<pollfd, 2> fds{{{ConnectionNumber(display), POLLIN, 0}, {wakeFd, POLLIN, 0}}};
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            if (fds[1].revents) {
                uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = ::read(wakeFd, &count, sizeof count);
            }
            if (stopping.load()) return;
            std::vector<uint32_t> pressed;
            {
                std::lock_guard guard(displayLock);
                while (!lost.load() && XPending(display) > 0) {
                    XEvent event;
                    XNextEvent(display, &event);
                    if (event.type != KeyPress) continue;
                    const auto found = pressedIds.find({KeyCode(event.xkey.keycode), event.xkey.state & storedModifierMask});
                    if (found != pressedIds.end()) pressed.push_back(found->second);
                }
            }
            for (const uint32_t id : pressed) {
                mainQueue->async([weak, id] {
                    const auto state = weak.lock();
                    if (state && state->pressedHandler) state->pressedHandler(id);
                });
            }
            if (lost.load()) {
                SystemLog::write("X server đã tắt: phím tắt toàn cục ngừng");
                return;
            }
        }
    }
};

std::unique_ptr<X11HotkeyBackend> X11HotkeyBackend::create(std::shared_ptr<SerialQueue> mainQueue,
                                                           const std::string& displayName) {
    auto state = std::make_shared<State>();
    state->mainQueue = std::move(mainQueue);
    state->display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!state->display) return nullptr;
    adoptDisplay(state->display, &state->lost);
    state->root = DefaultRootWindow(state->display);
    state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wakeFd < 0) return nullptr;
    // Num Lock sits on whichever modifier the keymap gives it (Mod2 nearly always).
    if (XModifierKeymap* map = XGetModifierMapping(state->display)) {
        const KeyCode numLock = XKeysymToKeycode(state->display, XK_Num_Lock);
        for (int modifier = 0; numLock != 0 && modifier < 8; ++modifier) {
            for (int k = 0; k < map->max_keypermod; ++k) {
                if (map->modifiermap[modifier * map->max_keypermod + k] == numLock) state->numLockMask = 1u << modifier;
            }
        }
        XFreeModifiermap(map);
    }
    std::weak_ptr<State> weak = state;
    state->thread = std::thread([raw = state.get(), weak] { runGuarded("X11 hotkey thread", [&] { raw->run(weak); }); });
    return std::unique_ptr<X11HotkeyBackend>(new X11HotkeyBackend(std::move(state)));
}

X11HotkeyBackend::X11HotkeyBackend(std::shared_ptr<State> state) : m_state(std::move(state)) {}

X11HotkeyBackend::~X11HotkeyBackend() {
    m_state->stopping.store(true);
    m_state->wake();
    if (m_state->thread.joinable()) m_state->thread.join();
    std::vector<uint32_t> ids;
    for (const auto& [id, grab] : m_state->grabs) ids.push_back(id);
    for (const uint32_t id : ids) unregisterKey(id);
}

void X11HotkeyBackend::setPressedHandler(std::function<void(uint32_t)> handler) {
    m_state->pressedHandler = std::move(handler);
}

int32_t X11HotkeyBackend::registerKey(uint32_t id, uint32_t keyCode, uint32_t modifiers) {
    State& state = *m_state;
    const auto keysym = x11KeysymForKeyCode(keyCode);
    if (!keysym) return keyInvalid;
    std::lock_guard guard(state.displayLock);
    if (state.lost.load()) return keyInvalid;
    const KeyCode keycode = XKeysymToKeycode(state.display, KeySym(*keysym));
    if (keycode == 0) return keyInvalid;  // 0 is AnyKey to XGrabKey
    const unsigned mask = x11ModifiersFor(modifiers);
    // X lets a client grab its own key twice, the second silently replacing the first: the
    // key stays with the first registration, as with a key another program holds.
    if (state.pressedIds.count({keycode, mask})) return keyTaken;
    const auto variants = state.lockVariants(mask);
    const int error = withErrorsTrapped(state.display, [&] {
        for (const unsigned variant : variants) {
            XGrabKey(state.display, keycode, variant, state.root, True, GrabModeAsync, GrabModeAsync);
        }
    });
    if (error != Success) {
        // Some variants may have been taken before the refusal: give every one back.
        withErrorsTrapped(state.display, [&] {
            for (const unsigned variant : variants) XUngrabKey(state.display, keycode, variant, state.root);
        });
        state.wake();
        return error == BadAccess ? keyTaken : keyInvalid;
    }
    state.grabs[id] = {keycode, mask};
    state.pressedIds[{keycode, mask}] = id;
    state.wake();  // XSync may have read events into Xlib's queue
    return ok;
}

void X11HotkeyBackend::unregisterKey(uint32_t id) {
    State& state = *m_state;
    const auto found = state.grabs.find(id);
    if (found == state.grabs.end()) return;
    const State::Grab grab = found->second;
    state.grabs.erase(found);
    std::lock_guard guard(state.displayLock);
    const auto pressed = state.pressedIds.find({grab.keycode, grab.modifiers});
    if (pressed != state.pressedIds.end() && pressed->second == id) state.pressedIds.erase(pressed);
    if (state.lost.load()) return;
    withErrorsTrapped(state.display, [&] {
        for (const unsigned variant : state.lockVariants(grab.modifiers)) {
            XUngrabKey(state.display, grab.keycode, variant, state.root);
        }
    });
    state.wake();
}

}  // namespace veltrin
