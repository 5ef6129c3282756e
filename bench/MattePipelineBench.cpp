// MattePipeline: the scheduler's own cost per frame (submit, slot job, ordering, hand-over,
// with an engine that costs nothing) and, in real time, how evenly results leave when the
// engines' latency varies. Targets: bookkeeping ≤ 20 µs per frame; hand-over interval jitter
// p95 ≤ 2 ms; allocations per frame reported (map nodes and queue items are expected).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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
    auto step = [&] {
        pipeline->submit(frame, true);
        slotQueue->runUntilIdle();
        clock->advance(1.0 / 60.0);
        delivery->runUntilIdle();
    };
    for (int i = 0; i < 100; ++i) step();
    const long long before = bench::allocationCount.load();
    for (auto _ : state) step();
    state.counters["allocs/frame"] =
        benchmark::Counter(double(bench::allocationCount.load() - before) / double(state.iterations()));
    if (handed < state.iterations()) state.SkipWithError("results went missing");
}
BENCHMARK(BM_PipelineBookkeeping)->Unit(benchmark::kMicrosecond);

// 60 fps for 4 s into two stateless slots whose runs take between the two arguments in ms;
// the first second lets the sync delay settle. jitter: how far each hand-over interval is from
// the frame interval; late: how far each hand-over is behind its due time (arrival + delay).
// The delay follows the 95th percentile of latency, so up to 5 % of results are late by
// design when latency varies widely.
void BM_PipelineDeliveryJitter(benchmark::State& state) {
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
        std::vector<double> handOvers;
        std::vector<double> lateness;
        pipeline->setOnResult([&](const MattePipeline::Result& result) {
            const double now = clock->now();
            const double due = result.arrivalTime + sync.delay("camera|A");
            std::lock_guard guard(lock);
            handOvers.push_back(now);
            lateness.push_back((now - due) * 1000.0);
        });
        unsigned seed = 1;
        const double low = double(state.range(0)), high = double(state.range(1));
        pipeline->setEngines([&](int) { return std::make_shared<SleepingEngine>(seed++, low, high); }, true, 1);
        pipeline->setSyncGroup("camera|A");
        auto evaluation = delivery->repeating(1.0, [&] { pipeline->evaluate(); });
        const double interval = 1.0 / 60.0;
        const double start = clock->now();
        const int frames = 240;
        for (int i = 0; i < frames; ++i) {
            const double due = start + i * interval;
            std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, due - clock->now())));
            FrameArrival::Scope stamp(clock->now());
            pipeline->submit(PixelBuffer::create(64, 36, PixelFormat::bgra), true);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        evaluation.cancel();
        delivery->sync([] {});
        std::vector<double> jitter;
        {
            std::lock_guard guard(lock);
            for (size_t i = 61; i < handOvers.size(); ++i) {
                jitter.push_back(std::abs(handOvers[i] - handOvers[i - 1] - interval) * 1000.0);
            }
            state.counters["results"] = double(handOvers.size());
            std::vector<double> late(lateness.begin() + std::min<size_t>(61, lateness.size()), lateness.end());
            std::sort(late.begin(), late.end());
            if (!late.empty()) {
                state.counters["late_p50_ms"] = late[late.size() / 2];
                state.counters["late_p95_ms"] = late[size_t(double(late.size()) * 0.95)];
            }
        }
        std::sort(jitter.begin(), jitter.end());
        state.counters["jitter_p95_ms"] = jitter.empty() ? -1 : jitter[size_t(double(jitter.size()) * 0.95)];
        state.counters["jitter_max_ms"] = jitter.empty() ? -1 : jitter.back();
        state.counters["delay_ms"] = sync.delay("camera|A") * 1000.0;
    }
}
BENCHMARK(BM_PipelineDeliveryJitter)->Args({10, 20})->Args({5, 25})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
