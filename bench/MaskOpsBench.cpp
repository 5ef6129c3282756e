// Per-frame mask operations at a 1280 × 720 working size (the size the engines hand on).
#include <benchmark/benchmark.h>

#include "matte/MaskOps.h"

namespace veltrin {
namespace {

// Synthetic mask shared by the benchmarks below: a solid disc, scattered specks, and a faint
// non-zero texture elsewhere.
PixelBufferRef personMask(int width, int height) {
    auto mask = PixelBuffer::create(width, height, PixelFormat::oneComponent8);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int dx = x - width / 2, dy = y - height / 2;
            // Squared distances avoid a root; a height of 720 gives a radius of 240 pixels, and
            // 1280 gives 426.
            const bool body = dx * dx + dy * dy < (height / 3) * (height / 3);
            // A 6 × 6 block in the corner of each 16-pixel cell whose column and row indices sum
            // to a multiple of 23.
            const bool speck = (x / 16 + y / 16) % 23 == 0 && x % 16 < 6 && y % 16 < 6;
            mask->row(y)[x] = body || speck ? 255 : uint8_t((x ^ y) & 15);
        }
    }
    return mask;
}

void BM_CopyFloatUpscale(benchmark::State& state) {
    auto source = PixelBuffer::create(512, 288, PixelFormat::oneComponent32Float);
    for (int y = 0; y < 288; ++y)
        for (int x = 0; x < 512; ++x) source->rowAs<float>(y)[x] = float(x) / 512.0f;
    auto destination = PixelBuffer::create(1280, 720, PixelFormat::oneComponent8);
    // Both axes grow by 2.5, from 512 × 288 floats to 1280 × 720 bytes.
    for (auto _ : state) benchmark::DoNotOptimize(MaskOps::copy(*source, *destination));
}
BENCHMARK(BM_CopyFloatUpscale)->Unit(benchmark::kMillisecond);

void BM_CropLetterboxUpscale(benchmark::State& state) {
    auto source = personMask(1280, 1280);
    auto destination = PixelBuffer::create(1920, 1080, PixelFormat::oneComponent8);
    // The band leaves 280 rows above and below (280 + 720 + 280 = 1280), then grows by 1.5 on both
    // axes.
    for (auto _ : state) benchmark::DoNotOptimize(MaskOps::crop(*source, {0, 280, 1280, 720}, *destination));
}
BENCHMARK(BM_CropLetterboxUpscale)->Unit(benchmark::kMillisecond);

void BM_RemoveSmallRegions(benchmark::State& state) {
    const auto pristine = personMask(1280, 720);
    auto mask = PixelBuffer::create(1280, 720, PixelFormat::oneComponent8);
    auto support = PixelBuffer::create(320, 180, PixelFormat::oneComponent8);
    support->fill(40);
    for (auto _ : state) {
        state.PauseTiming();
        // Refilled each iteration, untimed, so that every pass starts with the specks still
        // present.
        MaskOps::copy(*pristine, *mask);
        state.ResumeTiming();
        MaskOps::removeSmallRegions(*mask, support.get(), 0.001, 0.0002, 0.3f);
    }
}
BENCHMARK(BM_RemoveSmallRegions)->Unit(benchmark::kMillisecond);

void BM_GatedUnion(benchmark::State& state) {
    auto person = personMask(1280, 720);
    // Built by the same call as person, so the two start out identical.
    auto detail = personMask(1280, 720);
    for (auto _ : state) MaskOps::gatedUnion(*person, *detail, 8);
}
BENCHMARK(BM_GatedUnion)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltrin

BENCHMARK_MAIN();
