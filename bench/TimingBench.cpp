// The per-frame calls of the timing services and the mask-sharing check, uncontended, with
// allocations per call after warm-up (target: none); then the mask-sharing check from eight
// threads at once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "pipeline/FrameSync.h"
#include "pipeline/MaskShare.h"
#include "pipeline/SyncClock.h"
#include "support/AllocationCounter.h"

namespace {

using namespace veltrin;

void BM_SyncClockDelay(benchmark::State& state) {
    SyncClock sync(Clock::system());
    const std::string group = "camera|0x1234";
    sync.report(1, group, 0.03);
    const long long before = bench::allocationCount.load();
    for (auto _ : state) benchmark::DoNotOptimize(sync.delay(group));
    bench::countAllocations(state, before);
}
BENCHMARK(BM_SyncClockDelay);

void BM_SyncClockReport(benchmark::State& state) {
    SyncClock sync(Clock::system());
    const std::string group = "camera|0x1234";
    sync.report(1, group, 0.03);
    const long long before = bench::allocationCount.load();
    double need = 0.02;
    for (auto _ : state) {
        sync.report(1, group, need);
        need = need > 0.04 ? 0.02 : need + 0.001;
    }
    bench::countAllocations(state, before);
}
BENCHMARK(BM_SyncClockReport);

void BM_FrameSyncKeyedRendered(benchmark::State& state) {
    FrameSync sync(Clock::system());
    const std::string source = "camera|0x1234";
    double arrival = 1;
    sync.keyedRendered(source, arrival);
    const long long before = bench::allocationCount.load();
    for (auto _ : state) sync.keyedRendered(source, arrival += 0.033);
    bench::countAllocations(state, before);
}
BENCHMARK(BM_FrameSyncKeyedRendered);

void BM_FrameSyncWaitCaughtUp(benchmark::State& state) {
    FrameSync sync(Clock::system());
    const std::string source = "camera|0x1234";
    sync.keyedRendered(source, 1000.0);
    const long long before = bench::allocationCount.load();
    for (auto _ : state) benchmark::DoNotOptimize(sync.waitForKeyed(source, 1000.0));
    bench::countAllocations(state, before);
}
BENCHMARK(BM_FrameSyncWaitCaughtUp);

// Eight channels: four on one shared key, four on keys of their own; every check is one
// pipeline's check for one frame.
void BM_MaskShareCheckEightChannels(benchmark::State& state) {
    MaskShare share(Clock::system());
    std::vector<std::string> keys;
    for (int i = 0; i < 8; ++i) {
        keys.push_back(i < 4 ? "camera|A|rvm1080.onnx|rvm|f|af" : "camera|" + std::to_string(i) + "|rvm|f|af");
    }
    for (int i = 0; i < 8; ++i) share.isLeader(uint64_t(i + 1), keys[i]);
    const long long before = bench::allocationCount.load();
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(share.isLeader(uint64_t(i + 1), keys[i]));
        i = (i + 1) & 7;
    }
    bench::countAllocations(state, before);
}
BENCHMARK(BM_MaskShareCheckEightChannels);

// The same eight channels, each checking from a thread of its own at once. The benchmark's
// time is wall time over all threads' checks; "us/check" is one check as a channel's thread
// sees it, waits for the others' included (the figure the target is about).
void BM_MaskShareCheckEightThreads(benchmark::State& state) {
    static MaskShare share(Clock::system());
    const int i = state.thread_index();
    const std::string key = i < 4 ? "camera|A|rvm1080.onnx|rvm|f|af" : "camera|" + std::to_string(i) + "|rvm|f|af";
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(share.isLeader(uint64_t(i + 1), key));
    const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
    state.counters["us/check"] =
        benchmark::Counter(elapsed.count() / double(state.iterations()), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_MaskShareCheckEightThreads)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
