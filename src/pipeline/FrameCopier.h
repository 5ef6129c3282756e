#pragma once
// FrameCopier: a deep copy of a pixel buffer into a buffer of the copier's own pool, so the
// caller keeps the picture while the producer reuses its buffer.
//
// The pool serves one size and format at a time and is rebuilt when they change. It keeps at
// least 8 buffers and never more than 16: a caller that holds on to 16 copies gets none (the
// refusal is counted) and uses the original frame instead. Planes of 8 MiB or more (4K BGRA)
// are copied in 4 parallel bands on the process's row pool; smaller ones by the caller alone.
//
// Threads: copy() is [[thread_safe]]; the lock covers only the pool bookkeeping, so two
// threads may copy through one copier at once.
// Errors: every failure (pool exhausted, allocation refused) gives null.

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

    /// A copy with the source's size, format and picture, or null.
    PixelBufferRef copy(const PixelBuffer& source);

    /// Copies refused because the pool was at its maximum, since creation.
    size_t refusedCount() const { return m_refused.load(std::memory_order_relaxed); }

    /// Bands for a plane of `rows` rows of `sourceStride` bytes: 4 from 8 MiB, else 1.
    static int bandsFor(size_t rows, size_t sourceStride);
    /// Copies `rows` rows of min(strides) bytes; one block per band when the strides agree.
    static void copyPlane(const uint8_t* source, size_t sourceStride, uint8_t* destination,
                          size_t destinationStride, int rows, int bands);

private:
    std::mutex m_lock;
    std::shared_ptr<PixelBufferPool> m_pool;
    int m_width = 0;
    int m_height = 0;
    PixelFormat m_format{};
    std::atomic<size_t> m_refused{0};
};

}  // namespace veltrin
