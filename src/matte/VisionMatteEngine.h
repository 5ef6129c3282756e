#pragma once
// Plain person segmentation of the whole frame at a chosen quality, as the segmenter gives
// it: the mask comes at the segmenter's own working size, not the frame's. Only the matte
// benchmark builds it.
//
// Threading: one slot queue, like every engine. reset() has nothing to drop.
// Errors: makeMatte() never throws; a failed segmentation, or a person mask whose size the
// frame cannot have given it, gives no result and one developer log line.

#include <memory>
#include <optional>
#include <string>

#include "base/Clock.h"
#include "matte/MatteEngine.h"
#include "matte/PersonSegmenter.h"

namespace veltrin {

class VisionMatteEngine final : public MatteEngine {
public:
    struct Options {
        PersonSegmenter::Factory segmenters;  ///< empty: PersonSegmenters::factory()
        std::shared_ptr<Clock> clock;         ///< null: the system clock
    };

    VisionMatteEngine(SegmentationQuality quality, int inputSize);
    VisionMatteEngine(SegmentationQuality quality, int inputSize, Options options);
    ~VisionMatteEngine() override;

    /// The backend's name followed by " nhanh".
    std::string displayName() const override { return m_displayName; }
    std::string backendName() const { return m_backendName; }
    /// Kept as given; the per-frame work does not use it.
    int inputSize() const { return m_inputSize; }

    std::optional<MatteResult> makeMatte(const PixelBufferRef& frame) override;
    void reset() override {}

private:
    std::unique_ptr<PersonSegmenter> m_segmenter;
    std::string m_backendName;
    std::string m_displayName;
    int m_inputSize;
    std::shared_ptr<Clock> m_clock;
};

}  // namespace veltrin
