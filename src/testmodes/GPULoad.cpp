/*
 * Keeps a renderer busy on a detached thread, so that a benchmark can be timed under competing
 * load. The thread adds the wall time of each round to two totals, which the average reads under
 * the same lock. Nothing stops the thread once its loop has begun.
 */
#include "testmodes/GPULoad.h"

#include <exception>
#include <mutex>
#include <thread>

#include "base/Clock.h"

namespace veltrin::GPULoad {

namespace {

std::mutex& lock() {
    static auto* const mutex = new std::mutex;  // never destroyed: the thread outlives static destructors
    return *mutex;
}
double total = 0.0;  // guarded by lock()
double count = 0.0;  // guarded by lock()

void loadLoop(const RendererBackend& backend) {
    std::unique_ptr<BenchRenderer> renderer;
    try {
        renderer = backend.makeRenderer();
    } catch (const std::exception&) {
        return;
    }
    const PixelBufferRef frame = PixelBuffer::create(3840, 2160, PixelFormat::bgra);
    const PixelBufferRef mask = PixelBuffer::create(1280, 720, PixelFormat::oneComponent8);
    if (!renderer || !frame || !mask) return;
    frame->fill(90);
    mask->fill(90);
    ChannelSettings settings = ChannelSettings().forProcessing();
    settings.backgroundMode = BackgroundMode::blur;
    settings.blurSigma = 60.0f;

    const std::shared_ptr<Clock> clock = Clock::system();
    while (true) {
        const double start = clock->now();
        for (int i = 0; i < 3; ++i) {
            // Rotating after each frame gives the next one its own output buffer; the single wait
            // comes after the third.
            if (renderer->process(frame, mask, nullptr, nullptr, 1.0f, settings)) renderer->rotateOutputBuffer();
        }
        renderer->waitForFrame();
        const double elapsed = (clock->now() - start) * 1000.0;
        // The clock is read before the lock is taken, so waiting for a reader does not lengthen
        // the round.
        std::lock_guard guard(lock());
        total += elapsed;
        count += 1.0;
    }
}

}  // namespace

void start(const RendererBackend& backend) {
    // The lambda owns a copy of the backend, since the caller's may be gone while the thread still
    // runs.
    std::thread([backend] { loadLoop(backend); }).detach();
}

double averageMilliseconds() {
    std::lock_guard guard(lock());
    return count > 0.0 ? total / count : 0.0;
}

}  // namespace veltrin::GPULoad
