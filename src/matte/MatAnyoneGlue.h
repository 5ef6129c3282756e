#pragma once
// The MatAnyone engine's picture work around its models: the frame at the working size as
// the core's tensor, RVM's person mask at the working size, and MatAnyone 2's alpha turned
// into a mask at RVM's mask size and raised by RVM where RVM's solver guide keeps the cell.
//
// Owned by one engine and used on its queue only (the working buffers are its own). Never
// throws; a call that cannot do its work returns nothing or false.

#include <cstdint>
#include <span>
#include <vector>

#include "base/PixelBuffer.h"
#include "matte/MatteResult.h"
#include "matte/matanyone/MatAnyoneCoreML.h"

namespace veltrin {

class MatAnyoneGlue {
public:
    MatAnyoneGlue(int width, int height) : m_width(width), m_height(height) {}

    /// The BGRA frame scaled to the working size (aspect not kept) as R, G, B planes in
    /// 0 … 1, shape [1, 3, height, width].
    /// Valid until the next call; null when the frame cannot be read.
    const MatAnyoneCoreML::Tensor* tensor(const PixelBuffer& frame);

    /// 1 where RVM sees a person at the working size: its mask at 128 or more, or, with a
    /// '2C08' guide, a cell kept at 64 or more where the mask is at 128 or the cell solid.
    /// Valid until the next call; null without an 'L008' mask.
    const std::vector<float>* personMask(const MatteResult& rvm);

    /// MatAnyone 2's alpha (width × height values) written into `mask` ('L008', RVM's mask
    /// size), then raised by RVM's mask where its guide keeps the cell.
    bool combineInto(std::span<const float> alpha, const MatteResult& rvm, PixelBuffer& mask);

    /// value × 255 + 0.5, clamped, truncated; NaN is background.
    static void alphaToBytes(std::span<const float> alpha, uint8_t* bytes);
    /// Raises `mask` to RVM's mask wherever the guide cell (4 × 4 pixels) keeps at 128 or more.
    static void raiseWhereKept(PixelBuffer& mask, const PixelBuffer& rvmMask, const PixelBuffer& guide);

private:
    int m_width;
    int m_height;
    PixelBufferRef m_small;  ///< the frame at the working size
    std::vector<uint8_t> m_bytes;
    MatAnyoneCoreML::Tensor m_tensor;
    std::vector<uint8_t> m_alpha;
    std::vector<float> m_person;
    std::vector<int> m_cellColumns;  ///< guide byte offset of each working column
    int m_guideWidth = 0;
};

}  // namespace veltrin
