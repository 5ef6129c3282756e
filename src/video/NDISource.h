#pragma once
// The source of kind "ndi": receives one NDI sender through the NDI bridge and delivers its
// frames as BGRA pixel buffers.
//
// The descriptor's identifier is the full NDI name as discovery found it; the receiver
// connects to exactly that name. A thread named "ndi.recv" waits up to 100 ms at a time for a
// frame, copies it into a pooled buffer (BGRA as it comes, BGRX with its alpha made opaque,
// UYVY and NV12 converted as a camera's frames are), gives the runtime's frame back at once
// and delivers the copy with the clock's time. 50 steps in a row without a usable frame
// (about 5 s of silence) report serverNotFound once; frames that come back end the silence
// and the next one is reported again. The loop keeps receiving throughout, so a sender that
// returns flows again without a restart.
//
// A runtime that never returns from a capture: the receive thread is detached and ends
// whenever the capture does, touching neither the source nor its handlers if the source is
// gone by then. A source name has at most maxReceiveThreads receive threads in the whole
// process, stuck ones included: a start beyond that fails (serverNotFound) until one ends,
// so a channel that keeps reopening a stuck sender cannot pile threads up.
//
// Threads: start() and stop() come from the registry's caller. The receive thread is the only
// user of its receiver and destroys it itself; it delivers onFrame and onFailure. stop() ends
// the loop and waits for it at most 1 s (a capture returns within 100 ms), and not at all for
// a loop inside a capture that has already run past stuckCaptureSeconds by the clock; a loop
// that outlives the wait sees the changed generation and ends without delivering. Neither
// stop() nor the destructor ever waits for a stuck capture. No callback runs after stop()
// returns. The source must not be destroyed from inside its own handlers.
//
// Errors: start() throws SourceError ndiUnavailable without a runtime and serverNotFound
// when the runtime refuses the receiver or the source's receive threads are all stuck. A
// frame that cannot be copied or converted is dropped (a format the converter refuses is
// logged once a run).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/Clock.h"
#include "video/VideoSource.h"

namespace veltrin {

class NDISource final : public VideoSource {
public:
    static constexpr int starvedLimit = 50;
    static constexpr uint32_t captureTimeoutMs = 100;
    static constexpr int maxReceiveThreads = 2;
    /// A capture this long past its start (clock seconds) is stuck in the runtime.
    static constexpr double stuckCaptureSeconds = 1.0;

    explicit NDISource(SourceDescriptor descriptor, std::shared_ptr<Clock> clock = Clock::system());
    ~NDISource() override;

    bool isRunning() const override;
    void start() override;
    void stop() override;

    /// Receive threads alive in the process for the NDI name `identifier`. [[thread_safe]]
    static int receiveThreads(const std::string& identifier);

private:
    struct Run;
    struct Link;

    static void receiveLoop(const std::shared_ptr<Link>& link, const std::shared_ptr<Run>& run);
    static void receiveStep(Link& link, Run& run);
    bool isCurrent(const Run& run);
    /// Waits for a stopped loop to end: at most 1 s, not at all when it is stuck in a capture
    /// or the caller is the loop itself.
    void awaitLoop(const std::shared_ptr<Run>& run);

    const std::shared_ptr<Clock> m_clock;
    /// The loops' way back to this source; cut by the destructor.
    const std::shared_ptr<Link> m_link;

    mutable std::mutex m_stateLock;  // guards everything below
    bool m_shouldRun = false;
    uint64_t m_generation = 0;
    std::shared_ptr<Run> m_current;  ///< the running loop's state (receiver, token, end signal)
    std::shared_ptr<Run> m_lastStopped;  ///< the loop stop() last ended, for the destructor
};

}  // namespace veltrin
