#include "pipeline/MattePipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "PipelineRig.h"
#include "ScriptedProbe.h"
#include "support/LogCapture.h"
#include "base/NotificationCenter.h"
#include "base/Parallel.h"
#include "matte/MatteSolver.h"
#include "matte/PhantomFilter.h"
#include "pipeline/FrameArrival.h"
#include "pipeline/PerformanceProfile.h"

using namespace veltrin;
using namespace veltrin::test;

TEST(MattePipeline, ResultLeavesAtArrivalPlusGroupDelayAfterAResetRun) {
    PipelineRig rig;
    auto c = rig.channel(1, 0.030);
    ASSERT_EQ(rig.labels, std::vector<std::string>{"com.ordwell.veltrin.matte.0"});
    const double arrival = rig.clock->now();
    c.pipeline->submit(frame(), true);
    rig.runSlots();
    EXPECT_EQ(c.engines[0]->resets, 1);  // the first run leads, so it starts clean
    rig.delivery->runUntilIdle();
    ASSERT_EQ(c.results->size(), 1u);  // due at arrival + 1 ms, already passed by the 30 ms run
    const auto& r = c.results->front();
    EXPECT_TRUE(r.wantsMatte);
    EXPECT_TRUE(r.mask);
    EXPECT_DOUBLE_EQ(r.arrivalTime, arrival);
    EXPECT_NEAR(r.latencyMilliseconds, 30.0, 1e-6);
    EXPECT_NEAR(r.inferenceMilliseconds, 30.0, 1e-6);

    // With a 50 ms group delay the next result waits for it on the delivery queue.
    rig.sync.report(99, "", 0.049);
    auto d = rig.channel(0, 0);
    d.pipeline->submit(frame(), false);
    rig.deliver(0.049);
    EXPECT_TRUE(d.results->empty());
    rig.deliver(0.0011);
    EXPECT_EQ(d.results->size(), 1u);
}

TEST(MattePipeline, FramesWithoutEnginesOrMattePassThroughInOrder) {
    PipelineRig rig;
    auto bare = rig.channel(0, 0);
    bare.pipeline->submit(frame(), true);
    auto keyed = rig.channel(1, 0.010);
    keyed.pipeline->submit(frame(), true);
    keyed.pipeline->submit(frame(), false);
    rig.runSlots();
    rig.deliver();
    ASSERT_EQ(bare.results->size(), 1u);
    EXPECT_FALSE(bare.results->at(0).wantsMatte);
    ASSERT_EQ(keyed.results->size(), 2u);
    EXPECT_TRUE(keyed.results->at(0).mask);
    EXPECT_FALSE(keyed.results->at(1).wantsMatte);
    EXPECT_FALSE(keyed.results->at(1).mask);
    EXPECT_LT(keyed.results->at(0).arrivalTime, keyed.results->at(1).arrivalTime + 1e-9);
}

TEST(MattePipeline, WaitingListKeepsTheNewestFrames) {
    for (const auto& [lowLatency, waiting] : {std::pair{false, 2}, {true, 1}}) {
        PipelineRig rig;
        auto c = rig.channel(1, 0.001);
        c.pipeline->setLowLatency(lowLatency);
        std::vector<PixelBufferRef> frames;
        for (int i = 0; i < 6; ++i) {
            frames.push_back(frame());
            c.pipeline->submit(frames.back(), true);  // the slot never gets to run meanwhile
        }
        rig.runSlots();
        rig.deliver();
        ASSERT_EQ(c.results->size(), size_t(1 + waiting)) << lowLatency;
        EXPECT_EQ(c.results->front().frame, frames.front());  // the first went straight to the slot
        const auto e = c.pipeline->evaluate();
        EXPECT_NEAR(e.dropRate, (5.0 - waiting) / 6.0, 1e-9);
        EXPECT_NEAR(e.repeatRate, (5.0 - waiting) / 6.0, 1e-9);
    }
}

