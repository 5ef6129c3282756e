#pragma once
// FrameRateEstimator: a channel's input frame rate from arrival times, snapped to a standard
// rate, with hysteresis: a change of 2 % or more is reported only after the new rate has held
// (within 2 % of itself) for more than 2 s. 0 until 60 arrivals are known.
//
// Clock: the hold time is measured on the injected Clock.
// Threads: record() on the source's delivery thread and rate() on the channel's work queue;
// both [[thread_safe]].

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>

#include "base/Clock.h"

namespace veltrin {

class FrameRateEstimator {
public:
    static constexpr std::array<double, 12> standardRates = {23.976, 24,    25,  29.97,  30,  48,
                                                              50,     59.94, 60,  100,    119.88, 120};
    static constexpr size_t maxStamps = 121;

    explicit FrameRateEstimator(std::shared_ptr<Clock> clock = Clock::system());

    void record(double arrival);
    double rate();

    /// The nearest standard rate when within 3 %, else the value to two decimals; 0 for
    /// anything not above 0.
    static double snap(double value);

private:
    std::shared_ptr<Clock> m_clock;
    std::mutex m_lock;
    std::array<double, maxStamps> m_stamps{};  // ring
    size_t m_first = 0;
    size_t m_count = 0;
    double m_reported = 0;
    double m_candidate = 0;
    double m_candidateSince = 0;
};

}  // namespace veltrin
