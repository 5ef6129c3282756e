// The own engine's full-resolution pass at 1080p, measured against the cheapest full-frame
// pass there is: OpenCV's BGRA-to-gray conversion of the same frame. The run ends with both
// times and their ratio; the pass is meant to stay within twice the conversion's cost.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/PixelBuffer.h"
#include "matte/VeltrinApply.h"
#include "support/TimeReporter.h"

namespace veltrin {
namespace {

constexpr int frameWidth = 1920;
constexpr int frameHeight = 1080;
constexpr int gridWidth = 384;  // the fast grid
constexpr int gridHeight = 216;

PixelBufferRef stageFrame() {
    auto frame = PixelBuffer::create(frameWidth, frameHeight, PixelFormat::bgra);
    for (int y = 0; y < frameHeight; ++y) {
        uint8_t* row = frame->row(y);
        for (int x = 0; x < frameWidth; ++x) {
            row[4 * x + 0] = uint8_t(x * 7 + y);
            row[4 * x + 1] = uint8_t(x + y * 3);
            row[4 * x + 2] = uint8_t((x ^ y) * 5);
            row[4 * x + 3] = 255;
        }
    }
    return frame;
}

/// Coefficients that change from cell to cell, as a real model's do.
std::vector<float> varyingGrid() {
    std::vector<float> grid(4 * size_t(gridWidth) * gridHeight);
    for (size_t i = 0; i < grid.size(); ++i) grid[i] = float(int(i * 2654435761u % 1000)) / 1000.0f - 0.3f;
    return grid;
}

void BM_VeltrinApply1080p(benchmark::State& state) {
    const bool gated = state.range(0) != 0;
    const auto frame = stageFrame();
    auto mask = PixelBuffer::create(frameWidth, frameHeight, PixelFormat::oneComponent8);
    const auto grid = varyingGrid();
    std::vector<uint8_t> gate(size_t(gridWidth) * gridHeight, 255);
    for (size_t i = 0; i < gate.size(); i += 7) gate[i] = 0;
    VeltrinApply apply;
    for (auto _ : state) {
        benchmark::DoNotOptimize(apply.run(*frame, grid, gridWidth, gridHeight, gate, gated, *mask));
        benchmark::ClobberMemory();
    }
    state.SetLabel(gated ? "gated" : "open gate");
}
// Medians of repeated runs: the machine's other work makes single runs jumpy.
BENCHMARK(BM_VeltrinApply1080p)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true);

void BM_CvtColorGray1080p(benchmark::State& state) {
    const auto frame = stageFrame();
    const cv::Mat source(frameHeight, frameWidth, CV_8UC4, frame->data(), frame->bytesPerRow());
    cv::Mat gray(frameHeight, frameWidth, CV_8UC1);
    for (auto _ : state) {
        cv::cvtColor(source, gray, cv::COLOR_BGRA2GRAY);
        benchmark::DoNotOptimize(gray.data);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CvtColorGray1080p)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true);

}  // namespace
}  // namespace veltrin

int main(int argc, char** argv) {
    return veltrin::bench::runWithReporter(argc, argv, [](const veltrin::bench::TimeReporter& reporter) {
        veltrin::bench::printRatio("apply kernel 1080p", reporter.milliseconds("BM_VeltrinApply1080p/0"),
                                   "BGRA to gray 1080p", reporter.milliseconds("BM_CvtColorGray1080p"), 2);
    });
}
