/*
 * Checks how stamps read from a file, possibly over several passes, become times that start at 0
 * and keep rising. Stamps go through place() in order, and beginPass() makes the next one follow
 * the last time given out by one interval, here 0.04 s. A stamp that cannot be used gets the
 * previous time plus that interval.
 */
#include "video/MediaTimeline.h"

#include <gtest/gtest.h>

#include <vector>

using namespace veltrin;

namespace {

constexpr double missing = std::numeric_limits<double>::quiet_NaN();

std::vector<double> place(MediaTimeline& timeline, const std::vector<double>& stamps) {
    std::vector<double> times;
    for (double stamp : stamps) times.push_back(timeline.place(stamp));
    return times;
}

void expectTimes(const std::vector<double>& actual, const std::vector<double>& expected) {
    // Stops this helper on a size mismatch, because the loop indexes both lists by the first one's
    // size.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-9) << "frame " << i;
}

}  // namespace

TEST(MediaTimeline, PassesFollowEachOtherOneIntervalApart) {
    MediaTimeline timeline(0.04);
    expectTimes(place(timeline, {10.0, 10.04}), {0.0, 0.04});  // a file starting at 10 s begins at 0
    timeline.beginPass();
    expectTimes(place(timeline, {10.0, 10.04}), {0.08, 0.12});
    timeline.beginPass();
    timeline.beginPass();  // an empty pass changes nothing
    expectTimes(place(timeline, {10.0}), {0.16});
}

TEST(MediaTimeline, UntrustworthyStampsBecomeOneIntervalAfterThePrevious) {
    struct Case {
        const char* what;
        std::vector<double> stamps;
        std::vector<double> times;
    };
    // Each result depends on the last time given out. In "repeated" the second 0.04 moves to 0.08,
    // so the real 0.08 is no longer later and becomes 0.12.
    const Case cases[] = {
        {"missing first", {missing, 0.04, 0.08}, {0.0, 0.04, 0.08}},
        {"missing later", {0.0, missing, 0.08}, {0.0, 0.04, 0.08}},
        {"repeated", {0.0, 0.04, 0.04, 0.08}, {0.0, 0.04, 0.08, 0.12}},
        {"backward", {0.0, 0.04, -5.0, 0.16}, {0.0, 0.04, 0.08, 0.16}},
        {"infinite", {0.0, INFINITY, 0.08}, {0.0, 0.04, 0.08}},
        {"far ahead", {0.0, 1000.0, 1000.04}, {0.0, 0.04, 0.08}},
        {"a long but allowed gap", {0.0, 1.5}, {0.0, 1.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MediaTimeline timeline(0.04);
        expectTimes(place(timeline, c.stamps), c.times);
    }
}
