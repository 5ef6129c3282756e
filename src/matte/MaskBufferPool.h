#pragma once
// An engine's source of output masks: 'L008' buffers of one size from a pool that keeps
// at least 8 of them. Asking for another size replaces the pool; masks handed out from
// the old pool stay valid until their holders let them go.
//
// Owned by one engine and used only on that engine's queue: no lock.

#include <cstddef>
#include <memory>

#include "base/PixelBuffer.h"
#include "base/PixelBufferPool.h"

namespace veltrin {

class MaskBufferPool {
public:
    static constexpr size_t minimumBufferCount = 8;

    MaskBufferPool() = default;
    MaskBufferPool(const MaskBufferPool&) = delete;
    MaskBufferPool& operator=(const MaskBufferPool&) = delete;

    /// A mask of that size, or null when none can be had (a size of zero or beyond what a
    /// pixel buffer allows, or allocation failed). The next call tries again.
    PixelBufferRef make(int width, int height);

    /// The current pool; null before the first request or after a failed creation.
    const PixelBufferPool* pool() const { return m_pool.get(); }
    int width() const { return m_width; }
    int height() const { return m_height; }

private:
    std::unique_ptr<PixelBufferPool> m_pool;
    int m_width = 0;
    int m_height = 0;
};

}  // namespace veltrin
