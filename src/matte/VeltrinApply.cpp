#include "matte/VeltrinApply.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/Parallel.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VELTRIN_HAVE_AVX2_PATH 1
#endif

namespace veltrin {

static_assert(std::endian::native == std::endian::little, "BGRA pixels are read as little-endian words");

namespace {
constexpr int blockPixels = 8;
}  // namespace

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
    const int blocks = (pixelCount + blockPixels - 1) / blockPixels;
    blockFirst.resize(size_t(blocks));
    relativeLower.resize(size_t(pixelCount));
    relativeUpper.resize(size_t(pixelCount));
    loadableBlocks = 0;
    bool loadable = true;
    for (int i = 0; i < pixelCount; ++i) {
        const int first = lower[size_t(i / blockPixels * blockPixels)];
        blockFirst[size_t(i / blockPixels)] = first;
        relativeLower[size_t(i)] = lower[size_t(i)] - first;
        relativeUpper[size_t(i)] = upper[size_t(i)] - first;
        // Whole blocks qualify while their cells lie within 8 of their first (always when
        // the frame is wider than the grid); the rest of the row goes the scalar way.
        loadable = loadable && relativeUpper[size_t(i)] < blockPixels;
        if (loadable && (i + 1) % blockPixels == 0) loadableBlocks = (i + 1) / blockPixels;
    }
}

