#pragma once
// Time source for everything that schedules or measures: monotonic seconds as double.
// Production code takes a std::shared_ptr<Clock> (defaulting to Clock::system()), tests
// pass a ManualClock and advance it, so no test ever sleeps.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/CallbackList.h"

namespace veltrin {

class Clock {
public:
    virtual ~Clock() = default;
    /// Monotonic seconds. [[thread_safe]]
    virtual double now() const = 0;
    /// True for clocks that only move when told to (tests); waiters must not time out on them.
    virtual bool isManual() const { return false; }

    /// Wakers are called after the clock jumps, so queues waiting for a due time re-check it.
    /// Returns a token for removeWaker. Real clocks never call them.
    virtual uint64_t addWaker(std::function<void()>) { return 0; }
    virtual void removeWaker(uint64_t) {}

    /// The process's monotonic clock (CLOCK_MONOTONIC), shared.
    static std::shared_ptr<Clock> system();
};

class SteadyClock final : public Clock {
public:
    double now() const override;
};

/// A clock that stands still until advanced. [[thread_safe]]
class ManualClock final : public Clock {
public:
    explicit ManualClock(double start = 0.0) : m_now(start) {}
    double now() const override;
    bool isManual() const override { return true; }
    void advance(double seconds);
    void set(double seconds);

    uint64_t addWaker(std::function<void()> waker) override;
    void removeWaker(uint64_t token) override;

private:
    mutable std::mutex m_lock;
    double m_now;
    CallbackList<> m_wakers;
};

}  // namespace veltrin
