// MattePipeline: the scheduler's own cost per frame (submit, slot job, ordering, hand-over,
// with an engine that costs nothing) and, in real time, how evenly results leave when the
// engines' latency varies. Targets: bookkeeping ≤ 20 µs per frame; delivery jitter p95 ≤ 2 ms;
// no allocation per frame in steady state.
#include <benchmark/benchmark.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "pipeline/FrameArrival.h"
#include "pipeline/MaskShare.h"
#include "pipeline/MattePipeline.h"
#include "pipeline/SyncClock.h"
#include "support/AllocationCounter.h"

namespace {

using namespace veltrin;

class FreeEngine final : public MatteEngine {
public:
    std::string displayName() const override { return "free"; }
    std::optional<MatteResult> makeMatte(const PixelBufferRef&) override { return MatteResult{mask, 0.1, {}, {}}; }
    void reset() override {}
    PixelBufferRef mask = PixelBuffer::create(64, 36, PixelFormat::oneComponent8);
};

class SleepingEngine final : public MatteEngine {
public:
    SleepingEngine(unsigned seed, double lowMs, double highMs) : m_random(seed), m_low(lowMs), m_high(highMs) {}
    std::string displayName() const override { return "sleeping"; }
    std::optional<MatteResult> makeMatte(const PixelBufferRef&) override {
        const double ms = std::uniform_real_distribution<double>(m_low, m_high)(m_random);
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
        return MatteResult{mask, ms, {}, {}};
    }
    void reset() override {}
    PixelBufferRef mask = PixelBuffer::create(64, 36, PixelFormat::oneComponent8);

private:
    std::mt19937 m_random;
    double m_low;
    double m_high;
};

void BM_PipelineBookkeeping(benchmark::State& state) {
    auto clock = std::make_shared<ManualClock>(100.0);
    SyncClock sync(clock);
    MaskShare share(clock);
    auto delivery = std::make_shared<SerialQueue>("delivery", clock, SerialQueue::Threading::manual);
    std::shared_ptr<SerialQueue> slotQueue;
    MattePipeline::Environment env;
    env.clock = clock;
    env.syncClock = &sync;
    env.maskShare = &share;
    env.makeSlotQueue = [&](const std::string& label) {
        return slotQueue = std::make_shared<SerialQueue>(label, clock, SerialQueue::Threading::manual);
    };
    auto pipeline = MattePipeline::create(delivery, env);
    long long handed = 0;
    pipeline->setOnResult([&](const MattePipeline::Result&) { ++handed; });
    pipeline->setEngine([] { return std::make_shared<FreeEngine>(); }, false);
    pipeline->setSyncGroup("camera|A");
    auto frame = PixelBuffer::create(1920, 1080, PixelFormat::bgra);
    // Advancing the test clock calls its wakers, which allocates; that is the rig, not the
    // pipeline, and is left out of the count.
    long long rigAllocations = 0;
    auto step = [&] {
        pipeline->submit(frame, true);
        slotQueue->runUntilIdle();
        const long long beforeAdvance = bench::allocationCount.load();
        clock->advance(1.0 / 60.0);
        rigAllocations += bench::allocationCount.load() - beforeAdvance;
        delivery->runUntilIdle();
    };
    for (int i = 0; i < 100; ++i) step();
    rigAllocations = 0;
    const long long before = bench::allocationCount.load();
    for (auto _ : state) step();
    state.counters["allocs/frame"] = benchmark::Counter(
        double(bench::allocationCount.load() - before - rigAllocations) / double(state.iterations()));
    if (handed < state.iterations()) state.SkipWithError("results went missing");
}
BENCHMARK(BM_PipelineBookkeeping)->Unit(benchmark::kMicrosecond);

// 60 fps for 4 s into two stateless slots whose runs take between the two arguments in ms;
// the first second lets the sync delay settle. Frames are stamped on an exact 60 fps cadence,
// as a capture clock stamps them, so the producer thread's own wake-up slack under load is
// not charged to the pipeline.
// - jitter: |hand-over - due|, with due = arrival + the group delay in force when the result
//   was scheduled (the delay only changes in evaluate(), whose results are recorded here);
// - ruleLate: share of results that completed after their due time: the delivery rule hands
//   them over at once, late by design (their latency exceeded the delay);
// - wake: how far a hand-over left after the moment it could leave, max(due, scheduled):
//   the delivery queue's timed wait plus the scheduling of its thread;
// - interval: |gap between consecutive hand-overs - frame interval|.
void BM_PipelineDeliveryJitter(benchmark::State& state) {
    struct Handed {
        double arrival;
        double latency;  // seconds
        double at;
    };
    for (auto _ : state) {
        auto clock = Clock::system();
        SyncClock sync(clock);
        MaskShare share(clock);
        auto delivery = std::make_shared<SerialQueue>("delivery", clock);
        MattePipeline::Environment env;
        env.clock = clock;
        env.syncClock = &sync;
        env.maskShare = &share;
        env.processorCount = 4;
        auto pipeline = MattePipeline::create(delivery, env);
        std::mutex lock;
        std::vector<Handed> handed;
        std::vector<std::pair<double, double>> delays{{0.0, sync.delay("camera|A")}};  // (from, seconds)
        pipeline->setOnResult([&](const MattePipeline::Result& result) {
            const double now = clock->now();
            std::lock_guard guard(lock);
            handed.push_back({result.arrivalTime, result.latencyMilliseconds / 1000.0, now});
        });
        unsigned seed = 1;
        const double low = double(state.range(0)), high = double(state.range(1));
        pipeline->setEngines([&](int) { return std::make_shared<SleepingEngine>(seed++, low, high); }, true, 1);
        pipeline->setSyncGroup("camera|A");
        auto evaluation = delivery->repeating(1.0, [&] {
            pipeline->evaluate();
            const double delay = sync.delay("camera|A");
            std::lock_guard guard(lock);
            delays.emplace_back(clock->now(), delay);
        });
        const double interval = 1.0 / 60.0;
        const double start = clock->now();
        const int frames = 240;
        for (int i = 0; i < frames; ++i) {
            const double stamp = start + i * interval;
            std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, stamp - clock->now())));
            FrameArrival::Scope arrival(stamp);
            pipeline->submit(PixelBuffer::create(64, 36, PixelFormat::bgra), true);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        evaluation.cancel();
        delivery->sync([] {});

