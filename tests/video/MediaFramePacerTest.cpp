/*
 * Feeds a frame pacer made-up clock readings, so its decisions can be checked exactly and without
 * sleeping. Each call to next() gets a queue of waiting frames and the current time, and takes out
 * of the queue what it presents or drops. The first frame shown ties media time to clock time, and
 * later frames are judged by that tie until a long stall or reset() renews it.
 */
#include "video/MediaFramePacer.h"

#include <gtest/gtest.h>

using namespace veltrin;
using Action = MediaFramePacer::Step::Action;

namespace {

std::deque<MediaFramePacer::Frame> framesAt(std::initializer_list<double> times) {
    std::deque<MediaFramePacer::Frame> frames;
    for (double time : times) frames.push_back({time, PixelBuffer::create(2, 2, PixelFormat::bgra)});
    return frames;
}

}  // namespace

TEST(MediaFramePacer, TheFirstFrameIsDueAtOnceAndTheNextAtItsOwnTime) {
    MediaFramePacer pacer;
    auto waiting = framesAt({5.0, 5.04});
    auto step = pacer.next(waiting, 100.0);
    ASSERT_EQ(step.action, Action::present);
    EXPECT_DOUBLE_EQ(step.frame.time, 5.0);
    // Showing 5.0 at 100.0 set the offset to 95, so 5.04 is due at 100.04.
    step = pacer.next(waiting, 100.01);
    ASSERT_EQ(step.action, Action::waitUntil);
    EXPECT_NEAR(step.wakeAt, 100.04, 1e-9);
    EXPECT_EQ(pacer.next(waiting, 100.0396).action, Action::present);  // within half a millisecond
    EXPECT_EQ(pacer.next(waiting, 100.05).action, Action::waitForFrames);
}

TEST(MediaFramePacer, LateFramesAreSkippedWithoutMovingTheClock) {
    MediaFramePacer pacer;
    auto waiting = framesAt({0.0});
    pacer.next(waiting, 10.0);
    // Woken 0.1 s late with three frames 0.04 s apart: the older two are dropped unseen.
    waiting = framesAt({0.04, 0.08, 0.12});
    auto step = pacer.next(waiting, 10.14);
    ASSERT_EQ(step.action, Action::present);
    EXPECT_EQ(step.dropped, 2u);
    EXPECT_DOUBLE_EQ(step.frame.time, 0.12);
    // The offset is still 10, although 0.12 was shown 0.02 s late.
    EXPECT_DOUBLE_EQ(pacer.dueTime(0.16), 10.16);
}

TEST(MediaFramePacer, AStallPastAQuarterSecondMovesTheClock) {
    MediaFramePacer pacer;
    auto waiting = framesAt({0.0});
    pacer.next(waiting, 10.0);
    waiting = framesAt({0.04});
    auto step = pacer.next(waiting, 10.34);  // 0.3 s late, alone
    ASSERT_EQ(step.action, Action::present);
    EXPECT_EQ(step.dropped, 0u);
    // Showing 0.04 at 10.34 made the offset 10.3, so 0.08 is due at 10.38.
    EXPECT_DOUBLE_EQ(pacer.dueTime(0.08), 10.38);
    // 0.24 s late is not yet a stall.
    waiting = framesAt({0.08});
    pacer.next(waiting, 10.62);
    EXPECT_DOUBLE_EQ(pacer.dueTime(0.12), 10.42);
}

TEST(MediaFramePacer, ResetMakesTheNextFrameDueAtOnce) {
    MediaFramePacer pacer;
    auto waiting = framesAt({0.0});
    pacer.next(waiting, 1.0);
    pacer.reset();
    // Under the old offset of 1.0 this frame would have to wait until 51.0.
    waiting = framesAt({50.0});
    EXPECT_EQ(pacer.next(waiting, 2.0).action, Action::present);
}