TEST(MattePipeline, EarlyFinishWaitsForTheEarlierResult) {
    PipelineRig rig;
    auto c = rig.channel(2, 0.0);  // two stateful slots, both active
    c.pipeline->submit(frame(), true);
    rig.clock->advance(0.01);
    c.pipeline->submit(frame(), true);
    rig.slotQueues[1]->runUntilIdle();
    rig.deliver(0.05);
    EXPECT_TRUE(c.results->empty());
    rig.slotQueues[0]->runUntilIdle();
    rig.deliver(0.05);
    ASSERT_EQ(c.results->size(), 2u);
    EXPECT_LT(c.results->at(0).arrivalTime, c.results->at(1).arrivalTime);
}

// A sequence that never finishes is given up once it is 0.5 s old and a later result is
// ready; it counts as dropped, and its late completion is discarded.
TEST(MattePipeline, StuckSequenceIsGivenUpAndCountedAsDropped) {
    PipelineRig rig;
    auto c = rig.channel(2, 0.0);
    c.pipeline->submit(frame(), true);
    c.pipeline->submit(frame(), true);
    rig.slotQueues[1]->runUntilIdle();
    rig.clock->advance(0.51);
    c.pipeline->submit(frame(), false);  // any later drain gives the stuck sequence up
    rig.deliver(0.05);
    EXPECT_EQ(c.results->size(), 2u);
    rig.slotQueues[0]->runUntilIdle();
    rig.deliver(0.05);
    EXPECT_EQ(c.results->size(), 2u);
    const auto e = c.pipeline->evaluate();
    EXPECT_NEAR(e.dropRate, 1.0 / 3.0, 1e-9);
    EXPECT_NEAR(e.outputFps * (0.51 + 0.1), 2.0, 1e-6);  // hand-overs only
}

TEST(MattePipeline, StalledDeliveryHoldsThirteenAndCountsTheRestAsDropped) {
    PipelineRig rig;
    auto c = rig.channel(0, 0);
    for (int i = 0; i < 20; ++i) c.pipeline->submit(frame(), false);
    rig.clock->advance(1.0);
    auto e = c.pipeline->evaluate();
    EXPECT_NEAR(e.dropRate, 7.0 / 20.0, 1e-9);
    EXPECT_EQ(e.outputFps, 0.0);  // nothing handed over yet
    rig.deliver(1.0);
    EXPECT_EQ(c.results->size(), 13u);
    e = c.pipeline->evaluate();
    EXPECT_NEAR(e.outputFps, 13.0, 1e-9);
    EXPECT_EQ(e.dropRate, 0.0);  // no arrivals in this window
}

TEST(MattePipeline, NewerResultIsDueOnlyOnceALaterHandOverIsDue) {
    PipelineRig rig;
    rig.sync.report(99, "", 0.049);  // results leave 50 ms after their arrival
    auto c = rig.channel(0, 0);
    std::vector<bool> newer;
    c.pipeline->setOnResult([&](const MattePipeline::Result&) { newer.push_back(c.pipeline->newerResultDue()); });
    c.pipeline->submit(frame(), false);
    rig.clock->advance(0.03);
    c.pipeline->submit(frame(), false);
    rig.deliver(0.0201);  // the first is due; the second waits 30 ms more
    rig.deliver(0.03);
    EXPECT_EQ(newer, (std::vector<bool>{false, false}));

    c.pipeline->submit(frame(), false);
    rig.clock->advance(0.03);
    c.pipeline->submit(frame(), false);
    rig.deliver(0.2);  // a delivery queue that fell behind finds the later one due
    EXPECT_EQ(newer, (std::vector<bool>{false, false, true, false}));
}

TEST(MattePipeline, DropRateNeverExceedsOne) {
    PipelineRig rig;
    auto c = rig.channel(2, 0.0);
    for (int i = 0; i < 6; ++i) c.pipeline->submit(frame(), true);
    rig.clock->advance(1.0);
    c.pipeline->evaluate();
    // Next window: one arrival, but the two stuck sequences are given up now.
    rig.slotQueues[1]->runUntilIdle();
    rig.clock->advance(0.6);
    c.pipeline->submit(frame(), false);
    c.pipeline->submit(frame(), false);
    rig.clock->advance(0.6);
    c.pipeline->reset();
    const auto e = c.pipeline->evaluate();
    EXPECT_LE(e.dropRate, 1.0);
    EXPECT_GE(e.dropRate, 0.0);
}

