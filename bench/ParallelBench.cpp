// What one fan-out over row bands costs by itself: the floor under every banded pass.
// OpenCV's parallel loop is the yardstick.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/Parallel.h"
#include "support/AllocationCounter.h"

namespace {

void BM_EmptyBands(benchmark::State& state) {
    std::atomic<int> sink{0};
    auto loop = [&] { veltrin::forEachBand(1080, 12, [&](int first, int) { sink.fetch_add(first, std::memory_order_relaxed); }); };
    for (int i = 0; i < 100; ++i) loop();
    const long long before = veltrin::bench::allocationCount.load();
    for (auto _ : state) loop();
    veltrin::bench::countAllocations(state, before);
    benchmark::DoNotOptimize(sink.load());
}
BENCHMARK(BM_EmptyBands)->UseRealTime();

void BM_OpenCVEmptyParallelFor(benchmark::State& state) {
    std::atomic<int> sink{0};
    for (auto _ : state) {
        cv::parallel_for_(cv::Range(0, 12), [&](const cv::Range& r) { sink.fetch_add(r.start, std::memory_order_relaxed); });
    }
    benchmark::DoNotOptimize(sink.load());
}
BENCHMARK(BM_OpenCVEmptyParallelFor)->UseRealTime();

/// Busy work of about `micros` microseconds, without sleeping (the thread stays on its core).
void busy(double micros) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double, std::micro>(micros);
    while (std::chrono::steady_clock::now() < end) {
    }
}

/// A loop of eight 1 us bands beside another thread running loops of 64 bands of 2 ms: the
/// short loop's caller must wait for its own bands only, never for the other loop. Reports
/// the short loop's median and worst time.
void BM_ShortLoopBesideALongOne(benchmark::State& state) {
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop.load()) veltrin::parallelFor(64, [](int) { busy(2000); });
    });
    std::vector<double> times;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        veltrin::parallelFor(8, [](int) { busy(1); });
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    stop = true;
    other.join();
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["worst_ms"] = times.back();
}
BENCHMARK(BM_ShortLoopBesideALongOne)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
