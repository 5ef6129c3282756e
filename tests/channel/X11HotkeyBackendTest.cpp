#include "channel/X11HotkeyBackend.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/SerialQueue.h"
#include "support/LogCapture.h"
#include "support/XTestKeyboard.h"

namespace veltrin {
namespace {

constexpr uint32_t ctrlAlt = 0x1800;

class X11HotkeyBackendTest : public test::XvfbTest {
protected:
    std::unique_ptr<X11HotkeyBackend> make() {
        auto backend = X11HotkeyBackend::create(m_mainQueue, display());
        EXPECT_TRUE(backend);
        return backend;
    }
};

TEST_F(X11HotkeyBackendTest, AKeyCodeWithoutAKeyIsRefusedAndNeverTakesTheWholeKeyboard) {
    auto backend = make();
    std::vector<uint32_t> pressed;
    backend->setPressedHandler([&](uint32_t id) { pressed.push_back(id); });
    EXPECT_EQ(backend->registerKey(1, 52, ctrlAlt), GlobalHotkeyBackend::keyInvalid);    // no such key code
    EXPECT_EQ(backend->registerKey(2, 1000, ctrlAlt), GlobalHotkeyBackend::keyInvalid);  // far outside the table
    EXPECT_EQ(backend->registerKey(5, 80, ctrlAlt), GlobalHotkeyBackend::keyInvalid);    // F19: not on this keyboard

    // Had either been grabbed as "any key", another program could not take ctrl-alt-A.
    test::XTestKeyboard other(display());
    EXPECT_TRUE(other.grab(XK_a, ControlMask | Mod1Mask));
    EXPECT_EQ(backend->registerKey(3, 0, ctrlAlt), GlobalHotkeyBackend::keyTaken);  // A, now held by the other
    ASSERT_EQ(backend->registerKey(4, 11, ctrlAlt), GlobalHotkeyBackend::ok);      // B
    other.chord({XK_Control_L, XK_Alt_L, XK_s});
    other.chord({XK_Control_L, XK_Alt_L, XK_b});
    ASSERT_TRUE(test::drainUntil(*m_mainQueue, [&] { return !pressed.empty(); }));
    EXPECT_EQ(pressed, std::vector<uint32_t>{4});
}

TEST_F(X11HotkeyBackendTest, TheXServerGoingAwayEndsTheKeysNotTheProcess) {
    std::optional<test::XvfbServer> own(std::in_place);
    ASSERT_FALSE(own->display().empty());
    test::LogCapture log;
    auto backend = X11HotkeyBackend::create(m_mainQueue, own->display());
    ASSERT_TRUE(backend);
    ASSERT_EQ(backend->registerKey(1, 11, ctrlAlt), GlobalHotkeyBackend::ok);
    own.reset();  // the server ends under the backend's thread
    ASSERT_TRUE(log.waitForLinesWithin("X server đã tắt", std::chrono::seconds(20)))
        << "the key thread did not notice within 20 s";
    EXPECT_EQ(backend->registerKey(2, 0, ctrlAlt), GlobalHotkeyBackend::keyInvalid);
    backend.reset();  // releasing the keys of a lost display must not end the process either
    EXPECT_EQ(log.linesContaining("X server đã tắt"), 1u);
}

TEST_F(X11HotkeyBackendTest, GrabsOnTwoDisplaysAtOnceEachHearTheirOwnRefusals) {
    // Xlib has one error handler per process: two connections grabbing on two threads must
    // each see exactly their own BadAccess, and the handler in place before comes back.
    static bool strayError = false;
    int (*const ours)(Display*, XErrorEvent*) = [](Display*, XErrorEvent*) {
        strayError = true;
        return 0;
    };
    const auto before = XSetErrorHandler(ours);
    auto first = make();
    auto second = make();
    constexpr uint32_t keys[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 31, 32, 34};
    std::vector<int32_t> firstStatus, secondStatus;
    auto grabAll = [&](X11HotkeyBackend& backend, std::vector<int32_t>& statuses) {
        for (uint32_t id = 0; id < std::size(keys); ++id) {
            statuses.push_back(backend.registerKey(id + 1, keys[id], 0x1000));
        }
    };
    std::thread a([&] { grabAll(*first, firstStatus); });
    std::thread b([&] { grabAll(*second, secondStatus); });
    a.join();
    b.join();
    ASSERT_EQ(firstStatus.size(), std::size(keys));
    for (size_t i = 0; i < std::size(keys); ++i) {
        const bool firstHolds = firstStatus[i] == GlobalHotkeyBackend::ok;
        const bool secondHolds = secondStatus[i] == GlobalHotkeyBackend::ok;
        EXPECT_NE(firstHolds, secondHolds) << "key " << keys[i];
        EXPECT_EQ(firstHolds ? secondStatus[i] : firstStatus[i], GlobalHotkeyBackend::keyTaken) << "key " << keys[i];
    }
    const auto restored = XSetErrorHandler(before);
    EXPECT_FALSE(strayError);
    EXPECT_EQ(restored, ours);  // the handler in place before the grabs is in place after them
}

TEST_F(X11HotkeyBackendTest, ARefusedKeyLeavesNoLockVariantBehindAndAReleasedKeyIsFreeAgain) {
    test::XTestKeyboard other(display());
    // The other program holds only the Caps Lock variant: our grab is refused as a whole.
    ASSERT_TRUE(other.grab(XK_c, ControlMask | Mod1Mask | LockMask));
    auto backend = make();
    EXPECT_EQ(backend->registerKey(1, 8, ctrlAlt), GlobalHotkeyBackend::keyTaken);
    test::XTestKeyboard third(display());
    EXPECT_TRUE(third.grab(XK_c, ControlMask | Mod1Mask));

    ASSERT_EQ(backend->registerKey(2, 9, ctrlAlt), GlobalHotkeyBackend::ok);  // V
    EXPECT_EQ(backend->registerKey(3, 9, ctrlAlt), GlobalHotkeyBackend::keyTaken);
    backend->unregisterKey(2);
    EXPECT_TRUE(third.grab(XK_v, ControlMask | Mod1Mask | LockMask));
}

}  // namespace
}  // namespace veltrin
