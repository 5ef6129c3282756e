// The MatAnyone memory read-out at the real model's sizes: 576 query positions (a 512 × 288
// frame at stride 16), 2880 memory tokens (five frames), 64 key and 256 value channels,
// top 30. Target: at most 10 ms on 8 cores. "steady" reads a memory whose memory-side
// factor is cached (every frame between memory frames); "afterWrite" rebuilds it first
// (the frame after a memory frame).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "matte/matanyone/MemoryBank.h"
#include "matte/matanyone/MemoryMath.h"
#include "support/TimeReporter.h"

namespace veltrin {
namespace {

constexpr int h = 32, w = 18, hw = h * w, keyDim = 64, valueDim = 256, frames = 5, topK = 30;

std::vector<float> randomValues(std::mt19937& random, size_t count, float low, float high) {
    std::uniform_real_distribution<float> pick(low, high);
    std::vector<float> values(count);
    for (float& v : values) v = pick(random);
    return values;
}

struct Memory {
    MemoryBank bank{frames - 1, topK, keyDim, valueDim};  // as the engine builds it: 4 + the permanent frame
    std::vector<float> queryKey, querySelection;
    std::vector<float> frameKey, frameShrinkage, frameValue;

    Memory() {
        std::mt19937 random(3);
        frameKey = randomValues(random, size_t(keyDim) * hw, -1, 1);
        frameShrinkage = randomValues(random, hw, 1, 5);
        frameValue = randomValues(random, size_t(valueDim) * hw, -1, 1);
        for (int f = 0; f < frames; ++f) {
            bank.addMemory(randomValues(random, size_t(keyDim) * hw, -1, 1), randomValues(random, hw, 1, 5),
                           randomValues(random, size_t(valueDim) * hw, -1, 1), std::vector<float>(16, 1.0f),
                           std::vector<int64_t>{16}, h, w, true);
        }
        queryKey = randomValues(random, size_t(keyDim) * hw, -1, 1);
        querySelection = randomValues(random, size_t(keyDim) * hw, 0, 1);
    }
};

void BM_Readout(benchmark::State& state, bool afterWrite) {
    Memory memory;
    if (memory.bank.n() != frames * hw) state.SkipWithError("unexpected memory size");
    for (auto _ : state) {
        if (afterWrite) {
            state.PauseTiming();
            memory.bank.addMemory(memory.frameKey, memory.frameShrinkage, memory.frameValue,
                                  std::vector<float>(16, 1.0f), std::vector<int64_t>{16}, h, w, true);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(memory.bank.readout(memory.queryKey, memory.querySelection));
    }
    state.counters["tokens"] = memory.bank.n();
}
BENCHMARK_CAPTURE(BM_Readout, steady, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Readout, afterWrite, true)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace veltrin

int main(int argc, char** argv) {
    std::printf("cores: %u; OpenBLAS threads: %d\n", std::thread::hardware_concurrency(),
                veltrin::MemoryMath::blasThreadCount());
    return veltrin::bench::runWithReporter(argc, argv, [](const veltrin::bench::TimeReporter& reporter) {
        for (const char* name : {"BM_Readout/steady", "BM_Readout/afterWrite"}) {
            if (const auto ms = reporter.milliseconds(name)) {
                std::printf("%s: %.3f ms (target <= 10 ms)\n", name, *ms);
            }
        }
    });
}
