#pragma once
// Scales a BGRA frame down to a working long side, into a pool of BGRA buffers of the
// target size (at least 3 of them). A frame no larger than the long side is used as it is.
// Shrinking is bilinear: area averaging of a 1080p frame would cost more than the engines'
// per-frame allowance for everything around the segmenter.
//
// Owned by one engine and used only on its slot queue: no lock. Never throws; a failure
// gives no buffer.

#include <memory>
#include <utility>

#include "base/PixelBuffer.h"
#include "base/PixelBufferPool.h"

namespace veltrin {

class VisionInputScaler {
public:
    static constexpr size_t minimumBufferCount = 3;

    VisionInputScaler() = default;
    VisionInputScaler(const VisionInputScaler&) = delete;
    VisionInputScaler& operator=(const VisionInputScaler&) = delete;

    /// The frame itself when its long side is not larger than `longSide`, else a scaled copy
    /// from the pool; null for a frame that is not BGRA, is empty, or when no buffer can be had.
    PixelBufferRef scaled(const PixelBufferRef& frame, int longSide);

    /// The size a W × H frame is scaled to: each side × longSide / max(W, H), rounded half
    /// away from zero, lowered to an even number and raised to at least 2.
    static std::pair<int, int> targetSize(int width, int height, int longSide);

    const PixelBufferPool* pool() const { return m_pool.get(); }
    int poolWidth() const { return m_poolWidth; }
    int poolHeight() const { return m_poolHeight; }

private:
    std::unique_ptr<PixelBufferPool> m_pool;
    int m_poolWidth = 0;
    int m_poolHeight = 0;
};

}  // namespace veltrin
