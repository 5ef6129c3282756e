#include "matte/VeltrinApply.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/Parallel.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VELTRIN_HAVE_SIMD_PATHS 1
#endif

// GCC 12 takes the "undefined" start values inside the AVX-512 intrinsics for uninitialised
// reads once they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "matte/ExactFloatMath.h"

namespace veltrin {

static_assert(std::endian::native == std::endian::little, "BGRA pixels are read as little-endian words");

void VeltrinApply::Axis::build(int pixelCount, int cellCount) {
    if (pixels == pixelCount && cells == cellCount) return;
    pixels = pixelCount;
    cells = cellCount;
    blockPixels = 0;
    lower.resize(size_t(pixelCount));
    weight.resize(size_t(pixelCount));
    const double scale = double(cellCount) / double(pixelCount);
    for (int i = 0; i < pixelCount; ++i) {
        // Pixel centres mapped onto cell centres; positions beyond the outer centres take
        // the edge cell as it is.
        const double position = std::clamp((i + 0.5) * scale - 0.5, 0.0, double(cellCount - 1));
        const int low = std::min(int(position), cellCount - 1);
        lower[size_t(i)] = low;
        weight[size_t(i)] = low + 1 < cellCount ? float(position - low) : 0.0f;
    }
}

void VeltrinApply::Axis::buildBlocks(int blockWidth) {
    if (blockPixels == blockWidth) return;
    blockPixels = blockWidth;
    const int blocks = (pixels + blockWidth - 1) / blockWidth;
    blockFirst.resize(size_t(blocks));
    relativeLower.resize(size_t(pixels));
    loadableBlocks = 0;
    bool loadable = true;
    for (int i = 0; i < pixels; ++i) {
        const int first = lower[size_t(i / blockWidth * blockWidth)];
        blockFirst[size_t(i / blockWidth)] = first;
        relativeLower[size_t(i)] = lower[size_t(i)] - first;
        // Whole blocks qualify while their cells lie within a load of their first (always
        // when the frame is wider than the grid); the rest of the row goes the plain way.
        loadable = loadable && relativeLower[size_t(i)] < blockWidth;
        if (loadable && (i + 1) % blockWidth == 0) loadableBlocks = (i + 1) / blockWidth;
    }
}

namespace {

#define VELTRIN_INLINE inline __attribute__((always_inline))

/// The widest block any path reads, in floats: one cache line.
constexpr size_t widestBlock = 16;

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
    const float* columnWeight;
    const int32_t* blockFirst;     // null on the plain path
    const int32_t* relativeLower;  // null on the plain path
    int loadableBlocks;
    const int32_t* rowLower;
    const float* rowWeight;
    const PixelBuffer* frame;
    PixelBuffer* mask;
};

/// Each blended plane is a row of cell values followed, `stride` later, by the row of their
/// differences to the next cell (the last cell's next is itself): a pixel between cells g and
/// g + 1 then reads both from cell g.
VELTRIN_INLINE void differences(const float* __restrict values, size_t cells, float* __restrict to) {
    for (size_t g = 0; g + 1 < cells; ++g) to[g] = values[g + 1] - values[g];
    to[cells - 1] = 0.0f;
}

/// Pixels [from, to) of a mask row, one at a time.
template <bool gated>
VELTRIN_INLINE void alphaPixels(const BandJob& job, const float* blended, size_t stride, const uint32_t* pixels,
                                int from, int to, uint8_t* out) {
    for (int x = from; x < to; ++x) {
        const size_t cell = size_t(job.columnLower[x]);
        const float w = job.columnWeight[x];
        float c[4];
        for (size_t p = 0; p < 4; ++p) c[p] = blended[2 * p * stride + cell] + w * blended[(2 * p + 1) * stride + cell];
        const uint32_t pixel = pixels[x];
        const float blue = float(int32_t(pixel & 0xffu));
        const float green = float(int32_t((pixel >> 8) & 0xffu));
        const float red = float(int32_t((pixel >> 16) & 0xffu));
        float value = c[0] * red + c[1] * green + c[2] * blue + c[3];
        if constexpr (gated) value *= blended[8 * stride + cell] + w * blended[9 * stride + cell];
        const int rounded = int(value + 0.5f);  // toward zero: every negative sum ends at 0
        out[x] = uint8_t(std::clamp(rounded, 0, 255));
    }
}

#ifdef VELTRIN_HAVE_SIMD_PATHS
// The wide paths are the plain one step for step (no fused multiply-add), so all agree to
// the bit. A block loads the cells from its first one on and picks every pixel's cell by
// permutation; colour bytes are moved into place by byte shuffles; saturating packs do the
// clamp to 0 … 255.

/// How far ahead of the block in work the wide paths prefetch the frame, in pixels.
constexpr size_t prefetchPixels = 512;

/// Within each 32-bit pixel, the green or the red byte moved to the bottom, the rest zero.
constexpr uint32_t greenShuffle[4] = {0x80808001u, 0x80808005u, 0x80808009u, 0x8080800du};
constexpr uint32_t redShuffle[4] = {0x80808002u, 0x80808006u, 0x8080800au, 0x8080800eu};

/// Eight pixels' values of one blended plane (values at `cells`, differences `stride` on).
__attribute__((target("avx2"), always_inline)) inline __m256 spread8(const float* cells, size_t stride, __m256i lower,
                                                                      __m256 weight) {
    const __m256 a = _mm256_permutevar8x32_ps(_mm256_loadu_ps(cells), lower);
    const __m256 d = _mm256_permutevar8x32_ps(_mm256_loadu_ps(cells + stride), lower);
    return _mm256_add_ps(a, _mm256_mul_ps(weight, d));
}

/// The alpha of one block of 8 pixels as 8 signed words, for the byte pack to clamp.
template <bool gated>
__attribute__((target("avx2"), always_inline)) inline __m128i alphaBlock8(const float* cells, size_t stride,
                                                                           const int32_t* relativeLower,
                                                                           const float* columnWeight,
                                                                           const uint32_t* pixels) {
    const __m256i greenBytes = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(greenShuffle)));
    const __m256i redBytes = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(redShuffle)));
    const __m256i lower = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(relativeLower));
    const __m256 weight = _mm256_loadu_ps(columnWeight);
    const __m256i pixel = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels));
    const __m256 blue = _mm256_cvtepi32_ps(_mm256_and_si256(pixel, _mm256_set1_epi32(0xff)));
    const __m256 green = _mm256_cvtepi32_ps(_mm256_shuffle_epi8(pixel, greenBytes));
    const __m256 red = _mm256_cvtepi32_ps(_mm256_shuffle_epi8(pixel, redBytes));
    const __m256 c0 = spread8(cells, stride, lower, weight);
    const __m256 c1 = spread8(cells + 2 * stride, stride, lower, weight);
    const __m256 c2 = spread8(cells + 4 * stride, stride, lower, weight);
    const __m256 c3 = spread8(cells + 6 * stride, stride, lower, weight);
    // ((c0·R + c1·G) + c2·B) + c3, as the plain expression groups it
    __m256 value = _mm256_add_ps(_mm256_mul_ps(c0, red), _mm256_mul_ps(c1, green));
    value = _mm256_add_ps(_mm256_add_ps(value, _mm256_mul_ps(c2, blue)), c3);
    if constexpr (gated) value = _mm256_mul_ps(value, spread8(cells + 8 * stride, stride, lower, weight));
    const __m256i rounded = _mm256_cvttps_epi32(_mm256_add_ps(value, _mm256_set1_ps(0.5f)));
    // Signed saturation first: the byte pack reads its input as signed words.
    return _mm_packs_epi32(_mm256_castsi256_si128(rounded), _mm256_extracti128_si256(rounded, 1));
}

