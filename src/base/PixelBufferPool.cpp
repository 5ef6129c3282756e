#include "base/PixelBufferPool.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

namespace veltrin {

namespace {

/// Room for one lent buffer's shared_ptr control block. The block lives on while weak
/// references to the buffer do, so it cannot sit in the buffer's own slot: a recycled
/// buffer gets a fresh block and old weak references to it stay expired. Cells go back to
/// their pool when the block is done with them and are freed instead once the pool is gone.
struct ControlCell {
    static constexpr size_t capacity = 64;
    alignas(std::max_align_t) std::byte bytes[capacity];
    std::weak_ptr<PixelBufferPool::State> pool;
};

/// Hands the control block its cell, so lending a warm pool's buffer allocates nothing.
template <class T>
struct CellAllocator {
    using value_type = T;

    explicit CellAllocator(ControlCell* cell) : cell(cell) {}
    template <class U>
    CellAllocator(const CellAllocator<U>& other) : cell(other.cell) {}

    T* allocate(size_t count) noexcept {
        static_assert(sizeof(T) <= ControlCell::capacity && alignof(T) <= alignof(std::max_align_t),
                      "ControlCell is too small for this library's shared_ptr control block");
        (void)count;  // shared_ptr asks for exactly one block
        return reinterpret_cast<T*>(cell->bytes);
    }
    void deallocate(T*, size_t) noexcept;

    template <class U>
    bool operator==(const CellAllocator<U>& other) const { return cell == other.cell; }

    ControlCell* cell;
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

template <class T>
void CellAllocator<T>::deallocate(T*, size_t) noexcept {
    std::unique_ptr<ControlCell> owned(cell);
    auto pool = owned->pool.lock();
    if (!pool) return;  // the pool died first: the cell is freed here
    std::lock_guard guard(pool->lock);
    pool->cells.push_back(std::move(owned));
}

std::shared_ptr<PixelBuffer> lend(std::unique_ptr<PixelBuffer> buffer, std::unique_ptr<ControlCell> cell) {
    ControlCell* raw = cell.release();
    return std::shared_ptr<PixelBuffer>(buffer.release(), ReturnToPool{raw}, CellAllocator<PixelBuffer>(raw));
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
