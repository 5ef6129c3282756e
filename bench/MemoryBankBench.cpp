// The MatAnyone memory read-out at the real model's sizes: 576 query positions (a 512 × 288
// frame at stride 16), 2880 memory tokens (five frames), 64 key and 256 value channels,
// top 30. Target: at most 10 ms on 8 cores. Both stages run on the shared pool: the
// product by blocks of tokens, one single-threaded OpenBLAS sgemm each; the top-k sums by
// chunks of 8 query rows. "steady" reads a memory whose memory-side
// factor is cached (every frame between memory frames); "afterWrite" rebuilds it first
// (the frame after a memory frame).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "base/Parallel.h"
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
        benchmark::DoNotOptimize(memory.bank.readout(memory.queryKey, memory.querySelection).data());
    }
    state.counters["tokens"] = memory.bank.n();
}
BENCHMARK_CAPTURE(BM_Readout, steady, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Readout, afterWrite, true)->Unit(benchmark::kMillisecond)->UseRealTime();

// The read-out's two stages on the same memory: the similarity product (sgemm) and the
// top-k weighted sum.
void BM_SimilarityT(benchmark::State& state) {
    Memory memory;
    std::vector<float> lhs, rhs, simT;
    MemoryMath::similarityLHS(memory.bank.key(), memory.bank.shrinkage(), keyDim, memory.bank.n(), lhs);
    MemoryMath::similarityRHS(memory.queryKey, memory.querySelection, keyDim, hw, rhs);
    for (auto _ : state) {
        MemoryMath::similarityT(lhs, rhs, keyDim, memory.bank.n(), hw, simT);
        benchmark::DoNotOptimize(simT.data());
    }
}
BENCHMARK(BM_SimilarityT)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TopKReadout(benchmark::State& state) {
    Memory memory;
    std::vector<float> lhs, rhs, simT, scratch, readout;
    MemoryMath::similarityLHS(memory.bank.key(), memory.bank.shrinkage(), keyDim, memory.bank.n(), lhs);
    MemoryMath::similarityRHS(memory.queryKey, memory.querySelection, keyDim, hw, rhs);
    MemoryMath::similarityT(lhs, rhs, keyDim, memory.bank.n(), hw, simT);
    for (auto _ : state) {
        MemoryMath::topKReadout(simT, memory.bank.valueT(), memory.bank.n(), hw, valueDim, topK, scratch, readout);
        benchmark::DoNotOptimize(readout.data());
    }
}
BENCHMARK(BM_TopKReadout)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace veltrin

int main(int argc, char** argv) {
    return veltrin::bench::runWithReporter(argc, argv, [](const veltrin::bench::TimeReporter& reporter) {
        std::printf("cores: %u; OpenBLAS threads per product: %d; pool threads: %d\n",
                    std::thread::hardware_concurrency(), veltrin::MemoryMath::blasThreadCount(),
                    veltrin::bandCount(64, 64));
        for (const char* name : {"BM_Readout/steady", "BM_Readout/afterWrite"}) {
            if (const auto ms = reporter.milliseconds(name)) {
                std::printf("%s: %.3f ms (target <= 10 ms)\n", name, *ms);
            }
        }
    });
}
