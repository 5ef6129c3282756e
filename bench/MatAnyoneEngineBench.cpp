// What the MatAnyone engine's glue costs per 1080p frame besides the models and the
// solver: the frame scaled to the working size and turned into the core's tensor, RVM's
// person mask at the working size (from its 720p mask and solver guide), and MatAnyone 2's
// alpha scaled to RVM's mask size and raised where RVM's guide keeps the cell. Each frame is
// also turned to gray by OpenCV, timed apart in the same iteration; the glue should stay
// within 3× that conversion. Both sides run on OpenCV's parallel loop as they would in a
// channel, on the same eight frames (66 MB, far more than a core's caches hold).
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include <chrono>
#include <vector>

#include "base/PixelBuffer.h"
#include "matte/MatAnyoneGlue.h"
#include "support/TimeReporter.h"

namespace veltrin {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 8;
constexpr int kWorkingW = 288;
constexpr int kWorkingH = 512;
constexpr int kMaskW = 1280;
constexpr int kMaskH = 720;

struct Scene {
    std::vector<PixelBufferRef> frames;
    MatteResult rvm;
    std::vector<float> alpha;

    Scene() {
        for (int f = 0; f < kFrames; ++f) {
            auto frame = PixelBuffer::create(kWidth, kHeight, PixelFormat::bgra);
            for (int y = 0; y < kHeight; ++y) {
                uint8_t* p = frame->row(y);
                for (int x = 0; x < kWidth; ++x, p += 4) {
                    p[0] = uint8_t(x + f);
                    p[1] = uint8_t(y);
                    p[2] = uint8_t(x ^ y);
                    p[3] = 255;
                }
            }
            frames.push_back(frame);
        }
        rvm.mask = PixelBuffer::create(kMaskW, kMaskH, PixelFormat::oneComponent8);
        rvm.guide = PixelBuffer::create(kMaskW / 4, kMaskH / 4, PixelFormat::twoComponent8);
        for (int y = 0; y < kMaskH; ++y) {
            for (int x = 0; x < kMaskW; ++x) rvm.mask->row(y)[x] = x > 400 && x < 880 && y > 150 ? 255 : 0;
        }
        for (int y = 0; y < kMaskH / 4; ++y) {
            for (int x = 0; x < kMaskW / 4; ++x) {
                rvm.guide->row(y)[2 * x] = x > 90 && x < 230 ? 200 : 20;
                rvm.guide->row(y)[2 * x + 1] = x > 110 && x < 210 ? 200 : 0;
            }
        }
        alpha.resize(size_t(kWorkingW) * kWorkingH);
        for (size_t i = 0; i < alpha.size(); ++i) alpha[i] = float(i % kWorkingW) / kWorkingW;
    }
};

double g_glueMs = 0;
double g_grayMs = 0;

void BM_GlueAgainstGray1080p(benchmark::State& state) {
    static const Scene* scene = new Scene();
    MatAnyoneGlue glue(kWorkingW, kWorkingH);
    auto mask = PixelBuffer::create(kMaskW, kMaskH, PixelFormat::oneComponent8);
    cv::Mat gray(kHeight, kWidth, CV_8UC1);
    using Clock = std::chrono::steady_clock;
    double glueSeconds = 0, graySeconds = 0;
    int64_t count = 0;
    double tensorSeconds = 0, personSeconds = 0, combineSeconds = 0;
    for (auto _ : state) {
        const PixelBuffer& frame = *scene->frames[size_t(count % kFrames)];
        const cv::Mat bgra(kHeight, kWidth, CV_8UC4, const_cast<uint8_t*>(frame.data()), frame.bytesPerRow());
        // Half the iterations convert first and half run the glue first, so that neither
        // side is always the one that finds the frame already in cache.
        const bool grayFirst = count % 2 == 0;
        auto toGray = [&] {
            const auto begin = Clock::now();
            cv::cvtColor(bgra, gray, cv::COLOR_BGRA2GRAY);
            graySeconds += std::chrono::duration<double>(Clock::now() - begin).count();
        };
        if (grayFirst) toGray();
        const auto glueStart = Clock::now();
        const auto tensor = glue.tensor(frame);
        const auto tensorDone = Clock::now();
        const auto person = glue.personMask(scene->rvm);
        const auto personDone = Clock::now();
        const bool combined = glue.combineInto(scene->alpha, scene->rvm, *mask);
        const auto done = Clock::now();
        if (!grayFirst) toGray();
        tensorSeconds += std::chrono::duration<double>(tensorDone - glueStart).count();
        personSeconds += std::chrono::duration<double>(personDone - tensorDone).count();
        combineSeconds += std::chrono::duration<double>(done - personDone).count();
        if (!tensor || !person || !combined) {
            state.SkipWithError("the glue failed");
            break;
        }
        benchmark::DoNotOptimize(gray.data);
        benchmark::DoNotOptimize(mask->data());
        glueSeconds += std::chrono::duration<double>(done - glueStart).count();
        state.SetIterationTime(std::chrono::duration<double>(done - glueStart).count());
        ++count;
    }
    if (count == 0) return;
    state.counters["tensor_ms"] = 1e3 * tensorSeconds / double(count);
    state.counters["person_ms"] = 1e3 * personSeconds / double(count);
    state.counters["combine_ms"] = 1e3 * combineSeconds / double(count);
    g_glueMs = 1e3 * glueSeconds / double(count);
    g_grayMs = 1e3 * graySeconds / double(count);
    state.counters["glue_ms"] = g_glueMs;
    state.counters["gray_ms"] = g_grayMs;
    state.counters["ratio"] = g_grayMs > 0 ? g_glueMs / g_grayMs : 0;
}
BENCHMARK(BM_GlueAgainstGray1080p)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace veltrin

int main(int argc, char** argv) {
    return veltrin::bench::runWithReporter(argc, argv, [](const veltrin::bench::TimeReporter&) {
        veltrin::bench::printRatio("MatAnyone engine's glue per 1080p frame", veltrin::g_glueMs,
                                   "BGRA to gray of the same frames", veltrin::g_grayMs, 3);
    });
}
