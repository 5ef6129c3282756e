#pragma once
// A second X client for the hotkey tests: presses keys through XTest as a person would, and
// can hold a key grab of its own, as another program would.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/SerialQueue.h"
#include "support/XvfbServer.h"
#include "support/WaitUntil.h"

namespace veltrin::test {

class XTestKeyboard {
public:
    explicit XTestKeyboard(const std::string& display) : m_display(XOpenDisplay(display.c_str())) {}
    ~XTestKeyboard() {
        if (m_display) XCloseDisplay(m_display);
    }
    XTestKeyboard(const XTestKeyboard&) = delete;
    XTestKeyboard& operator=(const XTestKeyboard&) = delete;

    bool isOpen() const { return m_display != nullptr; }
    Display* display() const { return m_display; }

    /// Presses the keys in order and releases them in reverse, as a chord.
    void chord(std::initializer_list<KeySym> keys) {
        for (KeySym key : keys) XTestFakeKeyEvent(m_display, XKeysymToKeycode(m_display, key), True, CurrentTime);
        for (auto key = std::rbegin(keys); key != std::rend(keys); ++key) {
            XTestFakeKeyEvent(m_display, XKeysymToKeycode(m_display, *key), False, CurrentTime);
        }
        XSync(m_display, False);
    }

    /// Grabs a key on the root window for this client; true when X accepted it.
    bool grab(KeySym key, unsigned modifiers) {
        s_failed = false;
        auto previous = XSetErrorHandler([](Display*, XErrorEvent*) {
            s_failed = true;
            return 0;
        });
        XGrabKey(m_display, XKeysymToKeycode(m_display, key), modifiers, DefaultRootWindow(m_display), True,
                 GrabModeAsync, GrabModeAsync);
        XSync(m_display, False);
        XSetErrorHandler(previous);
        return !s_failed;
    }

private:
    Display* m_display;
    static inline bool s_failed = false;
};

/// Suites on a private X server: the first of them starts it, and every suite of the test
/// binary shares it until the binary ends (tests close their connections, so no grab outlives
/// its test). Under ctest, where each case is a process of its own, that is one server per case.
class XvfbTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_server = &shared(); }
    void SetUp() override { ASSERT_FALSE(s_server->display().empty()) << "Xvfb did not start"; }
    static const std::string& display() { return s_server->display(); }

    static inline XvfbServer* s_server = nullptr;

private:
    static XvfbServer& shared() {
        static XvfbServer server;
        return server;
    }

protected:
    std::shared_ptr<SerialQueue> m_mainQueue =
        std::make_shared<SerialQueue>("main", nullptr, SerialQueue::Threading::manual);
};

/// Drains a manual main queue until `done` holds or the X server has had ample time to deliver
/// (a bound for a broken test, not a wait the test relies on).
inline bool drainUntil(SerialQueue& mainQueue, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + waitBound;
    while (std::chrono::steady_clock::now() < deadline) {
        mainQueue.runUntilIdle();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace veltrin::test