/// The leading loadable blocks of a mask row, 8 pixels at a time.
template <bool gated>
__attribute__((target("avx2"))) void alphaBlocks8(const BandJob& job, const float* blended, size_t stride,
                                                  const uint32_t* pixels, uint8_t* out) {
    const int blocks = job.loadableBlocks;
    const int32_t* first = job.blockFirst;
    const int32_t* lower = job.relativeLower;
    const float* weight = job.columnWeight;
    int b = 0;
    for (; b + 1 < blocks; b += 2) {
        const size_t x = size_t(b) * 8;
        const size_t next = x + 8;
        _mm_prefetch(reinterpret_cast<const char*>(pixels + x + prefetchPixels), _MM_HINT_T0);
        const __m128i left = alphaBlock8<gated>(blended + first[b], stride, lower + x, weight + x, pixels + x);
        const __m128i right =
            alphaBlock8<gated>(blended + first[b + 1], stride, lower + next, weight + next, pixels + next);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(left, right));
    }
    if (b < blocks) {
        const size_t x = size_t(b) * 8;
        const __m128i words = alphaBlock8<gated>(blended + first[b], stride, lower + x, weight + x, pixels + x);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(words, words));
    }
}

#define VELTRIN_AVX512 "avx512f,avx512bw"

/// Sixteen pixels' values of one blended plane.
__attribute__((target(VELTRIN_AVX512), always_inline)) inline __m512 spread16(const float* cells, size_t stride,
                                                                               __m512i lower, __m512 weight) {
    const __m512 a = _mm512_permutexvar_ps(lower, _mm512_loadu_ps(cells));
    const __m512 d = _mm512_permutexvar_ps(lower, _mm512_loadu_ps(cells + stride));
    return _mm512_add_ps(a, _mm512_mul_ps(weight, d));
}

