#pragma once
// SyncClock: one output delay per sync group (a source, or every channel in shared mode).
//
// Pipelines report their latency need; results leave at arrival plus their group's delay,
// so channels on one source (or all channels) leave together. A delay rises at once with a
// higher need and falls by 1 ms per update (about once a second; updates closer than 0.95 s are ignored), starting at the second
// consecutive update that sees a lower need. Delays are whole milliseconds, at least 1 ms
// above the need, at most 0.151 s.
//
// Needs are keyed by the pipeline's stable id (never by an address, which a new pipeline may
// reuse); a pipeline removes its need when it goes away.
//
// Clock: update() paces itself on the injected Clock.
// Threads: every call is [[thread_safe]] and holds the clock's own lock briefly; callers may
// hold their pipeline lock (lock order: pipeline, then clock). Nothing is called out.
// Errors: a need that is NaN or negative counts as 0.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/Clock.h"

namespace veltrin {

class SyncClock {
public:
    static constexpr const char* sharedKey = "*";
    /// Updates closer together are ignored. A little under a second, so that callers on a
    /// one-second cadence that runs a few milliseconds early still update every time.
    static constexpr double minUpdateSeconds = 0.95;

    static SyncClock& shared();
    explicit SyncClock(std::shared_ptr<Clock> clock);

    /// The delay for a need: whole milliseconds, 1 ms above it, capped at 0.151 s.
    static double quantise(double need);

    void setShared(bool on);
    bool isShared() const;
    /// Current delay of the group in seconds; 0.001 without an entry.
    double delay(const std::string& group) const;
    void report(uint64_t owner, const std::string& group, double need);
    void remove(uint64_t owner);
    /// Recomputes the delays, at most once per minUpdateSeconds.
    void update();

private:
    const std::string& keyLocked(const std::string& group) const;

    struct Need {
        std::string group;
        double seconds = 0;
    };
    std::shared_ptr<Clock> m_clock;
    mutable std::mutex m_lock;
    std::map<uint64_t, Need> m_needs;
    std::map<std::string, double, std::less<>> m_delays;
    bool m_sharedClock = false;
    double m_lastUpdate = 0;
    std::map<std::string, int, std::less<>> m_lowerSeconds;
};

}  // namespace veltrin
