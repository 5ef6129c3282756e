#pragma once
// The source of kind "ndi": receives one NDI sender through the NDI bridge and delivers its
// frames as BGRA pixel buffers.
//
// The descriptor's identifier is the full NDI name as discovery found it; the receiver
// connects to exactly that name. A thread named "ndi.recv" waits up to 100 ms at a time for a
// frame, copies it into a pooled buffer, gives the runtime's frame back at once and delivers
// the copy with the clock's time. 50 steps in a row without a usable frame (about 5 s of
// silence) report serverNotFound once; frames that come back end the silence and the next
// one is reported again. The loop keeps receiving throughout, so a sender that returns flows
// again without a restart.
//
// Threads: start() and stop() come from the registry's caller. The receive thread is the only
// user of its receiver and destroys it itself; it delivers onFrame and onFailure. stop() ends
// the loop and waits for it at most 1 s (a capture returns within 100 ms); a loop that
// outlives the wait sees the changed generation and ends without delivering, and the
// destructor joins every loop this source started. No callback runs after stop() returns.
// The source must not be destroyed from inside its own handlers.
//
// Errors: start() throws SourceError ndiUnavailable without a runtime and serverNotFound
// when the runtime refuses the receiver. A frame that cannot be copied is dropped.

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "video/VideoSource.h"

namespace veltrin {

class NDISource final : public VideoSource {
public:
    static constexpr int starvedLimit = 50;
    static constexpr uint32_t captureTimeoutMs = 100;

    explicit NDISource(SourceDescriptor descriptor, std::shared_ptr<Clock> clock = Clock::system());
    ~NDISource() override;

    bool isRunning() const override;
    void start() override;
    void stop() override;

private:
    struct Run;

    void receiveLoop(const std::shared_ptr<Run>& run);
    void receiveStep(Run& run);
    bool isCurrent(const Run& run);
    /// Joins the loops that have ended; with `all`, waits for every one (the destructor).
    void reapLoops(bool all);

    const std::shared_ptr<Clock> m_clock;

    mutable std::mutex m_stateLock;  // guards everything below
    bool m_shouldRun = false;
    uint64_t m_generation = 0;
    std::shared_ptr<Run> m_current;  ///< the running loop's state (receiver, token, end signal)
    std::vector<std::pair<std::thread, std::shared_ptr<Run>>> m_loops;  ///< not yet joined
};

}  // namespace veltrin
