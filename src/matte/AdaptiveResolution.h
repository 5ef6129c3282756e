#pragma once
// Steps an engine's working long side down when its frames are slow and up when they are
// clearly fast: eight frames over 1.05 × the budget step down one size, sixty frames under
// 0.55 × the budget step up one size, so the size falls quickly and rises slowly.
//
// A value record owned by one engine and touched only on that engine's slot queue.
// Never fails; a step writes one developer log line.

#include <string_view>
#include <vector>

namespace veltrin {

struct AdaptiveResolution {
    std::vector<int> longSides;  ///< candidate long sides in pixels, largest first
    /// Per step of longSides: whether a view grid at that long side runs alternately (half
    /// its views each frame, SegmentationRequest::alternateGrid). Missing entries are false.
    std::vector<bool> alternateGrid;
    int index = 0;               ///< position of the current long side in longSides
    double budgetMilliseconds = 33.0;
    int slowStreak = 0;  ///< consecutive frames slower than the budget allows
    int fastStreak = 0;  ///< consecutive frames clearly faster than the budget

    static constexpr int slowFramesToStepDown = 8;
    static constexpr int fastFramesToStepUp = 60;

    /// 1920, 1600, 1280, 1024, 768 and 512 pixels, at 1280, with a budget of 33 ms.
    static AdaptiveResolution standard();

    /// The composite engine's steps: 1920, 1600 and 1280 as in standard(), then the grids of
    /// 1280 and 768 refreshed alternately (4 and 2 views a frame for 720p, in place of 1024
    /// with 5, which finds fewer people), then the single view at 512, so that a busy
    /// machine sheds views before it gives up the grid's reach. Starts at 1280.
    static AdaptiveResolution withAlternatingGrids();

    /// The current long side (0 for an empty list).
    int longSide() const;
    /// Whether the current step runs its view grid alternately.
    bool alternatesGrid() const;

    /// Accounts one frame's time in milliseconds; may change `index`, and logs the change
    /// under `label`.
    void record(double milliseconds, std::string_view label);
};

}  // namespace veltrin
