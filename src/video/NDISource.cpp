#include "video/NDISource.h"

#include <linux/videodev2.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <thread>

#include "base/SystemLog.h"
#include "base/ThreadGuard.h"
#include "base/Utf8.h"
#include "pipeline/FrameCopier.h"
#include "video/CameraFrameConverter.h"
#include "video/NDIBridge.h"
#include "video/NDIRuntimeInterface.h"

namespace veltrin {

// The receive loops' way back to their source. A loop reaches the source only through
// with(), which keeps it alive meanwhile; the destructor cuts the link and waits for those
// uses, never for a loop inside a capture.
struct NDISource::Link {
    explicit Link(NDISource* source) : owner(source) {}

    std::mutex lock;
    std::condition_variable released;
    NDISource* owner;  // null once the source is being destroyed
    int uses = 0;

    /// Runs `use` on the source unless it is gone; false when it is.
    template <class Use> bool with(const Use& use) {
        NDISource* source = nullptr;
        {
            std::lock_guard guard(lock);
            if (!owner) return false;
            source = owner;
            ++uses;
        }
        struct Release {
            Link& link;
            ~Release() {
                std::lock_guard guard(link.lock);
                if (--link.uses == 0) link.released.notify_all();
            }
        } release{*this};
        use(*source);
        return true;
    }

    void cut() {
        std::unique_lock guard(lock);
        owner = nullptr;
        released.wait(guard, [&] { return uses == 0; });
    }
};

namespace {

// Copies of one loop's frames into BGRA buffers of its copier, whose pool follows the size,
// and a converter for the YUV formats, remade when their layout does.
class FrameCopies {
public:
    /// The frame as BGRA, or null when it cannot be had (no buffer, a layout the converter
    /// refuses: logged once for `name`).
    PixelBufferRef copy(int32_t fourCC, const uint8_t* data, int width, int height, size_t stride,
                        const std::string& name) {
        switch (fourCC) {
        case ndi::fourCCBGRA: return copyFourBytes(data, width, height, stride, false);
        case ndi::fourCCBGRX: return copyFourBytes(data, width, height, stride, true);
        case ndi::fourCCUYVY: return convert(V4L2_PIX_FMT_UYVY, data, width, height, stride, name);
        case ndi::fourCCNV12: return convert(V4L2_PIX_FMT_NV12, data, width, height, stride, name);
        default: return nullptr;  // the bridge hands out no other format
        }
    }

private:
    // BGRX's fourth byte is no alpha: the copy is made opaque.
    PixelBufferRef copyFourBytes(const uint8_t* data, int width, int height, size_t stride, bool opaque) {
        FrameCopier::Picture picture{width, height, PixelFormat::bgra};
        picture.planes[0] = {data, ptrdiff_t(stride)};
        PixelBufferRef buffer = m_copier.copy(picture);
        if (!buffer || !opaque) return buffer;
        const size_t rowBytes = std::min(stride, size_t(width) * 4);
        for (int y = 0; y < height; ++y) {
            uint8_t* row = buffer->row(y);
            for (size_t x = 3; x < rowBytes; x += 4) row[x] = 255;
        }
        return buffer;
    }

    // UYVY and NV12 (luma rows `stride` apart, the UV plane right after them at the same
    // stride) are converted as a camera's frames are, with the same limits on their layout.
    PixelBufferRef convert(uint32_t format, const uint8_t* data, int width, int height, size_t stride,
                           const std::string& name) {
        CameraFrameConverter::Layout layout{format, width, height, stride, 0};
        layout.bufferLength = CameraFrameConverter::frameBytes(layout);
        const CameraFrameConverter::Layout* current = m_converter ? &m_converter->layout() : nullptr;
        if (!current || current->pixelFormat != format || current->width != width || current->height != height ||
            current->bytesPerLine != stride) {
            std::string error;
            m_converter = CameraFrameConverter::create(layout, &error);
            if (!m_converter) {
                if (!m_refusalLogged) {
                    SystemLog::write("NDI \"" + cleanName(name) + "\": frames of " + std::to_string(width) + "x" +
                                     std::to_string(height) + " cannot be converted (" + error + "): dropped");
                    m_refusalLogged = true;
                }
                return nullptr;
            }
        }
        PixelBufferRef buffer = m_copier.acquire(width, height, PixelFormat::bgra);
        if (!buffer || !buffer->data()) return nullptr;
        if (m_converter->convert(data, layout.bufferLength, *buffer) != CameraFrameConverter::Outcome::converted) {
            return nullptr;
        }
        return buffer;
    }

