#pragma once
// FrameSync: lets a channel that shows a source unkeyed (passthrough) hold its frame until
// the keyed channel of the same source has rendered the same frame, so both leave together.
//
// The keyed side reports each rendered arrival time; the waiting side draws at once when no
// keyed channel of that source reported within 0.5 s, else waits up to 0.3 s for the keyed
// channel to reach its frame, and drops the frame when the keyed channel is already past it.
//
// Clock: ages and the wait's deadline are on the injected monotonic Clock (a wall-clock jump
// can neither cut the wait short nor stretch it). On a manual clock the wait ends when the
// test advances the clock past the deadline.
// Threads: [[thread_safe]]; waitForKeyed blocks the calling thread (a passthrough channel's
// work queue) for at most 0.3 s of the clock.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/Clock.h"

namespace veltrin {

class FrameSync {
public:
    static constexpr double keyedRecentSeconds = 0.5;
    static constexpr double waitSeconds = 0.3;
    static constexpr double toleranceSeconds = 0.004;

    static FrameSync& shared();
    explicit FrameSync(std::shared_ptr<Clock> clock);
    ~FrameSync();
    FrameSync(const FrameSync&) = delete;
    FrameSync& operator=(const FrameSync&) = delete;

    void keyedRendered(const std::string& source, double arrival);
    /// True: draw the frame; false: drop it (the keyed channel has moved past it).
    bool waitForKeyed(const std::string& source, double arrival);

private:
    std::shared_ptr<Clock> m_clock;
    uint64_t m_waker = 0;
    std::mutex m_lock;
    std::condition_variable m_condition;
    std::map<std::string, double, std::less<>> m_keyedLast;
    std::map<std::string, double, std::less<>> m_keyedSeen;
};

}  // namespace veltrin
