#pragma once
// Steps an engine's working long side down when its frames are slow and up when they are
// clearly fast: eight frames over 1.05 × the budget step down one size, sixty frames under
// 0.55 × the budget step up one size, so the size falls quickly and rises slowly.
//
// A value record owned by one engine and touched only on that engine's slot queue.
// Never fails; a step writes one developer log line.

#include <string>
#include <string_view>
#include <vector>

namespace veltrin {

struct AdaptiveResolution {
    std::vector<int> longSides;  ///< candidate long sides in pixels, largest first
    int index = 0;               ///< position of the current long side in longSides
    double budgetMilliseconds = 33.0;
    int slowStreak = 0;  ///< consecutive frames slower than the budget allows
    int fastStreak = 0;  ///< consecutive frames clearly faster than the budget

    static constexpr int slowFramesToStepDown = 8;
    static constexpr int fastFramesToStepUp = 60;

    /// 1920, 1600, 1280, 1024, 768 and 512 pixels, at 1280, with a budget of 33 ms.
    static AdaptiveResolution standard();

    /// The current long side (0 for an empty list).
    int longSide() const;
    /// Accounts one frame's time in milliseconds; may change `index`, and logs the change
    /// under `label`.
    void record(double milliseconds, std::string_view label);
};

}  // namespace veltrin
