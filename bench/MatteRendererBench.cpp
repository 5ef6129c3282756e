// The renderer's routes on the fast CPU backend at 1080p and 720p, each as a ratio to R, a
// BGRA copy of the same frame in parallel bands measured in the same run. Six scenes are
// copied into as many frames (with their masks) as it takes to outgrow the last-level cache
// the machine reports, and used in turn, so that a frame is not in cache when it is read, as
// a camera frame is not. The run ends with the route and per-pass figures (median ms, p95
// ms, ratio to R) and the heap allocations per frame after warm-up.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/Parallel.h"
#include "render/CpuBackend.h"
#include "render/MatteRenderer.h"
#include "support/TimeReporter.h"

// Every heap allocation of the process is counted, so that a route can show what it
// allocates per frame once it has warmed up.
namespace {
std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_allocatedBytes{0};
}  // namespace

// Not inlined: the compiler would otherwise pair the inlined free() with a new it cannot see.
__attribute__((noinline)) void* operator new(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_allocatedBytes.fetch_add(size, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace veltrin {
namespace {

constexpr int sceneCount = 6;

struct Size {
    int width, height;
};
Size sizeOf(int lines) { return lines == 1080 ? Size{1920, 1080} : Size{1280, 720}; }

// A stage-like picture: gradients, stripes, grain and a person that moves frame to frame.
PixelBufferRef scene(Size s, int frame) {
    auto buffer = PixelBuffer::create(s.width, s.height, PixelFormat::bgra);
    std::mt19937 rng(uint32_t(frame + 3));
    const float cx = s.width * (0.45f + 0.01f * frame), cy = s.height * 0.55f;
    const float rx = s.width * 0.15f, ry = s.height * 0.4f;
    for (int y = 0; y < s.height; ++y) {
        uint8_t* row = buffer->row(y);
        for (int x = 0; x < s.width; ++x) {
            const int grain = int(rng() % 11) - 5;
            const float dx = (x - cx) / rx, dy = (y - cy) / ry;
            const bool person = dx * dx + dy * dy < 1.0f;
            auto clampByte = [](int v) { return uint8_t(std::clamp(v, 0, 255)); };
            row[4 * x + 0] = clampByte((person ? 60 : 40 + x * 120 / s.width) + grain);
            row[4 * x + 1] = clampByte((person ? 90 + y * 60 / s.height : ((x / 24) % 2 ? 170 : 140)) + grain);
            row[4 * x + 2] = clampByte((person ? 180 : 30 + y * 100 / s.height) + grain);
            row[4 * x + 3] = 255;
        }
    }
    return buffer;
}

// The engine's mask of that person at w x h, with a soft edge.
PixelBufferRef personMask(Size s, int w, int h, int frame) {
    auto buffer = PixelBuffer::create(w, h, PixelFormat::oneComponent8);
    const float cx = s.width * (0.45f + 0.01f * frame) * w / s.width, cy = h * 0.55f;
    const float rx = w * 0.15f, ry = h * 0.4f;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float dx = (x + 0.5f - cx) / rx, dy = (y + 0.5f - cy) / ry;
            const float d = std::sqrt(dx * dx + dy * dy);
            buffer->row(y)[x] = uint8_t(std::clamp((1.05f - d) * 10.0f, 0.0f, 1.0f) * 255);
        }
    return buffer;
}

struct Inputs {
    std::vector<PixelBufferRef> frames, smallMasks, directMasks, guides, plates;
    std::vector<PixelBufferRef> copies;  // destinations of R
    int frameCount = 0;
};

// Frames and R's destinations together outgrow the last-level cache (at least 64 MB when
// the machine does not say), in whole cycles of the scenes.
int frameCountFor(Size s) {
    const long reported = sysconf(_SC_LEVEL3_CACHE_SIZE);
    const double cache = std::max(double(reported > 0 ? reported : 0), 64.0 * 1024 * 1024);
    const double perFrame = 2.0 * s.width * s.height * 4;
    const int cycles = int(std::ceil(cache / perFrame / sceneCount));
    return std::max(cycles, 1) * sceneCount;
}

PixelBufferRef copyOf(const PixelBufferRef& source) {
    auto copy = PixelBuffer::create(source->width(), source->height(), source->format());
    for (int y = 0; y < source->height(); ++y)
        std::memcpy(copy->row(y), source->row(y), size_t(source->bytesPerRow()));
    copy->copyAttachments(*source);
    return copy;
}

Inputs& inputs(int lines) {
    static std::map<int, Inputs> all;
    auto& in = all[lines];
    if (!in.frames.empty()) return in;
    const Size s = sizeOf(lines);
    const int mw = s.width / 4, mh = s.height / 4;
    for (int f = 0; f < sceneCount; ++f) {
        in.frames.push_back(scene(s, f));
        in.smallMasks.push_back(personMask(s, mw, mh, f));
        auto direct = personMask(s, s.width, s.height, f);
        direct->setAttachment("Veltrin.directAlpha", true);
        in.directMasks.push_back(direct);
        auto guide = PixelBuffer::create(mw / 8, mh / 8, PixelFormat::twoComponent8);
        for (int y = 0; y < guide->height(); ++y)
            for (int x = 0; x < guide->width(); ++x) guide->row(y)[2 * x] = 255, guide->row(y)[2 * x + 1] = 0;
        in.guides.push_back(guide);
        auto plate = PixelBuffer::create(mw, mh, PixelFormat::bgra);
        plate->fill(90);
        in.plates.push_back(plate);
    }
    in.frameCount = frameCountFor(s);
    for (int f = sceneCount; f < in.frameCount; ++f) {
        const size_t k = size_t(f % sceneCount);
        in.frames.push_back(copyOf(in.frames[k]));
        in.smallMasks.push_back(copyOf(in.smallMasks[k]));
        in.directMasks.push_back(copyOf(in.directMasks[k]));
        in.guides.push_back(copyOf(in.guides[k]));
        in.plates.push_back(copyOf(in.plates[k]));
    }
    for (int f = 0; f < in.frameCount; ++f)
        in.copies.push_back(PixelBuffer::create(s.width, s.height, PixelFormat::bgra));
    return in;
}

std::map<std::string, double> g_p95;  // by benchmark key
std::map<std::string, double> g_allocationsPerFrame;
std::map<std::string, double> g_bytesPerFrame;
std::map<std::string, std::map<std::string, double>> g_passMs;  // route/size -> pass -> median ms

double percentile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(q * double(values.size() - 1) + 0.5))];
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

double nowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// R: the same frame copied in parallel bands, on OpenCV's loop. The process's own loop
// gives a pass only as many threads as its past cost paid for, so a copy there may run on
// one thread and make every ratio look better than it is; OpenCV's loop spreads the
// bands over every core each time.
void BM_R(benchmark::State& state) {
    const int lines = int(state.range(0));
    auto& in = inputs(lines);
    int f = 0;
    for (auto _ : state) {
        const auto& src = in.frames[size_t(f)];
        const auto& dst = in.copies[size_t((f + 3) % in.frameCount)];
        const size_t bytes = size_t(src->width()) * 4;
        cv::parallel_for_(cv::Range(0, src->height()), [&](const cv::Range& rows) {
            for (int y = rows.start; y < rows.end; ++y) std::memcpy(dst->row(y), src->row(y), bytes);
        }, 64);
        benchmark::DoNotOptimize(dst->row(0));
        f = (f + 1) % in.frameCount;
    }
}
BENCHMARK(BM_R)->Arg(1080)->Arg(720)->Unit(benchmark::kMillisecond)->UseRealTime();

enum Route { P, D, G, N, Nfull, Blur };
const char* routeName(int route) {
    static const char* names[] = {"P", "D", "G", "N", "N_full", "background_blur"};
    return names[route];
}

ChannelSettings settingsFor(int route) {
    ChannelSettings s;
    s = s.forProcessing();
    if (route == Nfull) {
        s.motionHarden = 0.5f;
        s.temporalStrength = 0.5f;
        s.deflickerStrength = 0.5f;
        s.flickerHold = 2.0f;
        s.erodeRadius = -1.0f;
    }
    if (route == Blur) s.backgroundMode = BackgroundMode::blur;
    return s;
}

struct Frame {
    PixelBufferRef source, mask, guide, plate;
};
Frame frameFor(int route, Inputs& in, int f) {
    Frame fr{in.frames[size_t(f)], nullptr, nullptr, nullptr};
    if (route == D || route == Blur) fr.mask = in.directMasks[size_t(f)];
    if (route == G || route == N || route == Nfull) fr.mask = in.smallMasks[size_t(f)];
    if (route == G) fr.guide = in.guides[size_t(f)], fr.plate = in.plates[size_t(f)];
    return fr;
}

std::string key(const char* what, int route, int lines) {
    return std::string(what) + "/" + routeName(route) + "/" + std::to_string(lines);
}

void BM_Route(benchmark::State& state) {
    const int route = int(state.range(0)), lines = int(state.range(1));
    auto& in = inputs(lines);
    MatteRenderer renderer(std::make_shared<CpuBackend>());
    const ChannelSettings settings = settingsFor(route);
    int f = 0;
    auto once = [&] {
        const Frame fr = frameFor(route, in, f);
        renderer.process(fr.source, fr.mask, fr.guide, fr.plate, 1.0f, settings);
        renderer.inFlightBuffer()->waitUntilCompleted();
        renderer.rotateOutputBuffer();
        renderer.dropFrameResources();
        f = (f + 1) % in.frameCount;
    };
    for (int i = 0; i < 2 * in.frameCount; ++i) once();  // warm-up: sizes, scratch, pools
    const uint64_t allocationsBefore = g_allocations.load();
    const uint64_t bytesBefore = g_allocatedBytes.load();
    int frames = 0;
    std::vector<double> times;
    times.reserve(size_t(state.max_iterations));
    for (auto _ : state) {
        const double start = nowMs();
        once();
        times.push_back(nowMs() - start);
        ++frames;
    }
    g_allocationsPerFrame[key("BM_Route", route, lines)] = double(g_allocations.load() - allocationsBefore) / std::max(frames, 1);
    g_bytesPerFrame[key("BM_Route", route, lines)] = double(g_allocatedBytes.load() - bytesBefore) / std::max(frames, 1);
    g_p95[key("BM_Route", route, lines)] = percentile(times, 0.95);
    state.SetLabel(std::string(routeName(route)) + " on " + renderer.backendName());
}
BENCHMARK(BM_Route)
    ->ArgsProduct({{P, D, G, N, Nfull, Blur}, {1080, 720}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The work of a frame on one band, as the CPU time of the thread that runs it: on a busy
// machine the wall time of parallel bands says more about the other processes than about
// the code. Compared with R1, the same copy on one band.
double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

void BM_R1(benchmark::State& state) {
    auto& in = inputs(int(state.range(0)));
    int f = 0;
    for (auto _ : state) {
        const double start = threadCpuMs();
        const auto& src = in.frames[size_t(f)];
        const auto& dst = in.copies[size_t((f + 3) % in.frameCount)];
        for (int y = 0; y < src->height(); ++y) std::memcpy(dst->row(y), src->row(y), size_t(src->width()) * 4);
        benchmark::DoNotOptimize(dst->row(0));
        state.SetIterationTime((threadCpuMs() - start) * 1e-3);
        f = (f + 1) % in.frameCount;
    }
}
BENCHMARK(BM_R1)->Arg(1080)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_RouteOneBand(benchmark::State& state) {
    const int route = int(state.range(0)), lines = int(state.range(1));
    auto& in = inputs(lines);
    MatteRenderer renderer(std::make_shared<CpuBackend>(1));
    const ChannelSettings settings = settingsFor(route);
    int f = 0;
    auto once = [&] {
        const Frame fr = frameFor(route, in, f);
        const double start = threadCpuMs();
        renderer.process(fr.source, fr.mask, fr.guide, fr.plate, 1.0f, settings);
        const double ms = threadCpuMs() - start;
        renderer.rotateOutputBuffer();
        renderer.dropFrameResources();
        f = (f + 1) % in.frameCount;
        return ms;
    };
    for (int i = 0; i < 2 * in.frameCount; ++i) once();  // warm-up: sizes, scratch, pools
    for (auto _ : state) state.SetIterationTime(once() * 1e-3);
    state.SetLabel(routeName(route));
}
BENCHMARK(BM_RouteOneBand)
    ->ArgsProduct({{G, N, Nfull}, {1080}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// Each pass of a route's graph on its own, to show the slowest.
// With a third argument 1, on one band, timed by the thread's CPU time (see BM_R1).
void BM_Passes(benchmark::State& state) {
    const int route = int(state.range(0)), lines = int(state.range(1));
    const bool oneBand = state.range(2) == 1;
    auto& in = inputs(lines);
    auto backend = oneBand ? std::make_shared<CpuBackend>(1) : std::make_shared<CpuBackend>();
    auto now = oneBand ? threadCpuMs : nowMs;
    MatteRenderer renderer(backend);
    const ChannelSettings settings = settingsFor(route);
    std::map<std::string, std::vector<double>> times;
    int f = 0;
    for (auto _ : state) {
        const Frame fr = frameFor(route, in, f);
        renderer.process(fr.source, fr.mask, fr.guide, fr.plate, 1.0f, settings);
        const auto& passes = renderer.inFlightBuffer()->passes();
        for (size_t i = 0; i < passes.size();) {
            const double start = now();
            const int used = backend->runPass(passes, i);
            const double ms = now() - start;
            char label[96];
            std::snprintf(label, sizeof label, "%02zu %s%s", i,
                          passes[i].type == Pass::Type::copy ? "copy" : std::string(kernelName(passes[i].kernel)).c_str(),
                          used > 1 ? (" (+" + std::to_string(used - 1) + ")").c_str() : "");
            times[label].push_back(ms);
            i += size_t(used);
        }
        renderer.rotateOutputBuffer();
        renderer.dropFrameResources();
        f = (f + 1) % in.frameCount;
    }
    auto& out = g_passMs[key(oneBand ? "BM_Passes_one_band" : "BM_Passes", route, lines)];
    for (auto& [label, values] : times) out[label] = median(values);
}
BENCHMARK(BM_Passes)
    ->ArgsProduct({{G, N, Nfull, Blur}, {1080}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(30);

}  // namespace
}  // namespace veltrin

namespace {
// Said before and after the figures, so that nobody quotes numbers of an unoptimised build.
void warnWhenUnoptimised() {
    const std::string warning = veltrin::CpuBackend::kernelBuildWarning();
    if (warning.empty()) return;
    std::fprintf(stderr, "\n*** WARNING: %s: these figures say nothing about the renderer's speed. "
                         "Build with -DCMAKE_BUILD_TYPE=Release or RelWithDebInfo. ***\n\n", warning.c_str());
}
}  // namespace

int main(int argc, char** argv) {
    using namespace veltrin;
    warnWhenUnoptimised();
    return bench::runWithReporter(argc, argv, [](const bench::TimeReporter& reporter) {
        warnWhenUnoptimised();
        struct Target {
            int route;
            double ratio, p95;
        } targets[] = {{P, 6, 0}, {D, 12, 0}, {G, 24, 0}, {N, 30, 45}, {Nfull, 30, 45}, {Blur, 0, 0}};
        for (int lines : {1080, 720}) {
            const auto r = reporter.milliseconds("BM_R/" + std::to_string(lines));
            if (!r) continue;
            std::printf("\n%dp: R (BGRA copy in parallel bands) %.3f ms\n", lines, *r);
            for (const auto& t : targets) {
                const std::string k = "BM_Route/" + std::to_string(t.route) + "/" + std::to_string(lines);
                const auto ms = reporter.milliseconds(k);
                if (!ms) continue;
                const double p95 = g_p95[key("BM_Route", t.route, lines)];
                std::printf("  route %-7s %7.3f ms = %5.2f R", routeName(t.route), *ms, *ms / *r);
                // Route D with a blurred background: its blur's own target is in the passes.
                if (t.ratio > 0) std::printf(" (target <= %.0f R)", t.ratio);
                std::printf("; p95 %7.3f ms = %5.2f R", p95, p95 / *r);
                if (t.p95 > 0) std::printf(" (target <= %.0f R)", t.p95);
                std::printf("; heap per frame: %.0f allocations, %.1f KB\n",
                            g_allocationsPerFrame[key("BM_Route", t.route, lines)],
                            g_bytesPerFrame[key("BM_Route", t.route, lines)] / 1024.0);
            }
            // One-band figures are ratios to R1, the copy on one band.
            const auto r1 = reporter.milliseconds("BM_R1/" + std::to_string(lines));
            if (r1) std::printf("  R1 (BGRA copy on one band, thread CPU time) %.3f ms\n", *r1);
            for (int route : {G, N, Nfull}) {
                const auto ms = reporter.milliseconds("BM_RouteOneBand/" + std::to_string(route) + "/" + std::to_string(lines));
                if (ms && r1) std::printf("  route %-7s on one band %7.3f ms = %6.2f R1\n", routeName(route), *ms, *ms / *r1);
            }
            const std::string suffix = lines == 1080 ? "/1080" : "/720";
            for (const auto& [name, passes] : g_passMs) {
                if (!name.ends_with(suffix)) continue;
                const bool oneBand = name.starts_with("BM_Passes_one_band");
                if (oneBand && !r1) continue;
                const double unit = oneBand ? *r1 : *r;
                const char* unitName = oneBand ? "R1" : "R";
                double total = 0;
                for (const auto& [label, ms] : passes) total += ms;
                std::printf("  %s: passes total %.3f ms = %.2f %s\n", name.c_str(), total, total / unit, unitName);
                for (const auto& [label, ms] : passes)
                    std::printf("    %-40s %7.3f ms = %5.2f %s\n", label.c_str(), ms, ms / unit, unitName);
            }
        }
    });
}
