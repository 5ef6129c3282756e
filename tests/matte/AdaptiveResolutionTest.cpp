#include "matte/AdaptiveResolution.h"

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/SystemLog.h"

namespace veltrin {
namespace {

struct ResolutionLogCapture {
    std::vector<std::string> lines;
    ResolutionLogCapture() {
        SystemLog::setSinkForTesting([this](const std::string& line) { lines.push_back(line); });
    }
    ~ResolutionLogCapture() { SystemLog::setSinkForTesting({}); }
};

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
    EXPECT_EQ(resolution.longSides, (std::vector<int>{1920, 1600, 1280, 1024, 768, 512}));
    EXPECT_EQ(resolution.longSide(), 1280);
    EXPECT_EQ(resolution.budgetMilliseconds, 33.0);
    EXPECT_EQ(resolution.slowStreak, 0);
    EXPECT_EQ(resolution.fastStreak, 0);
}

// The composite engine's ladder sheds views and refreshes them less often, never falling
// back to the single whole-picture view, and stepping says how.
TEST(AdaptiveResolution, viewTurnsKeepTheGridToTheLastStep) {
    using StepViews = AdaptiveResolution::StepViews;
    ResolutionLogCapture log;
    AdaptiveResolution resolution = AdaptiveResolution::withViewTurns();
    EXPECT_EQ(resolution.longSide(), 1280);
    EXPECT_EQ(resolution.currentViews(), StepViews{});
    EXPECT_EQ(resolution.pictureLongSide(), 1280);
    const std::tuple<int, int, StepViews> down[] = {{1280, 1280, {2, false}},
                                                    {768, 512, {2, true, 512}},
                                                    {768, 512, {StepViews::oneViewAFrame, true, 512}},
                                                    {768, 512, {StepViews::oneViewAFrame, true, 512}}};
    for (const auto& [longSide, pictureLongSide, views] : down) {
        for (int i = 0; i < AdaptiveResolution::slowFramesToStepDown; ++i) resolution.record(40.0, "E");
        EXPECT_EQ(resolution.longSide(), longSide);
        EXPECT_EQ(resolution.pictureLongSide(), pictureLongSide);
        EXPECT_EQ(resolution.currentViews(), views) << longSide;
    }
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "Veltrin: E giảm xuống 1280px, lưới theo 2 lượt để giữ tần số",
                             "Veltrin: E giảm xuống 768px, lưới theo 2 lượt kể cả toàn cảnh, ảnh 512px để giữ tần số",
                             "Veltrin: E giảm xuống 768px, mỗi khung một góc nhìn kể cả toàn cảnh, ảnh 512px để giữ tần số"}));
    // A ladder without turns (standard()) runs every view; an index past the end is the
    // last step, as for the long side.
    AdaptiveResolution plain = AdaptiveResolution::standard();
    plain.index = 4;
    EXPECT_EQ(plain.currentViews(), StepViews{});
    EXPECT_EQ(plain.pictureLongSide(), 768);
    resolution.index = 99;
    EXPECT_EQ(resolution.longSide(), 768);
    EXPECT_EQ(resolution.currentViews(), (StepViews{StepViews::oneViewAFrame, true, 512}));
}

}  // namespace
}  // namespace veltrin
