/*
 * Brackets the work on a frame: workingPicture() shrinks it to the long side AdaptiveResolution
 * currently holds, and finishFrame() feeds the elapsed time back there, so that measured cost can
 * steer later sizes.
 */
#include "matte/VisionEngineCore.h"

#include "matte/PersonSegmenters.h"
#include "matte/VisionSegmentation.h"

namespace veltrin {

VisionEngineCore::VisionEngineCore(const PersonSegmenter::Factory& segmenters, std::shared_ptr<Clock> clock)
    : segmenter(segmenters ? segmenters() : PersonSegmenters::factory()()),
      backendName(segmenterName(segmenter.get())),
      clock(clock ? std::move(clock) : Clock::system()) {}

PixelBufferRef VisionEngineCore::workingPicture(const PixelBufferRef& frame) {
    if (!frame || frame->width() <= 0 || frame->height() <= 0) return nullptr;
    return scaler.scaled(frame, resolution.longSide());
}

double VisionEngineCore::finishFrame(double start, double budgetMilliseconds, const std::string& label) {
    const double milliseconds = (clock->now() - start) * 1000.0;
    // Set before record(), so that this frame is judged against the budget its caller passed in.
    resolution.budgetMilliseconds = budgetMilliseconds;
    resolution.record(milliseconds, label);
    return milliseconds;
}

void VisionEngineCore::reset() {
    resolution.slowStreak = 0;
    resolution.fastStreak = 0;
}

}  // namespace veltrin
