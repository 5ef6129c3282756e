/*
 * Checks the rules that pick a smaller or larger model grid from measured frame times. Frame times
 * go in through record, decide weighs them for a given grid and time, and didSwitch tells the
 * rules that the caller acted on the answer. The rules are handed the current grid on each call,
 * so the caller has to keep it and report a switch itself. Time is passed in as plain seconds, so
 * nothing here waits or reads a clock.
 */
#include "matte/VeltrinGridAdaptation.h"

#include <gtest/gtest.h>

#include <set>

namespace veltrin {
namespace {

using AdaptationGrid = Veltrin::Grid;

/// The rules with every grid loaded unless told otherwise.
struct AdaptationRig {
    VeltrinGridAdaptation adaptation;
    std::set<AdaptationGrid> loaded{AdaptationGrid::fast, AdaptationGrid::mid, AdaptationGrid::hd};

    void frames(int count, double total, double grid) {
        for (int i = 0; i < count; ++i) adaptation.record(total, grid);
    }
    // The loaded set is read at the moment of the call. lastReason is written only when a step
    // comes back; after a nullopt it still holds the reason of an earlier step.
    std::optional<AdaptationGrid> decide(AdaptationGrid current, double now) {
        auto step = adaptation.decide(current, now, [&](AdaptationGrid g) { return loaded.contains(g); });
        if (!step) return std::nullopt;
        lastReason = step->reason;
        return step->target;
    }
    /// Decides and, when it says so, switches as the engine does.
    std::optional<AdaptationGrid> step(AdaptationGrid& current, double now) {
        auto target = decide(current, now);
        if (target) {
            current = *target;
            // Without this report the old grid's samples would go on counting and the spacing
            // between switches would run from the wrong time.
            adaptation.didSwitch(now);
        }
        return target;
    }
    std::string lastReason;
};

TEST(VeltrinGridAdaptation, FirstThirtyFramesAfterASwitchAreNotRecorded) {
    AdaptationRig rig;
    rig.frames(30, 40.0, 40.0);
    EXPECT_EQ(rig.adaptation.sampleCount(), 0u);
    rig.frames(29, 40.0, 40.0);
    EXPECT_EQ(rig.decide(AdaptationGrid::hd, 100.0), std::nullopt);  // 29 samples: too few to judge
    rig.frames(1, 40.0, 40.0);
    EXPECT_EQ(rig.decide(AdaptationGrid::hd, 100.0), AdaptationGrid::mid);

    rig.adaptation.didSwitch(100.0);
    // 30 skipped and 29 recorded, one short of the 30 samples a step down needs. Had didSwitch
    // kept the earlier samples, the next decision would already be a step.
    rig.frames(59, 40.0, 40.0);
    EXPECT_EQ(rig.decide(AdaptationGrid::mid, 200.0), std::nullopt);
    rig.frames(1, 40.0, 40.0);
    EXPECT_EQ(rig.decide(AdaptationGrid::mid, 200.0), AdaptationGrid::fast);
    // 30 samples are held and 400 more come in, yet the count stops at 300.
    rig.frames(400, 1.0, 1.0);
    EXPECT_EQ(rig.adaptation.sampleCount(), 300u);
}

TEST(VeltrinGridAdaptation, StepsByTheRecordedTimes) {
    struct Case {
        const char* name;
        // Frames fed to a new rig, which skips the first 30: 60 leave 30 samples, enough for a
        // step down; 330 leave the 300 a step up needs; 329 leave 299.
        int frames;
        double total, grid;
        AdaptationGrid from;
        std::set<AdaptationGrid> loaded;
        // Seconds. No case reports a switch, and a new rig counts as switched at 0, so 1.0 and
        // 10.0 lie exactly on the two spacing limits and still give no step.
        double now;
        std::optional<AdaptationGrid> expected;
    };
    const std::set<AdaptationGrid> all{AdaptationGrid::fast, AdaptationGrid::mid, AdaptationGrid::hd};
    const Case cases[] = {
        // Down: the last 30 samples' median above 15.5 ms or model part p90 above 14.5 ms.
        {"median above 15.5 ms", 60, 15.6, 10.0, AdaptationGrid::hd, all, 100.0, AdaptationGrid::mid},
        {"model part p90 above 14.5 ms alone", 60, 15.0, 14.6, AdaptationGrid::hd, all, 100.0, AdaptationGrid::mid},
        {"mid steps to fast", 60, 16.0, 16.0, AdaptationGrid::mid, all, 100.0, AdaptationGrid::fast},
        {"just within both limits", 60, 15.5, 14.5, AdaptationGrid::hd, all, 100.0, std::nullopt},
        {"target not loaded", 60, 20.0, 20.0, AdaptationGrid::hd, {AdaptationGrid::hd, AdaptationGrid::fast}, 100.0, std::nullopt},
        {"fast never steps down", 60, 30.0, 30.0, AdaptationGrid::fast, all, 100.0, std::nullopt},
        {"not more than 1 s since the last switch", 60, 20.0, 20.0, AdaptationGrid::hd, all, 1.0, std::nullopt},
        // Up: predicted = T + (r − 1)·G below 15 ms and r·G below 13 ms, after 300 samples.
        // 9 + 0.9·5 = 13.5 ms, r·G = 9.5 ms
        {"fast to mid fits", 330, 9.0, 5.0, AdaptationGrid::fast, all, 100.0, AdaptationGrid::mid},
        // 8 + 0.9·7 = 14.3 ms fits, but r·G = 13.3 ms does not
        {"model part too large on mid", 330, 8.0, 7.0, AdaptationGrid::fast, all, 100.0, std::nullopt},
        // 12 + 0.9·4 = 15.6 ms
        {"prediction above 15 ms", 330, 12.0, 4.0, AdaptationGrid::fast, all, 100.0, std::nullopt},
        // r = 3.0/1.9: 9 + 0.58·5 = 11.9 ms, r·G = 7.9 ms
        {"mid to hd fits", 330, 9.0, 5.0, AdaptationGrid::mid, all, 100.0, AdaptationGrid::hd},
        {"hd never steps up", 330, 2.0, 1.0, AdaptationGrid::hd, all, 100.0, std::nullopt},
        {"299 samples are too few", 329, 9.0, 5.0, AdaptationGrid::fast, all, 100.0, std::nullopt},
        {"not more than 10 s since the last switch", 330, 9.0, 5.0, AdaptationGrid::fast, all, 10.0, std::nullopt},
        {"larger grid not loaded", 330, 9.0, 5.0, AdaptationGrid::fast, {AdaptationGrid::fast, AdaptationGrid::hd}, 100.0, std::nullopt},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        AdaptationRig rig;
        rig.loaded = t.loaded;
        rig.frames(t.frames, t.total, t.grid);
        EXPECT_EQ(rig.decide(t.from, t.now), t.expected);
    }
}

TEST(VeltrinGridAdaptation, ReasonsCarryTheMeasuredTimes) {
    AdaptationRig down;
    // Equal frames make median and p90 the value itself; the text rounds 16.04 down to 16.0 and
    // 14.96 up to 15.0.
    down.frames(60, 16.04, 14.96);
    ASSERT_EQ(down.decide(AdaptationGrid::hd, 50.0), AdaptationGrid::mid);
    EXPECT_EQ(down.lastReason, "median 16.0 ms, grid p90 15.0 ms");

    AdaptationRig up;
    up.frames(330, 9.0, 5.0);
    ASSERT_EQ(up.decide(AdaptationGrid::fast, 100.0), AdaptationGrid::mid);
    EXPECT_EQ(up.lastReason, "p90 9.0 ms -> ~13.5 ms");
}

TEST(VeltrinGridAdaptation, AStepDownSoonAfterAStepUpBlocksStepsUpForFiveMinutes) {
    struct Case {
        double stepDownAt;  // the step up happens at 1000 s
        double firstStepUpAt;
    };
    const Case cases[] = {
        {1020.0, 1320.0},  // 20 s after the step up: blocked until 300 s after the step down
        {1030.0, 1040.1},  // 30 s: outside the window, only the 10 s spacing applies
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.stepDownAt);
        AdaptationRig rig;
        AdaptationGrid grid = AdaptationGrid::fast;
        rig.frames(330, 9.0, 5.0);
        ASSERT_EQ(rig.step(grid, 1000.0), AdaptationGrid::mid);
        // The total of 16.0 ms forces the step down by itself; the model part of 10 ms is within
        // its limit.
        rig.frames(60, 16.0, 10.0);
        ASSERT_EQ(rig.step(grid, t.stepDownAt), AdaptationGrid::fast);

        // Refills all 300 samples, so that only the time since the switches can hold back the step
        // up.
        rig.frames(330, 9.0, 5.0);
        // Brackets the moment to within 0.1 s. In the first case 1319.9 is blocked and 1320.0 is
        // free, so the end of the block is inclusive; in the second 1040.0 is blocked, as the
        // spacing must be more than 10 s. Deciding uses up no samples, so both calls judge the
        // same ones.
        EXPECT_EQ(rig.decide(grid, t.firstStepUpAt - 0.1), std::nullopt);
        EXPECT_EQ(rig.decide(grid, t.firstStepUpAt), AdaptationGrid::mid);
    }
}

TEST(VeltrinGridAdaptation, PercentilePicksTheLowerElementAtTheFraction) {
    // Unsorted on purpose, and const, so percentile has to order the values without changing the
    // caller's.
    const std::deque<double> values{5, 1, 4, 2, 3};
    EXPECT_EQ(VeltrinGridAdaptation::percentile(values.begin(), values.end(), 0.5), 3);
    EXPECT_EQ(VeltrinGridAdaptation::percentile(values.begin(), values.end(), 0.9), 4);  // ⌊4·0.9⌋ = 3
    EXPECT_EQ(VeltrinGridAdaptation::percentile(values.begin(), values.end(), 1.0), 5);
    // A range of one element gives that element at any fraction: ⌊0·0.9⌋ = 0, which is the leading
    // 5.
    EXPECT_EQ(VeltrinGridAdaptation::percentile(values.begin(), values.begin() + 1, 0.9), 5);
}

}  // namespace
}  // namespace veltrin