/// The alphas of one block of 16 pixels, rounded toward zero, not yet clamped.
template <bool gated>
__attribute__((target(VELTRIN_AVX512), always_inline)) inline __m512i alphaBlock16(const float* cells, size_t stride,
                                                                                    const int32_t* relativeLower,
                                                                                    const float* columnWeight,
                                                                                    const uint32_t* pixels,
                                                                                    __m512i greenBytes,
                                                                                    __m512i redBytes) {
    const __m512i lower = _mm512_loadu_si512(relativeLower);
    const __m512 weight = _mm512_loadu_ps(columnWeight);
    const __m512i pixel = _mm512_loadu_si512(pixels);
    const __m512 blue = _mm512_cvtepi32_ps(_mm512_and_si512(pixel, _mm512_set1_epi32(0xff)));
    const __m512 green = _mm512_cvtepi32_ps(_mm512_shuffle_epi8(pixel, greenBytes));
    const __m512 red = _mm512_cvtepi32_ps(_mm512_shuffle_epi8(pixel, redBytes));
    const __m512 c0 = spread16(cells, stride, lower, weight);
    const __m512 c1 = spread16(cells + 2 * stride, stride, lower, weight);
    const __m512 c2 = spread16(cells + 4 * stride, stride, lower, weight);
    const __m512 c3 = spread16(cells + 6 * stride, stride, lower, weight);
    __m512 value = _mm512_add_ps(_mm512_mul_ps(c0, red), _mm512_mul_ps(c1, green));
    value = _mm512_add_ps(_mm512_add_ps(value, _mm512_mul_ps(c2, blue)), c3);
    if constexpr (gated) value = _mm512_mul_ps(value, spread16(cells + 8 * stride, stride, lower, weight));
    return _mm512_cvttps_epi32(_mm512_add_ps(value, _mm512_set1_ps(0.5f)));
}

/// The leading loadable blocks of a mask row, 16 pixels at a time; four blocks share their
/// packs down to bytes.
template <bool gated>
__attribute__((target(VELTRIN_AVX512))) void alphaBlocks16(const BandJob& job, const float* blended, size_t stride,
                                                           const uint32_t* pixels, uint8_t* out) {
    const __m512i greenBytes = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(greenShuffle)));
    const __m512i redBytes = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(redShuffle)));
    // The packs work within 128-bit lanes: lane L ends up holding 4 bytes of each block in
    // turn; this puts every block's 16 bytes back together.
    const __m512i blockOrder = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    const int blocks = job.loadableBlocks;
    const int32_t* first = job.blockFirst;
    const int32_t* lower = job.relativeLower;
    const float* weight = job.columnWeight;
    auto block = [&](int b) {
        const size_t x = size_t(b) * 16;
        return alphaBlock16<gated>(blended + first[b], stride, lower + x, weight + x, pixels + x, greenBytes, redBytes);
    };
    int b = 0;
    for (; b + 3 < blocks; b += 4) {
        // The frame streams in from memory while the cells stay in cache: ask for its lines
        // a little ahead (past the row's end is the next row; a prefetch never faults).
        // The 8-lane path does the same, a line per two blocks.
        for (size_t line = 0; line < 4; ++line) {
            _mm_prefetch(reinterpret_cast<const char*>(pixels + size_t(b) * 16 + prefetchPixels + 16 * line),
                         _MM_HINT_T0);
        }
        const __m512i a = block(b), c = block(b + 1), d = block(b + 2), e = block(b + 3);
        // Signed saturation first: the byte pack reads its input as signed words.
        const __m512i bytes = _mm512_packus_epi16(_mm512_packs_epi32(a, c), _mm512_packs_epi32(d, e));
        _mm512_storeu_si512(out + size_t(b) * 16, _mm512_permutexvar_epi32(blockOrder, bytes));
    }
    for (; b < blocks; ++b) {
        // Negative sums to 0 first: the byte narrowing saturates as unsigned.
        const __m128i bytes = _mm512_cvtusepi32_epi8(_mm512_max_epi32(block(b), _mm512_setzero_si512()));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size_t(b) * 16), bytes);
    }
}
/// One coefficient plane of blendRows, 16 cells at a time: each chunk's differences are
/// taken from the chunk after it as soon as that is in registers, rather than read back
/// from memory just written. Reads and writes whole chunks, up to the rows' padding.
__attribute__((target(VELTRIN_AVX512))) void blendPlane16(const float* top, const float* bottom, size_t cells,
                                                          float fy, float scale, float* into, float* differences) {
    const __m512 weight = _mm512_set1_ps(fy);
    const __m512 factor = _mm512_set1_ps(scale);
    __m512 previous = _mm512_setzero_ps();
    for (size_t g = 0; g < cells; g += 16) {
        const __m512 a = _mm512_loadu_ps(top + g);
        const __m512 b = _mm512_loadu_ps(bottom + g);
        const __m512 value = _mm512_mul_ps(_mm512_add_ps(a, _mm512_mul_ps(weight, _mm512_sub_ps(b, a))), factor);
        _mm512_storeu_ps(into + g, value);
        if (g > 0) {
            const __m512 next = _mm512_castsi512_ps(
                _mm512_alignr_epi32(_mm512_castps_si512(value), _mm512_castps_si512(previous), 1));
            _mm512_storeu_ps(differences + g - 16, _mm512_sub_ps(next, previous));
        }
        previous = value;
    }
    const size_t last = (cells - 1) / 16 * 16;
    const __m512 next =
        _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_setzero_si512(), _mm512_castps_si512(previous), 1));
    _mm512_storeu_ps(differences + last, _mm512_sub_ps(next, previous));
    differences[cells - 1] = 0.0f;  // the last cell's next is itself
}
#endif

