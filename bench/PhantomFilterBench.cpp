// What the phantom filter costs per 1080p mask on the mask path (frame sampling, grid,
// decisions, gating the mask and its guide), next to a memory-bound reference pass over the
// same frame: OpenCV's BGRA to gray conversion. The ratio comes from timing both on each frame
// in the same iterations (conversion first), so both see the same machine load and the frame
// arrives as fresh to each as it would from a source; the filter should stay within 3× the
// conversion. The conversion alone in a tight loop, with OpenCV's worker threads kept busy
// and the frames in cache, is reported beside it as its best case.
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/PixelBuffer.h"
#include "matte/PhantomFilter.h"
#include "support/TimeReporter.h"

namespace veltrin {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kCell = 8;
constexpr int kFrames = 8;

/// A person walking right over a textured stage, an LED patch beside them that the
/// segmentation picks up every other frame, and a stray speck far away.
struct Scene {
    std::vector<PixelBufferRef> frames;
    std::vector<PixelBufferRef> masks;

    Scene() {
        for (int f = 0; f < kFrames; ++f) {
            const int px = 600 + 12 * f;
            auto frame = PixelBuffer::create(kWidth, kHeight, PixelFormat::bgra);
            auto mask = PixelBuffer::create(kWidth, kHeight, PixelFormat::oneComponent8);
            for (int y = 0; y < kHeight; ++y) {
                uint8_t* pixels = frame->row(y);
                uint8_t* alpha = mask->row(y);
                for (int x = 0; x < kWidth; ++x) {
                    const bool person = x >= px && x < px + 320 && y >= 240;
                    const bool led = f % 2 == 1 && x >= px + 320 && x < px + 480 && y >= 400 && y < 480;
                    const bool speck = x >= 1600 && x < 1624 && y >= 100 && y < 124;
                    const uint8_t stage = uint8_t(90 + ((x / 24 + y / 24) % 2) * 40);
                    const uint8_t luma = person ? 210 : stage;
                    pixels[4 * x] = luma;
                    pixels[4 * x + 1] = luma;
                    pixels[4 * x + 2] = luma;
                    pixels[4 * x + 3] = 255;
                    alpha[x] = person || led || speck ? 255 : uint8_t((x ^ y) & 15);
                }
            }
            frames.push_back(frame);
            masks.push_back(mask);
        }
    }
};

void copyMask(const PixelBuffer& from, PixelBuffer& to) {
    for (int y = 0; y < from.height(); ++y) std::memcpy(to.row(y), from.row(y), size_t(from.width()));
}

const Scene& scene() {
    static const Scene* shared = new Scene();  // built once: 8 frames take a while
    return *shared;
}

/// The conversion alone, frame after frame: OpenCV's best case.
void BM_GrayConversion1080p(benchmark::State& state) {
    const Scene& frames = scene();
    cv::Mat gray(kHeight, kWidth, CV_8UC1);
    int64_t count = 0;
    for (auto _ : state) {
        const PixelBuffer& frame = *frames.frames[size_t(count++ % kFrames)];
        const cv::Mat bgra(kHeight, kWidth, CV_8UC4, const_cast<uint8_t*>(frame.data()), frame.bytesPerRow());
        cv::cvtColor(bgra, gray, cv::COLOR_BGRA2GRAY);
        benchmark::DoNotOptimize(gray.data);
    }
}
BENCHMARK(BM_GrayConversion1080p)->Unit(benchmark::kMillisecond)->MinTime(1.0);

double g_filterMs = 0;
double g_grayMs = 0;

/// The mask path as the RVM engine runs it (prepare() with the frame, apply() on its mask),
/// each frame right after its gray conversion. The iteration time is the filter's.
void BM_MaskPathAgainstGray1080p(benchmark::State& state) {
    PhantomFilter::setFixedFrameInterval(1.0 / 60.0);
    const Scene& frames = scene();
    PhantomFilter filter;
    filter.configure(true, PhantomFilter::Zone{0.7f, 0.05f, 0.95f, 0.5f});
    auto mask = PixelBuffer::create(kWidth, kHeight, PixelFormat::oneComponent8);
    auto guide = PixelBuffer::create(kWidth / 4, kHeight / 4, PixelFormat::twoComponent8);
    cv::Mat gray(kHeight, kWidth, CV_8UC1);

    using Clock = std::chrono::steady_clock;
    double filterSeconds = 0, graySeconds = 0;
    int64_t count = 0, removals = 0;
    for (auto _ : state) {
        const size_t f = size_t(count % kFrames);
        copyMask(*frames.masks[f], *mask);  // the filter works in place; untimed
        guide->fill(200);
        const PixelBuffer& frame = *frames.frames[f];
        const cv::Mat bgra(kHeight, kWidth, CV_8UC4, const_cast<uint8_t*>(frame.data()), frame.bytesPerRow());

        const auto start = Clock::now();
        cv::cvtColor(bgra, gray, cv::COLOR_BGRA2GRAY);
        const auto converted = Clock::now();
        filter.prepare(frame, kWidth, kHeight, kCell);
        const int result = filter.apply(*mask, guide.get(), nullptr, kCell);
        const auto filtered = Clock::now();

        benchmark::DoNotOptimize(gray.data);
        removals += std::max(result, 0);
        graySeconds += std::chrono::duration<double>(converted - start).count();
        filterSeconds += std::chrono::duration<double>(filtered - converted).count();
        state.SetIterationTime(std::chrono::duration<double>(filtered - converted).count());
        ++count;
    }
    PhantomFilter::setFixedFrameInterval(std::nullopt);
    if (count == 0) return;
    g_filterMs = 1e3 * filterSeconds / double(count);
    g_grayMs = 1e3 * graySeconds / double(count);
    state.counters["filter_ms"] = g_filterMs;
    state.counters["gray_ms"] = g_grayMs;
    state.counters["ratio"] = g_grayMs > 0 ? g_filterMs / g_grayMs : 0;
    state.counters["removals/frame"] = double(removals) / double(count);
}
BENCHMARK(BM_MaskPathAgainstGray1080p)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

/// The grid alone (grid path, as the own engine calls it): a 240 × 135 grid.
void BM_GridProcess240x135(benchmark::State& state) {
    PhantomFilter::setFixedFrameInterval(1.0 / 60.0);
    constexpr int gw = kWidth / kCell, gh = kHeight / kCell;
    std::vector<std::vector<uint8_t>> grids;
    std::vector<std::vector<float>> quads;
    for (int f = 0; f < kFrames; ++f) {
        const int px = 75 + 2 * f;
        std::vector<uint8_t> grid(size_t(gw * gh), 0);
        std::vector<float> quad(size_t(4 * gw * gh), 0.4f);
        for (int y = 30; y < gh; ++y)
            for (int x = px; x < px + 40; ++x) grid[size_t(y * gw + x)] = 255;
        if (f % 2) {
            for (int y = 50; y < 60; ++y)
                for (int x = px + 40; x < px + 60; ++x) grid[size_t(y * gw + x)] = 255;
        }
        for (int y = 60; y < 2 * gh; ++y)
            for (int x = 2 * px; x < 2 * px + 80; ++x) quad[size_t(y * 2 * gw + x)] = 0.8f;
        grids.push_back(std::move(grid));
        quads.push_back(std::move(quad));
    }
    PhantomFilter filter;
    std::vector<uint8_t> gate(size_t(gw * gh));
    int64_t frames = 0;
    for (auto _ : state) {
        const size_t f = size_t(frames++ % kFrames);
        const int result = filter.process(grids[f], gw, gh, gw, {}, quads[f], gate);
        filter.finishFrame();
        benchmark::DoNotOptimize(result);
    }
    PhantomFilter::setFixedFrameInterval(std::nullopt);
}
BENCHMARK(BM_GridProcess240x135)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace veltrin

int main(int argc, char** argv) {
    return veltrin::bench::runWithReporter(argc, argv, [](const veltrin::bench::TimeReporter& reporter) {
        if (veltrin::g_grayMs > 0) {
            veltrin::bench::printRatio("Phantom filter per 1080p mask", veltrin::g_filterMs,
                                       "BGRA to gray of the same frames", veltrin::g_grayMs, 3);
        }
        if (veltrin::g_filterMs > 0) {
            veltrin::bench::printRatio("Phantom filter per 1080p mask", veltrin::g_filterMs,
                                       "BGRA to gray alone in a tight loop",
                                       reporter.milliseconds("BM_GrayConversion1080p"), 3);
        }
    });
}
