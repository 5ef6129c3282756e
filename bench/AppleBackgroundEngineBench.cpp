// The solid-backdrop keyer's per-frame pass and the core filter at 1080p, each against the
// cheapest full-frame pass there is: OpenCV's BGRA-to-gray conversion of the same frames.
// Every case cycles through more frames than the caches hold, as a camera's frames arrive
// from memory. The run ends with both ratios; each is meant to stay within 4.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/Paths.h"
#include "base/PixelBuffer.h"
#include "matte/AppleBackgroundEngine.h"
#include "matte/CoreFilter.h"
#include "matte/HalfFloat.h"
#include "support/TimeReporter.h"

namespace veltrin {
namespace {

constexpr int frameWidth = 1920;
constexpr int frameHeight = 1080;
constexpr int frameCount = 8;  // 8 × 8 MB of frames: well beyond the caches

/// Person alpha at (x, y) of frame `index`: an upright ellipse that moves a little.
float personAlpha(int x, int y, int index) {
    const float dx = (float(x) - 900.0f - 12.0f * float(index)) / 260.0f;
    const float dy = (float(y) - 650.0f) / 480.0f;
    return std::clamp((1.1f - (dx * dx + dy * dy)) / 0.2f, 0.0f, 1.0f);
}

/// A green backdrop with a little noise and a person in warm colours.
std::vector<PixelBufferRef> backdropFrames() {
    std::vector<PixelBufferRef> frames;
    for (int index = 0; index < frameCount; ++index) {
        auto frame = PixelBuffer::create(frameWidth, frameHeight, PixelFormat::bgra);
        for (int y = 0; y < frameHeight; ++y) {
            uint8_t* row = frame->row(y);
            for (int x = 0; x < frameWidth; ++x) {
                const float a = personAlpha(x, y, index);
                const int grain = (x * 7 + y * 13 + index) % 9 - 4;
                row[4 * x + 0] = uint8_t(std::lround(60 * (1 - a) + 120 * a) + grain);
                row[4 * x + 1] = uint8_t(std::lround(185 * (1 - a) + 140 * a) + grain);
                row[4 * x + 2] = uint8_t(std::lround(50 * (1 - a) + 210 * a) + grain);
                row[4 * x + 3] = 255;
            }
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

/// A model's matte: the person, soft at the edge, plus loose specks of 0.3 to 0.6 that the
/// filter removes.
std::vector<std::vector<uint16_t>> mattes() {
    std::vector<std::vector<uint16_t>> result;
    for (int index = 0; index < frameCount; ++index) {
        std::vector<uint16_t> matte(size_t(frameWidth) * frameHeight);
        for (int y = 0; y < frameHeight; ++y) {
            for (int x = 0; x < frameWidth; ++x) {
                float a = personAlpha(x, y, index);
                if (a == 0.0f && (x / 24 + y / 24 + index) % 17 == 0 && x % 24 < 9 && y % 24 < 9) {
                    a = 0.3f + 0.3f * float((x + y) % 4) / 3.0f;
                }
                matte[size_t(y) * frameWidth + x] = halfFromFloat(a);
            }
        }
        result.push_back(std::move(matte));
    }
    return result;
}

/// Stands in for the model engine: these frames all show the backdrop.
class NoFallback final : public MatteEngine {
public:
    std::string displayName() const override { return "none"; }
    std::optional<MatteResult> makeMatte(const PixelBufferRef&) override { return std::nullopt; }
    void reset() override {}
};

/// The key picture goes to a folder of the run's own, never the user's pictures.
class ScratchFolders {
public:
    ScratchFolders() {
        std::string pattern = (std::filesystem::temp_directory_path() / "veltrin-bench-XXXXXX").string();
        if (mkdtemp(pattern.data())) m_root = pattern;
        Paths::setRootForTesting(m_root);
    }
    ~ScratchFolders() {
        Paths::setRootForTesting({});
        std::error_code ec;
        if (!m_root.empty()) std::filesystem::remove_all(m_root, ec);
    }

private:
    std::filesystem::path m_root;
};

void BM_KeyerFrame1080p(benchmark::State& state) {
    const auto frames = backdropFrames();
    ScratchFolders scratch;
    AppleBackgroundEngine engine(
        {[] { return KeyerFallback{std::make_unique<NoFallback>(), "none", {}}; }, nullptr});
    size_t index = 0;
    for (auto _ : state) {
        auto result = engine.makeMatte(frames[index++ % frames.size()]);
        if (!result || !engine.active()) {
            state.SkipWithError("frame not keyed");
            break;
        }
        benchmark::DoNotOptimize(result->mask->data());
    }
}
BENCHMARK(BM_KeyerFrame1080p)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->DisplayAggregatesOnly(true);

void BM_CoreFilter1080p(benchmark::State& state) {
    const auto pristine = mattes();
    auto working = pristine;
    CoreFilter filter;
    size_t index = 0;
    for (auto _ : state) {
        // The filter cleans in place: restore a matte it will reach only after half the
        // others, so that the copy has left the caches by then.
        state.PauseTiming();
        const size_t restore = (index + working.size() / 2) % working.size();
        std::memcpy(working[restore].data(), pristine[restore].data(), pristine[restore].size() * sizeof(uint16_t));
        state.ResumeTiming();
        filter.apply(working[index++ % working.size()].data(), frameWidth, frameHeight, frameWidth);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CoreFilter1080p)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->DisplayAggregatesOnly(true);

void BM_CvtColorGray1080p(benchmark::State& state) {
    const auto frames = backdropFrames();
    cv::Mat gray(frameHeight, frameWidth, CV_8UC1);
    size_t index = 0;
    for (auto _ : state) {
        const PixelBuffer& frame = *frames[index++ % frames.size()];
        const cv::Mat source(frameHeight, frameWidth, CV_8UC4, const_cast<uint8_t*>(frame.data()), frame.bytesPerRow());
        cv::cvtColor(source, gray, cv::COLOR_BGRA2GRAY);
        benchmark::DoNotOptimize(gray.data);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CvtColorGray1080p)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->DisplayAggregatesOnly(true);

}  // namespace
}  // namespace veltrin

int main(int argc, char** argv) {
    return veltrin::bench::runWithReporter(argc, argv, [](const veltrin::bench::TimeReporter& reporter) {
        const auto reference = reporter.milliseconds("BM_CvtColorGray1080p");
        veltrin::bench::printRatio("keyer frame 1080p", reporter.milliseconds("BM_KeyerFrame1080p"),
                                   "BGRA to gray 1080p", reference, 4);
        veltrin::bench::printRatio("core filter 1080p", reporter.milliseconds("BM_CoreFilter1080p"),
                                   "BGRA to gray 1080p", reference, 4);
    });
}