/// The grid as seen by one mask row: the two grid rows around it (their four planes
/// bounded, `span` apart) blended by `fy`; plane p's values at 2p·stride and its
/// differences at (2p + 1)·stride. Plane 3 scaled to the pixels' 0 … 255 range, plane 4 the
/// gate on 0 … 1 when gated.
template <int lanes>
VELTRIN_INLINE void blendRows(const BandJob& job, const float* upper, const float* lower, size_t span, int upperRow,
                              int lowerRow, float fy, size_t stride, float* __restrict out) {
    const size_t cells = size_t(job.gridWidth);
    for (size_t p = 0; p < 4; ++p) {
        const float* __restrict top = upper + p * span;
        const float* __restrict bottom = lower + p * span;
        float* __restrict into = out + 2 * p * stride;
        const float scale = p == 3 ? 255.0f : 1.0f;
#ifdef VELTRIN_HAVE_SIMD_PATHS
        if constexpr (lanes == 16) {
            blendPlane16(top, bottom, cells, fy, scale, into, into + stride);
            continue;
        }
#endif
        // a + t·(b − a) keeps a constant grid exact, which a·(1 − t) + b·t does not.
        for (size_t g = 0; g < cells; ++g) into[g] = (top[g] + fy * (bottom[g] - top[g])) * scale;
        differences(into, cells, into + stride);
    }
    if (!job.gate) return;
    const uint8_t* __restrict top = job.gate + size_t(upperRow) * cells;
    const uint8_t* __restrict bottom = job.gate + size_t(lowerRow) * cells;
    float* __restrict into = out + 8 * stride;
    for (size_t g = 0; g < cells; ++g) {
        const float a = float(top[g]);
        into[g] = (a + fy * (float(bottom[g]) - a)) / 255.0f;  // 255 stays exactly 1
    }
    differences(into, cells, into + stride);
}

/// Per-thread scratch of a band, grown only: the bounded planes of the two grid rows in use
/// and the blended planes of one mask row.
struct BandScratch {
    VeltrinApply::AlignedVector<float> values;
    int rowOf[2] = {-1, -1};
};

