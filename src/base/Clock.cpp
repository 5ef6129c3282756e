#include "base/Clock.h"

#include <time.h>

#include <vector>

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
    wakeAll();
}

void ManualClock::set(double seconds) {
    {
        std::lock_guard lock(m_lock);
        m_now = seconds;
    }
    wakeAll();
}

uint64_t ManualClock::addWaker(std::function<void()> waker) {
    std::lock_guard lock(m_lock);
    const uint64_t token = m_nextToken++;
    m_wakers.emplace(token, std::move(waker));
    return token;
}

void ManualClock::removeWaker(uint64_t token) {
    std::lock_guard lock(m_lock);
    m_wakers.erase(token);
}

void ManualClock::wakeAll() {
    // Called outside the lock: a waker takes its queue's lock, which may be held by a
    // thread that is reading this clock.
    std::vector<std::function<void()>> wakers;
    {
        std::lock_guard lock(m_lock);
        for (auto& [token, waker] : m_wakers) wakers.push_back(waker);
    }
    for (auto& waker : wakers) waker();
}

}  // namespace veltrin
