// What one fan-out over row bands costs by itself: the floor under every banded pass.
// OpenCV's parallel loop is the yardstick.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <atomic>

#include "base/Parallel.h"

namespace {

void BM_EmptyBands(benchmark::State& state) {
    std::atomic<int> sink{0};
    for (auto _ : state) {
        veltrin::forEachBand(1080, 12, [&](int first, int) { sink.fetch_add(first, std::memory_order_relaxed); });
    }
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

}  // namespace

BENCHMARK_MAIN();