TEST(MattePipeline, ChannelsOfOneSourceShareOneEngineRun) {
    PipelineRig rig;
    auto leader = rig.channel(1, 0.02);
    auto follower = rig.channel(1, 0.02);
    for (auto* c : {&leader, &follower}) {
        c->pipeline->setSyncGroup("camera|A");
        c->pipeline->setShareModel("rvm1080.onnx");
    }
    EXPECT_EQ(leader.pipeline->shareKey(), "camera|A|rvm1080.onnx|rvm|f|af");
    for (int i = 0; i < 3; ++i) {
        auto source = frame();
        FrameArrival::Scope stamp(rig.clock->now());
        leader.pipeline->submit(source, true);
        follower.pipeline->submit(source, true);
        rig.runSlots();
        rig.clock->advance(0.01);
    }
    rig.deliver();
    EXPECT_EQ(leader.engines[0]->runs, 3);
    EXPECT_EQ(follower.engines[0]->runs, 0);
    ASSERT_EQ(follower.results->size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(follower.results->at(i).mask, leader.results->at(i).mask);
        // The time of the run that made the mask, not of the follower's own last run.
        EXPECT_EQ(follower.results->at(i).inferenceMilliseconds, leader.results->at(i).inferenceMilliseconds);
        EXPECT_GT(follower.results->at(i).inferenceMilliseconds, 0.0);
        EXPECT_NE(follower.results->at(i).frame, nullptr);
    }
}

// A source pool hands the same buffer out again for a later frame, after a stall even a few
// milliseconds later: a late mask of the earlier frame must not be attached to the later one.
TEST(MattePipeline, RecycledBufferIsToldApartBySerial) {
    PipelineRig rig;
    auto leader = rig.channel(1, 0.0);
    auto follower = rig.channel(1, 0.0);
    for (auto* c : {&leader, &follower}) c->pipeline->setSyncGroup("camera|A");
    auto recycled = frame();
    {
        FrameArrival::Scope stamp(rig.clock->now());
        leader.pipeline->submit(recycled, true);  // its run is late
    }
    rig.clock->advance(0.005);
    {
        FrameArrival::Scope stamp(rig.clock->now());
        leader.pipeline->submit(recycled, true);
        follower.pipeline->submit(recycled, true);
    }
    rig.slotQueues[0]->runUntilIdle();  // runs the first frame, publishes its mask
    rig.deliver(0.0);
    EXPECT_TRUE(follower.results->empty());
    rig.runSlots();
    rig.deliver();
    ASSERT_EQ(follower.results->size(), 1u);
    EXPECT_EQ(follower.results->front().mask, leader.engines[0]->masks.at(1));
}

// A leader that goes to passthrough resigns at once: the follower runs its own engine from
// its next frame on instead of going without masks.
TEST(MattePipeline, PassthroughLeaderHandsTheLeadOverAtOnce) {
    PipelineRig rig;
    auto first = rig.channel(1, 0.0);
    auto second = rig.channel(1, 0.0);
    for (auto* c : {&first, &second}) c->pipeline->setSyncGroup("camera|A");
    {
        auto source = frame();
        FrameArrival::Scope stamp(rig.clock->now());
        first.pipeline->submit(source, true);
        second.pipeline->submit(source, true);
    }
    rig.runSlots();
    first.pipeline->submit(frame(), false);
    rig.clock->advance(0.033);
    second.pipeline->submit(frame(), true);
    rig.runSlots();
    EXPECT_EQ(second.engines[0]->runs, 1);
    EXPECT_EQ(second.engines[0]->resets, 1);  // a new leader starts clean
}

