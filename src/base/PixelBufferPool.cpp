#include "base/PixelBufferPool.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace veltrin {

struct PixelBufferPool::State {
    std::mutex lock;
    std::vector<std::unique_ptr<PixelBuffer>> free;
    Stats stats;
    std::optional<size_t> maximum;
};

namespace {
std::shared_ptr<PixelBuffer> lend(std::unique_ptr<PixelBuffer> buffer,
                                  const std::shared_ptr<PixelBufferPool::State>& state) {
    std::weak_ptr<PixelBufferPool::State> weak = state;
    return std::shared_ptr<PixelBuffer>(buffer.release(), [weak](PixelBuffer* raw) {
        std::unique_ptr<PixelBuffer> owned(raw);
        auto pool = weak.lock();
        if (!pool) return;  // the pool died first: the buffer is freed here
        owned->removeAllAttachments();
        std::lock_guard guard(pool->lock);
        pool->stats.inUse--;
        pool->free.push_back(std::move(owned));
    });
}
}  // namespace

PixelBufferPool::PixelBufferPool(int width, int height, PixelFormat format, size_t minimumCount,
                                 std::optional<size_t> maximumCount)
    : m_width(width), m_height(height), m_format(format), m_state(std::make_shared<State>()) {
    m_state->maximum = maximumCount;
    for (size_t i = 0; i < minimumCount; ++i) {
        auto buffer = PixelBuffer::createOwned(width, height, format);
        if (!buffer) break;
        m_state->free.push_back(std::move(buffer));
        m_state->stats.allocated++;
    }
}

PixelBufferPool::~PixelBufferPool() = default;

std::shared_ptr<PixelBuffer> PixelBufferPool::acquire() {
    std::unique_ptr<PixelBuffer> buffer;
    {
        std::lock_guard guard(m_state->lock);
        if (!m_state->free.empty()) {
            buffer = std::move(m_state->free.back());
            m_state->free.pop_back();
        } else if (m_state->maximum && m_state->stats.allocated >= *m_state->maximum) {
            m_state->stats.refused++;
            return nullptr;
        } else {
            m_state->stats.allocated++;  // reserve the slot; allocate outside the lock
        }
    }
    if (!buffer) {
        buffer = PixelBuffer::createOwned(m_width, m_height, m_format);
        if (!buffer) {
            std::lock_guard guard(m_state->lock);
            m_state->stats.allocated--;
            return nullptr;
        }
    }
    {
        std::lock_guard guard(m_state->lock);
        m_state->stats.inUse++;
        m_state->stats.maxInUse = std::max(m_state->stats.maxInUse, m_state->stats.inUse);
    }
    return lend(std::move(buffer), m_state);
}

PixelBufferPool::Stats PixelBufferPool::stats() const {
    std::lock_guard guard(m_state->lock);
    return m_state->stats;
}

}  // namespace veltrin
