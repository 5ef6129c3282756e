#pragma once
// The MatAnyone engine's picture work around its models: the frame at the working size as
// the core's tensor, RVM's person mask at the working size, and MatAnyone 2's alpha turned
// into a mask at RVM's mask size and raised by RVM where RVM's solver guide keeps the cell.
//
// Scaling is bilinear with pixel centres aligned, blended in floats and rounded once (see
// MatAnyoneGlueKernels). Each call works in stripes of rows on OpenCV's parallel loop, a
// row at a time from its source rows to its result. Sampling tables and working buffers
// are kept between calls and grow only with the sizes.
//
// Owned by one engine and called on its queue only (the working buffers are its own); the
// stripes of a call run on OpenCV's worker threads and are done when the call returns.
// Never throws; a call that cannot do its work returns nothing or false.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "base/PixelBuffer.h"
#include "matte/MatAnyoneGlueKernels.h"
#include "matte/MatteResult.h"
#include "matte/matanyone/MatAnyoneCoreML.h"

namespace veltrin {

class MatAnyoneGlue {
public:
    /// `lanes` picks the row kernels' width (at most what the processor has).
    MatAnyoneGlue(int width, int height, glue::Lanes lanes = glue::widestLanes())
        : m_width(width), m_height(height), m_lanes(std::min(lanes, glue::widestLanes())) {}

    /// The BGRA frame scaled bilinearly to the working size (aspect not kept, each sample
    /// rounded to a byte as a scaled 8-bit picture would hold it) as R, G, B planes in
    /// 0 … 1, shape [1, 3, height, width].
    /// Valid until the next call; null when the frame cannot be read.
    const MatAnyoneCoreML::Tensor* tensor(const PixelBuffer& frame);

    /// 1 where RVM sees a person at the working size: its mask at 128 or more, or, with a
    /// '2C08' guide, a cell kept at 64 or more where the mask is at 128 or the cell solid.
    /// Valid until the next call; null without an 'L008' mask.
    const std::vector<float>* personMask(const MatteResult& rvm);

    /// MatAnyone 2's alpha (width × height values) written into `mask` ('L008', RVM's mask
    /// size), then raised by RVM's mask where its guide keeps the cell. The alpha is scaled
    /// as levels (× 255, held to 0 … 255, NaN as background) and rounded once, so at the
    /// same size each byte is alphaToBytes' byte.
    bool combineInto(std::span<const float> alpha, const MatteResult& rvm, PixelBuffer& mask);

    /// value × 255 + 0.5, clamped, truncated; NaN is background.
    static void alphaToBytes(std::span<const float> alpha, uint8_t* bytes);
    /// Raises `mask` to RVM's mask wherever the guide cell (4 × 4 pixels) keeps at 128 or more.
    static void raiseWhereKept(PixelBuffer& mask, const PixelBuffer& rvmMask, const PixelBuffer& guide);

private:
    int m_width;
    int m_height;
    glue::Lanes m_lanes;
    MatAnyoneCoreML::Tensor m_tensor;
    glue::Axis m_frameColumns;  ///< frame → working size
    glue::Axis m_frameRows;
    glue::Axis m_maskColumns;  ///< working size → mask
    glue::Axis m_maskRows;
    std::vector<float> m_levels;  ///< one row of blended alpha levels per band
    std::vector<float> m_person;
    glue::NearestColumns m_alphaColumns;  ///< RVM's mask → working columns
    glue::NearestColumns m_cellColumns;   ///< its guide → working columns
};

}  // namespace veltrin
