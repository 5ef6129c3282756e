// MattePipeline: closing a statistics window, worker probing and the latency need.
#include <algorithm>
#include <vector>

#include "pipeline/MattePipeline.h"
#include "pipeline/SyncClock.h"

namespace veltrin {

namespace {
// Upper limit on how many recent latencies count towards the sync need and the low-latency median,
// however many the ring holds.
constexpr size_t latencyWindow = 90;

// The last `count` values of a ring whose oldest value sits at `first`, sorted ascending.
void lastSorted(const std::vector<double>& ring, size_t first, size_t count, std::vector<double>& out) {
    out.clear();
    const size_t take = std::min(count, ring.size());
    // `i` counts from the oldest value, so the loop covers the newest `take`: with 100 values and
    // `first` = 30, it runs from ring[40] round to ring[29].
    for (size_t i = ring.size() - take; i < ring.size(); ++i) out.push_back(ring[(first + i) % ring.size()]);
    std::sort(out.begin(), out.end());
}
}  // namespace

// Closes the window under `m_lock`: figures first, then the worker decision, then the counters go
// back to zero. The latency ring and worker count carry over.
MattePipeline::Evaluation MattePipeline::evaluate() {
    thread_local std::vector<double> sorted;
    std::lock_guard lock(m_lock);
    const double now = m_clock->now();
    const double elapsed = std::max(now - m_windowStart, 0.001);

    Evaluation figures;
    // A frame may arrive in one window and be lost in the next, so the share is capped at 1.
    figures.dropRate = m_arrived > 0 ? std::clamp(double(m_dropped) / double(m_arrived), 0.0, 1.0) : 0.0;
    figures.avgLatencyMs = m_emitted > 0 ? m_latencyTotal / double(m_emitted) : 0.0;
    figures.avgInferenceMs = m_inferenceCount > 0 ? m_inferenceTotal / double(m_inferenceCount) : 0.0;
    const double throughput = double(m_accepted) / elapsed;

    if (m_probing) {
        // Judges the worker added at an earlier close. From 20 frames a second it must reach 22,
        // or it is taken away and the cap drops to the remaining count, which stops the same probe
        // from starting again.
        if (throughput < 1.1 * m_throughputBeforeProbe) {
            m_activeWorkers = std::max(1, m_activeWorkers - 1);
            m_effectiveCap = m_activeWorkers;
        }
        m_probing = false;
    } else if (!m_roundRobin && figures.dropRate > 0.03 && m_activeWorkers < std::min(m_effectiveCap, m_maxWorkers)) {
        m_throughputBeforeProbe = throughput;
        ++m_activeWorkers;
        m_probing = true;
    }

    double need = 0;
    if (m_recentLatencies.size() >= 5) {
        lastSorted(m_recentLatencies, m_recentFirst, latencyWindow, sorted);
        const double median = sorted[sorted.size() / 2];
        // Outliers are cut before the 95% point is taken. A median of 20 ms keeps values up to 82
        // ms; if 80 remain, index 76 is chosen and converted to seconds. With a non-negative
        // median at least one value stays, so `kept - 1` cannot wrap.
        const auto kept = size_t(std::upper_bound(sorted.begin(), sorted.end(), 4 * median + 2) - sorted.begin());
        need = sorted[std::min(kept - 1, size_t(double(kept) * 0.95))] / 1000.0;
    }
    m_syncClock.report(m_id, m_syncGroup, need);
    m_syncClock.update();

    if (m_lowLatency && !m_recentLatencies.empty()) {
        lastSorted(m_recentLatencies, m_recentFirst, latencyWindow, sorted);
        figures.delayMs = sorted[sorted.size() / 2];
    } else {
        figures.delayMs = m_syncClock.delay(m_syncGroup) * 1000.0;
    }
    figures.repeatRate = m_arrived > 0 ? std::clamp(double(m_repeated) / double(m_arrived), 0.0, 1.0) : 0.0;
    // `m_probing` is read after the step above, so a window that has just started a probe does not
    // count as saturated.
    figures.saturated =
        figures.dropRate > 0.05 && !m_probing && m_activeWorkers >= std::min(m_effectiveCap, m_maxWorkers);
    figures.outputFps = double(m_emitted) / elapsed;
    figures.workers = m_activeWorkers;

    m_windowStart = now;
    m_arrived = m_accepted = m_dropped = m_emitted = m_repeated = m_inferenceCount = 0;
    m_latencyTotal = m_inferenceTotal = 0;
    return figures;
}

}  // namespace veltrin
