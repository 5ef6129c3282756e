#pragma once
// The segmenter used when no model file is present: OpenCV's Gaussian-mixture background
// subtraction (MOG2) on a small copy of the frame, cleaned by opening and closing, with its
// connected regions as instances and their union as the person mask.
//
// It learns the background from the frames it sees, so it works only for a still camera and
// finds nothing in the first frame; its name says so to the user. Every moving thing counts
// as a "person", and someone who stands still long enough fades into the background.
//
// Threading: one thread at a time (the seam's rule). segment() never throws.

#include <memory>
#include <string>

#include "matte/PersonSegmenter.h"

namespace veltrin {

class BackgroundSubtractionSegmenter final : public PersonSegmenter {
public:
    BackgroundSubtractionSegmenter();
    ~BackgroundSubtractionSegmenter() override;

    /// The translated "Trừ nền (chỉ với camera đứng yên)".
    static std::string title();
    std::string backendName() const override { return title(); }
    SegmentationQuality quality() const override { return m_quality; }
    void setQuality(SegmentationQuality quality) override { m_quality = quality; }
    bool preferAccelerator() override { return false; }
    Segmentation segment(const PixelBuffer& frame, const SegmentationRequest& request) override;

    /// The long side the model of the background works at, by quality.
    int workingLongSide() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
    SegmentationQuality m_quality = SegmentationQuality::balanced;
};

}  // namespace veltrin