template <int lanes>
VELTRIN_INLINE void applyBandBody(const BandJob& job, int firstRow, int endRow) {
    thread_local BandScratch scratch;
    const size_t cells = size_t(job.gridWidth);
    const size_t plane = size_t(job.gridHeight) * cells;
    // Every row starts on a cache line; blended rows are padded so that a wide load from any
    // cell stays inside.
    const size_t span = (cells + widestBlock - 1) / widestBlock * widestBlock;
    const size_t stride = span + widestBlock;
    scratch.values.resize(8 * span + 10 * stride);
    scratch.rowOf[0] = scratch.rowOf[1] = -1;  // the grid changes from call to call
    float* slots[2] = {scratch.values.data(), scratch.values.data() + 4 * span};
    float* blended = scratch.values.data() + 8 * span;
    auto rowIn = [&](int gridRow) -> const float* {
        for (int s = 0; s < 2; ++s) {
            if (scratch.rowOf[s] == gridRow) return slots[s];
        }
        return nullptr;
    };

    const int width = job.frame->width();
    for (int y = firstRow; y < endRow; ++y) {
        const int upperRow = job.rowLower[y];
        const int lowerRow = std::min(upperRow + 1, job.gridHeight - 1);
        // Rows move down the grid monotonically: refill the slot that holds neither row.
        for (int needed : {upperRow, lowerRow}) {
            if (rowIn(needed)) continue;
            const int other = needed == upperRow ? lowerRow : upperRow;
            const int slot = scratch.rowOf[0] == other ? 1 : 0;
            for (size_t p = 0; p < 4; ++p) {
                const float* row = job.coefficients + p * plane + size_t(needed) * cells;
                boundCoefficients(row, cells, slots[slot] + p * span);
                // The grid row after this one is read a few mask rows later: fetch it now,
                // since four short rows far apart are more than the hardware foresees.
                if (needed + 1 < job.gridHeight) {
                    for (size_t at = 0; at < cells; at += widestBlock) __builtin_prefetch(row + cells + at);
                }
            }
            scratch.rowOf[slot] = needed;
        }
        blendRows<lanes>(job, rowIn(upperRow), rowIn(lowerRow), span, upperRow, lowerRow, job.rowWeight[y], stride, blended);

        const uint32_t* pixels = job.frame->rowAs<uint32_t>(y);
        uint8_t* out = job.mask->row(y);
        int done = 0;
#ifdef VELTRIN_HAVE_SIMD_PATHS
        if constexpr (lanes == 16) {
            if (job.gate) alphaBlocks16<true>(job, blended, stride, pixels, out);
            else alphaBlocks16<false>(job, blended, stride, pixels, out);
        } else if constexpr (lanes == 8) {
            if (job.gate) alphaBlocks8<true>(job, blended, stride, pixels, out);
            else alphaBlocks8<false>(job, blended, stride, pixels, out);
        }
        done = job.loadableBlocks * lanes;
#endif
        if (job.gate) alphaPixels<true>(job, blended, stride, pixels, done, width, out);
        else alphaPixels<false>(job, blended, stride, pixels, done, width, out);
    }
}

using BandFunction = void (*)(const BandJob&, int, int);

void applyBandPlain(const BandJob& job, int firstRow, int endRow) { applyBandBody<1>(job, firstRow, endRow); }

#ifdef VELTRIN_HAVE_SIMD_PATHS
/// The band built for each wider path: its blending loops run as wide too.
__attribute__((target("avx2"))) void applyBandAvx2(const BandJob& job, int firstRow, int endRow) {
    applyBandBody<8>(job, firstRow, endRow);
}

__attribute__((target(VELTRIN_AVX512))) void applyBandAvx512(const BandJob& job, int firstRow, int endRow) {
    applyBandBody<16>(job, firstRow, endRow);
}
#endif

}  // namespace

VeltrinApply::Lanes VeltrinApply::widestLanes() {
#ifdef VELTRIN_HAVE_SIMD_PATHS
    static const Lanes widest = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
                                    ? Lanes::sixteen
                                    : __builtin_cpu_supports("avx2") ? Lanes::eight : Lanes::one;
    return widest;
#else
    return Lanes::one;
#endif
}

void VeltrinApply::limitLanesForTesting(Lanes lanes) { m_lanes = std::min(lanes, widestLanes()); }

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
    const bool blocks = m_lanes != Lanes::one;
    if (blocks) m_columns.buildBlocks(int(m_lanes));

    const BandJob job{coefficients.data(),
                      gated ? gate.data() : nullptr,
                      gridWidth,
                      gridHeight,
                      m_columns.lower.data(),
                      m_columns.weight.data(),
                      blocks ? m_columns.blockFirst.data() : nullptr,
                      blocks ? m_columns.relativeLower.data() : nullptr,
                      blocks ? m_columns.loadableBlocks : 0,
                      m_rows.lower.data(),
                      m_rows.weight.data(),
                      &frame,
                      &mask};
    BandFunction band = applyBandPlain;
#ifdef VELTRIN_HAVE_SIMD_PATHS
    if (m_lanes == Lanes::sixteen) band = applyBandAvx512;
    else if (m_lanes == Lanes::eight) band = applyBandAvx2;
#endif
    forEachBand(height, maxBands, [&job, band](int first, int end) { band(job, first, end); });
    return true;
}

}  // namespace veltrin
