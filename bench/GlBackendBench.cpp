// The renderer's standard route and passthrough on the GL backend at 720p and 1080p, with
// R (a BGRA copy of the same frame) measured in the same run. On a machine whose GL is a
// software renderer (llvmpipe) the GL backend is forced and the figures only show that
// renderer's speed, not a GPU's: the run says so. Each frame waits for its read-back, so a
// figure is the full latency of a frame.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "render/GlBackend.h"
#include "render/MatteRenderer.h"
#include "support/TimeReporter.h"

namespace veltrin {
namespace {

struct Size {
    int width, height;
};
Size sizeOf(int lines) { return lines == 1080 ? Size{1920, 1080} : Size{1280, 720}; }

PixelBufferRef picture(Size s) {
    auto buffer = PixelBuffer::create(s.width, s.height, PixelFormat::bgra);
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            uint8_t* p = buffer->row(y) + size_t(x) * 4;
            p[0] = uint8_t(x), p[1] = uint8_t(150 + (x / 6 % 2) * 40), p[2] = uint8_t(y), p[3] = 255;
        }
    return buffer;
}

PixelBufferRef personMask(Size s) {
    const int w = s.width / 4, h = s.height / 4;
    auto buffer = PixelBuffer::create(w, h, PixelFormat::oneComponent8);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float dx = (x - w * 0.5f) / (w * 0.15f), dy = (y - h * 0.55f) / (h * 0.4f);
            buffer->row(y)[x] = dx * dx + dy * dy < 1.0f ? 255 : 0;
        }
    return buffer;
}

std::shared_ptr<GlBackend> backend() {
    static const auto instance = [] {
        GlBackend::Options options;
        options.allowSoftware = true;
        return std::make_shared<GlBackend>(options);
    }();
    return instance;
}

void BM_R(benchmark::State& state) {
    const Size s = sizeOf(int(state.range(0)));
    const auto from = picture(s);
    auto to = PixelBuffer::create(s.width, s.height, PixelFormat::bgra);
    for (auto _ : state) {
        for (int y = 0; y < s.height; ++y) std::memcpy(to->row(y), from->row(y), size_t(s.width) * 4);
        benchmark::DoNotOptimize(to->row(0));
    }
}
BENCHMARK(BM_R)->Arg(720)->Arg(1080)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg 0: lines; arg 1: 1 standard route, 0 passthrough.
void BM_GlRoute(benchmark::State& state) {
    const Size s = sizeOf(int(state.range(0)));
    if (!backend()->makeQueue() || !backend()->loadLibrary()) {
        state.SkipWithError("no GL context");
        return;
    }
    MatteRenderer renderer(backend());
    ChannelSettings settings = ChannelSettings{}.forProcessing();
    const auto source = picture(s);
    const auto mask = state.range(1) ? personMask(s) : nullptr;
    for (auto _ : state) {
        renderer.process(source, mask, nullptr, nullptr, 1.0f, settings);
        renderer.inFlightBuffer()->waitUntilCompleted();
        renderer.rotateOutputBuffer();
    }
    state.counters["gpu_ms"] = renderer.lastGPUMilliseconds();
}
BENCHMARK(BM_GlRoute)->Args({720, 0})->Args({720, 1})->Args({1080, 1})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace veltrin

int main(int argc, char** argv) {
    using namespace veltrin;
    benchmark::Initialize(&argc, argv);
    bench::TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::string renderer = backend()->rendererName();
    std::printf("\nGL renderer: %s\n", renderer.empty() ? "(none)" : renderer.c_str());
    if (GlBackend::isSoftwareRenderer(renderer))
        std::printf("This is a software renderer: the figures below are not a GPU's speed and cannot be "
                    "measured on this machine.\n");
    for (int lines : {720, 1080}) {
        const auto r = reporter.milliseconds("BM_R/" + std::to_string(lines));
        if (!r) continue;
        std::printf("%dp: R (BGRA copy) %.3f ms\n", lines, *r);
        for (int route : {0, 1}) {
            const auto ms = reporter.milliseconds("BM_GlRoute/" + std::to_string(lines) + "/" + std::to_string(route));
            if (ms) std::printf("  %s %9.1f ms = %7.1f R\n", route ? "standard route" : "passthrough   ", *ms, *ms / *r);
        }
    }
    benchmark::Shutdown();
    return 0;
}
