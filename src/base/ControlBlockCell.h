#pragma once
// Room for one shared_ptr control block that its owner recycles, so that handing out a
// shared_ptr to a recycled object allocates nothing. The block lives on while weak
// references to the object do, so it cannot sit in the object itself: a recycled object
// gets a fresh block, and old weak references to it stay expired.
//
// Used so: a cell type derives from ControlBlockCell and declares
// `static void giveBack(Cell*) noexcept`, which takes the cell back once the block is done
// with it (from whichever thread lets go last); the shared_ptr is made with
// `CellAllocator<T, Cell>(cell)`.

#include <cstddef>

namespace veltrin {

struct ControlBlockCell {
    static constexpr size_t capacity = 64;
    alignas(std::max_align_t) std::byte bytes[capacity];
};

/// Hands the control block its cell; shared_ptr asks for exactly one block.
template <class T, class Cell>
struct CellAllocator {
    using value_type = T;

    explicit CellAllocator(Cell* cell) noexcept : cell(cell) {}
    template <class U>
    CellAllocator(const CellAllocator<U, Cell>& other) noexcept : cell(other.cell) {}

    T* allocate(size_t) noexcept {
        static_assert(sizeof(T) <= Cell::capacity && alignof(T) <= alignof(std::max_align_t),
                      "ControlBlockCell is too small for this library's shared_ptr control block");
        return reinterpret_cast<T*>(cell->bytes);
    }
    void deallocate(T*, size_t) noexcept { Cell::giveBack(cell); }

    template <class U>
    bool operator==(const CellAllocator<U, Cell>& other) const { return cell == other.cell; }

    Cell* cell;
};

}  // namespace veltrin
