#include "base/Clock.h"

#include <time.h>

namespace veltrin {

std::shared_ptr<Clock> Clock::system() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
    return clock;
}

double SteadyClock::now() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double ManualClock::now() const {
    std::lock_guard lock(m_lock);
    return m_now;
}

void ManualClock::advance(double seconds) {
    {
        std::lock_guard lock(m_lock);
        m_now += seconds;
    }
    // Outside the lock: a waker takes its queue's lock, which may be held by a thread that
    // is reading this clock.
    m_wakers.callAll();
}

void ManualClock::set(double seconds) {
    {
        std::lock_guard lock(m_lock);
        m_now = seconds;
    }
    m_wakers.callAll();
}

uint64_t ManualClock::addWaker(std::function<void()> waker) { return m_wakers.add(std::move(waker)); }

void ManualClock::removeWaker(uint64_t token) { m_wakers.remove(token); }

}  // namespace veltrin