// The source runs at 30 fps, the engines take 40 ms: the leader drops some frames, and its
// follower must get a mask for every frame the leader keys and drop the others with it.
TEST(MattePipeline, FollowerOfASlowLeaderGetsEveryFrameTheLeaderKeys) {
    PipelineRig rig;
    auto leader = rig.channel(1, 0.040);
    auto follower = rig.channel(1, 0.040);
    for (auto* c : {&leader, &follower}) c->pipeline->setSyncGroup("camera|A");
    constexpr int frames = 300;
    const double start = rig.clock->now();
    int next = 0;
    // The source delivers every frame due by now, also while an engine runs.
    auto deliverDue = [&] {
        while (next < frames && start + next / 30.0 <= rig.clock->now()) {
            auto source = frame();
            FrameArrival::Scope stamp(start + next / 30.0);
            leader.pipeline->submit(source, true);
            follower.pipeline->submit(source, true);
            ++next;
        }
        rig.delivery->runUntilIdle();
    };
    leader.engines[0]->whileRunning = deliverDue;
    while (next < frames) {
        deliverDue();
        rig.runSlots();
        rig.clock->advance(0.001);
    }
    rig.runSlots();
    rig.deliver(1.0);

    EXPECT_EQ(follower.engines[0]->runs, 0);
    const auto& keyed = *leader.results;
    const auto& followed = *follower.results;
    EXPECT_GT(keyed.size(), size_t(frames) * 2 / 3);
    EXPECT_LT(keyed.size(), size_t(frames));
    ASSERT_EQ(followed.size(), keyed.size());
    for (size_t i = 0; i < keyed.size(); ++i) {
        EXPECT_EQ(followed[i].arrivalTime, keyed[i].arrivalTime) << i;
        EXPECT_EQ(followed[i].mask, keyed[i].mask) << i;
    }
    // The frames the leader dropped, the follower dropped too, at once: nothing waited to age out.
    EXPECT_EQ(follower.pipeline->evaluate().dropRate, leader.pipeline->evaluate().dropRate);
}

// A stall between choosing a result's due time and queueing it must not let the next result,
// handed over at once, overtake it.
TEST(MattePipeline, ResultsLeaveInSequenceOrderDespiteAStallBeforeQueueing) {
    PipelineRig rig;
    // The delivery queue's clock: its next reading comes after a 1 ms stall (read outside the
    // queue's lock: advancing the clock wakes the queue).
    struct StallingClock final : Clock {
        std::shared_ptr<ManualClock> base;
        mutable std::atomic<double> stall{0};
        explicit StallingClock(std::shared_ptr<ManualClock> b) : base(std::move(b)) {}
        double now() const override {
            if (const double s = stall.exchange(0); s > 0) base->advance(s);
            return base->now();
        }
        bool isManual() const override { return true; }
        uint64_t addWaker(std::function<void()> w) override { return base->addWaker(std::move(w)); }
        void removeWaker(uint64_t token) override { base->removeWaker(token); }
    };
    auto queueClock = std::make_shared<StallingClock>(rig.clock);
    auto delivery = std::make_shared<SerialQueue>("delivery", queueClock, SerialQueue::Threading::manual);
    auto pipeline = MattePipeline::create(delivery, rig.environment());
    std::vector<const PixelBuffer*> handedOver;
    pipeline->setOnResult([&](const MattePipeline::Result& r) { handedOver.push_back(r.frame.get()); });
    const auto firstFrame = frame(), secondFrame = frame();
    rig.sync.report(99, "", 0.049);  // a 50 ms group delay
    const double t0 = rig.clock->now();
    const double first = t0 - 0.050 + 0.0006;  // due 0.6 ms from now: a timer
    const double second = first + 0.0001;      // due 0.5 ms after the first
    queueClock->stall = 0.001;
    {
        FrameArrival::Scope stamp(first);
        pipeline->submit(firstFrame, false);
    }
    {
        FrameArrival::Scope stamp(second);  // now due within 0.5 ms: handed over at once
        pipeline->submit(secondFrame, false);
    }
    queueClock->stall = 0;  // a queue that no longer reads its clock to queue never stalled
    rig.clock->advance(0.01);
    delivery->runUntilIdle();
    EXPECT_EQ(handedOver, (std::vector<const PixelBuffer*>{firstFrame.get(), secondFrame.get()}));
}

