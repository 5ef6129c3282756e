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
// position tables it keeps are rebuilt only when the frame or grid size changes.

#include <cstdint>
#include <span>
#include <vector>

#include "base/PixelBuffer.h"

namespace veltrin {

class VeltrinApply {
public:
    static constexpr int maxBands = 12;

    /// Writes every pixel of `mask` ('L008', the frame's size) from the BGRA `frame`.
    /// `coefficients`: planes 0 … 3 of gridWidth × gridHeight values, plane-major (plane p,
    /// row y, column x at (p·gridHeight + y)·gridWidth + x). `gate`: gridWidth × gridHeight
    /// bytes, read only when `gated`. False, leaving the mask as it was, when a format, a size
    /// or a span does not fit. Non-finite coefficients count as 0 and magnitudes beyond 2^20
    /// are held there, far beyond any colour model's.
    bool run(const PixelBuffer& frame, std::span<const float> coefficients, int gridWidth, int gridHeight,
             std::span<const uint8_t> gate, bool gated, PixelBuffer& mask);

private:
    /// Where output pixels fall between grid cell centres, along one axis.
    struct Axis {
        std::vector<int32_t> lower;  ///< cell at or before the pixel's position
        std::vector<int32_t> upper;  ///< the next cell, clamped to the grid
        std::vector<float> weight;   ///< share of `upper`, 0 … 1
        /// Per block of 8 pixels, the first cell it reads, and per pixel its two cells
        /// relative to that: lets a block pick its cells from one 8-cell load.
        std::vector<int32_t> blockFirst;
        std::vector<int32_t> relativeLower;
        std::vector<int32_t> relativeUpper;
        int loadableBlocks = 0;  ///< leading blocks whose cells fit one 8-cell load
        int pixels = 0;
        int cells = 0;
        void build(int pixelCount, int cellCount);
    };

    Axis m_columns;
    Axis m_rows;
};

}  // namespace veltrin
