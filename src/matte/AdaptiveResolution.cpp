/*
 * Picks a working size from a list by counting runs of slow or fast frames. record() moves the
 * index one step when a run is long enough, and longSide() turns the index into pixels.
 */
#include "matte/AdaptiveResolution.h"

#include <string>

#include "base/SystemLog.h"

namespace veltrin {

AdaptiveResolution AdaptiveResolution::standard() {
    AdaptiveResolution resolution;
    resolution.longSides = {1920, 1600, 1280, 1024, 768, 512};
    resolution.index = 2;
    resolution.budgetMilliseconds = 33.0;
    return resolution;
}

int AdaptiveResolution::longSide() const {
    if (longSides.empty()) return 0;
    const int last = int(longSides.size()) - 1;
    // Clamps because index is a public field that may lie outside the list.
    return longSides[size_t(index < 0 ? 0 : (index > last ? last : index))];
}

void AdaptiveResolution::record(double milliseconds, std::string_view label) {
    const double budget = budgetMilliseconds;
    // With a 33 ms budget, slow means above 34.65 ms and fast below 18.15 ms.
    if (milliseconds > 1.05 * budget) {
        ++slowStreak;
        fastStreak = 0;
        if (slowStreak >= slowFramesToStepDown && index + 1 < int(longSides.size())) {
            ++index;
            slowStreak = 0;
            SystemLog::write(std::string(label) + " giảm xuống " + std::to_string(longSide()) + "px để giữ tần số");
        }
    } else if (milliseconds < 0.55 * budget) {
        ++fastStreak;
        slowStreak = 0;
        if (fastStreak >= fastFramesToStepUp && index > 0) {
            --index;
            fastStreak = 0;
            SystemLog::write(std::string(label) + " tăng lên " + std::to_string(longSide()) + "px");
        }
    } else {
        // A frame between the limits ends both runs: 59 fast frames followed by one of 20 ms start
        // over.
        slowStreak = 0;
        fastStreak = 0;
    }
}

}  // namespace veltrin
