// The clean plate's pixel kernels over a whole 1080p plate on one thread, plain (argument 1)
// against AVX2 (argument 8): 1080 runs of 1920 pixels, as the solver's plate pass sees them
// when every cell takes part. The run ends with each kernel's wide-to-plain speed-up.
//
// Four plates, frames, pictures and masks (about 140 MB) are used in turn, so that every
// pass reads them from memory, as the solver does once per camera frame, not from cache.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "matte/PlateKernels.h"
#include "support/TimeReporter.h"

namespace veltrin {
namespace {

using namespace plate;

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int sets = 4;
// Frame rows have a spare column and the frame a spare row: the 2×2 samples of the last
// pixel and row read one further.
constexpr size_t frameStride = 4 * size_t(width + 16);

struct Planes {
    std::vector<PlatePixel> plate;
    std::vector<uint8_t> frame;
    std::vector<uint8_t> picture;
    std::vector<uint8_t> alpha;
};

const Vec4 gain = {1.05f, 0.97f, 1.1f, 0};

Vec4 inverseGain() {
    Vec4 inv = 1.0f / gain;
    inv[3] = 0;
    return inv;
}

Vec4 pictureScale() {
    Vec4 scale = gain * 255.0f;
    scale[3] = 0;
    return scale;
}

/// A background with gentle gradients and camera noise, and a plate captured from it: most
/// pixels sit near the plate, as on a stage, so the plain keying's branches go both ways.
std::vector<Planes>& planes() {
    static std::vector<Planes> all = [] {
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> noise(-10, 10);
        std::vector<Planes> result(sets);
        const PlateKernels plain(PlateKernels::Lanes::one);
        for (Planes& p : result) {
            p.frame.resize(frameStride * size_t(height + 1));
            for (int y = 0; y <= height; ++y) {
                uint8_t* row = p.frame.data() + frameStride * size_t(y);
                for (size_t x = 0; x < frameStride / 4; ++x) {
                    row[4 * x + 0] = uint8_t(std::clamp(60 + int(x) / 20 + noise(rng), 0, 255));
                    row[4 * x + 1] = uint8_t(std::clamp(80 + y / 9 + noise(rng), 0, 255));
                    row[4 * x + 2] = uint8_t(std::clamp(100 + int(x + size_t(y)) % 90 + noise(rng), 0, 255));
                    row[4 * x + 3] = 255;
                }
            }
            p.plate.resize(size_t(width) * size_t(height));
            for (int y = 0; y < height; ++y) {
                const uint8_t* top = p.frame.data() + frameStride * size_t(y);
                plain.capture(p.plate.data() + size_t(y) * width, top, top + frameStride, width, inverseGain());
            }
            p.picture.resize(4 * size_t(width) * size_t(height));
            p.alpha.assign(size_t(width) * size_t(height), 128);
        }
        return result;
    }();
    return all;
}

/// Calls pass(kernels, planes) once per iteration, on the next set of planes.
template <class Pass> void runPasses(benchmark::State& state, Pass&& pass) {
    const auto lanes = PlateKernels::Lanes(state.range(0));
    if (lanes > PlateKernels::widestLanes()) {
        state.SkipWithError("this processor has no wide path");
        return;
    }
    const PlateKernels kernels(lanes);
    std::vector<Planes>& all = planes();
    size_t index = 0;
    for (auto _ : state) {
        Planes& p = all[index++ % all.size()];
        for (int y = 0; y < height; ++y) pass(kernels, p, y);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * width * height);
}

const uint8_t* frameRow(const Planes& p, int y) { return p.frame.data() + frameStride * size_t(y); }

void BM_BlendAndPicture(benchmark::State& state) {
    runPasses(state, [](const PlateKernels& k, Planes& p, int y) {
        k.blendAndPicture(p.plate.data() + size_t(y) * width, frameRow(p, y), frameRow(p, y + 1), width, true,
                          inverseGain(), p.picture.data() + 4 * size_t(y) * width, pictureScale(), 0xff000000u);
    });
}

void BM_Picture(benchmark::State& state) {
    runPasses(state, [](const PlateKernels& k, Planes& p, int y) {
        k.blendAndPicture(p.plate.data() + size_t(y) * width, nullptr, nullptr, width, false, inverseGain(),
                          p.picture.data() + 4 * size_t(y) * width, pictureScale(), 0xff000000u);
    });
}

void BM_Capture(benchmark::State& state) {
    runPasses(state, [](const PlateKernels& k, Planes& p, int y) {
        k.capture(p.plate.data() + size_t(y) * width, frameRow(p, y), frameRow(p, y + 1), width, inverseGain());
    });
}

void BM_Key(benchmark::State& state) {
    runPasses(state, [](const PlateKernels& k, Planes& p, int y) {
        k.key(p.plate.data() + size_t(y) * width, frameRow(p, y), frameRow(p, y + 1), width, gain, y % 2 == 0,
              p.alpha.data() + size_t(y) * width);
    });
}

BENCHMARK(BM_BlendAndPicture)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Picture)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Capture)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Key)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace veltrin

int main(int argc, char** argv) {
    return veltrin::bench::runWithReporter(argc, argv, [](const veltrin::bench::TimeReporter& reporter) {
        for (const char* name : {"BM_BlendAndPicture", "BM_Picture", "BM_Capture", "BM_Key"}) {
            const auto plain = reporter.milliseconds(std::string(name) + "/1");
            const auto wide = reporter.milliseconds(std::string(name) + "/8");
            if (plain && wide && *wide > 0) {
                std::printf("%s 1920x1080, one thread: plain %.3f ms; wide %.3f ms; %.2fx\n", name, *plain, *wide,
                            *plain / *wide);
            }
        }
    });
}
