// How the shared parallel loop serves channels: the solver (with a clean plate) and the
// phantom filter on 720p frames, as each channel runs them.
//
// - Paced: one channel at 30 frames a second, as a live source delivers them. The process's
//   CPU time per frame (getrusage, every thread) against the same passes run on one thread:
//   waking and idling workers must not cost more than a fifth on top (target <= 1.2).
// - Eight channels at once, unpaced: eight threads each running their own solver and filter.
//   Throughput against one channel alone (target >= 6x on 8 cores), CPU time per frame, and
//   the worst single frame of any channel against that channel's median and against the
//   one-channel median, with how often its thread was preempted in it (a frame held up by
//   the scheduler, not by the loop).
//
// Pacing waits on the real clock; that is the point of this measurement (tests never do).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/Parallel.h"
#include "base/PixelBuffer.h"
#include "matte/MatteSolver.h"
#include "matte/PhantomFilter.h"

namespace veltrin {
namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kCell = 8;
constexpr int kFrames = 4;
constexpr int kChannels = 8;

using Clock = std::chrono::steady_clock;

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

/// A person (a soft ellipse) stepping back and forth over a textured stage.
struct Scene {
    std::vector<PixelBufferRef> frames;
    std::vector<PixelBufferRef> masks;
    PixelBufferRef emptyFrame;
    PixelBufferRef emptyMask;

    Scene() {
        for (int f = 0; f < kFrames; ++f) {
            auto [frame, mask] = make(0.004f * float(f % 3), true);
            frames.push_back(frame);
            masks.push_back(mask);
        }
        std::tie(emptyFrame, emptyMask) = make(0, false);
    }

    static std::pair<PixelBufferRef, PixelBufferRef> make(float shift, bool person) {
        auto frame = PixelBuffer::create(kWidth, kHeight, PixelFormat::bgra);
        auto mask = PixelBuffer::create(kWidth, kHeight, PixelFormat::oneComponent8);
        for (int y = 0; y < kHeight; ++y) {
            uint8_t* px = frame->row(y);
            uint8_t* a = mask->row(y);
            for (int x = 0; x < kWidth; ++x) {
                const float dx = (float(x) / kWidth - 0.45f - shift) / 0.12f;
                const float dy = (float(y) / kHeight - 0.55f) / 0.4f;
                const float alpha = person ? std::clamp((1.15f - (dx * dx + dy * dy)) / 0.3f, 0.0f, 1.0f) : 0.0f;
                const bool inside = alpha > 0.5f;
                px[4 * x + 0] = inside ? 40 : uint8_t(60 + (x * 97 / kWidth) + ((x / 37 + y / 29) % 3) * 12);
                px[4 * x + 1] = inside ? 60 : uint8_t(70 + (y * 80 / kHeight));
                px[4 * x + 2] = inside ? 180 : uint8_t(90 + ((x + y) % 64));
                px[4 * x + 3] = 255;
                a[x] = uint8_t(alpha * 255.0f + 0.5f);
            }
        }
        return {frame, mask};
    }
};

const Scene& scene() {
    static const Scene* shared = new Scene();
    return *shared;
}

/// One channel's refiners and working buffers.
class Channel {
public:
    Channel() : m_mask(PixelBuffer::create(kWidth, kHeight, PixelFormat::oneComponent8)) {
        m_filter.configure(true, std::nullopt);
        const Scene& s = scene();
        {
            std::lock_guard guard(m_solver.requestLock);
            m_solver.captureRequested = true;
        }
        std::memcpy(m_mask->data(), s.emptyMask->data(), m_mask->bytesPerRow() * kHeight);
        m_solver.solve(*m_mask, s.emptyFrame.get(), {0, 0}, MatteSolver::ImageContent{kWidth, kHeight});
        for (int f = 0; f < kFrames; ++f) frame();  // per-size state and pools are made once
    }

