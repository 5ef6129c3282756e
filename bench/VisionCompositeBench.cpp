// The person segmenter's forward pass and everything the composite engine does around it,
// on 1080p frames made from a photograph of a person, against a reference pass R (a BGRA
// copy and a BGRA -> gray conversion of the same frames, rotated so they are not all in cache).
// The adaptive run lets the engine choose its working size (and so its views) against its
// 33 ms budget, as a channel does, and reports where it settles, its mean time per frame and
// the heap allocations per frame once settled.
//
// Needs the converted model in the build's resources folder (scripts/setup, then configure).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "base/Paths.h"
#include "matte/AdaptiveResolution.h"
#include "matte/ModelPersonSegmenter.h"
#include "matte/VisionCompositeEngine.h"
#include "matte/VisionInputScaler.h"
#include "support/AllocationCounter.h"
#include "support/TimeReporter.h"

namespace veltrin {
namespace {

constexpr int frameCount = 8;  // 8 × 8 MB: more than the caches hold

std::filesystem::path modelFolder() {
    return std::filesystem::path(VELTRIN_BENCH_RESOURCES) / "Models";
}

/// 1080p BGRA frames of the opencv-doc photograph of a footballer (grey frames without it).
const std::array<PixelBufferRef, frameCount>& frames() {
    static const auto made = [] {
        std::array<PixelBufferRef, frameCount> out;
        cv::Mat photo = cv::imread("/usr/share/doc/opencv-doc/examples/data/messi5.jpg", cv::IMREAD_COLOR);
        cv::Mat bgra;
        if (!photo.empty()) {
            cv::resize(photo, photo, cv::Size(1920, 1080), 0, 0, cv::INTER_LINEAR);
            cv::cvtColor(photo, bgra, cv::COLOR_BGR2BGRA);
        }
        for (auto& frame : out) {
            frame = PixelBuffer::create(1920, 1080, PixelFormat::bgra);
            if (bgra.empty()) {
                frame->fill(128);
                continue;
            }
            cv::Mat target(1080, 1920, CV_8UC4, frame->data(), frame->bytesPerRow());
            bgra.copyTo(target);
        }
        return out;
    }();
    return made;
}

void BM_ReferenceCopy(benchmark::State& state) {
    frames();  // made once, outside every timing
    auto target = PixelBuffer::create(1920, 1080, PixelFormat::bgra);
    int i = 0;
    for (auto _ : state) {
        const PixelBuffer& frame = *frames()[size_t(i++ % frameCount)];
        for (int y = 0; y < 1080; ++y) std::memcpy(target->row(y), frame.row(y), 1920 * 4);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ReferenceCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReferenceGray(benchmark::State& state) {
    frames();
    cv::Mat gray(1080, 1920, CV_8UC1);
    int i = 0;
    for (auto _ : state) {
        PixelBuffer& frame = *frames()[size_t(i++ % frameCount)];
        cv::cvtColor(cv::Mat(1080, 1920, CV_8UC4, frame.data(), frame.bytesPerRow()), gray, cv::COLOR_BGRA2GRAY);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ReferenceGray)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The process's CPU seconds so far, every thread's.
double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

/// Args: quality (0 balanced: 256 × 256, 1 fast: 144 × 256), OpenCV threads. Times the
/// forward pass alone; cpu_ms is the CPU of a whole segment() call over every thread, which
/// a single view's pass keeps to its one thread however many OpenCV has.
void BM_ForwardPass(benchmark::State& state) {
    auto segmenter = ModelPersonSegmenter::load(modelFolder());
    if (!segmenter) {
        state.SkipWithError("person model missing: run scripts/setup");
        return;
    }
    segmenter->setQuality(state.range(0) == 0 ? SegmentationQuality::balanced : SegmentationQuality::fast);
    segmenter->segment(*frames()[0], {});
    const int previous = cv::getNumThreads();
    cv::setNumThreads(int(state.range(1)));
    int i = 0;
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        auto result = segmenter->segment(*frames()[size_t(i++ % frameCount)], {});
        state.SetIterationTime(segmenter->lastForwardMilliseconds() / 1000.0);
    }
    state.counters["cpu_ms"] = (processCpuSeconds() - cpuStart) * 1000.0 / std::max(i, 1);
    cv::setNumThreads(previous);
}
BENCHMARK(BM_ForwardPass)
    ->ArgsProduct({{0, 1}, {8, 2}})
    ->ArgNames({"landscape", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

/// The composite engine on 1080p frames at its starting working size (1280): Arg 0 the whole
/// call, Arg 1 everything but the forward pass.
void BM_CompositeMakeMatte(benchmark::State& state) {
    ModelPersonSegmenter* model = nullptr;
    VisionCompositeEngine engine({[&model]() -> std::unique_ptr<PersonSegmenter> {
                                      auto segmenter = ModelPersonSegmenter::load(modelFolder());
                                      model = segmenter.get();
                                      return segmenter;
                                  },
                                  nullptr});
    if (!model) {
        state.SkipWithError("person model missing: run scripts/setup");
        return;
    }
    const int previous = cv::getNumThreads();
    cv::setNumThreads(8);
    const bool aroundOnly = state.range(0) == 1;
    engine.makeMatte(frames()[0]);  // pools and network buffers are made outside the timing
    int i = 0;
    for (auto _ : state) {
        engine.reset();  // keeps the working size where it starts, so every run measures 1280
        const auto start = std::chrono::steady_clock::now();
        auto result = engine.makeMatte(frames()[size_t(i++ % frameCount)]);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!result) state.SkipWithError("no matte");
        if (aroundOnly) seconds -= model->lastForwardMilliseconds() / 1000.0;
        state.SetIterationTime(seconds);
    }
    cv::setNumThreads(previous);
}
BENCHMARK(BM_CompositeMakeMatte)->Arg(0)->Arg(1)->ArgName("aroundForward")->Unit(benchmark::kMillisecond)->UseManualTime();

/// The segmenter alone on a 1280 × 720 working picture, resolved at the long side given
/// (its view plan: 512 one view a frame, 768 one and a half, 1280 seven), after warm-up: wall time, views, and heap
/// allocations per call, which with the views' count separates the network's own
/// allocations per pass from everything around it.
void BM_SegmenterViews(benchmark::State& state) {
    auto segmenter = ModelPersonSegmenter::load(modelFolder());
    if (!segmenter) {
        state.SkipWithError("person model missing: run scripts/setup");
        return;
    }
    auto picture = PixelBuffer::create(1280, 720, PixelFormat::bgra);
    {
        const PixelBuffer& frame = *frames()[0];
        cv::resize(cv::Mat(1080, 1920, CV_8UC4, const_cast<uint8_t*>(frame.data()), frame.bytesPerRow()),
                   cv::Mat(720, 1280, CV_8UC4, picture->data(), picture->bytesPerRow()), cv::Size(1280, 720));
    }
    SegmentationRequest request;
    request.resolveLongSide = int(state.range(0));
    for (int warm = 0; warm < 3; ++warm) segmenter->segment(*picture, request);
    const long long allocationsBefore = bench::allocationCount.load();
    for (auto _ : state) {
        auto result = segmenter->segment(*picture, request);
        if (result.error) state.SkipWithError(result.error->c_str());
    }
    bench::countAllocations(state, allocationsBefore);
    state.counters["views"] = double(segmenter->lastViewCount());
}
BENCHMARK(BM_SegmenterViews)->Arg(512)->Arg(768)->Arg(1280)->ArgName("longSide")->Unit(benchmark::kMillisecond)->UseRealTime();

/// The engine as a channel runs it: no reset, its working size adapting to its time per
/// frame. Frames are rotated 1080p pictures; 200 frames settle it before the timing.
/// Counters: the views and working long side it settled on, allocations per frame.
void BM_CompositeAdaptive(benchmark::State& state) {
    VisionCompositeEngine engine;
    if (engine.backendName() != "Selfie Segmentation") {
        state.SkipWithError("person model missing: run scripts/setup");
        return;
    }
    int i = 0;
    for (int warm = 0; warm < 200; ++warm) engine.makeMatte(frames()[size_t(i++ % frameCount)]);
    const long long allocationsBefore = bench::allocationCount.load();
    std::map<int, int> views;
    for (auto _ : state) {
        auto result = engine.makeMatte(frames()[size_t(i++ % frameCount)]);
        if (!result) state.SkipWithError("no matte");
        state.SetIterationTime(result ? result->inferenceMilliseconds / 1000.0 : 0.0);
        views[engine.lastViewCount()] += 1;
    }
    bench::countAllocations(state, allocationsBefore);
    state.counters["views"] = double(engine.lastViewCount());
    state.counters["longSide"] = double(engine.resolution().longSide());
    std::string spread;
    for (const auto& [count, frames] : views) spread += std::to_string(count) + " views × " + std::to_string(frames) + "  ";
    state.SetLabel(spread);
}
BENCHMARK(BM_CompositeAdaptive)->Iterations(300)->Unit(benchmark::kMillisecond)->UseManualTime();

/// 90 consecutive frames (3 s) of the opencv-doc street clip (people walking, near and far),
/// scaled to 1280 × 720 as a 720p channel gets them; empty without ffmpeg or the clip.
std::vector<PixelBufferRef> streetFrames() {
    const auto file = std::filesystem::temp_directory_path() / "veltrin-street-720p-90.bgra";
    const std::string command = "ffmpeg -nostdin -v error -y -ss 4 -i /usr/share/doc/opencv-doc/examples/data/vtest.avi "
                                "-vf scale=1280:720 -frames:v 90 -f rawvideo -pix_fmt bgra '" + file.string() + "'";
    std::error_code error;
    if (!std::filesystem::exists(file) && std::system(command.c_str()) != 0) return {};
    const size_t frameBytes = size_t(1280) * 720 * 4;
    if (std::filesystem::file_size(file, error) != 90 * frameBytes) return {};
    std::vector<PixelBufferRef> out;
    FILE* in = std::fopen(file.c_str(), "rb");
    if (!in) return {};
    for (int i = 0; i < 90; ++i) {
        auto frame = PixelBuffer::create(1280, 720, PixelFormat::bgra);
        for (int y = 0; y < 720; ++y)
            if (std::fread(frame->row(y), 1, 1280 * 4, in) != 1280 * 4) frame.reset();
        if (!frame) break;
        out.push_back(std::move(frame));
    }
    std::fclose(in);
    return out;
}

/// A person mask at 320 × 180, keyed where it passes one half.
cv::Mat keyedAt320(const PixelBuffer& mask) {
    cv::Mat small;
    cv::resize(cv::Mat(mask.height(), mask.width(), CV_8UC1, const_cast<uint8_t*>(mask.data()), mask.bytesPerRow()), small,
               cv::Size(320, 180), 0, 0, cv::INTER_AREA);
    return small >= 128;
}

/// The street's empty background at 320 × 180 (grey): the per-pixel median of frames taken
/// every two seconds over the whole clip, where walking people do not stay. Empty on failure.
cv::Mat streetBackground() {
    const auto file = std::filesystem::temp_directory_path() / "veltrin-street-background.gray";
    const std::string command = "ffmpeg -nostdin -v error -y -i /usr/share/doc/opencv-doc/examples/data/vtest.avi "
                                "-vf fps=0.5,scale=320:180 -f rawvideo -pix_fmt gray '" + file.string() + "'";
    std::error_code error;
    if (!std::filesystem::exists(file) && std::system(command.c_str()) != 0) return {};
    const size_t plane = 320 * 180;
    const size_t count = std::filesystem::file_size(file, error) / plane;
    if (count < 5) return {};
    std::vector<uint8_t> all(count * plane);
    FILE* in = std::fopen(file.c_str(), "rb");
    if (!in) return {};
    const size_t read = std::fread(all.data(), 1, all.size(), in);
    std::fclose(in);
    if (read != all.size()) return {};
    cv::Mat background(180, 320, CV_8UC1);
    std::vector<uint8_t> samples(count);
    for (size_t p = 0; p < plane; ++p) {
        for (size_t i = 0; i < count; ++i) samples[i] = all[i * plane + p];
        std::nth_element(samples.begin(), samples.begin() + std::ptrdiff_t(count / 2), samples.end());
        background.data[p] = samples[count / 2];
    }
    return background;
}

/// The people of one street frame at 320 × 180: where it differs from the empty street,
/// closed over small gaps (a walker's clothes may match the pavement in places).
cv::Mat streetPeople(const PixelBuffer& frame, const cv::Mat& background) {
    cv::Mat gray, small, difference, moving;
    cv::cvtColor(cv::Mat(frame.height(), frame.width(), CV_8UC4, const_cast<uint8_t*>(frame.data()), frame.bytesPerRow()),
                 gray, cv::COLOR_BGRA2GRAY);
    cv::resize(gray, small, background.size(), 0, 0, cv::INTER_AREA);
    cv::absdiff(small, background, difference);
    moving = difference > 25;
    cv::morphologyEx(moving, moving, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 9)));
    cv::morphologyEx(moving, moving, cv::MORPH_OPEN, cv::Mat::ones(3, 3, CV_8UC1));
    return moving;
}

/// People kept and false area over the frames added (the street clip's measure).
struct StreetScore {
    int people = 0;
    int kept = 0;
    double keyedArea = 0;
    double falseArea = 0;

    /// One frame's person mask (null: nothing keyed) against the people of `frame`.
    void add(const PixelBuffer* mask, const PixelBuffer& frame, const cv::Mat& background) {
        const cv::Mat keyed = mask ? keyedAt320(*mask) : cv::Mat::zeros(180, 320, CV_8UC1);
        const cv::Mat truth = streetPeople(frame, background);
        cv::Mat labels, stats, centroids;
        const int count = cv::connectedComponentsWithStats(truth, labels, stats, centroids, 8);
        for (int label = 1; label < count; ++label) {
            if (stats.at<int>(label, cv::CC_STAT_AREA) < 12) continue;
            ++people;
            const cv::Mat region = labels == label;
            if (cv::countNonZero(region & keyed) * 2 >= cv::countNonZero(region)) ++kept;
        }
        cv::Mat near;
        cv::dilate(truth, near, cv::Mat::ones(5, 5, CV_8UC1));
        keyedArea += cv::countNonZero(keyed);
        falseArea += cv::countNonZero(keyed & ~near);
    }

    std::string text() const {
        char line[128];
        std::snprintf(line, sizeof line, "people kept %d of %d (%.0f %%), false area %.1f %%", kept, people,
                      people ? 100.0 * kept / people : 0.0, keyedArea > 0 ? 100.0 * falseArea / keyedArea : 0.0);
        return line;
    }
};

/// What each step of the composite engine's ladder keeps of the street clip, with the views
/// the segmenter plans for its long side. The people are what differs from the empty street
/// (the median over the clip): people kept = the people (connected regions of at least 12
/// pixels at 320 × 180) of which the step keys at least half; false area = the share of the
/// step's keyed area more than two pixels from any of them (pavement, grass, walls).
/// Views = views run per frame on average.
void BM_StepsOnStreetClip(benchmark::State& state) {
    const auto clip = streetFrames();
    const cv::Mat background = streetBackground();
    auto segmenter = ModelPersonSegmenter::load(modelFolder());
    if (clip.empty() || background.empty() || !segmenter) {
        state.SkipWithError("needs ffmpeg, the opencv-doc clip and the person model");
        return;
    }
    const AdaptiveResolution ladder = AdaptiveResolution::standard();
    for (auto _ : state) {
        std::printf("\nsteps of the composite engine on the street clip (720p, %zu frames)\n", clip.size());
        // Each long side of the ladder, then one look at a 512 picture (the whole-picture view
        // alone), for comparison.
        std::vector<std::pair<int, int>> rows;  // picture long side, asked long side
        for (int longSide : ladder.longSides) rows.push_back({longSide, longSide});
        rows.push_back({512, 0});
        for (const auto& [pictureLongSide, longSide] : rows) {
            VisionInputScaler scaler;
            StreetScore score;
            double views = 0, cpuSeconds = 0;
            for (size_t f = 0; f < clip.size(); ++f) {
                const double cpuStart = processCpuSeconds();
                const PixelBufferRef picture = scaler.scaled(clip[f], pictureLongSide);
                SegmentationRequest request;
                request.resolveLongSide = longSide;
                auto result = segmenter->segment(*picture, request);
                // The first frame of a step runs every view; it is not counted.
                if (f == 0) continue;
                cpuSeconds += processCpuSeconds() - cpuStart;
                views += segmenter->lastViewCount();
                score.add(result.personMask.get(), *clip[f], background);
            }
            const ModelPersonSegmenter::ViewPlan plan = ModelPersonSegmenter::viewPlan(longSide, false);
            std::string label = longSide > 0 ? std::to_string(longSide) + " px" : "one look at 512 px";
            if (plan.gridLongSide != longSide) label += ", grid of " + std::to_string(plan.gridLongSide);
            if (plan.gridTurns == ModelPersonSegmenter::ViewPlan::oneViewAFrame) {
                label += ", one view a frame";
            } else if (plan.gridTurns > 1) {
                label += ", " + std::to_string(plan.gridTurns) + " turns";
            }
            if (plan.wholeTakesTurn) label += " with the whole view";
            const double counted = double(clip.size() - 1);
            std::printf("  %-52s %.1f views, %.1f ms CPU a frame; %s\n", label.c_str(), views / counted,
                        1000.0 * cpuSeconds / counted, score.text().c_str());
        }
    }
}
BENCHMARK(BM_StepsOnStreetClip)->Iterations(1)->Unit(benchmark::kSecond);

/// The same measure for masks another run dumped: VELTRIN_SCORE_MASKS names a folder of
/// "m_NNNNN.pgm" masks (the matte benchmark's VELTRIN_MASKDIR), VELTRIN_SCORE_VIDEO the street
/// clip those masks key, frame n to mask n (a 720p copy of the opencv-doc clip). Skipped
/// without them.
void BM_DumpedMasksOnStreetClip(benchmark::State& state) {
    const char* folder = std::getenv("VELTRIN_SCORE_MASKS");
    const char* video = std::getenv("VELTRIN_SCORE_VIDEO");
    const cv::Mat background = streetBackground();
    if (!folder || !video || background.empty()) {
        state.SkipWithError("set VELTRIN_SCORE_MASKS and VELTRIN_SCORE_VIDEO (needs ffmpeg and the opencv-doc clip)");
        return;
    }
    for (auto _ : state) {
        const std::string command = std::string("ffmpeg -nostdin -v error -i '") + video +
                                    "' -vf scale=1280:720 -f rawvideo -pix_fmt bgra -";
        FILE* in = popen(command.c_str(), "r");
        if (!in) {
            state.SkipWithError("ffmpeg did not start");
            return;
        }
        StreetScore score;
        auto frame = PixelBuffer::create(1280, 720, PixelFormat::bgra);
        int frames = 0;
        for (int n = 0;; ++n) {
            bool whole = true;
            for (int y = 0; y < 720 && whole; ++y) whole = std::fread(frame->row(y), 1, 1280 * 4, in) == 1280 * 4;
            if (!whole) break;
            char name[32];
            std::snprintf(name, sizeof name, "m_%05d.pgm", n);
            const cv::Mat mask = cv::imread((std::filesystem::path(folder) / name).string(), cv::IMREAD_GRAYSCALE);
            if (mask.empty()) continue;
            auto buffer = PixelBuffer::create(mask.cols, mask.rows, PixelFormat::oneComponent8);
            for (int y = 0; y < mask.rows; ++y) std::memcpy(buffer->row(y), mask.ptr(y), size_t(mask.cols));
            score.add(buffer.get(), *frame, background);
            ++frames;
        }
        pclose(in);
        std::printf("\ndumped masks of %s: %d frames; %s\n", folder, frames, score.text().c_str());
    }
}
BENCHMARK(BM_DumpedMasksOnStreetClip)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace veltrin

int main(int argc, char** argv) {
    return veltrin::bench::runWithReporter(argc, argv, [](const veltrin::bench::TimeReporter& times) {
        const auto copy = times.milliseconds("BM_ReferenceCopy");
        const auto gray = times.milliseconds("BM_ReferenceGray");
        std::printf("\nmachine: %d hardware threads\n", cv::getNumberOfCPUs());
        if (std::getenv("VELTRIN_BENCH_KEYS")) {
            for (const auto& [key, value] : times.all()) std::printf("  %s = %.3f\n", key.c_str(), value);
        }
        for (const char* key : {"BM_ForwardPass/landscape:0/threads:8",
                                "BM_ForwardPass/landscape:0/threads:2",
                                "BM_ForwardPass/landscape:1/threads:8",
                                "BM_ForwardPass/landscape:1/threads:2"}) {
            if (const auto ms = times.milliseconds(key)) std::printf("%s: %.2f ms\n", key, *ms);
        }
        if (const auto adaptive = times.milliseconds("BM_CompositeAdaptive/iterations:300/manual_time")) {
            std::printf("composite engine settled at 1080p: %.2f ms per frame (budget 33 ms); views in its label\n", *adaptive);
        }
        const auto whole = times.milliseconds("BM_CompositeMakeMatte/aroundForward:0");
        const auto around = times.milliseconds("BM_CompositeMakeMatte/aroundForward:1");
        if (whole) std::printf("composite makeMatte at 1080p (working size 1280): %.2f ms\n", *whole);
        if (around) std::printf("everything but the forward pass: %.2f ms (target <= 3 ms)\n", *around);
        if (around && copy && gray && *copy > 0 && *gray > 0) {
            std::printf("R = 1080p BGRA copy %.3f ms, BGRA->gray %.3f ms; around the forward pass = %.1f R (copy), "
                        "%.1f R (gray)\n",
                        *copy, *gray, *around / *copy, *around / *gray);
        }
    });
}
