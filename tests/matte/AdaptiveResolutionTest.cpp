/*
 * Drives AdaptiveResolution with made-up frame times and checks which size it settles on and what
 * it logs. Each case starts from standard(), sets the index and budget directly, and feeds runs of
 * frames through record(), which counts slow and fast streaks. The log is observed through the
 * sink of SystemLog, which all cases share and which is therefore released after each one.
 */
#include "matte/AdaptiveResolution.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/SystemLog.h"

namespace veltrin {
namespace {

// Collects log lines while it lives. The sink holds this object's address, so it must stay where
// it was built and must not be copied or moved.
struct ResolutionLogCapture {
    std::vector<std::string> lines;
    ResolutionLogCapture() {
        SystemLog::setSinkForTesting([this](const std::string& line) { lines.push_back(line); });
    }
    // Removes the sink before lines is destroyed; a later log call would otherwise write into a
    // dead object.
    ~ResolutionLogCapture() { SystemLog::setSinkForTesting({}); }
};

// A number of consecutive frames that all took the same time.
struct FrameRun {
    double milliseconds;
    int count;
};

TEST(AdaptiveResolution, stepsDownAfterEightSlowFramesAndUpAfterSixtyFastOnes) {
    struct Case {
        const char* what;
        int startIndex;
        double budget;
        std::vector<FrameRun> frames;
        int expectedIndex;
        std::vector<std::string> expectedLog;
    };
    // Above 1.05 times the budget a frame is slow, below 0.55 times it is fast. With 33 ms the
    // limits are 34.65 and 18.15 ms, so 40 is slow, 10 is fast and 30 is neither. With 80 ms the
    // lower limit is 44 ms, and 30 becomes fast. Sixteen slow frames give two steps because the
    // streak starts again after a step.
    const Case cases[] = {
        {"eight slow frames step down once", 2, 33.0, {{40.0, 8}}, 3, {"Veltrin: E giảm xuống 1024px để giữ tần số"}},
        {"sixteen slow frames step down twice", 2, 33.0, {{40.0, 16}}, 4,
         {"Veltrin: E giảm xuống 1024px để giữ tần số", "Veltrin: E giảm xuống 768px để giữ tần số"}},
        {"a frame within the budget breaks the slow streak", 2, 33.0, {{40.0, 7}, {30.0, 1}, {40.0, 7}}, 2, {}},
        {"a slow frame breaks the fast streak", 2, 33.0, {{10.0, 59}, {40.0, 1}, {10.0, 59}}, 2, {}},
        {"at the smallest size slow frames change nothing", 5, 33.0, {{40.0, 20}}, 5, {}},
        {"at the largest size fast frames change nothing", 0, 33.0, {{10.0, 130}}, 0, {}},
        {"exactly 1.05 and 0.55 times the budget are neither", 2, 100.0,
         {{200.0, 7}, {1.05 * 100.0, 1}, {200.0, 7}, {10.0, 59}, {0.55 * 100.0, 1}, {10.0, 59}}, 2, {}},
        {"with 80 ms, 30 ms frames are fast", 2, 80.0, {{30.0, 60}}, 1, {"Veltrin: E tăng lên 1600px"}},
    };
    for (const Case& c : cases) {
        ResolutionLogCapture log;
        AdaptiveResolution resolution = AdaptiveResolution::standard();
        resolution.index = c.startIndex;
        resolution.budgetMilliseconds = c.budget;
        for (const FrameRun& run : c.frames) {
            for (int i = 0; i < run.count; ++i) resolution.record(run.milliseconds, "E");
        }
        EXPECT_EQ(resolution.index, c.expectedIndex) << c.what;
        EXPECT_EQ(log.lines, c.expectedLog) << c.what;
    }
}

TEST(AdaptiveResolution, startsAt1280WithAThirtyThreeMillisecondBudget) {
    const AdaptiveResolution resolution = AdaptiveResolution::standard();
    // Sizes run from largest to smallest, so a higher index means a smaller picture; 1280 is at
    // index 2.
    EXPECT_EQ(resolution.longSides, (std::vector<int>{1920, 1600, 1280, 1024, 768, 512}));
    EXPECT_EQ(resolution.longSide(), 1280);
    EXPECT_EQ(resolution.budgetMilliseconds, 33.0);
    EXPECT_EQ(resolution.slowStreak, 0);
    EXPECT_EQ(resolution.fastStreak, 0);
}

}  // namespace
}  // namespace veltrin
