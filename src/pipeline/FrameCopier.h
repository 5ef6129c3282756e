#pragma once
// FrameCopier: a deep copy of a picture into a buffer of the copier's own pool, so the caller
// keeps the picture while its producer reuses or releases the original. The one place frames
// are copied: the matte pipeline copies frames that wait for an engine, and sources copy
// pictures out of memory that is not theirs to keep (another program's shared frame, an NDI
// frame, a camera driver's buffer).
//
// Two ways in: copy() of a pixel buffer, and copy() of a Picture, pixels in memory that is not
// a pixel buffer. A source that turns its pictures into BGRA as it takes them (a camera's YUV,
// NDI's UYVY) fills a buffer of the same pool (acquire()) instead of copying.
//
// The pool serves one size and format at a time and is rebuilt when they change. It keeps at
// least 8 buffers and never more than 16: a caller that holds on to 16 copies gets none (the
// refusal is counted) and uses the original frame or drops it. Planes of 8 MiB or more (4K
// BGRA) are copied in 4 parallel bands on the process's parallel loop; smaller ones by the
// caller alone. Equal strides copy each band as one block.
//
// Threads: every call is [[thread_safe]]; the lock covers only the pool bookkeeping, so two
// threads may copy through one copier at once.
// Errors: every failure (pool exhausted, allocation refused, a plane without pixels) gives
// null, also when some planes were copied already.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/PixelBuffer.h"
#include "base/PixelBufferPool.h"

namespace veltrin {

class FrameCopier {
public:
    static constexpr size_t minimumBuffers = 8;
    static constexpr size_t maximumBuffers = 16;
    static constexpr size_t bandThresholdBytes = 8u << 20;
    static constexpr int bands = 4;

    /// Pixels in memory the copier does not own, planes in the order of `format`, top row
    /// first. A negative bytesPerRow reads a picture stored bottom row first (`data` then
    /// points at the top row, the last one stored). Only the picture's own bytes of a row are
    /// read: the memory after the last row's pixels need not exist.
    struct Picture {
        struct Plane {
            const uint8_t* data = nullptr;
            ptrdiff_t bytesPerRow = 0;
        };
        int width = 0;
        int height = 0;
        PixelFormat format = PixelFormat::bgra;
        std::array<Plane, 2> planes{};
    };

    /// A copy with the source's size, format and picture, or null.
    PixelBufferRef copy(const PixelBuffer& source);
    /// A pixel buffer holding `source`, or null.
    PixelBufferRef copy(const Picture& source);
    /// A buffer of the pool for `width` × `height` `format`, pixels as its last user left
    /// them, for a caller that converts into it; null when none can be had.
    PixelBufferRef acquire(int width, int height, PixelFormat format);

    /// Buffers refused because the pool was at its maximum, since creation.
    size_t refusedCount() const { return m_refused.load(std::memory_order_relaxed); }

    /// Bands for a plane of `rows` rows of `sourceStride` bytes: 4 from 8 MiB, else 1.
    static int bandsFor(size_t rows, size_t sourceStride);
    /// Copies `rows` rows of `rowLength` bytes, each at its own stride on either side, in
    /// `bandCount` bands. When the strides agree each band is one block (its last row only
    /// `rowLength` long).
    static void copyPlane(const uint8_t* source, ptrdiff_t sourceStride, uint8_t* destination,
                          size_t destinationStride, int rows, size_t rowLength, int bandCount);

private:
    enum class RowEnd { stride, pixels };
    PixelBufferRef copyPlanes(const Picture& source, RowEnd rowEnd);

    std::mutex m_lock;  // guards the pool and the size and format it was made for
    std::shared_ptr<PixelBufferPool> m_pool;
    int m_width = 0;
    int m_height = 0;
    PixelFormat m_format{};
    std::atomic<size_t> m_refused{0};
};

}  // namespace veltrin