namespace {

#define VELTRIN_INLINE inline __attribute__((always_inline))

/// Coefficients are held within ±2^20 and non-finite ones read as 0, so that every alpha
/// sum stays far inside the int range (|sum| ≤ 2^20 · 4 · 255) and can be rounded as an
/// integer and clamped by saturation.
constexpr uint32_t limitBits = 0x49800000u;  // 2^20
constexpr uint32_t magnitudeMask = 0x7fffffffu;
constexpr uint32_t infinityBits = 0x7f800000u;

VELTRIN_INLINE void boundCoefficients(const float* __restrict from, size_t count, float* __restrict to) {
    for (size_t i = 0; i < count; ++i) {
        const uint32_t bits = std::bit_cast<uint32_t>(from[i]);
        const uint32_t magnitude = bits & magnitudeMask;
        const uint32_t limited = magnitude > limitBits ? (bits & ~magnitudeMask) | limitBits : bits;
        to[i] = std::bit_cast<float>(magnitude >= infinityBits ? 0u : limited);
    }
}

struct BandJob {
    const float* coefficients;  // plane p, row y, column x at (p·gridHeight + y)·gridWidth + x
    const uint8_t* gate;        // null unless gated
    int gridWidth;
    int gridHeight;
    const int32_t* columnLower;
    const int32_t* columnUpper;
    const float* columnWeight;
    const int32_t* blockFirst;
    const int32_t* relativeLower;
    const int32_t* relativeUpper;
    int loadableBlocks;
    const int32_t* rowLower;
    const int32_t* rowUpper;
    const float* rowWeight;
    const PixelBuffer* frame;
    PixelBuffer* mask;
};

/// The grid as seen by one mask row: the two grid rows around it (their four planes
/// bounded, each `cells` long) blended by `fy`, one row of cells per plane (`stride`
/// apart); plane 3 scaled to the pixels' 0 … 255 range, plane 4 the gate on 0 … 1 when gated.
VELTRIN_INLINE void blendRows(const BandJob& job, const float* upper, const float* lower, int upperRow, int lowerRow,
                              float fy, size_t stride, float* __restrict out) {
    const size_t cells = size_t(job.gridWidth);
    for (size_t p = 0; p < 4; ++p) {
        const float* __restrict top = upper + p * cells;
        const float* __restrict bottom = lower + p * cells;
        float* __restrict into = out + p * stride;
        const float scale = p == 3 ? 255.0f : 1.0f;
        // a + t·(b − a) keeps a constant grid exact, which a·(1 − t) + b·t does not.
        for (size_t g = 0; g < cells; ++g) into[g] = (top[g] + fy * (bottom[g] - top[g])) * scale;
    }
    if (!job.gate) return;
    const uint8_t* __restrict top = job.gate + size_t(upperRow) * cells;
    const uint8_t* __restrict bottom = job.gate + size_t(lowerRow) * cells;
    float* __restrict into = out + 4 * stride;
    for (size_t g = 0; g < cells; ++g) {
        const float a = float(top[g]);
        into[g] = (a + fy * (float(bottom[g]) - a)) / 255.0f;  // 255 stays exactly 1
    }
}

/// Pixels [from, to) of a mask row, one at a time.
template <bool gated>
VELTRIN_INLINE void alphaPixels(const BandJob& job, const float* blended, size_t stride, const uint32_t* pixels,
                                int from, int to, uint8_t* out) {
    for (int x = from; x < to; ++x) {
        const int lo = job.columnLower[x];
        const int hi = job.columnUpper[x];
        const float w = job.columnWeight[x];
        float c[4];
        for (size_t p = 0; p < 4; ++p) {
            const float a = blended[p * stride + size_t(lo)];
            c[p] = a + w * (blended[p * stride + size_t(hi)] - a);
        }
        const uint32_t pixel = pixels[x];
        const float blue = float(int32_t(pixel & 0xffu));
        const float green = float(int32_t((pixel >> 8) & 0xffu));
        const float red = float(int32_t((pixel >> 16) & 0xffu));
        float value = c[0] * red + c[1] * green + c[2] * blue + c[3];
        if constexpr (gated) {
            const float a = blended[4 * stride + size_t(lo)];
            value *= a + w * (blended[4 * stride + size_t(hi)] - a);
        }
        const int rounded = int(value + 0.5f);  // toward zero: every negative sum ends at 0
        out[x] = uint8_t(std::clamp(rounded, 0, 255));
    }
}

#ifdef VELTRIN_HAVE_AVX2_PATH
/// Eight pixels' values of one blended plane: their two cells picked from the 8 loaded at
/// `cells`, then interpolated.
__attribute__((target("avx2"), always_inline)) inline __m256 spreadAvx2(const float* cells, __m256i lower,
                                                                         __m256i upper, __m256 weight) {
    const __m256 row = _mm256_loadu_ps(cells);
    const __m256 a = _mm256_permutevar8x32_ps(row, lower);
    const __m256 b = _mm256_permutevar8x32_ps(row, upper);
    return _mm256_add_ps(a, _mm256_mul_ps(weight, _mm256_sub_ps(b, a)));
}

/// The alpha of one block of 8 pixels as 8 signed words, for the byte pack to clamp.
template <bool gated>
__attribute__((target("avx2"), always_inline)) inline __m128i alphaBlockAvx2(
    const float* cells, size_t stride, const int32_t* relativeLower, const int32_t* relativeUpper,
    const float* columnWeight, const uint32_t* pixels) {
    const __m256i byteMask = _mm256_set1_epi32(0xff);
    const __m256i lower = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(relativeLower));
    const __m256i upper = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(relativeUpper));
    const __m256 weight = _mm256_loadu_ps(columnWeight);
    const __m256i pixel = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels));
    const __m256 blue = _mm256_cvtepi32_ps(_mm256_and_si256(pixel, byteMask));
    const __m256 green = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(pixel, 8), byteMask));
    const __m256 red = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(pixel, 16), byteMask));
    const __m256 c0 = spreadAvx2(cells, lower, upper, weight);
    const __m256 c1 = spreadAvx2(cells + stride, lower, upper, weight);
    const __m256 c2 = spreadAvx2(cells + 2 * stride, lower, upper, weight);
    const __m256 c3 = spreadAvx2(cells + 3 * stride, lower, upper, weight);
    // ((c0·R + c1·G) + c2·B) + c3, as the scalar expression groups it
    __m256 value = _mm256_add_ps(_mm256_mul_ps(c0, red), _mm256_mul_ps(c1, green));
    value = _mm256_add_ps(_mm256_add_ps(value, _mm256_mul_ps(c2, blue)), c3);
    if constexpr (gated) value = _mm256_mul_ps(value, spreadAvx2(cells + 4 * stride, lower, upper, weight));
    const __m256i rounded = _mm256_cvttps_epi32(_mm256_add_ps(value, _mm256_set1_ps(0.5f)));
    // Signed saturation first: the byte pack reads its input as signed words.
    return _mm_packs_epi32(_mm256_castsi256_si128(rounded), _mm256_extracti128_si256(rounded, 1));
}

/// The leading blocks of a mask row, 8 pixels at a time: each block loads the 8 cells from
/// its first one and picks every pixel's two cells by permutation. The arithmetic is the
/// scalar one step for step (no fused multiply-add), so both paths agree to the bit; the
/// saturating packs do the clamp to 0 … 255.
template <bool gated>
__attribute__((target("avx2"))) void alphaBlocksAvx2(const BandJob& job, const float* blended, size_t stride,
                                                     const uint32_t* pixels, uint8_t* out) {
    const int blocks = job.loadableBlocks;
    const int32_t* first = job.blockFirst;
    const int32_t* relativeLower = job.relativeLower;
    const int32_t* relativeUpper = job.relativeUpper;
    const float* weight = job.columnWeight;
    int b = 0;
    for (; b + 1 < blocks; b += 2) {
        const size_t x = size_t(b) * blockPixels;
        const size_t next = x + blockPixels;
        const __m128i left = alphaBlockAvx2<gated>(blended + first[b], stride, relativeLower + x, relativeUpper + x,
                                                   weight + x, pixels + x);
        const __m128i right = alphaBlockAvx2<gated>(blended + first[b + 1], stride, relativeLower + next,
                                                    relativeUpper + next, weight + next, pixels + next);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(left, right));
    }
    if (b < blocks) {
        const size_t x = size_t(b) * blockPixels;
        const __m128i words = alphaBlockAvx2<gated>(blended + first[b], stride, relativeLower + x, relativeUpper + x,
                                                    weight + x, pixels + x);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(words, words));
    }
}
#endif

