/*
 * Turns measured frame times into grid switches. record() fills two queues in step, and decide()
 * tests the latest samples for a step down before it considers the whole queue for a step up, so
 * slowness wins over any forecast. The caller has to report a switch it made through didSwitch(),
 * which empties the queues and restarts the settling count and the spacing.
 */
#include "matte/VeltrinGridAdaptation.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/TextFormat.h"

namespace veltrin {

namespace {
constexpr double stepDownMedian = 15.5;     // ms, whole call
constexpr double stepDownGridP90 = 14.5;    // ms, prediction and filter
constexpr double stepUpPredicted = 15.0;    // ms, whole call on the larger grid
constexpr double stepUpGridLimit = 13.0;    // ms, prediction and filter on the larger grid
constexpr double stepDownSpacing = 1.0;     // s since the last switch
constexpr double stepUpSpacing = 10.0;      // s since the last switch
constexpr double bounceWindow = 30.0;       // s: a step down this soon after a step up…
constexpr double bounceBlock = 300.0;       // s: …keeps the engine from stepping up this long
}  // namespace

void VeltrinGridAdaptation::record(double total, double grid) {
    ++m_framesSinceSwitch;
    // The first 30 frames after a switch are counted but not stored; as decide() needs 30 samples,
    // its next answer takes at least 60 frames.
    if (m_framesSinceSwitch <= settleFrames) return;
    m_totals.push_back(total);
    m_gridParts.push_back(grid);
    while (m_totals.size() > keptSamples) m_totals.pop_front();
    while (m_gridParts.size() > keptSamples) m_gridParts.pop_front();
}

std::optional<VeltrinGridAdaptation::Switch> VeltrinGridAdaptation::decide(
    Veltrin::Grid current, double now, const std::function<bool(Veltrin::Grid)>& isLoaded) {
    if (m_totals.size() < recentSamples) return std::nullopt;
    // With 30 samples the median is sorted element 14 and the 90th percentile element 26, as ⌊29 ·
    // 0.9⌋ = 26.
    const double p50 = percentile(m_totals.end() - recentSamples, m_totals.end(), 0.5);
    const double g90 = percentile(m_gridParts.end() - recentSamples, m_gridParts.end(), 0.9);

    if (p50 > stepDownMedian || g90 > stepDownGridP90) {
        if (!(now - m_lastSwitch > stepDownSpacing)) return std::nullopt;
        const auto target = Veltrin::smaller(current);
        if (!target || !isLoaded(*target)) return std::nullopt;
        // A step up at 100 s undone at 120 s blocks further steps up until 420 s.
        if (now - m_lastStepUp < bounceWindow) m_stepUpBlockedUntil = now + bounceBlock;
        return Switch{*target, formatText("median %.1f ms, grid p90 %.1f ms", {p50, g90})};
    }

    if (m_totals.size() < keptSamples || !(now - m_lastSwitch > stepUpSpacing) || now < m_stepUpBlockedUntil) {
        return std::nullopt;
    }
    const auto target = Veltrin::larger(current);
    if (!target || !isLoaded(*target)) return std::nullopt;
    const double ratio = cost(*target) / cost(current);
    const double t90 = percentile(m_totals.begin(), m_totals.end(), 0.9);
    const double g90All = percentile(m_gridParts.begin(), m_gridParts.end(), 0.9);
    // Only the grid part grows with the grid. From fast to mid with t90 = 8 ms and g90All = 5 ms,
    // the forecast is 8 + 0.9 · 5 = 12.5 ms and the grid part 9.5 ms, so both limits hold.
    const double predicted = t90 + (ratio - 1.0) * g90All;
    if (!(predicted < stepUpPredicted && ratio * g90All < stepUpGridLimit)) return std::nullopt;
    m_lastStepUp = now;
    return Switch{*target, formatText("p90 %.1f ms -> ~%.1f ms", {t90, predicted})};
}

void VeltrinGridAdaptation::didSwitch(double now) {
    m_totals.clear();
    m_gridParts.clear();
    m_framesSinceSwitch = 0;
    m_lastSwitch = now;
}

double VeltrinGridAdaptation::cost(Veltrin::Grid grid) {
    switch (grid) {
    case Veltrin::Grid::fast: return 1.0;
    case Veltrin::Grid::mid: return 1.9;
    case Veltrin::Grid::hd: return 3.0;
    }
    return 1.0;
}

double VeltrinGridAdaptation::percentile(std::deque<double>::const_iterator first,
                                         std::deque<double>::const_iterator last, double p) {
    // Sorting a copy leaves the queues in arrival order, which trimming and the recent window rely
    // on.
    std::vector<double> sorted(first, last);
    if (sorted.empty()) return 0.0;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    const auto index = size_t(std::floor(double(n - 1) * p));
    return sorted[std::min(n - 1, index)];
}

}  // namespace veltrin
