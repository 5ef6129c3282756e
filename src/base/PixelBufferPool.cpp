#include "base/PixelBufferPool.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

#include "base/ControlBlockCell.h"

namespace veltrin {

namespace {

/// A lent buffer's control block. Cells go back to their pool when the block is done with
/// them, and are freed instead once the pool is gone.
struct ControlCell : ControlBlockCell {
    std::weak_ptr<PixelBufferPool::State> pool;
    static void giveBack(ControlCell* cell) noexcept;
};

/// Runs when the last holder lets go: the buffer returns to the pool, or is freed after it.
struct ReturnToPool {
    void operator()(PixelBuffer* raw) const noexcept;
    ControlCell* cell;
};

}  // namespace

struct PixelBufferPool::State {
    std::mutex lock;
    std::vector<std::unique_ptr<PixelBuffer>> free;
    std::vector<std::unique_ptr<ControlCell>> cells;  // free control-block cells
    Stats stats;
    std::optional<size_t> maximum;
};

namespace {

void ReturnToPool::operator()(PixelBuffer* raw) const noexcept {
    std::unique_ptr<PixelBuffer> owned(raw);
    auto pool = cell->pool.lock();
    if (!pool) return;  // the pool died first: the buffer is freed here
    owned->removeAllAttachments();
    std::lock_guard guard(pool->lock);
    pool->stats.inUse--;
    pool->free.push_back(std::move(owned));  // within the capacity the warm-up reached
}

void ControlCell::giveBack(ControlCell* cell) noexcept {
    std::unique_ptr<ControlCell> owned(cell);
    auto pool = owned->pool.lock();
    if (!pool) return;  // the pool died first: the cell is freed here
    std::lock_guard guard(pool->lock);
    pool->cells.push_back(std::move(owned));
}

std::shared_ptr<PixelBuffer> lend(std::unique_ptr<PixelBuffer> buffer, std::unique_ptr<ControlCell> cell) {
    ControlCell* raw = cell.release();
    return std::shared_ptr<PixelBuffer>(buffer.release(), ReturnToPool{raw}, CellAllocator<PixelBuffer, ControlCell>(raw));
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
    std::unique_ptr<ControlCell> cell;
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
        if (!m_state->cells.empty()) {
            cell = std::move(m_state->cells.back());
            m_state->cells.pop_back();
        }
    }
    if (!buffer) buffer = PixelBuffer::createOwned(m_width, m_height, m_format);
    if (buffer && !cell) {
        cell.reset(new (std::nothrow) ControlCell);
        if (cell) cell->pool = m_state;
    }
    {
        std::lock_guard guard(m_state->lock);
        if (!buffer || !cell) {  // out of memory: give back what was taken
            if (buffer) {
                m_state->free.push_back(std::move(buffer));
            } else {
                m_state->stats.allocated--;
            }
            if (cell) m_state->cells.push_back(std::move(cell));
            return nullptr;
        }
        m_state->stats.inUse++;
        m_state->stats.maxInUse = std::max(m_state->stats.maxInUse, m_state->stats.inUse);
    }
    return lend(std::move(buffer), std::move(cell));
}

PixelBufferPool::Stats PixelBufferPool::stats() const {
    std::lock_guard guard(m_state->lock);
    return m_state->stats;
}

}  // namespace veltrin
