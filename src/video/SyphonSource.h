#pragma once
// The source of kind "syphon": frames another application publishes through frame sharing
// on this machine, delivered as BGRA pixel buffers the right way up.
//
// It finds its server again when the publisher restarts under a new identifier (by the label
// "application — server name"), notices a server that has gone or fallen silent for more than
// silenceLimit seconds, and reports either once per silence as serverNotFound so the channel
// reconnects. Identifiers of servers known to be gone are remembered process-wide (at most
// maxDeadUUIDs, oldest dropped first) and never connected to again.
//
// Clock and threads: frame work and the once-a-second idle check run on the source's serial
// frame queue, on the injected clock (a manual clock and a manual queue in tests). The
// backend's new-frame signal only queues a pull. Shared fields live under m_stateLock; the
// backend's frame request, the copy and the frame handler run outside it. Every queued pull
// and timer carries the generation of the start that made it and does nothing once a stop or
// another start has moved the generation on. start() and stop() come from the registry.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/Clock.h"
#include "base/SerialQueue.h"
#include "pipeline/FrameCopier.h"
#include "video/VideoSource.h"
#include "video/framesharing/FrameSharingApi.h"

namespace veltrin {

class SYBClient;

class SyphonSource final : public VideoSource {
public:
    static constexpr double silenceLimit = 5.0;
    static constexpr double idleCheckInterval = 1.0;
    static constexpr size_t maxDeadUUIDs = 64;
    static constexpr const char* queueLabel = "com.ordwell.veltrin.syphon.in";

    explicit SyphonSource(SourceDescriptor descriptor, std::shared_ptr<Clock> clock = nullptr,
                          SerialQueue::Threading threading = SerialQueue::Threading::ownThread);
    ~SyphonSource() override;

    bool isRunning() const override;
    /// Connects to the server. Throws SourceError: syphonUnavailable without a backend,
    /// serverNotFound when the server is gone or the client is refused.
    void start() override;
    void stop() override;

    /// Remembers a server identifier as gone. [[thread_safe]]
    static void markDead(const std::string& uuid);
    static bool isDead(const std::string& uuid);
    static void forgetDeadForTesting();

    /// The queue frame work runs on (tests drive a manual one).
    SerialQueue& frameQueue() { return m_frameQueue; }

private:
    std::string resolveServerUUID() const;
    void pull(uint64_t token);
    void checkIdle(uint64_t token);
    PixelBufferRef copyFrame(const vfs_frame& frame);

    const std::shared_ptr<Clock> m_clock;

    mutable std::mutex m_stateLock;  // guards the fields below, up to the frame-queue ones
    std::shared_ptr<SYBClient> m_client;
    uint64_t m_generation = 0;
    double m_lastFrameTime = 0;
    bool m_reportedSilence = false;
    TimerHandle m_idleTimer;
    bool m_isRunning = false;
    bool m_firstFrameLogged = false;
    std::string m_connectedUUID;

    // Frame queue only.
    FrameCopier m_copier;

    SerialQueue m_frameQueue;  // last, so it is gone (its tasks with it) before the fields above
};

}  // namespace veltrin
