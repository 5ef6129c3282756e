// Pipelines under real threads: two source threads, slot and delivery threads, and a channel
// thread changing settings and engines meanwhile. Meant for ThreadSanitizer as much as for
// its own checks; the clock is still manual and moved by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "PipelineRig.h"
#include "pipeline/FrameArrival.h"
#include "pipeline/MattePipeline.h"
#include "support/WaitUntil.h"

using namespace veltrin;
using namespace veltrin::test;

TEST(MattePipeline, ConcurrentSourcesSettingsAndEngineChanges) {
    PipelineRig rig(SerialQueue::Threading::ownThread);
    rig.processors = 16;
    auto a = rig.channel(1, 0.0, true);
    auto b = rig.channel(1, 0.0, true);
    std::mutex resultsLock;
    int handedOver = 0;
    for (auto* c : {&a, &b}) {
        c->pipeline->setSyncGroup("camera|A");
        c->pipeline->setOnResult([&](const MattePipeline::Result&) {
            std::lock_guard lock(resultsLock);
            ++handedOver;
        });
    }

    constexpr int framesPerSource = 150;
    std::atomic<int> sourcesRunning{2};
    auto source = [&](bool sometimesPassthrough) {
        for (int i = 0; i < framesPerSource; ++i) {
            auto f = frame();
            FrameArrival::Scope stamp(rig.clock->now());
            a.pipeline->submit(f, !(sometimesPassthrough && i % 7 == 0));
            b.pipeline->submit(f, true);
        }
        --sourcesRunning;
    };
    std::thread first(source, false), second(source, true);
    std::thread channel([&] {
        for (int i = 0; sourcesRunning > 0; ++i) {
            a.pipeline->evaluate();
            a.pipeline->setLedZone(i % 2 == 0, 0.1f, 0.1f, 0.6f, 0.6f);
            b.pipeline->setAntiFlicker(i % 3 != 0);
            b.pipeline->setLowLatency(i % 2 == 0);
            if (i % 10 == 0) a.pipeline->trimWorkers(1);
            if (i % 10 == 5) a.pipeline->restoreWorkers();
            if (i % 25 == 0) {
                b.pipeline->setEngines([&](int) { return std::make_shared<FakeEngine>(rig.clock, 0.0); }, true, 1);
            }
            std::this_thread::yield();
        }
    });
    while (sourcesRunning > 0) {
        rig.clock->advance(0.002);
        std::this_thread::yield();
    }
    first.join();
    second.join();
    channel.join();
    for (int i = 0; i < 5; ++i) {
        rig.clock->advance(1.0);
        rig.runSlots();
        rig.delivery->runUntilIdle();
    }
    for (auto* c : {&a, &b}) {
        const auto e = c->pipeline->evaluate();
        EXPECT_GE(e.dropRate, 0.0);
        EXPECT_LE(e.dropRate, 1.0);
    }
    std::lock_guard lock(resultsLock);
    EXPECT_GT(handedOver, 0);
    EXPECT_LE(handedOver, 4 * framesPerSource);
}

// A channel let go while its engine runs: letting go of the pipeline returns only once that
// run is over, whether its slot is still the pipeline's or was replaced meanwhile. A run left
// going met what the end of the process destroyed under it (OpenCV's parallel backend).
TEST(MattePipeline, LettingGoWaitsForTheEngineRunsThatStarted) {
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "slot replaced during the run" : "slot in use");
        PipelineRig rig(SerialQueue::Threading::ownThread);
        auto c = rig.channel(1, 0.0);
        std::atomic<bool> inEngine{false}, released{false};
        c.engines[0]->whileRunning = [&] {
            inEngine = true;
            waitUntil([&] { return released.load(); });
            inEngine = false;
        };
        c.pipeline->submit(frame(), true);
        ASSERT_TRUE(waitUntil([&] { return inEngine.load(); })) << "the run did not start: " << waitBoundText();
        if (replaced) c.pipeline->setEngine([&] { return std::make_shared<FakeEngine>(rig.clock, 0.0); }, false);
        // Released only once the pipeline is on its way out, so a run the end does not wait
        // for is still inside the engine when the end returns.
        const std::weak_ptr<MattePipeline> gone = c.pipeline;
        std::thread releaser([&] {
            waitUntil([&] { return gone.expired(); });
            released = true;
        });
        c.pipeline.reset();
        const bool runLeftGoing = inEngine;
        released = true;
        releaser.join();
        EXPECT_FALSE(runLeftGoing);
        EXPECT_TRUE(waitUntil([&] { return !inEngine.load(); })) << waitBoundText();
        EXPECT_TRUE(c.results->empty());
    }
}
