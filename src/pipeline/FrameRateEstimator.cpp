/*
 * Turns arrival times into a steady frame rate. record() keeps the latest stamps in a ring, and
 * rate() averages over them, snaps the result and replaces a reported rate only after a differing
 * one has persisted across calls.
 */
#include "pipeline/FrameRateEstimator.h"

#include <cmath>

namespace veltrin {

FrameRateEstimator::FrameRateEstimator(std::shared_ptr<Clock> clock) : m_clock(std::move(clock)) {}

void FrameRateEstimator::record(double arrival) {
    std::lock_guard lock(m_lock);
    if (m_count < maxStamps) {
        m_stamps[(m_first + m_count++) % maxStamps] = arrival;
    } else {
        m_stamps[m_first] = arrival;
        m_first = (m_first + 1) % maxStamps;
    }
}

double FrameRateEstimator::rate() {
    std::lock_guard lock(m_lock);
    if (m_count < 60) return m_reported;
    const double first = m_stamps[m_first];
    const double last = m_stamps[(m_first + m_count - 1) % maxStamps];
    if (!(last > first)) return m_reported;
    // Stamps bound intervals, hence the minus one: 61 stamps over 2 s give 30.
    const double snapped = snap(double(m_count - 1) / (last - first));
    if (m_reported == 0) return m_reported = snapped;
    if (std::abs(snapped - m_reported) / m_reported < 0.02) {
        // Falling back near the reported rate discards the candidate, so its two seconds start
        // again.
        m_candidate = 0;
        return m_reported;
    }
    const double now = m_clock->now();
    // Zero means no candidate; one that moves by 2 % or more restarts the wait.
    if (m_candidate == 0 || std::abs(snapped - m_candidate) / m_candidate >= 0.02) {
        m_candidate = snapped;
        m_candidateSince = now;
    } else if (now - m_candidateSince > 2.0) {
        m_reported = snapped;
        m_candidate = 0;
    }
    return m_reported;
}

double FrameRateEstimator::snap(double value) {
    if (!(value > 0)) return 0;
    double best = standardRates[0];
    for (double rate : standardRates) {
        if (std::abs(rate - value) < std::abs(best - value)) best = rate;
    }
    if (std::abs(best - value) / best < 0.03) return best;
    return std::round(value * 100) / 100;
}

}  // namespace veltrin
