#include "pipeline/FrameCopier.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "base/Parallel.h"

namespace veltrin {

int FrameCopier::bandsFor(size_t rows, size_t sourceStride) {
    return rows * sourceStride >= bandThresholdBytes ? 4 : 1;
}

void FrameCopier::copyPlane(const uint8_t* source, size_t sourceStride, uint8_t* destination,
                            size_t destinationStride, int rows, int bands) {
    const size_t rowLength = std::min(sourceStride, destinationStride);
    auto copyBand = [&](int first, int end) {
        if (sourceStride == destinationStride) {
            std::memcpy(destination + size_t(first) * destinationStride, source + size_t(first) * sourceStride,
                        sourceStride * size_t(end - first));
            return;
        }
        for (int row = first; row < end; ++row) {
            std::memcpy(destination + size_t(row) * destinationStride, source + size_t(row) * sourceStride,
                        rowLength);
        }
    };
    if (bands <= 1 || rows < 2) {
        copyBand(0, rows);
        return;
    }
    forEachBand(rows, bands, std::cref(copyBand));  // by reference: no allocation per copy
}

PixelBufferRef FrameCopier::copy(const PixelBuffer& source) {
    std::shared_ptr<PixelBufferPool> pool;
    {
        std::lock_guard lock(m_lock);
        if (!m_pool || m_width != source.width() || m_height != source.height() || m_format != source.format()) {
            m_pool = std::make_shared<PixelBufferPool>(source.width(), source.height(), source.format(),
                                                       minimumBuffers, maximumBuffers);
            m_width = source.width();
            m_height = source.height();
            m_format = source.format();
        }
        pool = m_pool;
    }
    const size_t refusedBefore = pool->stats().refused;
    PixelBufferRef copy = pool->acquire();
    if (!copy) {
        if (pool->stats().refused > refusedBefore) m_refused.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    if (copy->planeCount() != source.planeCount()) return nullptr;
    for (size_t plane = 0; plane < source.planeCount(); ++plane) {
        const uint8_t* from = source.data(plane);
        uint8_t* to = copy->data(plane);
        if (!from || !to) return nullptr;
        const int rows = source.planeHeight(plane);
        const size_t stride = source.bytesPerRow(plane);
        copyPlane(from, stride, to, copy->bytesPerRow(plane), rows, bandsFor(size_t(rows), stride));
    }
    return copy;
}

}  // namespace veltrin
