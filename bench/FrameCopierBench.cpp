// FrameCopier against plain memcpy of the same frame, on frames not all in cache (sources
// rotate through 8 frames, 4K, 1080p and 720p BGRA). Targets: 1080p and 720p ≤ 1.2 × one
// memcpy on the calling thread; 4K ≤ 1.5 × a memcpy in 4 bands on the row pool; no
// allocation after warm-up. The 720p figure is what a channel's waiting frame costs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "base/Parallel.h"
#include "pipeline/FrameCopier.h"
#include "support/AllocationCounter.h"
#include "support/TimeReporter.h"

namespace {

using namespace veltrin;

constexpr int rotation = 8;

std::vector<PixelBufferRef> frames(int width, int height) {
    std::vector<PixelBufferRef> list;
    for (int i = 0; i < rotation; ++i) {
        list.push_back(PixelBuffer::create(width, height, PixelFormat::bgra));
        list.back()->fill(uint8_t(i * 31));
    }
    return list;
}

void BM_FrameCopier(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    const auto sources = frames(width, height);
    FrameCopier copier;
    // Copies stay alive for a while, as downstream stages hold them, so the pool's
    // destinations rotate like the reference's instead of one buffer staying in cache.
    std::vector<PixelBufferRef> held(rotation - 1);
    for (int i = 0; i < 2 * rotation; ++i) held[size_t(i) % held.size()] = copier.copy(*sources[i % rotation]);
    const long long before = bench::allocationCount.load();
    int i = 0;
    for (auto _ : state) {
        auto& slot = held[size_t(i) % held.size()];
        slot = copier.copy(*sources[i % rotation]);
        benchmark::DoNotOptimize(slot);
        i = (i + 1) % (rotation * int(held.size()));
    }
    bench::countAllocations(state, before);
}
BENCHMARK(BM_FrameCopier)->Args({1280, 720})->Args({1920, 1080})->Args({3840, 2160})->UseRealTime()->Unit(benchmark::kMillisecond);

// The references copy into a rotating set of destinations, as the pool does. Their
// allocations are the row pool's own, which the copier's 4K figure includes.
void BM_Memcpy(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    const bool banded = state.range(2) != 0;
    const auto sources = frames(width, height);
    const auto destinations = frames(width, height);
    const size_t bytes = sources[0]->bytesPerRow() * size_t(height);
    const long long before = bench::allocationCount.load();
    int i = 0;
    for (auto _ : state) {
        const uint8_t* from = sources[i]->data();
        uint8_t* to = destinations[(i + 3) % rotation]->data();
        if (banded) {
            const size_t stride = sources[i]->bytesPerRow();
            const auto band = [&](int first, int end) {
                std::memcpy(to + size_t(first) * stride, from + size_t(first) * stride, size_t(end - first) * stride);
            };
            forEachBand(height, 4, std::cref(band));
        } else {
            std::memcpy(to, from, bytes);
        }
        benchmark::ClobberMemory();
        i = (i + 1) % rotation;
    }
    bench::countAllocations(state, before);
}
BENCHMARK(BM_Memcpy)->Args({1280, 720, 0})->Args({1920, 1080, 0})->Args({3840, 2160, 1})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return veltrin::bench::runWithReporter(argc, argv, [](const veltrin::bench::TimeReporter& r) {
        auto ratio = [&](const char* what, const char* subject, const char* reference, double target) {
            const auto s = r.milliseconds(subject), ref = r.milliseconds(reference);
            if (s && ref && *ref > 0) {
                std::printf("%s: %.3f ms; reference %.3f ms; ratio %.2f (target <= %.1f)\n", what, *s, *ref,
                            *s / *ref, target);
            }
        };
        ratio("copier 720p vs memcpy", "BM_FrameCopier/1280/720", "BM_Memcpy/1280/720/0", 1.2);
        ratio("copier 1080p vs memcpy", "BM_FrameCopier/1920/1080", "BM_Memcpy/1920/1080/0", 1.2);
        ratio("copier 4K vs banded memcpy", "BM_FrameCopier/3840/2160", "BM_Memcpy/3840/2160/1", 1.5);
    });
}
