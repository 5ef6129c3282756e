#include "matte/MaskBufferPool.h"

#include <new>

namespace veltrin {

PixelBufferRef MaskBufferPool::make(int width, int height) {
    try {
        if (!m_pool || width != m_width || height != m_height) {
            m_pool.reset();
            m_width = width;
            m_height = height;
            if (width > 0 && height > 0) {
                auto pool = std::make_unique<PixelBufferPool>(width, height, PixelFormat::oneComponent8,
                                                              minimumBufferCount);
                // Buffers beyond the pixel buffer's size limit are refused, leaving an empty pool.
                if (pool->stats().allocated > 0) m_pool = std::move(pool);
            }
        }
        if (!m_pool) return nullptr;
        return m_pool->acquire();
    } catch (const std::bad_alloc&) {
        // Out of memory on the frame path: no mask for this frame, try again next time.
        m_pool.reset();
        return nullptr;
    }
}

}  // namespace veltrin
