#pragma once
// When an automatically sized own engine changes its grid: down quickly when frames get
// slow, up only after a long calm stretch and when the measured times predict that the
// larger grid still fits. The engine records the times of each frame it matted and asks
// for a decision at the start of the next one; this class holds only the rules and their
// samples, so they run on any clock.
//
// Times are milliseconds; `now` is host-clock seconds. Owned by one engine and used only on
// that engine's queue: no lock.

#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "matte/Veltrin.h"

namespace veltrin {

class VeltrinGridAdaptation {
public:
    /// Frames after creation and after each switch whose times are not recorded.
    static constexpr int settleFrames = 30;
    /// Samples a step down looks at (the most recent ones).
    static constexpr size_t recentSamples = 30;
    /// Samples kept, and needed before a step up.
    static constexpr size_t keptSamples = 300;

    struct Switch {
        Veltrin::Grid target;
        std::string reason;  ///< for the log line
    };

    /// One matted frame: `total` the whole call, `grid` prediction, packing and filter.
    void record(double total, double grid);

    /// The switch to make now from `current`, or nothing. `isLoaded` tells whether a grid's
    /// variant is ready; a missing target skips the step. A step up that is returned counts
    /// as made (it starts the step-down block window); so does the block a step down sets.
    std::optional<Switch> decide(Veltrin::Grid current, double now, const std::function<bool(Veltrin::Grid)>& isLoaded);

    /// The engine switched at `now`: samples start again after the settling frames.
    void didSwitch(double now);

    size_t sampleCount() const { return m_totals.size(); }

    /// Relative cost of a grid's prediction: fast 1.0, mid 1.9, hd 3.0.
    static double cost(Veltrin::Grid grid);
    /// The sorted values' element at min(n − 1, ⌊(n − 1)·p⌋); 0 for no values.
    static double percentile(std::deque<double>::const_iterator first, std::deque<double>::const_iterator last,
                             double p);

private:
    std::deque<double> m_totals;
    std::deque<double> m_gridParts;
    int m_framesSinceSwitch = 0;
    double m_lastSwitch = 0.0;
    double m_lastStepUp = -1'000'000'000.0;
    double m_stepUpBlockedUntil = 0.0;
};

}  // namespace veltrin