    /// One frame; its wall time in seconds.
    double frame() {
        const Scene& s = scene();
        const size_t f = size_t(m_count++ % kFrames);
        std::memcpy(m_mask->data(), s.masks[f]->data(), m_mask->bytesPerRow() * kHeight);
        const auto start = Clock::now();
        m_filter.prepare(*s.frames[f], kWidth, kHeight, kCell);
        m_filter.apply(*m_mask, nullptr, nullptr, kCell);
        MatteSolver::Output out =
            m_solver.solve(*m_mask, s.frames[f].get(), {0, 0}, MatteSolver::ImageContent{kWidth, kHeight});
        benchmark::DoNotOptimize(out.guide.get());
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

private:
    MatteSolver m_solver;
    PhantomFilter m_filter;
    PixelBufferRef m_mask;
    int64_t m_count = 0;
};

/// Runs `work` inside one band, so that every loop it starts runs inline on one thread.
template <class Work> void onOneThread(Work&& work) {
    parallelFor(2, [&](int index) {
        if (index == 0) work();
    });
}

/// How often the calling thread has been preempted so far (involuntary context switches).
long preemptions() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nivcsw;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

struct Figures {
    double pacedCpuPool = 0, pacedCpuOneThread = 0;
    double oneFps = 0, oneMedian = 0, oneCpu = 0, oneThreadFps = 0;
    double eightFps = 0, eightCpu = 0, worstOverOwnMedian = 0, worstOverOneMedian = 0;
    long worstPreemptions = 0;
    double preemptedShare = 0;
} g;

/// CPU time per frame of one channel at 30 frames a second.
double pacedCpuPerFrame(bool oneThread, int frames) {
    Channel channel;
    double cpu = 0;
    auto run = [&] {
        const double before = cpuSeconds();
        auto due = Clock::now();
        for (int f = 0; f < frames; ++f) {
            std::this_thread::sleep_until(due);
            channel.frame();
            due += std::chrono::microseconds(33333);
        }
        std::this_thread::sleep_until(due);  // the idle time after the last frame counts too
        cpu = (cpuSeconds() - before) / frames;
    };
    if (oneThread) {
        onOneThread(run);
    } else {
        run();
    }
    return cpu;
}

/// Both ways in turn, three rounds of three seconds; the least CPU per frame of each way
/// stands for it, so that a busy machine disturbs the comparison as little as it can.
void BM_Paced30fps(benchmark::State& state) {
    for (auto _ : state) {
        double pool = 1e9, oneThread = 1e9;
        for (int round = 0; round < 3; ++round) {
            oneThread = std::min(oneThread, pacedCpuPerFrame(true, 90));
            pool = std::min(pool, pacedCpuPerFrame(false, 90));
        }
        g.pacedCpuOneThread = oneThread;
        g.pacedCpuPool = pool;
        state.counters["pool_cpu_ms/frame"] = 1e3 * pool;
        state.counters["one_thread_cpu_ms/frame"] = 1e3 * oneThread;
    }
}
BENCHMARK(BM_Paced30fps)->Iterations(1)->Unit(benchmark::kMillisecond);

/// `channels` threads, each running its own channel for `frames` frames as fast as it can.
/// `preempted` gets how often each frame's thread was preempted while it ran.
void runChannels(int channels, int frames, bool oneThreadEach, double& fps, double& cpuPerFrame,
                 std::vector<std::vector<double>>& times, std::vector<std::vector<long>>& preempted) {
    std::vector<std::unique_ptr<Channel>> all;
    for (int c = 0; c < channels; ++c) all.push_back(std::make_unique<Channel>());
    times.assign(size_t(channels), {});
    preempted.assign(size_t(channels), {});
    std::atomic<int> ready{0};
    const double cpuBefore = cpuSeconds();
    Clock::time_point start;
    std::vector<std::thread> threads;
    for (int c = 0; c < channels; ++c) {
        threads.emplace_back([&, c] {
            ++ready;
            while (ready.load() < channels) std::this_thread::yield();
            auto run = [&] {
                for (int f = 0; f < frames; ++f) {
                    const long before = preemptions();
                    times[size_t(c)].push_back(all[size_t(c)]->frame());
                    preempted[size_t(c)].push_back(preemptions() - before);
                }
            };
            if (oneThreadEach) {
                onOneThread(run);
            } else {
                run();
            }
        });
    }
    start = Clock::now();
    for (std::thread& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    fps = double(channels * frames) / seconds;
    cpuPerFrame = (cpuSeconds() - cpuBefore) / double(channels * frames);
}

void BM_Channels(benchmark::State& state) {
    const int channels = int(state.range(0));
    const bool oneThreadEach = state.range(1) == 1;
    for (auto _ : state) {
        double fps = 0, cpu = 0;
        std::vector<std::vector<double>> times;
        std::vector<std::vector<long>> preempted;
        runChannels(channels, 60, oneThreadEach, fps, cpu, times, preempted);
        state.counters["frames/s"] = fps;
        state.counters["cpu_ms/frame"] = 1e3 * cpu;
        if (oneThreadEach) {
            if (channels == 1) g.oneThreadFps = fps;
            continue;  // for comparison only
        }
        if (channels == 1) {
            g.oneFps = fps;
            g.oneCpu = cpu;
            g.oneMedian = median(times[0]);
            state.counters["median_ms"] = 1e3 * g.oneMedian;
            continue;
        }
        g.eightFps = fps;
        g.eightCpu = cpu;
        double worstOwn = 0, worst = 0;
        int preemptedFrames = 0, allFrames = 0;
        for (size_t c = 0; c < times.size(); ++c) {
            const auto& t = times[c];
            const size_t top = size_t(std::max_element(t.begin(), t.end()) - t.begin());
            worstOwn = std::max(worstOwn, t[top] / median(t));
            if (t[top] > worst) {
                worst = t[top];
                g.worstPreemptions = preempted[c][top];
            }
            for (long n : preempted[c]) preemptedFrames += n > 0;
            allFrames += int(t.size());
        }
        g.preemptedShare = double(preemptedFrames) / std::max(allFrames, 1);
        g.worstOverOwnMedian = worstOwn;
        g.worstOverOneMedian = g.oneMedian > 0 ? worst / g.oneMedian : 0;
        state.counters["worst_ms"] = 1e3 * worst;
    }
}
BENCHMARK(BM_Channels)
    ->ArgNames({"channels", "oneThreadEach"})
    ->Args({1, 0})
    ->Args({kChannels, 0})
    ->Args({1, 1})
    ->Args({kChannels, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltrin

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    using veltrin::g;
    std::printf("threads: %u\n", std::thread::hardware_concurrency());
    if (g.pacedCpuOneThread > 0 && g.pacedCpuPool > 0) {
        std::printf("paced 30 fps: %.2f ms CPU/frame with the pool, %.2f ms on one thread; ratio %.2f (target <= 1.2)\n",
                    1e3 * g.pacedCpuPool, 1e3 * g.pacedCpuOneThread, g.pacedCpuPool / g.pacedCpuOneThread);
    }
    if (g.oneFps > 0 && g.eightFps > 0) {
        std::printf("one channel: %.1f frames/s, median %.2f ms, %.2f ms CPU/frame\n", g.oneFps, 1e3 * g.oneMedian,
                    1e3 * g.oneCpu);
        std::printf("eight channels: %.1f frames/s = %.2fx one channel (target >= 6); %.2f ms CPU/frame\n", g.eightFps,
                    g.eightFps / g.oneFps, 1e3 * g.eightCpu);
        std::printf("worst frame: %.2fx its channel's median, %.2fx the one-channel median (target <= 3); its "
                    "thread was preempted %ld times in it, and %.0f%% of all frames at least once\n",
                    g.worstOverOwnMedian, g.worstOverOneMedian, g.worstPreemptions, 100 * g.preemptedShare);
        // Eight busy channels leave each about one core, so neither of the last two figures
        // can beat what one channel gains from the pool alone: with a speed-up s over one
        // thread, eight channels reach at most 8/s times its throughput, and their frames
        // take about s times its median.
        if (g.oneThreadFps > 0) {
            const double s = g.oneFps / g.oneThreadFps;
            std::printf("one channel on one thread: %.1f frames/s; the pool speeds one channel up %.2fx, so eight "
                        "channels can reach at most %.2fx one channel\n",
                        g.oneThreadFps, s, 8 / s);
            std::printf("eight channels: %.2fx one channel on one thread\n", g.eightFps / g.oneThreadFps);
        }
    }
    return 0;
}
