#pragma once
// Pipelines on a manual clock: manual slot and delivery queues that the test runs, fake
// engines that take a set time of the clock per frame, and private SyncClock and MaskShare.

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/SerialQueue.h"
#include "matte/MatteEngine.h"
#include "pipeline/MaskShare.h"
#include "pipeline/MattePipeline.h"
#include "pipeline/SyncClock.h"

namespace veltrin::test {

/// Takes `latency` seconds of the manual clock per frame (0 leaves the clock alone) and
/// answers a fresh mask, or nothing when `fail` is set, or throws when `throws` is set.
/// `whileRunning` is called during each run, after the clock moved (a source delivering
/// meanwhile).
class FakeEngine final : public MatteEngine {
public:
    FakeEngine(std::shared_ptr<ManualClock> clock, double latency) : m_clock(std::move(clock)), latency(latency) {}
    std::string displayName() const override { return "fake"; }
    std::optional<MatteResult> makeMatte(const PixelBufferRef& frame) override {
        if (latency > 0) m_clock->advance(latency);
        if (whileRunning) whileRunning();
        if (throws) throw std::runtime_error("the model went away");
        std::lock_guard lock(m_lock);
        seen.push_back(frame.get());
        ++runs;
        if (fail) return std::nullopt;
        MatteResult result;
        result.mask = PixelBuffer::create(4, 4, PixelFormat::oneComponent8);
        result.inferenceMilliseconds = latency * 1000.0;
        masks.push_back(result.mask);
        return result;
    }
    void reset() override { ++resets; }

    std::shared_ptr<ManualClock> m_clock;
    double latency = 0;
    bool fail = false;
    std::atomic<bool> throws{false};
    std::function<void()> whileRunning;
    std::mutex m_lock;
    std::vector<const PixelBuffer*> seen;
    std::vector<PixelBufferRef> masks;
    std::atomic<int> runs{0};
    std::atomic<int> resets{0};
};

struct PipelineRig {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
    SyncClock sync{clock};
    MaskShare share{clock};
    SerialQueue::Threading threading = SerialQueue::Threading::manual;
    std::shared_ptr<SerialQueue> delivery = std::make_shared<SerialQueue>("delivery", clock, threading);
    std::mutex lock;
    std::vector<std::shared_ptr<SerialQueue>> slotQueues;
    std::vector<std::string> labels;
    int processors = 4;

    explicit PipelineRig(SerialQueue::Threading t = SerialQueue::Threading::manual) : threading(t) {
        delivery = std::make_shared<SerialQueue>("delivery", clock, threading);
    }
    // A queued job holds its slot, and so its queue, until it runs: run what the test left.
    ~PipelineRig() { runSlots(); }

    MattePipeline::Environment environment() {
        MattePipeline::Environment e;
        e.clock = clock;
        e.syncClock = &sync;
        e.maskShare = &share;
        e.processorCount = processors;
        e.makeSlotQueue = [this](const std::string& label) {
            auto queue = std::make_shared<SerialQueue>(label, clock, threading);
            std::lock_guard guard(lock);
            slotQueues.push_back(queue);
            labels.push_back(label);
            return queue;
        };
        return e;
    }

    struct Channel {
        std::shared_ptr<MattePipeline> pipeline;
        std::shared_ptr<std::vector<MattePipeline::Result>> results =
            std::make_shared<std::vector<MattePipeline::Result>>();
        std::vector<std::shared_ptr<FakeEngine>> engines;
    };

    /// A pipeline with `slots` fake engines of `latency` (stateful, interleaved, unless
    /// `stateless`), or none when `slots` is 0.
    Channel channel(int slots, double latency, bool stateless = false, MattePipeline::Environment env = {}) {
        Channel c;
        if (!env.clock) env = environment();
        c.pipeline = MattePipeline::create(delivery, std::move(env));
        auto results = c.results;
        c.pipeline->setOnResult([results](const MattePipeline::Result& r) { results->push_back(r); });
        if (slots > 0) {
            auto engines = std::make_shared<std::vector<std::shared_ptr<FakeEngine>>>();
            auto clockRef = clock;
            c.pipeline->setEngines(
                [engines, clockRef, latency](int) {
                    engines->push_back(std::make_shared<FakeEngine>(clockRef, latency));
                    return engines->back();
                },
                stateless, slots);
            c.engines = *engines;
        }
        return c;
    }

    /// Runs every slot queue until none has work due.
    void runSlots() {
        for (bool ran = true; ran;) {
            ran = false;
            std::vector<std::shared_ptr<SerialQueue>> queues;
            {
                std::lock_guard guard(lock);
                queues = slotQueues;
            }
            for (const auto& q : queues) ran = q->runUntilIdle() > 0 || ran;
        }
    }

    /// Moves the clock on and hands over every result due by then.
    void deliver(double seconds = 0.2) {
        clock->advance(seconds);
        delivery->runUntilIdle();
    }
};

inline PixelBufferRef frame() { return PixelBuffer::create(8, 8, PixelFormat::bgra); }

}  // namespace veltrin::test
