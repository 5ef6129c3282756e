#pragma once
// Steps an engine's working long side down when its frames are slow and up when they are
// clearly fast: eight frames over 1.05 × the budget step down one size, sixty frames under
// 0.55 × the budget step up one size, so the size falls quickly and rises slowly.
//
// A value record owned by one engine and touched only on that engine's slot queue.
// Never fails; a step writes one developer log line.

#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin {

struct AdaptiveResolution {
    std::vector<int> longSides;  ///< candidate long sides in pixels, largest first
    /// How a step's views run: the view grid in how many turns, whether the whole-picture
    /// view takes a turn too (SegmentationRequest::gridTurns, wholeTakesTurn), and the long
    /// side of the picture the views are cut from (0: the step's long side). A picture
    /// smaller than the long side still gets the grid of that long side, its views enlarged
    /// to the model's size (up to 1.5 times), for a smaller mask to clean and upsample.
    struct StepViews {
        /// As many turns as the grid has views, whatever its shape: one view a frame (the
        /// segmenter never runs more turns than there are views).
        static constexpr int oneViewAFrame = std::numeric_limits<int>::max();

        int gridTurns = 1;
        bool wholeTakesTurn = false;
        int pictureLongSide = 0;
        bool operator==(const StepViews&) const = default;
    };
    /// Per step of longSides; missing entries run every view every frame on a picture of
    /// the step's long side.
    std::vector<StepViews> views;
    int index = 0;               ///< position of the current long side in longSides
    double budgetMilliseconds = 33.0;
    int slowStreak = 0;  ///< consecutive frames slower than the budget allows
    int fastStreak = 0;  ///< consecutive frames clearly faster than the budget

    static constexpr int slowFramesToStepDown = 8;
    static constexpr int fastFramesToStepUp = 60;

    /// 1920, 1600, 1280, 1024, 768 and 512 pixels, at 1280, with a budget of 33 ms.
    static AdaptiveResolution standard();

    /// The composite engine's steps: 1920, 1600 and 1280 as in standard(), then the grid of
    /// 1280 in 2 turns (4 views a frame for 720p), then the grid of 768 cut from a 512
    /// picture with the whole-picture view taking its turn, in 2 turns (1.5 views a frame
    /// for 720p) and at last one view a frame, whatever the picture's shape: a busy machine
    /// sheds views and refreshes them less often, but never falls back to one whole-picture
    /// view, which keys pavement. Starts at 1280.
    static AdaptiveResolution withViewTurns();

    /// The current long side (0 for an empty list).
    int longSide() const;
    /// How the current step runs its views.
    StepViews currentViews() const;
    /// The long side of the current step's picture.
    int pictureLongSide() const;

    /// Accounts one frame's time in milliseconds; may change `index`, and logs the change
    /// under `label`.
    void record(double milliseconds, std::string_view label);

private:
    std::string viewsText() const;
};

}  // namespace veltrin
