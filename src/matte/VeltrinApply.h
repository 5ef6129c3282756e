#pragma once
// The own engine's full-resolution pass: turns a grid of affine colour models into the
// frame's mask.
//
// Every grid cell holds four coefficients; a mask pixel takes the coefficients of its
// position, interpolated bilinearly between the centres of the four nearest cells (the
// grid spans the whole frame, aspect not kept), and its alpha is
//     c0·R + c1·G + c2·B + c3      (colours 0 … 1, alpha 0 … 1, then 0 … 255 rounded).
// When the frame is gated, the per-cell gate (255 = keep) is interpolated the same way and
// scales the alpha, so cells the phantom filter dropped fade out instead of ending in steps.
//
// run() splits the rows into at most 12 bands on the process's parallel loop; each band
// writes only its own mask rows. One object serves one engine (on that engine's queue); the
// position tables it keeps are rebuilt only when the frame or grid size changes. The widest
// vector path the processor runs is picked at run time; every path gives the same bytes.

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include "base/PixelBuffer.h"

namespace veltrin {

class VeltrinApply {
public:
    /// Storage on whole cache lines, so that wide loads from the start of a table never
    /// straddle two (the kernel's tables and per-thread rows).
    template <typename T>
    struct CacheLineAllocator {
        using value_type = T;
        static constexpr std::align_val_t alignment{64};
        CacheLineAllocator() = default;
        template <typename U>
        CacheLineAllocator(const CacheLineAllocator<U>&) {}
        T* allocate(size_t count) { return static_cast<T*>(::operator new(count * sizeof(T), alignment)); }
        void deallocate(T* pointer, size_t) { ::operator delete(pointer, alignment); }
        template <typename U>
        bool operator==(const CacheLineAllocator<U>&) const { return true; }
    };
    template <typename T>
    using AlignedVector = std::vector<T, CacheLineAllocator<T>>;

    static constexpr int maxBands = 12;

    /// How many pixels the kernel works on at once: `one` is the plain loop every processor
    /// runs, `eight` needs AVX2, `sixteen` AVX-512 (F and BW). All give the same bytes.
    enum class Lanes { one = 1, eight = 8, sixteen = 16 };

    /// The widest lanes this processor runs; a new object starts with them.
    static Lanes widestLanes();

    /// Writes every pixel of `mask` ('L008', the frame's size) from the BGRA `frame`.
    /// `coefficients`: planes 0 … 3 of gridWidth × gridHeight values, plane-major (plane p,
    /// row y, column x at (p·gridHeight + y)·gridWidth + x). `gate`: gridWidth × gridHeight
    /// bytes, read only when `gated`. False, leaving the mask as it was, when a format, a size
    /// or a span does not fit. Non-finite coefficients count as 0 and magnitudes beyond 2^20
    /// are held there, far beyond any colour model's.
    bool run(const PixelBuffer& frame, std::span<const float> coefficients, int gridWidth, int gridHeight,
             std::span<const uint8_t> gate, bool gated, PixelBuffer& mask);

    /// Narrows the kernel to `lanes` (never wider than widestLanes()), so that tests can hold
    /// every path against the plain one.
    void limitLanesForTesting(Lanes lanes);

private:
    /// Where output pixels fall between grid cell centres, along one axis.
    struct Axis {
        /// Per pixel, the cell at or before its position (the next cell, clamped to the grid,
        /// is its other neighbour) and the share of that next cell, 0 … 1.
        AlignedVector<int32_t> lower;
        AlignedVector<float> weight;
        /// Per block of `blockPixels` pixels, the first cell it reads, and per pixel its
        /// lower cell relative to that: lets a block pick its cells from one wide load.
        AlignedVector<int32_t> blockFirst;
        AlignedVector<int32_t> relativeLower;
        int loadableBlocks = 0;  ///< leading blocks whose cells fit one wide load
        int pixels = 0;
        int cells = 0;
        int blockPixels = 0;  ///< 0 while the block tables are not built
        void build(int pixelCount, int cellCount);
        void buildBlocks(int blockWidth);
    };

    Lanes m_lanes = widestLanes();
    Axis m_columns;
    Axis m_rows;
};

}  // namespace veltrin
