#pragma once
// Instance masks from a label image: every pixel holds the index of the instance it belongs
// to (0: none). Both segmenter backends find their instances as connected regions of their
// own mask and hand them out through this one type.
//
// Immutable after construction: every method may run on any thread. Masks handed out are
// new buffers that belong to the caller.

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "matte/PersonSegmenter.h"

namespace veltrin {

class LabelledInstances final : public InstanceMasks {
public:
    /// `labels` holds width × height indices, row by row; `instances` lists the indices that
    /// count (other labels read as background). The frame size is the picture's that was
    /// segmented, for scaledMask().
    LabelledInstances(std::vector<int32_t> labels, int width, int height, std::set<int> instances,
                      int frameWidth, int frameHeight);

    /// The 8-connected regions of an 'L008' mask (pixels of 128 or more) with at least
    /// minFraction of its pixels, as instances; smaller regions are left out, and cleared
    /// from `mask` itself when `clearDropped`. Null when the mask is not 'L008'.
    static std::shared_ptr<LabelledInstances> fromMask(PixelBuffer& mask, double minFraction, bool clearDropped,
                                                       int frameWidth, int frameHeight);

    std::set<int> allInstances() const override { return m_instances; }
    /// 'L008' at the label image's size; null for an index that is not an instance.
    PixelBufferRef mask(const std::set<int>& instances) const override;
    /// 'L008' at the frame's size; null as mask().
    PixelBufferRef scaledMask(const std::set<int>& instances) const override;

private:
    std::vector<int32_t> m_labels;
    int m_width;
    int m_height;
    std::set<int> m_instances;
    int m_frameWidth;
    int m_frameHeight;
};

}  // namespace veltrin