        std::lock_guard guard(lock);
        auto delayAt = [&](double time) {
            double delay = delays.front().second;
            for (const auto& [from, seconds] : delays) {
                if (from <= time) delay = seconds;
            }
            return delay;
        };
        std::vector<double> jitter, wake, gaps;
        int ruleLate = 0;
        double scheduled = 0, due = 0;
        for (size_t i = 0; i < handed.size(); ++i) {
            const Handed& h = handed[i];
            // A result is scheduled once it and every earlier one are done.
            scheduled = std::max(scheduled, h.arrival + h.latency);
            due = std::max(h.arrival + delayAt(scheduled), due + 0.0005);
            if (h.arrival < start + 1.0) continue;
            jitter.push_back(std::abs(h.at - due) * 1000.0);
            wake.push_back((h.at - std::max(due, scheduled)) * 1000.0);
            if (scheduled > due + 0.0005) ++ruleLate;
            if (i > 0) gaps.push_back(std::abs(h.at - handed[i - 1].at - interval) * 1000.0);
        }
        auto percentile = [](std::vector<double>& values, double p) {
            if (values.empty()) return -1.0;
            std::sort(values.begin(), values.end());
            return values[std::min(values.size() - 1, size_t(double(values.size()) * p))];
        };
        state.counters["results"] = double(handed.size());
        state.counters["jitter_p50_ms"] = percentile(jitter, 0.5);
        state.counters["jitter_p95_ms"] = percentile(jitter, 0.95);
        state.counters["ruleLate_pct"] = jitter.empty() ? -1 : 100.0 * ruleLate / double(jitter.size());
        state.counters["wake_p95_ms"] = percentile(wake, 0.95);
        state.counters["interval_p95_ms"] = percentile(gaps, 0.95);
        state.counters["delay_ms"] = sync.delay("camera|A") * 1000.0;
    }
}
BENCHMARK(BM_PipelineDeliveryJitter)->Args({10, 20})->Args({5, 25})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Reference for the figures above: how late a bare thread wakes from a timed wait on the
// monotonic clock, at the same 60 fps cadence for 4 s, on this machine under its present load,
// with the same fine timer slack as the queues' workers. The pipeline cannot hand over more
// punctually than this.
void BM_TimedWakeReference(benchmark::State& state) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    for (auto _ : state) {
        std::mutex lock;
        std::condition_variable never;
        std::vector<double> late;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 1; i <= 240; ++i) {
            const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         std::chrono::duration<double>(i / 60.0));
            std::unique_lock guard(lock);
            never.wait_until(guard, due, [] { return false; });
            late.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - due).count());
        }
        std::sort(late.begin(), late.end());
        state.counters["late_p50_ms"] = late[late.size() / 2];
        state.counters["late_p95_ms"] = late[size_t(double(late.size()) * 0.95)];
    }
}
BENCHMARK(BM_TimedWakeReference)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