// An engine that throws costs its frame, once logged per run of failures; the show goes on.
TEST(MattePipeline, EngineThatThrowsDropsItsFrameAndIsLoggedOncePerBurst) {
    LogCapture log;
    PipelineRig rig;
    auto leader = rig.channel(1, 0.0);
    auto follower = rig.channel(1, 0.0);
    for (auto* c : {&leader, &follower}) c->pipeline->setSyncGroup("camera|A");
    auto submitBoth = [&] {
        auto source = frame();
        FrameArrival::Scope stamp(rig.clock->now());
        leader.pipeline->submit(source, true);
        follower.pipeline->submit(source, true);
        rig.runSlots();
        rig.deliver(0.033);
    };
    leader.engines[0]->throws = true;
    for (int i = 0; i < 3; ++i) submitBoth();
    EXPECT_EQ(log.linesContaining("the model went away"), 1u);
    leader.engines[0]->throws = false;
    submitBoth();
    // Both channels hand over the good frame at once: the follower held none of the failed ones.
    ASSERT_EQ(leader.results->size(), 1u);
    ASSERT_EQ(follower.results->size(), 1u);
    EXPECT_TRUE(follower.results->front().mask);
    EXPECT_NEAR(leader.pipeline->evaluate().dropRate, 3.0 / 4.0, 1e-9);
    EXPECT_NEAR(follower.pipeline->evaluate().dropRate, 3.0 / 4.0, 1e-9);
    leader.engines[0]->throws = true;
    submitBoth();
    EXPECT_EQ(log.linesContaining("the model went away"), 2u);  // a new burst
}

TEST(MattePipeline, FailedRunGivesAResultWithoutMask) {
    PipelineRig rig;
    auto c = rig.channel(1, 0.0);
    c.engines[0]->fail = true;
    c.pipeline->submit(frame(), true);
    rig.runSlots();
    rig.deliver();
    ASSERT_EQ(c.results->size(), 1u);
    EXPECT_TRUE(c.results->front().wantsMatte);
    EXPECT_FALSE(c.results->front().mask);
}

TEST(MattePipeline, SlotCountsFollowEngineKindAndProcessors) {
    struct Case { int processors; bool stateless; int interleave; int slots; int active; };
    const Case cases[] = {{4, true, 1, 2, 2}, {8, true, 1, 2, 2}, {16, true, 1, 4, 2}, {64, true, 1, 6, 2},
                          {4, false, 3, 3, 3}, {4, false, 1, 1, 1}};
    for (const auto& k : cases) {
        PipelineRig rig;
        rig.processors = k.processors;
        auto c = rig.channel(k.interleave, 0.0, k.stateless);
        EXPECT_EQ(c.pipeline->slotCount(), k.slots) << k.processors << " " << k.stateless;
        EXPECT_EQ(c.pipeline->activeWorkers(), k.active) << k.processors << " " << k.stateless;
    }
    PipelineRig rig;
    auto c = rig.channel(0, 0.0);
    c.pipeline->setEngines([&](int) { return std::make_shared<FakeEngine>(rig.clock, 0.0); }, false, 0);
    EXPECT_EQ(c.pipeline->slotCount(), 1);
    EXPECT_GE(usableCores(), 1);
}

TEST(MattePipeline, FactoryErrorsKeepRunningSlotsOrSkipExtras) {
    PipelineRig rig;
    auto c = rig.channel(1, 0.0);
    auto failing = [](int index) -> std::shared_ptr<MatteEngine> {
        if (index == 1) throw std::runtime_error("no model");
        return std::make_shared<FakeEngine>(nullptr, 0.0);
    };
    EXPECT_THROW(c.pipeline->setEngines(failing, true, 1), std::runtime_error);
    EXPECT_EQ(c.pipeline->slotCount(), 1);
    c.pipeline->setEngines(failing, false, 3);  // stateful: the failing extra is skipped
    EXPECT_EQ(c.pipeline->slotCount(), 2);
}