    FrameCopier m_copier;
    std::unique_ptr<CameraFrameConverter> m_converter;
    bool m_refusalLogged = false;
};

}  // namespace

// One receive loop: its receiver and token, fixed at start; its copies and silence count,
// touched only by the loop's thread; when its current capture began; and the signal
// that it has ended and destroyed its receiver.
struct NDISource::Run {
    Run(void* receiver, uint64_t token, std::string identifier, std::shared_ptr<Clock> clock)
        : receiver(receiver), token(token), identifier(std::move(identifier)), clock(std::move(clock)) {}

    void* const receiver;
    const uint64_t token;
    const std::string identifier;
    const std::shared_ptr<Clock> clock;
    std::thread::id thread;  ///< set under the source's state lock before the loop can call back

    FrameCopies copies;
    int starvedTicks = 0;

    std::atomic<double> captureSince{-1.0};  ///< clock time the capture under way began; -1: none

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
    bool isStuck() const {
        const double since = captureSince.load();
        return since >= 0 && clock->now() - since > stuckCaptureSeconds;
    }
};

namespace {

// Receive threads alive per NDI name, stuck ones included, in the whole process.
struct ThreadCounts {
    std::mutex lock;
    std::map<std::string, int> live;
};

ThreadCounts& threadCounts() {
    static auto* counts = new ThreadCounts;  // detached loops may end after static destruction
    return *counts;
}

bool reserveThread(const std::string& identifier) {
    ThreadCounts& counts = threadCounts();
    std::lock_guard guard(counts.lock);
    int& live = counts.live[identifier];
    if (live >= NDISource::maxReceiveThreads) return false;
    ++live;
    return true;
}

void releaseThread(const std::string& identifier) {
    ThreadCounts& counts = threadCounts();
    std::lock_guard guard(counts.lock);
    const auto found = counts.live.find(identifier);
    if (found != counts.live.end() && --found->second <= 0) counts.live.erase(found);
}

std::string quoted(const std::string& name) { return "\"" + cleanName(name) + "\""; }

}  // namespace

NDISource::NDISource(SourceDescriptor descriptor, std::shared_ptr<Clock> clock)
    : VideoSource(std::move(descriptor)),
      m_clock(clock ? std::move(clock) : Clock::system()),
      m_link(std::make_shared<Link>(this)) {}

NDISource::~NDISource() {
    stop();
    // A loop stopped from its own handler may still be ending: its receiver goes with it.
    std::shared_ptr<Run> last;
    {
        std::lock_guard guard(m_stateLock);
        last = std::move(m_lastStopped);
    }
    if (last && !last->hasEnded()) awaitLoop(last);
    m_link->cut();
}

bool NDISource::isRunning() const {
    std::lock_guard guard(m_stateLock);
    return m_shouldRun;
}

int NDISource::receiveThreads(const std::string& identifier) {
    ThreadCounts& counts = threadCounts();
    std::lock_guard guard(counts.lock);
    const auto found = counts.live.find(identifier);
    return found == counts.live.end() ? 0 : found->second;
}

void NDISource::start() {
    stop();
    if (!ndb_load()) throw SourceError(SourceError::Kind::ndiUnavailable);
    const std::string& identifier = descriptor().identifier;
    if (!reserveThread(identifier)) {
        SystemLog::write("NDI: " + std::to_string(maxReceiveThreads) + " luồng nhận " + quoted(identifier) +
                         " còn kẹt trong thư viện NDI — chưa mở lại");
        throw SourceError(SourceError::Kind::serverNotFound, descriptor().displayName);
    }
    void* receiver = ndb_receiver_create(identifier.c_str());
    if (!receiver) {
        releaseThread(identifier);
        throw SourceError(SourceError::Kind::serverNotFound, descriptor().displayName);
    }

    openDelivery();
    std::lock_guard guard(m_stateLock);
    auto run = std::make_shared<Run>(receiver, ++m_generation, identifier, m_clock);
    try {
        // Detached: a loop stuck in the runtime must hold up neither stop() nor the destructor.
        std::thread thread([link = m_link, run] { runGuarded("NDI receiver", [&] { receiveLoop(link, run); }); });
        run->thread = thread.get_id();
        thread.detach();
    } catch (const std::system_error& error) {
        ndb_receiver_destroy(receiver);
        releaseThread(identifier);
        SystemLog::write(std::string("NDI: không tạo được luồng nhận: ") + error.what());
        throw SourceError(SourceError::Kind::runtimeFailure);
    }
    m_current = std::move(run);
    m_shouldRun = true;
}

void NDISource::stop() {
    std::shared_ptr<Run> run;
    {
        std::lock_guard guard(m_stateLock);
        if (m_shouldRun) run = std::move(m_current);
        m_shouldRun = false;
        ++m_generation;
        m_current.reset();
        if (run) m_lastStopped = run;
    }
    awaitLoop(run);
    closeDelivery();
}

void NDISource::awaitLoop(const std::shared_ptr<Run>& run) {
    // A handler that stops its own source runs on the loop: it ends once the handler returns.
    if (!run || run->thread == std::this_thread::get_id()) return;
    if (run->isStuck()) {
        SystemLog::write("NDI: luồng nhận " + quoted(descriptor().displayName) + " kẹt trong thư viện NDI — không chờ");
    } else if (!run->waitEnded(std::chrono::seconds(1))) {
        SystemLog::write("NDI: luồng nhận " + quoted(descriptor().displayName) + " chưa dừng sau 1 giây");
    }
}

bool NDISource::isCurrent(const Run& run) {
    std::lock_guard guard(m_stateLock);
    return m_shouldRun && m_generation == run.token;
}

void NDISource::receiveLoop(const std::shared_ptr<Link>& link, const std::shared_ptr<Run>& run) {
    pthread_setname_np(pthread_self(), "ndi.recv");
    // The source is reached only between captures: a capture that never returns holds it up
    // nowhere.
    bool current = true;
    while (current) {
        current = false;
        link->with([&](NDISource& source) { current = source.isCurrent(*run); });
        if (current) receiveStep(*link, *run);
    }
    ndb_receiver_destroy(run->receiver);
    releaseThread(run->identifier);
    run->markEnded();
}

void NDISource::receiveStep(Link& link, Run& run) {
    void* data = nullptr;
    int width = 0, height = 0, stride = 0;
    run.captureSince.store(run.clock->now());
    const int captured = ndb_receiver_capture(run.receiver, captureTimeoutMs, &data, &width, &height, &stride);
    run.captureSince.store(-1.0);
    if (captured && data && width > 0 && height > 0) {
        run.starvedTicks = 0;
        const PixelBufferRef frame = run.copies.copy(int32_t(ndb_receiver_frame_fourcc(run.receiver)),
                                                     static_cast<const uint8_t*>(data), width, height,
                                                     size_t(stride), run.identifier);
        ndb_receiver_free_frame(run.receiver);
        if (!frame) return;
        // A frame captured while stop() ran belongs to nobody.
        link.with([&](NDISource& source) {
            if (source.isCurrent(run)) source.deliverFrame(frame, run.clock->now());
        });
        return;
    }
    if (run.starvedTicks > starvedLimit) return;  // already reported: silent until a frame comes
    if (++run.starvedTicks != starvedLimit) return;
    link.with([&](NDISource& source) {
        if (!source.isCurrent(run)) return;
        source.deliverFailure(std::make_exception_ptr(
            SourceError(SourceError::Kind::serverNotFound, source.descriptor().displayName)));
    });
}

}  // namespace veltrin
