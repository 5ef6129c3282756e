/*
 * Copies pictures plane by plane into pooled buffers. Both copy() overloads end in copyPlanes(),
 * which acquires a buffer, works out how many bytes of each row may be read, and lets copyPlane()
 * move them in one or more bands. The lock is held only while the pool is chosen or replaced, not
 * during the copying.
 */
#include "pipeline/FrameCopier.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "base/Parallel.h"

namespace veltrin {

// A plane of 2160 rows × 15360 bytes (about 33 MB) gets 4 bands; 1080 × 7680 is 8,294,400 bytes,
// just below the threshold, and gets 1.
int FrameCopier::bandsFor(size_t rows, size_t sourceStride) {
    return rows * sourceStride >= bandThresholdBytes ? bands : 1;
}

void FrameCopier::copyPlane(const uint8_t* source, ptrdiff_t sourceStride, uint8_t* destination,
                            size_t destinationStride, int rows, size_t rowLength, int bandCount) {
    if (rows <= 0 || rowLength == 0) return;
    // A negative source stride never matches, so bottom-up pictures go row by row.
    const bool block = sourceStride == ptrdiff_t(destinationStride);
    auto copyBand = [&](int first, int end) {
        const uint8_t* from = source + ptrdiff_t(first) * sourceStride;
        uint8_t* to = destination + size_t(first) * destinationStride;
        if (block) {
            // Stops at the end of the last row's `rowLength`: 3 rows with stride 64 and length 40
            // copy 168 bytes, not 192, so nothing past the last pixels is read.
            std::memcpy(to, from, destinationStride * size_t(end - first - 1) + rowLength);
            return;
        }
        for (int row = first; row < end; ++row, from += sourceStride, to += destinationStride)
            std::memcpy(to, from, rowLength);
    };
    if (bandCount <= 1 || rows < 2) {
        copyBand(0, rows);
        return;
    }
    forEachBand(rows, bandCount, std::cref(copyBand));  // by reference: no allocation per copy
}

PixelBufferRef FrameCopier::acquire(int width, int height, PixelFormat format) {
    std::shared_ptr<PixelBufferPool> pool;
    {
        std::lock_guard lock(m_lock);
        if (!m_pool || m_width != width || m_height != height || m_format != format) {
            m_pool = std::make_shared<PixelBufferPool>(width, height, format, minimumBuffers, maximumBuffers);
            m_width = width;
            m_height = height;
            m_format = format;
        }
        // The local reference keeps this pool alive if another thread replaces m_pool once the
        // lock is released.
        pool = m_pool;
    }
    const size_t refusedBefore = pool->stats().refused;
    PixelBufferRef buffer = pool->acquire();
    // A null buffer alone does not show that the pool was at its maximum, so the pool's own
    // counter must have risen as well.
    if (!buffer && pool->stats().refused > refusedBefore) m_refused.fetch_add(1, std::memory_order_relaxed);
    return buffer;
}

PixelBufferRef FrameCopier::copy(const PixelBuffer& source) {
    if (source.planeCount() > Picture{}.planes.size()) return nullptr;
    Picture picture{source.width(), source.height(), source.format()};
    for (size_t plane = 0; plane < source.planeCount(); ++plane)
        picture.planes[plane] = {source.data(plane), ptrdiff_t(source.bytesPerRow(plane))};
    // A pixel buffer owns the padding of its rows, so rows may be copied stride and all.
    return copyPlanes(picture, RowEnd::stride);
}

PixelBufferRef FrameCopier::copy(const Picture& source) { return copyPlanes(source, RowEnd::pixels); }

PixelBufferRef FrameCopier::copyPlanes(const Picture& source, RowEnd rowEnd) {
    PixelBufferRef copy = acquire(source.width, source.height, source.format);
    if (!copy || copy->planeCount() > source.planes.size()) return nullptr;
    for (size_t plane = 0; plane < copy->planeCount(); ++plane) {
        const uint8_t* from = source.planes[plane].data;
        uint8_t* to = copy->data(plane);
        if (!from || !to) return nullptr;
        const ptrdiff_t sourceStride = source.planes[plane].bytesPerRow;
        // The sign of the stride only gives the direction; lengths and the band choice need its
        // size.
        const size_t sourceBytes = size_t(std::abs(sourceStride));
        const size_t destinationStride = copy->bytesPerRow(plane);
        // The shorter stride limits the row, so neither side is overrun when the paddings differ.
        size_t rowLength = std::min(sourceBytes, destinationStride);
        if (rowEnd == RowEnd::pixels)
            rowLength = std::min(rowLength, size_t(copy->planeWidth(plane)) * copy->bytesPerElement(plane));
        const int rows = copy->planeHeight(plane);
        copyPlane(from, sourceStride, to, destinationStride, rows, rowLength, bandsFor(size_t(rows), sourceBytes));
    }
    return copy;
}

}  // namespace veltrin
