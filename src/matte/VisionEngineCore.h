#pragma once
// What the two budgeted segmentation engines (VisionCompositeEngine, VisionHDMatteEngine)
// share: their segmenter and its name, the adaptive working size, the input scaler, the
// mask pool and the clock. One per engine, used on that engine's slot queue only.

#include <memory>
#include <string>

#include "base/Clock.h"
#include "matte/AdaptiveResolution.h"
#include "matte/MaskBufferPool.h"
#include "matte/PersonSegmenter.h"
#include "matte/VisionInputScaler.h"

namespace veltrin {

struct VisionEngineCore {
    /// Makes the segmenter from `segmenters` (empty: PersonSegmenters::factory()); a null
    /// clock is the system clock.
    VisionEngineCore(const PersonSegmenter::Factory& segmenters, std::shared_ptr<Clock> clock);

    /// The frame at the current long side, or null for an empty or unreadable frame.
    PixelBufferRef workingPicture(const PixelBufferRef& frame);
    /// Accounts a frame that began at `start` (clock seconds) against `budgetMilliseconds`
    /// and returns its time in milliseconds.
    double finishFrame(double start, double budgetMilliseconds, const std::string& label);
    /// Clears the streaks; the working size and the budget stay.
    void reset();

    std::unique_ptr<PersonSegmenter> segmenter;
    std::string backendName;
    std::shared_ptr<Clock> clock;
    AdaptiveResolution resolution = AdaptiveResolution::standard();
    VisionInputScaler scaler;
    MaskBufferPool masks;
};

}  // namespace veltrin