TEST(MattePipeline, TrimKeepsAtLeastOneSlot) {
    const std::tuple<int, int, int> cases[] = {{3, 0, 1}, {3, 1, 1}, {2, 3, 2}, {3, 2, 2}};
    for (const auto& [slots, trim, left] : cases) {
        PipelineRig rig;
        auto c = rig.channel(slots, 0.0);
        c.pipeline->trimWorkers(trim);
        EXPECT_EQ(c.pipeline->slotCount(), left) << slots << "→" << trim;
        EXPECT_EQ(c.pipeline->activeWorkers(), left) << slots << "→" << trim;
    }
}

// A channel-count change or a passing warning posts "changed" too: a trim must not outlive
// the warning that caused it.
TEST(MattePipeline, TrimUnderPressureIsUndoneWhenThePressureEnds) {
    PipelineRig rig;
    rig.processors = 16;
    auto c = rig.channel(1, 0.0, true);
    ASSERT_EQ(c.pipeline->slotCount(), 4);
    auto probe = std::make_shared<ScriptedProbe>();
    auto watch = std::make_shared<SerialQueue>("watch", rig.clock, SerialQueue::Threading::manual);
    NotificationCenter center;
    auto profile = PerformanceProfile::create(probe, watch, center);
    probe->pressure = MemoryPressure::warning;
    rig.clock->advance(1.0);
    watch->runUntilIdle();
    c.pipeline->followPerformance(*profile);
    EXPECT_EQ(c.pipeline->slotCount(), 1);
    EXPECT_EQ(c.pipeline->activeWorkers(), 1);

    probe->pressure = MemoryPressure::normal;
    rig.clock->advance(1.0);
    watch->runUntilIdle();
    c.pipeline->followPerformance(*profile);
    EXPECT_EQ(c.pipeline->slotCount(), 4);
    EXPECT_EQ(c.pipeline->activeWorkers(), 2);
    c.pipeline->followPerformance(*profile);  // nothing trimmed: nothing rebuilt
    EXPECT_EQ(rig.labels.size(), 8u);
}

TEST(MattePipeline, ReplacingEnginesDuringARunIsSafe) {
    PipelineRig rig;
    auto c = rig.channel(1, 0.0);
    c.pipeline->submit(frame(), true);
    auto oldQueue = rig.slotQueues[0];
    auto oldEngine = std::weak_ptr<FakeEngine>(c.engines[0]);
    c.engines.clear();
    c.pipeline->setEngine([&] { return std::make_shared<FakeEngine>(rig.clock, 0.0); }, false);
    EXPECT_FALSE(oldEngine.expired());  // the queued job still holds its slot
    oldQueue->runUntilIdle();
    EXPECT_TRUE(oldEngine.expired());
    rig.deliver();
    EXPECT_EQ(c.results->size(), 1u);
}

// The frame that can start at once runs on the source's own buffer; frames that wait are
// copies of their own, so the source may reuse its buffers meanwhile, and reach the engine in
// order. A frame that cannot be copied waits as it was submitted.
TEST(MattePipeline, WaitingFramesAreCopiesInSequenceOrder) {
    PipelineRig rig;
    auto c = rig.channel(1, 0.0);
    std::vector<PixelBufferRef> frames;
    for (int i = 0; i < 3; ++i) {
        frames.push_back(frame());
        frames.back()->fill(uint8_t(10 + i));
        c.pipeline->submit(frames.back(), true);
    }
    for (const auto& f : frames) f->fill(0);  // the source reuses its buffers
    rig.runSlots();
    rig.deliver();
    ASSERT_EQ(c.engines[0]->seen.size(), 3u);
    ASSERT_EQ(c.results->size(), 3u);
    EXPECT_EQ(c.engines[0]->seen[0], frames[0].get());
    for (size_t i = 1; i < 3; ++i) {
        const PixelBufferRef& waited = c.results->at(i).frame;
        EXPECT_NE(waited, frames[i]);
        EXPECT_EQ(c.engines[0]->seen[i], waited.get());
        EXPECT_EQ(waited->data()[0], uint8_t(10 + i)) << "frame " << i;
    }

    auto d = rig.channel(1, 0.0);  // its copier has no pool yet, and none can be made
    const PixelBufferRef busy = frame(), uncopied = frame();
    d.pipeline->submit(busy, true);
    PixelBuffer::failAllocationsForTesting(1000);
    d.pipeline->submit(uncopied, true);
    PixelBuffer::failAllocationsForTesting(0);
    rig.runSlots();
    rig.deliver();
    ASSERT_EQ(d.results->size(), 2u);
    EXPECT_EQ(d.results->at(1).frame, uncopied);
}