/// Per-thread scratch of a band, grown only: the bounded planes of the two grid rows in use
/// and the blended planes of one mask row.
struct BandScratch {
    std::vector<float> values;
    int rowOf[2] = {-1, -1};
};

template <bool avx2>
VELTRIN_INLINE void applyBandBody(const BandJob& job, int firstRow, int endRow) {
    thread_local BandScratch scratch;
    const size_t cells = size_t(job.gridWidth);
    const size_t plane = size_t(job.gridHeight) * cells;
    // Blended rows are padded so that an 8-cell load from any cell stays inside.
    const size_t stride = cells + blockPixels;
    scratch.values.resize(8 * cells + 5 * stride);
    scratch.rowOf[0] = scratch.rowOf[1] = -1;  // the grid changes from call to call
    float* slots[2] = {scratch.values.data(), scratch.values.data() + 4 * cells};
    float* blended = scratch.values.data() + 8 * cells;
    auto rowIn = [&](int gridRow) -> const float* {
        for (int s = 0; s < 2; ++s) {
            if (scratch.rowOf[s] == gridRow) return slots[s];
        }
        return nullptr;
    };

    const int width = job.frame->width();
    for (int y = firstRow; y < endRow; ++y) {
        const int upperRow = job.rowLower[y];
        const int lowerRow = job.rowUpper[y];
        // Rows move down the grid monotonically: refill the slot that holds neither row.
        for (int needed : {upperRow, lowerRow}) {
            if (rowIn(needed)) continue;
            const int other = needed == upperRow ? lowerRow : upperRow;
            const int slot = scratch.rowOf[0] == other ? 1 : 0;
            for (size_t p = 0; p < 4; ++p) {
                boundCoefficients(job.coefficients + p * plane + size_t(needed) * cells, cells,
                                  slots[slot] + p * cells);
            }
            scratch.rowOf[slot] = needed;
        }
        blendRows(job, rowIn(upperRow), rowIn(lowerRow), upperRow, lowerRow, job.rowWeight[y], stride, blended);

        const uint32_t* pixels = job.frame->rowAs<uint32_t>(y);
        uint8_t* out = job.mask->row(y);
        int done = 0;
#ifdef VELTRIN_HAVE_AVX2_PATH
        if constexpr (avx2) {
            if (job.gate) alphaBlocksAvx2<true>(job, blended, stride, pixels, out);
            else alphaBlocksAvx2<false>(job, blended, stride, pixels, out);
            done = job.loadableBlocks * blockPixels;
        }
#endif
        if (job.gate) alphaPixels<true>(job, blended, stride, pixels, done, width, out);
        else alphaPixels<false>(job, blended, stride, pixels, done, width, out);
    }
}

void applyBand(const BandJob& job, int firstRow, int endRow) { applyBandBody<false>(job, firstRow, endRow); }

#ifdef VELTRIN_HAVE_AVX2_PATH
/// The same band built for AVX2: the blending loops run 8 lanes wide too.
__attribute__((target("avx2"))) void applyBandAvx2(const BandJob& job, int firstRow, int endRow) {
    applyBandBody<true>(job, firstRow, endRow);
}

bool haveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
#endif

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

    const BandJob job{coefficients.data(),
                      gated ? gate.data() : nullptr,
                      gridWidth,
                      gridHeight,
                      m_columns.lower.data(),
                      m_columns.upper.data(),
                      m_columns.weight.data(),
                      m_columns.blockFirst.data(),
                      m_columns.relativeLower.data(),
                      m_columns.relativeUpper.data(),
                      m_columns.loadableBlocks,
                      m_rows.lower.data(),
                      m_rows.upper.data(),
                      m_rows.weight.data(),
                      &frame,
                      &mask};
#ifdef VELTRIN_HAVE_AVX2_PATH
    if (haveAvx2()) {
        forEachBand(height, maxBands, [&job](int first, int end) { applyBandAvx2(job, first, end); });
        return true;
    }
#endif
    forEachBand(height, maxBands, [&job](int first, int end) { applyBand(job, first, end); });
    return true;
}

}  // namespace veltrin
