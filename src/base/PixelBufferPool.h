#pragma once
// A pool of same-size, same-format pixel buffers.
//
// acquire() hands out a buffer; when its last holder lets go, the same object returns to
// the pool (attachments cleared, pixels left as they were) and is handed out again, so
// steady-state work allocates nothing: the shared_ptr bookkeeping is pooled as well. Weak
// references to a lent buffer expire when it returns, even if the same object is lent
// again. The pool may die before its buffers: a buffer released after that is simply
// freed. `minimumCount` buffers are allocated up front. With a `maximumCount`, acquire()
// returns null instead of growing past it (the caller drops the frame and counts it).
// [[thread_safe]]

#include <cstddef>
#include <memory>
#include <optional>

#include "base/PixelBuffer.h"

namespace veltrin {

class PixelBufferPool {
public:
    struct Stats {
        size_t allocated = 0;  ///< buffers alive, in use or free
        size_t inUse = 0;
        size_t maxInUse = 0;   ///< peak, to size pools from measurements
        size_t refused = 0;    ///< acquires refused at maximumCount
    };

    PixelBufferPool(int width, int height, PixelFormat format, size_t minimumCount = 0,
                    std::optional<size_t> maximumCount = std::nullopt);
    ~PixelBufferPool();
    PixelBufferPool(const PixelBufferPool&) = delete;
    PixelBufferPool& operator=(const PixelBufferPool&) = delete;

    /// A free buffer, a new one, or null when the maximum is reached or allocation failed.
    std::shared_ptr<PixelBuffer> acquire();

    int width() const { return m_width; }
    int height() const { return m_height; }
    PixelFormat format() const { return m_format; }
    Stats stats() const;

    struct State;

private:
    int m_width;
    int m_height;
    PixelFormat m_format;
    std::shared_ptr<State> m_state;
};

}  // namespace veltrin
