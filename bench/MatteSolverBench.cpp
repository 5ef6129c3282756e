// Cost of one MatteSolver frame at 720p and 1080p mask sizes, against a memory-bound reference
// pass: OpenCV converting a 1080p BGRA frame to gray. The run ends with each solver case's
// ratio to that reference.
//
// Scene: a textured background and a person (an ellipse with a soft edge) that moves a few
// pixels every frame, so motion, trails, components and holes all do real work. "plate" cases
// capture the empty background first, so validity, gain, keying, maintenance and the plate
// picture run too.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "matte/MatteSolver.h"
#include "support/TimeReporter.h"

namespace veltrin {
namespace {

constexpr int frameWidth = 1920;
constexpr int frameHeight = 1080;

/// A 1080p camera frame and the model's mask for it at the mask size (the mask spans the
/// whole frame, as the engines hand it on).
struct Frame {
    PixelBufferRef image;
    PixelBufferRef mask;
};

/// Person alpha at normalised position (u, v): an ellipse with a soft edge.
float personAlpha(float u, float v, float shift) {
    const float dx = (u - 0.45f - shift) / 0.12f;
    const float dy = (v - 0.55f) / 0.4f;
    return std::clamp((1.15f - (dx * dx + dy * dy)) / 0.3f, 0.0f, 1.0f);
}

Frame makeFrame(int maskWidth, int maskHeight, float shift, bool withPerson) {
    Frame f{PixelBuffer::create(frameWidth, frameHeight, PixelFormat::bgra),
            PixelBuffer::create(maskWidth, maskHeight, PixelFormat::oneComponent8)};
    for (int y = 0; y < frameHeight; ++y) {
        uint8_t* px = f.image->row(y);
        for (int x = 0; x < frameWidth; ++x) {
            const bool person = withPerson && personAlpha(float(x) / frameWidth, float(y) / frameHeight, shift) > 0.5f;
            // Background: gentle gradients with a coarse pattern; person: a warm, flat colour.
            px[4 * x + 0] = person ? 40 : uint8_t(60 + (x * 97 / frameWidth) + ((x / 37 + y / 29) % 3) * 12);
            px[4 * x + 1] = person ? 60 : uint8_t(70 + (y * 80 / frameHeight));
            px[4 * x + 2] = person ? 180 : uint8_t(90 + ((x + y) % 64));
            px[4 * x + 3] = 255;
        }
    }
    for (int y = 0; y < maskHeight; ++y) {
        uint8_t* a = f.mask->row(y);
        for (int x = 0; x < maskWidth; ++x) {
            const float alpha = withPerson ? personAlpha(float(x) / maskWidth, float(y) / maskHeight, shift) : 0.0f;
            a[x] = uint8_t(alpha * 255.0f + 0.5f);
        }
    }
    return f;
}

void copyMask(const PixelBuffer& from, PixelBuffer& to) {
    std::memcpy(to.data(), from.data(), from.bytesPerRow() * size_t(from.height()));
}

/// One solver frame at a mask size of range(0) × range(1) from a 1080p frame; the person
/// steps a few pixels back and forth.
void BM_Solve(benchmark::State& state, bool withPlate) {
    const int width = int(state.range(0));
    const int height = int(state.range(1));
    MatteSolver solver;
    std::vector<Frame> frames;
    for (float shift : {0.0f, 0.003f, 0.006f, 0.003f}) frames.push_back(makeFrame(width, height, shift, true));
    auto working = PixelBuffer::create(width, height, PixelFormat::oneComponent8);

    if (withPlate) {
        Frame empty = makeFrame(width, height, 0, false);
        {
            std::lock_guard guard(solver.requestLock);
            solver.captureRequested = true;
        }
        solver.solve(*empty.mask, empty.image.get(), {0, 0}, MatteSolver::ImageContent{frameWidth, frameHeight});
    } else {
        solver.plateEnabled = false;
    }
    // Warm up: the per-size state and the pools are made once, not per frame.
    for (const Frame& f : frames) {
        copyMask(*f.mask, *working);
        solver.solve(*working, f.image.get(), {0, 0}, MatteSolver::ImageContent{frameWidth, frameHeight});
    }

    size_t index = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const Frame& f = frames[index++ % frames.size()];
        copyMask(*f.mask, *working);
        state.ResumeTiming();
        MatteSolver::Output out =
            solver.solve(*working, f.image.get(), {0, 0}, MatteSolver::ImageContent{frameWidth, frameHeight});
        benchmark::DoNotOptimize(out.guide.get());
        benchmark::DoNotOptimize(out.plate.get());
    }
    std::lock_guard guard(solver.requestLock);
    state.counters["coverage"] = solver.coverageValue;
}

/// The reference: BGRA to gray at 1080p over the same four-frame rotation the solver sees,
/// so that, like the solver, it reads frames from memory rather than from cache.
void BM_GrayReference(benchmark::State& state) {
    std::vector<cv::Mat> frames(4);
    for (cv::Mat& bgra : frames) {
        bgra.create(frameHeight, frameWidth, CV_8UC4);
        cv::randu(bgra, cv::Scalar::all(0), cv::Scalar::all(255));
    }
    cv::Mat gray;
    size_t index = 0;
    for (auto _ : state) {
        cv::cvtColor(frames[index++ % frames.size()], gray, cv::COLOR_BGRA2GRAY);
        benchmark::DoNotOptimize(gray.data);
    }
}

BENCHMARK(BM_GrayReference)->Name("GrayReference/1920x1080")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Solve, noPlate, false)
    ->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Solve, plate, true)
    ->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace veltrin

int main(int argc, char** argv) {
    return veltrin::bench::runWithReporter(argc, argv, [](const veltrin::bench::TimeReporter& reporter) {
        const auto reference = reporter.milliseconds("GrayReference/1920x1080");
        for (const auto& [name, ms] : reporter.all()) {
            if (name.rfind("BM_Solve", 0) == 0) {
                veltrin::bench::printRatio(name.c_str(), ms, "BGRA to gray 1080p", reference, 3);
            }
        }
    });
}
