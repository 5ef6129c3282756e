/*
 * Holds two values per source under one lock: the highest arrival time reported and the clock time
 * of the last report. The report's age decides whether to wait at all, the arrival when to stop. A
 * report wakes the waiters of every source, and each re-checks its own.
 */
#include "pipeline/FrameSync.h"

#include <algorithm>
#include <chrono>

namespace veltrin {

FrameSync& FrameSync::shared() {
    static FrameSync* const sync = new FrameSync(Clock::system());
    return *sync;
}

FrameSync::FrameSync(std::shared_ptr<Clock> clock) : m_clock(std::move(clock)) {
    // A manual clock only moves when told; waiters re-check their deadline when it does.
    m_waker = m_clock->addWaker([this] {
        // Without the lock this wake could fall between a waiter's deadline check and its untimed
        // wait, and be lost.
        std::lock_guard lock(m_lock);
        m_condition.notify_all();
    });
}

FrameSync::~FrameSync() { m_clock->removeWaker(m_waker); }

void FrameSync::keyedRendered(const std::string& source, double arrival) {
    {
        std::lock_guard lock(m_lock);
        auto [last, inserted] = m_keyedLast.try_emplace(source, arrival);
        // An older arrival reported late still renews the seen time but cannot move the source
        // back.
        if (!inserted) last->second = std::max(last->second, arrival);
        m_keyedSeen.insert_or_assign(source, m_clock->now());
    }
    m_condition.notify_all();
}

bool FrameSync::waitForKeyed(const std::string& source, double arrival) {
    std::unique_lock lock(m_lock);
    const auto seen = m_keyedSeen.find(source);
    const double now = m_clock->now();
    if (seen == m_keyedSeen.end() || now - seen->second >= keyedRecentSeconds) return true;

    const double deadline = now + waitSeconds;
    auto lastRendered = [&] {
        const auto last = m_keyedLast.find(source);
        return last == m_keyedLast.end() ? -1.0 : last->second;
    };
    // For arrival 10.000, a report of 9.997 ends the wait, while one of 10.005 makes the result
    // false.
    while (std::max(lastRendered(), 0.0) < arrival - toleranceSeconds) {
        const double remaining = deadline - m_clock->now();
        if (remaining <= 0) return true;
        if (m_clock->isManual()) {
            m_condition.wait(lock);
        } else {
            // wait_for measures on the steady clock, like the deadline itself.
            m_condition.wait_for(lock, std::chrono::duration<double>(remaining));
        }
    }
    return !(lastRendered() > arrival + toleranceSeconds);
}

}  // namespace veltrin
