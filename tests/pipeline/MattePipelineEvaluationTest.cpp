#include <gtest/gtest.h>

#include "PipelineRig.h"
#include "pipeline/MattePipeline.h"

using namespace veltrin;
using namespace veltrin::test;

namespace {
// One frame through one slot, taking `seconds` of the clock.
void runFrame(PipelineRig& rig, PipelineRig::Channel& c, double seconds) {
    c.engines[0]->latency = seconds;
    c.pipeline->submit(frame(), true);
    rig.runSlots();
    rig.delivery->runUntilIdle();
}
}  // namespace

TEST(MattePipelineEvaluation, EmptyWindowGivesZerosAndNoProbe) {
    PipelineRig rig;
    rig.processors = 16;
    auto c = rig.channel(1, 0.0, true);
    rig.clock->advance(1.0);
    const auto e = c.pipeline->evaluate();
    EXPECT_EQ(e.dropRate, 0.0);
    EXPECT_EQ(e.repeatRate, 0.0);
    EXPECT_EQ(e.workers, 2);
    EXPECT_FALSE(e.saturated);
    EXPECT_DOUBLE_EQ(e.delayMs, 1.0);  // no latencies: need 0
}

TEST(MattePipelineEvaluation, NeedCutsOutliersAndSetsTheDelay) {
    PipelineRig rig;
    auto c = rig.channel(1, 0.0);
    for (int i = 0; i < 4; ++i) runFrame(rig, c, 0.030);
    rig.clock->advance(1.0);
    EXPECT_DOUBLE_EQ(c.pipeline->evaluate().delayMs, 1.0);  // fewer than 5 latencies
    runFrame(rig, c, 0.900);
    for (int i = 0; i < 15; ++i) runFrame(rig, c, 0.030);
    rig.clock->advance(1.0);
    const auto e = c.pipeline->evaluate();
    EXPECT_NEAR(e.delayMs, 31.0, 1e-6);
    EXPECT_NEAR(e.avgInferenceMs, (0.9 + 15 * 0.03) / 16 * 1000, 1e-6);
}

// Latencies above four times the median plus 2 ms are cut before the 95th percentile is
// taken: two late frames of just under that bound set the delay, just over it they do not.
TEST(MattePipelineEvaluation, OutlierCutSitsAtFourMediansPlusTwoMilliseconds) {
    const std::pair<double, double> cases[] = {{0.12199, 123.0}, {0.12201, 31.0}};
    for (const auto& [late, delayMs] : cases) {
        SCOPED_TRACE(late);
        PipelineRig rig;
        auto c = rig.channel(1, 0.0);
        for (int i = 0; i < 20; ++i) runFrame(rig, c, 0.030);
        for (int i = 0; i < 2; ++i) runFrame(rig, c, late);
        rig.clock->advance(1.0);
        EXPECT_NEAR(c.pipeline->evaluate().delayMs, delayMs, 1e-6);
    }
}

// The channel evaluates about once a second; a cadence a little under a second must still
// lower the delay by 1 ms per evaluation, not every other one.
TEST(MattePipelineEvaluation, DelayFallsEverySecondOnASlightlyFastCadence) {
    PipelineRig rig;
    auto c = rig.channel(1, 0.0);
    for (int i = 0; i < 10; ++i) runFrame(rig, c, 0.040);
    rig.clock->advance(1.0);
    EXPECT_NEAR(c.pipeline->evaluate().delayMs, 41.0, 1e-6);
    c.pipeline->reset();  // no latencies: need 0
    const double expected[] = {41, 40, 39, 38, 37};
    for (double delay : expected) {
        rig.clock->advance(0.99);
        EXPECT_NEAR(c.pipeline->evaluate().delayMs, delay, 1e-6);
    }
}

TEST(MattePipelineEvaluation, LowLatencyShowsTheMedianWithoutDelaying) {
    PipelineRig rig;
    auto c = rig.channel(1, 0.0);
    c.pipeline->setLowLatency(true);
    for (double s : {0.010, 0.020, 0.030, 0.040, 0.050}) runFrame(rig, c, s);
    rig.clock->advance(1.0);
    EXPECT_NEAR(c.pipeline->evaluate().delayMs, 30.0, 1e-6);
    EXPECT_EQ(c.results->size(), 5u);  // each handed over as soon as it was done
}

TEST(MattePipelineEvaluation, ProbesOneMoreWorkerAndRevertsWhenItDoesNotPay) {
    PipelineRig rig;
    rig.processors = 16;  // four stateless slots, two active
    auto c = rig.channel(1, 0.0, true);
    for (int i = 0; i < 8; ++i) c.pipeline->submit(frame(), true);  // 2 start, 2 wait, 4 dropped
    rig.clock->advance(1.0);
    auto e = c.pipeline->evaluate();
    EXPECT_EQ(e.workers, 3);
    EXPECT_FALSE(e.saturated);
    rig.runSlots();  // the next window starts one more frame: not 10 % more
    rig.clock->advance(1.0);
    e = c.pipeline->evaluate();
    EXPECT_EQ(e.workers, 2);
    // The cap fell with it: drops no longer probe, the pipeline is saturated.
    for (int i = 0; i < 8; ++i) c.pipeline->submit(frame(), true);
    rig.clock->advance(1.0);
    e = c.pipeline->evaluate();
    EXPECT_EQ(e.workers, 2);
    EXPECT_TRUE(e.saturated);
}

TEST(MattePipelineEvaluation, TwoSlotsWithDropsAreSaturated) {
    PipelineRig rig;
    auto c = rig.channel(1, 0.0, true);  // four processors: two stateless slots
    for (int i = 0; i < 8; ++i) c.pipeline->submit(frame(), true);
    rig.clock->advance(1.0);
    const auto e = c.pipeline->evaluate();
    EXPECT_EQ(e.workers, 2);
    EXPECT_TRUE(e.saturated);
}