// Two source threads during a source switch: the frame copied first may be queued second.
TEST(MattePipeline, WaitingFramesStayInSequenceOrder) {
    PipelineRig rig;
    auto env = rig.environment();
    std::shared_ptr<MattePipeline> pipeline;
    std::vector<PixelBufferRef> frames{frame(), frame(), frame()};
    bool interleaved = false;
    env.afterCopy = [&] {
        if (interleaved) return;
        interleaved = true;
        pipeline->submit(frames[2], true);  // the other thread overtakes while frame 1 is copied
    };
    auto c = rig.channel(1, 0.0, false, env);
    pipeline = c.pipeline;
    pipeline->submit(frames[0], true);
    pipeline->submit(frames[1], true);
    rig.runSlots();
    rig.deliver();
    ASSERT_EQ(c.results->size(), 3u);
    for (size_t i = 1; i < 3; ++i) EXPECT_LT(c.results->at(i - 1).arrivalTime, c.results->at(i).arrivalTime + 1e-12);
    // The engine saw them in sequence order: the copy of frame 1 before that of frame 2.
    ASSERT_EQ(c.engines[0]->seen.size(), 3u);
    EXPECT_EQ(c.results->at(1).frame.get(), c.engines[0]->seen[1]);
}

TEST(MattePipeline, LedZoneReachesFiltersAndShareKey) {
    PipelineRig rig;
    PhantomFilter filter(rig.clock);
    MatteSolver solver;
    auto env = rig.environment();
    env.features.phantom = [&](MatteEngine&) { return &filter; };
    env.features.ledZoneSolver = [&](MatteEngine&) { return &solver; };
    auto c = rig.channel(1, 0.0, false, env);
    c.pipeline->setSyncGroup("camera|A");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case { bool enabled; float l, t, r, b; const char* key; bool zone; };
    const Case cases[] = {
        {true, 0.1f, 0.2f, 0.5f, 0.6f, "|led100,200,500,600", true},
        {true, 0.1f, 0.2f, 0.12f, 0.6f, "|led100,200,120,600", false},  // too narrow for the filter
        {true, 0.1f, 0.2f, 0.5f, 0.97f, "|led100,200,500,970", false},  // reaches the bottom band
        // Edges from a hand-edited file are clamped to the picture before anything sees them.
        {true, -0.01f, -0.2f, 1.01f, 0.6f, "|led0,0,1000,600", true},
        {true, 0.1f, 0.2f, 0.5f, 1.01f, "|led100,200,500,1000", false},
        {false, 0.1f, 0.2f, 0.5f, 0.6f, "", false},
        {true, 0.1f, nan, 0.5f, 0.6f, "", false},  // a non-finite edge disables the zone
        {true, 0.1f, 0.2f, std::numeric_limits<float>::infinity(), 0.6f, "", false},
    };
    for (const auto& k : cases) {
        c.pipeline->setLedZone(k.enabled, k.l, k.t, k.r, k.b);
        EXPECT_EQ(c.pipeline->shareKey(), std::string("camera|A||rvm|f") + k.key + "|af") << k.key;
        EXPECT_EQ(filter.configuration().zone.has_value(), k.zone) << k.key;
        std::lock_guard lock(solver.requestLock);
        EXPECT_FALSE(solver.ledZoneEnabled);  // the solver keeps the edges but never keys by them
        EXPECT_TRUE(std::isfinite(solver.ledZone.right)) << k.key;
        EXPECT_GE(solver.ledZone.left, 0.0f) << k.key;
        EXPECT_LE(solver.ledZone.bottom, 1.0f) << k.key;
    }
    c.pipeline->setAntiFlicker(false);
    EXPECT_FALSE(filter.configuration().antiFlicker);
    EXPECT_EQ(c.pipeline->shareKey(), "camera|A||rvm|f");
}

