// What the RVM engine itself costs per 1080p frame besides the model's forward pass: the
// letterbox (scaling into the model's size, or the plain copy when the sizes agree), the
// exposure probe and gamma table, the float conversion into "src", the recurrent state
// handed back and the crop of the picture area out of "pha" into the 8-bit mask. (The
// solver and the phantom filter have benchmarks of their own.) Each frame is first turned
// to gray by OpenCV, timed apart in the same iteration, so both passes see the same machine
// load and the frame arrives as fresh to each; the engine's share should stay within 8×
// that conversion. The frames are dark, so the exposure correction runs, the costly case.
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "base/PixelBuffer.h"
#include "matte/RVMEngine.h"
#include "matte/RVMLetterbox.h"
#include "support/TimeReporter.h"

namespace veltrin {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 8;

const std::vector<PixelBufferRef>& frames() {
    static const auto* shared = [] {
        auto* list = new std::vector<PixelBufferRef>();
        for (int f = 0; f < kFrames; ++f) {
            auto frame = PixelBuffer::create(kWidth, kHeight, PixelFormat::bgra);
            for (int y = 0; y < kHeight; ++y) {
                uint8_t* p = frame->row(y);
                for (int x = 0; x < kWidth; ++x, p += 4) {
                    const uint8_t v = uint8_t(20 + ((x / 16 + y / 16 + f) % 4) * 10);
                    p[0] = v;
                    p[1] = uint8_t(v + 5);
                    p[2] = uint8_t(v + 10);
                    p[3] = 255;
                }
            }
            list->push_back(frame);
        }
        return list;
    }();
    return *shared;
}

/// State tensors of a MobileNetV3 export at 720p, fed back by swapping as the engine does.
TensorMap recurrentState() {
    TensorMap state;
    const std::vector<std::vector<int64_t>> shapes{{1, 16, 360, 640}, {1, 20, 180, 320}, {1, 40, 90, 160},
                                                  {1, 64, 45, 80}};
    for (size_t k = 0; k < shapes.size(); ++k) state[RVMEngine::stateInputs[k]] = Tensor::zeros(shapes[k]);
    return state;
}

std::map<int, double> g_engineMs;
std::map<int, double> g_grayMs;

/// Arg: the model's height (720: the frame is scaled; 1080: copied).
void BM_EngineWorkAgainstGray1080p(benchmark::State& state) {
    const int modelHeight = int(state.range(0));
    const int modelWidth = modelHeight * 16 / 9;
    RVMLetterbox letterbox;
    TensorMap inputs = recurrentState();
    TensorMap outputs = recurrentState();
    Tensor& src = inputs["src"];
    Tensor pha = Tensor::zeros({1, 1, modelHeight, modelWidth});
    const auto rect = RVMLetterbox::fit(kWidth, kHeight, modelWidth, modelHeight);
    auto mask = PixelBuffer::create(rect->width, rect->height, PixelFormat::oneComponent8);
    cv::Mat gray(kHeight, kWidth, CV_8UC1);

    using Clock = std::chrono::steady_clock;
    double engineSeconds = 0, graySeconds = 0;
    int64_t count = 0;
    for (auto _ : state) {
        const PixelBuffer& frame = *frames()[size_t(count % kFrames)];
        const cv::Mat bgra(kHeight, kWidth, CV_8UC4, const_cast<uint8_t*>(frame.data()), frame.bytesPerRow());
        const auto start = Clock::now();
        cv::cvtColor(bgra, gray, cv::COLOR_BGRA2GRAY);
        const auto converted = Clock::now();
        const bool filled = letterbox.fill(frame, modelWidth, modelHeight, *rect, src);
        for (size_t k = 0; k < RVMEngine::stateInputs.size(); ++k) {
            std::swap(inputs[RVMEngine::stateInputs[k]], outputs[RVMEngine::stateInputs[k]]);
        }
        const bool cut = RVMLetterbox::cutMatte(pha, modelWidth, modelHeight, *rect, *mask);
        const auto done = Clock::now();
        if (!filled || !cut) {
            state.SkipWithError("the engine's passes failed");
            break;
        }
        benchmark::DoNotOptimize(gray.data);
        benchmark::DoNotOptimize(mask->data());
        graySeconds += std::chrono::duration<double>(converted - start).count();
        engineSeconds += std::chrono::duration<double>(done - converted).count();
        state.SetIterationTime(std::chrono::duration<double>(done - converted).count());
        ++count;
    }
    if (count == 0) return;
    g_engineMs[modelHeight] = 1e3 * engineSeconds / double(count);
    g_grayMs[modelHeight] = 1e3 * graySeconds / double(count);
    state.counters["engine_ms"] = g_engineMs[modelHeight];
    state.counters["gray_ms"] = g_grayMs[modelHeight];
    state.counters["ratio"] = g_grayMs[modelHeight] > 0 ? g_engineMs[modelHeight] / g_grayMs[modelHeight] : 0;
}
BENCHMARK(BM_EngineWorkAgainstGray1080p)->Arg(720)->Arg(1080)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace veltrin

int main(int argc, char** argv) {
    return veltrin::bench::runWithReporter(argc, argv, [](const veltrin::bench::TimeReporter&) {
        for (const auto& [height, ms] : veltrin::g_engineMs) {
            const std::string subject = "RVM engine's own work per 1080p frame, " + std::to_string(height) + "p model";
            veltrin::bench::printRatio(subject.c_str(), ms, "BGRA to gray of the same frames",
                                       veltrin::g_grayMs[height], 8);
        }
    });
}
