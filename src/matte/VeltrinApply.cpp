#include "matte/VeltrinApply.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/Parallel.h"

namespace veltrin {

static_assert(std::endian::native == std::endian::little, "BGRA pixels are read as little-endian words");

void VeltrinApply::Axis::build(int pixelCount, int cellCount) {
    if (pixels == pixelCount && cells == cellCount) return;
    pixels = pixelCount;
    cells = cellCount;
    lower.resize(size_t(pixelCount));
    upper.resize(size_t(pixelCount));
    weight.resize(size_t(pixelCount));
    const double scale = double(cellCount) / double(pixelCount);
    for (int i = 0; i < pixelCount; ++i) {
        // Pixel centres mapped onto cell centres; positions beyond the outer centres take
        // the edge cell as it is.
        const double position = std::clamp((i + 0.5) * scale - 0.5, 0.0, double(cellCount - 1));
        const int low = std::min(int(position), cellCount - 1);
        lower[size_t(i)] = low;
        upper[size_t(i)] = std::min(low + 1, cellCount - 1);
        weight[size_t(i)] = low + 1 < cellCount ? float(position - low) : 0.0f;
    }
}

namespace {

/// One grid row spread over the frame's width: four planes of `width` values, the last
/// plane already scaled to the 0 … 255 range the pixels are in.
void spreadRow(const float* coefficients, int gridWidth, int gridHeight, int row, const int32_t* lower,
               const int32_t* upper, const float* weight, int width, float* out) {
    for (int p = 0; p < 4; ++p) {
        const float* cells = coefficients + (size_t(p) * size_t(gridHeight) + size_t(row)) * size_t(gridWidth);
        float* __restrict into = out + size_t(p) * size_t(width);
        const float scale = p == 3 ? 255.0f : 1.0f;
        for (int x = 0; x < width; ++x) {
            const float a = cells[lower[x]];
            const float b = cells[upper[x]];
            // a + w·(b − a) keeps a constant grid exact, which a·(1 − w) + b·w does not.
            into[x] = (a + weight[x] * (b - a)) * scale;
        }
    }
}

/// One mask row from the two spread grid rows around it.
void alphaRow(const uint32_t* __restrict pixels, const float* __restrict above, const float* __restrict below,
              float fy, const float* __restrict gateRow, int width, uint8_t* __restrict out) {
    const float* a0 = above;
    const float* a1 = above + width;
    const float* a2 = above + 2 * size_t(width);
    const float* a3 = above + 3 * size_t(width);
    const float* b0 = below;
    const float* b1 = below + width;
    const float* b2 = below + 2 * size_t(width);
    const float* b3 = below + 3 * size_t(width);
    for (int x = 0; x < width; ++x) {
        const uint32_t pixel = pixels[x];
        // Signed conversions vectorise where unsigned ones do not.
        const float blue = float(int32_t(pixel & 0xffu));
        const float green = float(int32_t((pixel >> 8) & 0xffu));
        const float red = float(int32_t((pixel >> 16) & 0xffu));
        const float c0 = a0[x] + fy * (b0[x] - a0[x]);
        const float c1 = a1[x] + fy * (b1[x] - a1[x]);
        const float c2 = a2[x] + fy * (b2[x] - a2[x]);
        const float c3 = a3[x] + fy * (b3[x] - a3[x]);
        float value = c0 * red + c1 * green + c2 * blue + c3;
        if (gateRow) value *= gateRow[x];
        value = value > 0.0f ? value : 0.0f;  // NaN lands here too
        value = value < 255.0f ? value : 255.0f;
        out[x] = uint8_t(int(value + 0.5f));
    }
}

/// Per-thread scratch of a band: two spread grid rows and one gate row. Grows only.
struct BandScratch {
    std::vector<float> values;
    int rowOf[2] = {-1, -1};
};

}  // namespace

bool VeltrinApply::run(const PixelBuffer& frame, std::span<const float> coefficients, int gridWidth, int gridHeight,
                       std::span<const uint8_t> gate, bool gated, PixelBuffer& mask) {
    const int width = frame.width();
    const int height = frame.height();
    if (frame.format() != PixelFormat::bgra || mask.format() != PixelFormat::oneComponent8) return false;
    if (width < 1 || height < 1 || mask.width() != width || mask.height() != height) return false;
    if (gridWidth < 1 || gridHeight < 1) return false;
    const size_t cells = size_t(gridWidth) * size_t(gridHeight);
    if (coefficients.size() < 4 * cells || (gated && gate.size() < cells)) return false;

    m_columns.build(width, gridWidth);
    m_rows.build(height, gridHeight);
    const float* coef = coefficients.data();
    const uint8_t* gateCells = gated ? gate.data() : nullptr;
    const Axis& columns = m_columns;
    const Axis& rows = m_rows;

    forEachBand(height, maxBands, [&](int firstRow, int endRow) {
        thread_local BandScratch scratch;
        const size_t plane = size_t(width);
        scratch.values.resize(9 * plane);
        scratch.rowOf[0] = scratch.rowOf[1] = -1;  // the grid may have changed since the last call
        float* slots[2] = {scratch.values.data(), scratch.values.data() + 4 * plane};
        float* gateRow = gateCells ? scratch.values.data() + 8 * plane : nullptr;

        auto spread = [&](int gridRow) -> const float* {
            for (int s = 0; s < 2; ++s) {
                if (scratch.rowOf[s] == gridRow) return slots[s];
            }
            return nullptr;
        };
        for (int y = firstRow; y < endRow; ++y) {
            const int upperRow = rows.lower[size_t(y)];
            const int lowerRow = rows.upper[size_t(y)];
            const float fy = rows.weight[size_t(y)];
            // Rows move down the grid monotonically: refill the slot that holds neither row.
            for (int needed : {upperRow, lowerRow}) {
                if (spread(needed)) continue;
                const int other = needed == upperRow ? lowerRow : upperRow;
                const int slot = scratch.rowOf[0] == other ? 1 : 0;
                spreadRow(coef, gridWidth, gridHeight, needed, columns.lower.data(), columns.upper.data(),
                          columns.weight.data(), width, slots[slot]);
                scratch.rowOf[slot] = needed;
            }
            if (gateRow) {
                const uint8_t* g0 = gateCells + size_t(upperRow) * size_t(gridWidth);
                const uint8_t* g1 = gateCells + size_t(lowerRow) * size_t(gridWidth);
                for (int x = 0; x < width; ++x) {
                    const int lo = columns.lower[size_t(x)];
                    const int hi = columns.upper[size_t(x)];
                    const float w = columns.weight[size_t(x)];
                    const float top = g0[lo] + w * float(g0[hi] - g0[lo]);
                    const float bottom = g1[lo] + w * float(g1[hi] - g1[lo]);
                    gateRow[x] = (top + fy * (bottom - top)) / 255.0f;  // 255 stays exactly 1
                }
            }
            alphaRow(frame.rowAs<uint32_t>(y), spread(upperRow), spread(lowerRow), fy, gateRow, width,
                     mask.row(y));
        }
    });
    return true;
}

}  // namespace veltrin