TEST(MattePipeline, ResetEnginesRunsOnEverySlotQueue) {
    PipelineRig rig;
    auto c = rig.channel(3, 0.0);
    c.pipeline->resetEngines();
    for (const auto& engine : c.engines) EXPECT_EQ(engine->resets, 0);
    rig.runSlots();
    for (const auto& engine : c.engines) EXPECT_EQ(engine->resets, 1);
}

TEST(MattePipeline, HandedOverFramesAreNotHeldOn) {
    PipelineRig rig;
    auto c = rig.channel(1, 0.010);
    const std::vector<PixelBufferRef> frames{frame(), frame(), frame()};
    c.pipeline->submit(frames[0], true);
    c.pipeline->submit(frames[1], false);  // done before the first, so it waits for it
    rig.runSlots();
    rig.deliver();
    c.pipeline->submit(frames[2], true);
    rig.runSlots();
    rig.deliver();
    ASSERT_EQ(c.results->size(), 3u);
    c.results->clear();
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].use_count(), 1) << i;
}

TEST(MattePipeline, ResetForgetsWorkInFlight) {
    PipelineRig rig;
    auto c = rig.channel(1, 0.0);
    c.pipeline->submit(frame(), true);
    c.pipeline->submit(frame(), true);
    c.pipeline->reset();
    rig.runSlots();
    rig.deliver();
    EXPECT_TRUE(c.results->empty());
    c.pipeline->submit(frame(), true);
    rig.runSlots();
    rig.deliver();
    EXPECT_EQ(c.results->size(), 1u);
}

TEST(MattePipeline, GoneBeforeItsWorkEndsDoesNothing) {
    PipelineRig rig;
    auto c = rig.channel(1, 0.0);
    auto engine = c.engines[0];
    c.pipeline->submit(frame(), true);
    c.pipeline.reset();
    rig.runSlots();
    rig.deliver();
    EXPECT_EQ(engine->runs, 0);
    EXPECT_TRUE(c.results->empty());
}

TEST(MattePipeline, EngineFeaturesReachPrefetchAndPlate) {
    PipelineRig rig;
    MatteSolver solver;
    {
        std::lock_guard lock(solver.requestLock);
        solver.coverageValue = 0.75f;
        solver.trustedValue = 0.5f;
    }
    std::vector<const PixelBuffer*> prefetched;
    auto env = rig.environment();
    env.features.prefetch = [&](MatteEngine&, const PixelBufferRef& f) { prefetched.push_back(f.get()); };
    env.features.plateSolver = [&](MatteEngine&) { return &solver; };
    auto c = rig.channel(1, 0.0, false, env);
    c.pipeline->submit(frame(), true);  // starts at once: nothing to prefetch
    EXPECT_TRUE(prefetched.empty());
    c.pipeline->submit(frame(), true);  // waits for the busy slot: its detection starts early
    ASSERT_EQ(prefetched.size(), 1u);
    rig.runSlots();
    EXPECT_EQ(c.engines[0]->seen.back(), prefetched.front());
    EXPECT_EQ(c.pipeline->plateStatus(), (std::pair{0.75f, 0.5f}));

    auto bare = rig.channel(1, 0.0);
    EXPECT_EQ(bare.pipeline->plateStatus(), std::nullopt);
}
