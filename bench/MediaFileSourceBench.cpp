// The media file source on a 1080p H.264 clip made at run time (30 fps, 4 s), with the
// codec on MediaFileSource::decoderThreads threads. Targets: decoding, converting to BGRA and
// presenting cost at most 8 ms of CPU per frame; frames leave within 2 ms of their due time
// (95th percentile). Two passes:
// - Play: the source itself, paced by the real clock, for a loop and a second; CPU is the
//   whole process's (idle waits cost nothing). cpu_ms_per_frame is that of playing on: over
//   the 120 frames after the first second, which take in one loop back to the start, and
//   begin and end with the decoder the same eight frames ahead. cpu_ms_per_frame_from_start
//   charges the first 120 frames with starting as well (opening the file, a decoder and
//   some 80 MB of pictures faulted in) and with the eight frames decoded ahead of them.
//   Jitter is each delivery's clock time minus its timestamp mapped by the first frame.
// - DecodeConvert: the same reader unpaced, as fast as it goes, for the decoding share.
// Reference: a BGRA copy of one 1080p frame (R).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "support/TempDir.h"
#include "video/MediaFileSource.h"
#include "video/VideoFileReader.h"

namespace {

using namespace veltrin;

constexpr int clipFrames = 120;
constexpr int warmUpFrames = 30;

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

const std::filesystem::path& clip() {
    static test::TempDir folder;
    static const std::filesystem::path file = [] {
        const auto path = folder.path() / "stage-1080p.mp4";
        const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc2=s=1920x1080:r=30' -frames:v " +
                                    std::to_string(clipFrames) +
                                    " -pix_fmt yuv420p -c:v libx264 -preset veryfast -g 30 -bf 2 '" + path.string() + "'";
        if (std::system(command.c_str()) != 0) std::abort();
        return path;
    }();
    return file;
}

void BM_MediaFileSource_Play(benchmark::State& state) {
    const auto file = clip();
    auto clock = Clock::system();
    for (auto _ : state) {
        MediaFileSource source({SourceKind::media, file.string(), file.filename().string()}, clock);
        constexpr size_t frames = warmUpFrames + clipFrames;
        std::mutex lock;
        std::condition_variable done;
        std::vector<std::pair<double, double>> deliveries;  // (timestamp, clock time)
        std::vector<double> cpuAt;  // process CPU seconds at each delivery
        deliveries.reserve(frames);
        cpuAt.reserve(frames);
        source.setOnFrame([&](const PixelBufferRef&, double time) {
            const double now = clock->now();
            const double cpu = processCpuSeconds();
            std::lock_guard guard(lock);
            deliveries.emplace_back(time, now);
            cpuAt.push_back(cpu);
            if (deliveries.size() == frames) done.notify_all();
        });
        const double cpuBefore = processCpuSeconds();
        source.start();
        {
            std::unique_lock guard(lock);
            done.wait(guard, [&] { return deliveries.size() >= frames; });
        }
        source.stop();
        const double offset = deliveries[0].second - deliveries[0].first;
        std::vector<double> jitter;
        for (const auto& [time, at] : deliveries) jitter.push_back(std::abs(at - (time + offset)) * 1000.0);
        std::sort(jitter.begin(), jitter.end());
        state.counters["cpu_ms_per_frame"] = (cpuAt[frames - 1] - cpuAt[warmUpFrames - 1]) * 1000.0 / clipFrames;
        state.counters["cpu_ms_per_frame_from_start"] = (cpuAt[clipFrames - 1] - cpuBefore) * 1000.0 / clipFrames;
        state.counters["jitter_p50_ms"] = jitter[jitter.size() / 2];
        state.counters["jitter_p95_ms"] = jitter[jitter.size() * 95 / 100];
        state.counters["jitter_max_ms"] = jitter.back();
        state.counters["frames"] = double(deliveries.size());
    }
}
BENCHMARK(BM_MediaFileSource_Play)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same playing on a manual clock moved in 1 ms steps, as a display refresh or a busy
// scheduler would see it: each frame's delivery time on that clock minus its due time (its
// timestamp mapped by the first frame). Steps wait, in real time, for the frames that fell due.
void BM_MediaFileSource_PresentManualClock(benchmark::State& state) {
    const auto file = clip();
    for (auto _ : state) {
        auto clock = std::make_shared<ManualClock>(0.0);
        MediaFileSource source({SourceKind::media, file.string(), file.filename().string()}, clock);
        std::mutex lock;
        std::condition_variable delivered;
        std::vector<std::pair<double, double>> deliveries;
        deliveries.reserve(clipFrames);
        source.setOnFrame([&](const PixelBufferRef&, double time) {
            std::lock_guard guard(lock);
            deliveries.emplace_back(time, clock->now());
            delivered.notify_all();
        });
        source.start();
        auto waitFor = [&](size_t count) {
            std::unique_lock guard(lock);
            return delivered.wait_for(guard, std::chrono::seconds(5), [&] { return deliveries.size() >= count; });
        };
        if (!waitFor(1)) std::abort();
        for (size_t next = 1; next < size_t(clipFrames);) {
            clock->advance(0.001);
            const double due = deliveries[0].second - deliveries[0].first + double(next) / 30.0;
            if (clock->now() + 1e-9 >= due) {
                if (!waitFor(next + 1)) std::abort();
                ++next;
            }
        }
        source.stop();
        const double offset = deliveries[0].second - deliveries[0].first;
        std::vector<double> jitter;
        for (const auto& [time, at] : deliveries) jitter.push_back(std::abs(at - (time + offset)) * 1000.0);
        std::sort(jitter.begin(), jitter.end());
        state.counters["jitter_p95_ms"] = jitter[jitter.size() * 95 / 100];
        state.counters["jitter_max_ms"] = jitter.back();
    }
}
BENCHMARK(BM_MediaFileSource_PresentManualClock)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MediaFileSource_DecodeConvert(benchmark::State& state) {
    const auto file = clip();
    int64_t frames = 0;
    const double cpuBefore = processCpuSeconds();
    for (auto _ : state) {
        auto reader = VideoFileReader::open(file, nullptr, VideoFileReader::Decoding::ahead,
                                            MediaFileSource::decoderThreads);
        if (!reader) std::abort();
        while (PixelBufferRef frame = reader->nextFrame()) {
            benchmark::DoNotOptimize(frame);
            ++frames;
        }
    }
    state.counters["cpu_ms_per_frame"] = (processCpuSeconds() - cpuBefore) * 1000.0 / double(std::max<int64_t>(frames, 1));
}
BENCHMARK(BM_MediaFileSource_DecodeConvert)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// R: one 1080p BGRA copy, rotating over 8 frames so they are not all in cache.
void BM_Reference_BgraCopy1080p(benchmark::State& state) {
    std::vector<PixelBufferRef> sources, destinations;
    for (int i = 0; i < 8; ++i) {
        sources.push_back(PixelBuffer::create(1920, 1080, PixelFormat::bgra));
        sources.back()->fill(uint8_t(i));
        destinations.push_back(PixelBuffer::create(1920, 1080, PixelFormat::bgra));
    }
    const size_t bytes = sources[0]->bytesPerRow() * 1080;
    int i = 0;
    for (auto _ : state) {
        std::memcpy(destinations[size_t(i)]->data(), sources[size_t(i)]->data(), bytes);
        benchmark::ClobberMemory();
        i = (i + 1) % 8;
    }
}
BENCHMARK(BM_Reference_BgraCopy1080p)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
