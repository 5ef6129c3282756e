// The camera recorder on 1080p frames paced like a camera at 60 frames per second, on at most
// four CPUs (the process is pinned to the first four it may use). Target: every frame
// written, none dropped for a busy converter. Also the recorder unpaced (each frame fed as
// soon as the converter took the last), for its headroom, with the reference: one BGRA copy
// of the same frame.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/TempDir.h"
#include "testmodes/Recorder.h"

namespace {

using namespace veltrin;
using RecordCam::Recorder;

constexpr int rotation = 8;

// Camera-like pictures: a gradient with a moving textured block, so the encoder has work.
std::vector<PixelBufferRef> frames(int width, int height) {
    std::vector<PixelBufferRef> list;
    uint32_t seed = 12345;
    for (int i = 0; i < rotation; ++i) {
        auto frame = PixelBuffer::create(width, height, PixelFormat::bgra);
        for (int y = 0; y < height; ++y) {
            uint8_t* row = frame->row(y);
            for (int x = 0; x < width; ++x) {
                seed = seed * 1664525u + 1013904223u;
                const bool block = x / 240 == i && y > height / 4 && y < 3 * height / 4;
                const uint8_t grain = uint8_t((seed >> 24) & 3);  // a camera's sensor noise
                row[4 * x + 0] = uint8_t(x * 255 / width) + (block ? grain * 32 : grain);
                row[4 * x + 1] = uint8_t(y * 255 / height) + grain;
                row[4 * x + 2] = uint8_t(128 + i * 8);
                row[4 * x + 3] = 255;
            }
        }
        list.push_back(std::move(frame));
    }
    return list;
}

void pinToFourCPUs() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    cpu_set_t four;
    CPU_ZERO(&four);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 4; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &four);
            ++taken;
        }
    }
    sched_setaffinity(0, sizeof four, &four);
}

void BM_Recorder1080p60Paced(benchmark::State& state) {
    const auto pictures = frames(1920, 1080);
    const int count = int(state.range(0));
    test::TempDir folder;
    int64_t written = 0, dropped = 0;
    for (auto _ : state) {
        Recorder recorder(folder.path() / "take.mov", nullptr);
        // The first frame opens the movie and the encoder: set-up, before the camera's pace.
        recorder.append(pictures[0], 100.0);
        recorder.waitUntilTaken();
        const auto start = std::chrono::steady_clock::now() - std::chrono::microseconds(1000000 / 60);
        for (int n = 1; n < count; ++n) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(n) * 1000000 / 60));
            recorder.append(pictures[size_t(n % rotation)], 100.0 + n / 60.0);
        }
        recorder.finish();
        const Recorder::Figures figures = recorder.figures();
        written += figures.frames;
        dropped += figures.droppedBusy;
    }
    state.counters["written"] = double(written) / double(state.iterations());
    state.counters["dropped"] = double(dropped) / double(state.iterations());
    std::printf("1080p60 paced: %lld frames written, %lld dropped (nproc %ld, pinned to 4)\n",
                static_cast<long long>(written), static_cast<long long>(dropped), sysconf(_SC_NPROCESSORS_ONLN));
}
BENCHMARK(BM_Recorder1080p60Paced)->Arg(600)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Recorder1080pUnpaced(benchmark::State& state) {
    const auto pictures = frames(1920, 1080);
    test::TempDir folder;
    int64_t frames = 0;
    for (auto _ : state) {
        Recorder recorder(folder.path() / "take.mov", nullptr);
        for (int n = 0; n < 240; ++n) {
            recorder.append(pictures[size_t(n % rotation)], 100.0 + n / 60.0);
            recorder.waitUntilTaken();
        }
        recorder.finish();
        frames += recorder.figures().frames;
    }
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Recorder1080pUnpaced)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReferenceBGRACopy(benchmark::State& state) {
    const auto pictures = frames(1920, 1080);
    auto copy = PixelBuffer::create(1920, 1080, PixelFormat::bgra);
    int i = 0;
    for (auto _ : state) {
        const PixelBuffer& source = *pictures[size_t(i++ % rotation)];
        std::memcpy(copy->data(), source.data(), source.bytesPerRow() * size_t(source.height()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ReferenceBGRACopy)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    pinToFourCPUs();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
