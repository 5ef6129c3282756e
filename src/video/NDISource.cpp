#include "video/NDISource.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "base/PixelBufferPool.h"
#include "base/SystemLog.h"
#include "base/ThreadGuard.h"
#include "video/NDIBridge.h"

namespace veltrin {

// One receive loop: its receiver and token, fixed at start; its pool and silence count,
// touched only by the loop's thread; and the signal that it has ended and destroyed its
// receiver.
struct NDISource::Run {
    Run(void* receiver, uint64_t token) : receiver(receiver), token(token) {}

    void* const receiver;
    const uint64_t token;

    std::unique_ptr<PixelBufferPool> pool;
    int starvedTicks = 0;

    std::mutex endLock;
    std::condition_variable endSignal;
    bool ended = false;

    void markEnded() {
        std::lock_guard guard(endLock);
        ended = true;
        endSignal.notify_all();
    }
    bool waitEnded(std::chrono::milliseconds limit) {
        std::unique_lock guard(endLock);
        return endSignal.wait_for(guard, limit, [&] { return ended; });
    }
    bool hasEnded() {
        std::lock_guard guard(endLock);
        return ended;
    }
};

namespace {

// A copy of one runtime frame in a buffer of `pool`, remade when the size changes; null when
// no buffer can be had.
PixelBufferRef copyIntoPool(std::unique_ptr<PixelBufferPool>& pool, const uint8_t* data, int width, int height,
                            size_t stride) {
    if (!pool || pool->width() != width || pool->height() != height) {
        pool = std::make_unique<PixelBufferPool>(width, height, PixelFormat::bgra, 3);
    }
    PixelBufferRef buffer = pool->acquire();
    if (!buffer || !buffer->data()) return nullptr;
    const size_t rowBytes = std::min({stride, size_t(width) * 4, buffer->bytesPerRow()});
    for (int y = 0; y < height; ++y) std::memcpy(buffer->row(y), data + size_t(y) * stride, rowBytes);
    return buffer;
}

}  // namespace

NDISource::NDISource(SourceDescriptor descriptor, std::shared_ptr<Clock> clock)
    : VideoSource(std::move(descriptor)), m_clock(clock ? std::move(clock) : Clock::system()) {}

NDISource::~NDISource() {
    stop();
    reapLoops(true);
}

bool NDISource::isRunning() const {
    std::lock_guard guard(m_stateLock);
    return m_shouldRun;
}

void NDISource::start() {
    stop();
    if (!ndb_load()) throw SourceError(SourceError::Kind::ndiUnavailable);
    void* receiver = ndb_receiver_create(descriptor().identifier.c_str());
    if (!receiver) throw SourceError(SourceError::Kind::serverNotFound, descriptor().displayName);

    openDelivery();
    std::lock_guard guard(m_stateLock);
    auto run = std::make_shared<Run>(receiver, ++m_generation);
    try {
        std::thread thread([this, run] { runGuarded("NDI receiver", [&] { receiveLoop(run); }); });
        m_loops.emplace_back(std::move(thread), run);
    } catch (const std::system_error& error) {
        ndb_receiver_destroy(receiver);
        SystemLog::write(std::string("NDI: không tạo được luồng nhận: ") + error.what());
        throw SourceError(SourceError::Kind::runtimeFailure);
    }
    m_current = std::move(run);
    m_shouldRun = true;
}

void NDISource::stop() {
    std::shared_ptr<Run> run;
    bool onLoopThread = false;
    {
        std::lock_guard guard(m_stateLock);
        if (m_shouldRun) run = std::move(m_current);
        m_shouldRun = false;
        ++m_generation;
        m_current.reset();
        const auto self = std::this_thread::get_id();
        onLoopThread = std::any_of(m_loops.begin(), m_loops.end(),
                                   [&](const auto& loop) { return loop.first.get_id() == self; });
    }
    // A handler that stops its own source runs on the loop: it ends once the handler returns.
    if (run && !onLoopThread && !run->waitEnded(std::chrono::seconds(1))) {
        SystemLog::write("NDI: luồng nhận \"" + descriptor().displayName + "\" chưa dừng sau 1 giây");
    }
    closeDelivery();
    reapLoops(false);
}

bool NDISource::isCurrent(const Run& run) {
    std::lock_guard guard(m_stateLock);
    return m_shouldRun && m_generation == run.token;
}

void NDISource::receiveLoop(const std::shared_ptr<Run>& run) {
    pthread_setname_np(pthread_self(), "ndi.recv");
    while (isCurrent(*run)) receiveStep(*run);
    ndb_receiver_destroy(run->receiver);
    run->markEnded();
}

void NDISource::receiveStep(Run& run) {
    void* data = nullptr;
    int width = 0, height = 0, stride = 0;
    if (ndb_receiver_capture(run.receiver, captureTimeoutMs, &data, &width, &height, &stride) && data &&
        width > 0 && height > 0) {
        run.starvedTicks = 0;
        PixelBufferRef frame =
            copyIntoPool(run.pool, static_cast<const uint8_t*>(data), width, height, size_t(stride));
        ndb_receiver_free_frame(run.receiver);
        // A frame captured while stop() ran belongs to nobody.
        if (frame && isCurrent(run)) deliverFrame(frame, m_clock->now());
        return;
    }
    if (run.starvedTicks > starvedLimit) return;  // already reported: silent until a frame comes
    if (++run.starvedTicks == starvedLimit && isCurrent(run)) {
        deliverFailure(std::make_exception_ptr(
            SourceError(SourceError::Kind::serverNotFound, descriptor().displayName)));
    }
}

void NDISource::reapLoops(bool all) {
    std::vector<std::pair<std::thread, std::shared_ptr<Run>>> done;
    {
        std::lock_guard guard(m_stateLock);
        auto keep = std::stable_partition(m_loops.begin(), m_loops.end(),
                                          [&](auto& loop) { return !all && !loop.second->hasEnded(); });
        std::move(keep, m_loops.end(), std::back_inserter(done));
        m_loops.erase(keep, m_loops.end());
    }
    for (auto& [thread, run] : done) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

}  // namespace veltrin
