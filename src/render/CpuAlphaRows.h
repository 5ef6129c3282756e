#pragma once
// The alpha chain's row loops (private to CpuAlphaChain.cpp): each works on one row of
// 16-bit alpha words (or the float rows of the guided upsampling), written once and
// compiled plain and for AVX2 (see VELTRIN_ROW_LOOP), so the chain's stages stay short.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "render/CpuKernels.h"
#include "render/KernelMath.h"
#include "render/PixelMath.h"

namespace veltrin::cpu::alpharows {

using namespace kernelmath;
using pixelmath::toWord;

// toWord(clamp01(v)) for |v| below 2^15, clamped as a whole number: the same word, but
// integer min and max instructions, where the float clamps become compares and blends.
// toWord is monotonic, so the min and max of words are the words of the min and max.
VELTRIN_ROW_INLINE int wordOf(float v) { return std::min(std::max(int(v * 65535.0f + 0.5f), 0), 65535); }

// acc = extreme(acc, a, b): both taps at one distance in one sweep of the accumulator.
VELTRIN_ROW_INLINE void extremePairRow(uint16_t* __restrict acc, const uint16_t* __restrict a,
                                       const uint16_t* __restrict b, int n, bool grow) {
    if (grow)
        for (int x = 0; x < n; ++x) acc[x] = std::max(acc[x], std::max(a[x], b[x]));
    else
        for (int x = 0; x < n; ++x) acc[x] = std::min(acc[x], std::min(a[x], b[x]));
}
VELTRIN_ROW_LOOP(extremePairLoop, extremePairRow, (uint16_t* acc, const uint16_t* a, const uint16_t* b, int n, bool grow),
                 (acc, a, b, n, grow))
// out = extreme(centre, a, b): the first distance without copying the centre first.
VELTRIN_ROW_INLINE void extremeTripleRow(uint16_t* __restrict out, const uint16_t* __restrict centre,
                                         const uint16_t* __restrict a, const uint16_t* __restrict b, int n, bool grow) {
    if (grow)
        for (int x = 0; x < n; ++x) out[x] = std::max(centre[x], std::max(a[x], b[x]));
    else
        for (int x = 0; x < n; ++x) out[x] = std::min(centre[x], std::min(a[x], b[x]));
}
VELTRIN_ROW_LOOP(extremeTripleLoop, extremeTripleRow,
                 (uint16_t* out, const uint16_t* centre, const uint16_t* a, const uint16_t* b, int n, bool grow),
                 (out, centre, a, b, n, grow))

// out = inner + fraction x (outer - inner) in 1/65536 steps of the fraction (within one
// 16-bit step of the reference's float blend).
VELTRIN_ROW_INLINE void blendRow(const uint16_t* __restrict inner, uint16_t* __restrict outer, int n, int fraction) {
    for (int x = 0; x < n; ++x) {
        const int a = inner[x];
        // Up to 2^16 x (2^16 - 1): the product needs 64 bits.
        outer[x] = uint16_t(a + int((int64_t(fraction) * (int(outer[x]) - a) + 32768) >> 16));
    }
}
VELTRIN_ROW_LOOP(blendLoop, blendRow, (const uint16_t* inner, uint16_t* outer, int n, int fraction),
                 (inner, outer, n, fraction))

// One blur direction in fixed point: acc = W0 x centre, then acc += Wi x (left + right),
// with weights in 1/32768 that sum to exactly one (a flat alpha stays as it is), a whole
// row at a time so the loops vectorise. Within (radius + 1) 16-bit steps of the float blur.
VELTRIN_ROW_INLINE void blurStartRow(uint32_t* __restrict acc, const uint16_t* __restrict centre, uint32_t weight,
                                     int n) {
    for (int x = 0; x < n; ++x) acc[x] = weight * centre[x];
}
VELTRIN_ROW_LOOP(blurStartLoop, blurStartRow, (uint32_t* acc, const uint16_t* centre, uint32_t weight, int n),
                 (acc, centre, weight, n))
VELTRIN_ROW_INLINE void blurAddRow(uint32_t* __restrict acc, const uint16_t* __restrict left,
                                   const uint16_t* __restrict right, uint32_t weight, int n) {
    for (int x = 0; x < n; ++x) acc[x] += weight * (uint32_t(left[x]) + right[x]);
}
VELTRIN_ROW_LOOP(blurAddLoop, blurAddRow,
                 (uint32_t* acc, const uint16_t* left, const uint16_t* right, uint32_t weight, int n),
                 (acc, left, right, weight, n))
VELTRIN_ROW_INLINE void toWordsRow(const uint32_t* __restrict acc, uint16_t* __restrict out, int n) {
    for (int x = 0; x < n; ++x) out[x] = uint16_t((acc[x] + 16384u) >> 15);
}
VELTRIN_ROW_LOOP(toWordsLoop, toWordsRow, (const uint32_t* acc, uint16_t* out, int n), (acc, out, n))

// The blur's weights in 1/32768; the centre takes what the rounded others leave, so they
// sum to 32768 and (x 2 x 65535 at most a tap) no sum leaves 32 bits.
inline void fixedBlurWeights(const float* weights, int radius, uint32_t* fixed) {
    uint32_t sides = 0;
    for (int i = 1; i <= radius; ++i) {
        fixed[i] = uint32_t(std::lround(weights[i] * 32768.0f));
        sides += 2 * fixed[i];
    }
    fixed[0] = sides < 32768 ? 32768 - sides : 0;
}

// An 8-bit mask row sampled bilinearly at the output's texel centres, between its rows
// `top` and `bottom`.
VELTRIN_ROW_INLINE void bilinearRow(const uint8_t* __restrict top, const uint8_t* __restrict bottom, float ty,
                                    const int* __restrict index, const float* __restrict weight,
                                    uint16_t* __restrict out, int n) {
    for (int x = 0; x < n; ++x) {
        const int i0 = index[2 * x], i1 = index[2 * x + 1];
        const float tx = weight[x];
        const float t = top[i0] * byteUnit * (1 - tx) + top[i1] * byteUnit * tx;
        const float b = bottom[i0] * byteUnit * (1 - tx) + bottom[i1] * byteUnit * tx;
        out[x] = toWord(clamp01(t * (1 - ty) + b * ty));
    }
}
VELTRIN_ROW_LOOP(bilinearLoop, bilinearRow,
                 (const uint8_t* top, const uint8_t* bottom, float ty, const int* index, const float* weight,
                  uint16_t* out, int n),
                 (top, bottom, ty, index, weight, out, n))

// Full-resolution guided alpha of one row from the spread coefficient rows A and B above
// and below it.
VELTRIN_ROW_INLINE void guidedRow(const float* __restrict topA, const float* __restrict topB,
                                  const float* __restrict bottomA, const float* __restrict bottomB, float ty,
                                  const uint16_t* __restrict luma, uint16_t* __restrict out, int n) {
    for (int x = 0; x < n; ++x) {
        const float A = topA[x] * (1 - ty) + bottomA[x] * ty;
        const float B = topB[x] * (1 - ty) + bottomB[x] * ty;
        out[x] = uint16_t(wordOf(A * (luma[x] * wordUnit) + B));
    }
}
VELTRIN_ROW_LOOP(guidedLoop, guidedRow,
                 (const float* topA, const float* topB, const float* bottomA, const float* bottomB, float ty,
                  const uint16_t* luma, uint16_t* out, int n),
                 (topA, topB, bottomA, bottomB, ty, luma, out, n))

// proMatte of one row from the guide's spread keep and solid rows above and below it.
// `low` and `high` are at least 1e-4 apart (the ramp, not its step), so the ramp stays
// within wordOf's range; `scale` is 1 / (high - low), within a float step of the
// reference's division.
VELTRIN_ROW_INLINE void guideMatteRow(const float* __restrict keepTop, const float* __restrict solidTop,
                                      const float* __restrict keepBottom, const float* __restrict solidBottom,
                                      float ty, const uint16_t* __restrict in, uint16_t* __restrict out, int n,
                                      float low, float scale) {
    for (int x = 0; x < n; ++x) {
        const int keep = wordOf(keepTop[x] * (1 - ty) + keepBottom[x] * ty);
        const int solidDensity = wordOf(solidTop[x] * (1 - ty) + solidBottom[x] * ty);
        const int base = wordOf((in[x] * wordUnit - low) * scale);
        out[x] = uint16_t(std::min(std::max(base, solidDensity), std::max(keep, solidDensity)));
    }
}
VELTRIN_ROW_LOOP(guideMatteLoop, guideMatteRow,
                 (const float* keepTop, const float* solidTop, const float* keepBottom, const float* solidBottom,
                  float ty, const uint16_t* in, uint16_t* out, int n, float low, float scale),
                 (keepTop, solidTop, keepBottom, solidBottom, ty, in, out, n, low, scale))

// proMatte where the guide keeps everything and makes nothing solid: the ramp alone (what
// guideMatteRow gives there, to the bit).
VELTRIN_ROW_INLINE void rampRow(const uint16_t* __restrict in, uint16_t* __restrict out, int n, float low, float scale) {
    for (int x = 0; x < n; ++x) out[x] = uint16_t(wordOf((in[x] * wordUnit - low) * scale));
}
VELTRIN_ROW_LOOP(rampLoop, rampRow, (const uint16_t* in, uint16_t* out, int n, float low, float scale),
                 (in, out, n, low, scale))

// Edge refinement of one row: only partial alpha changes, by the picture's luma gradient
// (the larger of the two central differences) at the texel. The clamps are clamp01's for
// finite values (the stage takes only those), written so that they compile to min and max.
struct RefineValues {
    float vy, bias, refine, ring;
};
VELTRIN_ROW_INLINE void refineRow(const uint16_t* __restrict a, const uint16_t* __restrict above,
                                  const uint16_t* __restrict here, const uint16_t* __restrict below,
                                  uint16_t* __restrict out, int first, int end, RefineValues v) {
    for (int x = first; x < end; ++x) {
        const float gx = std::abs(int(here[x + 1]) - int(here[x - 1])) * wordUnit;
        const float gy = std::abs(int(below[x]) - int(above[x])) * wordUnit;
        const float weight = std::min(std::max(v.ring * std::max(gx, gy), 0.0f), 1.0f);
        const float alpha = a[x] * wordUnit;
        const float stretched = std::min(std::max(0.5f + (alpha - 0.5f) * v.vy + v.bias, 0.0f), 1.0f);
        const uint16_t refined = uint16_t(wordOf(alpha + v.refine * weight * (stretched - alpha)));
        out[x] = a[x] == 0 || a[x] == 65535 ? a[x] : refined;
    }
}
VELTRIN_ROW_LOOP(refineLoop, refineRow,
                 (const uint16_t* a, const uint16_t* above, const uint16_t* here, const uint16_t* below, uint16_t* out,
                  int first, int end, RefineValues v),
                 (a, above, here, below, out, first, end, v))

// Rows are flagged by chunks of this many texels: partial alpha for the edge refinement,
// a guide that leaves the ramp alone for proMatte.
constexpr int flagChunk = 64;

// Whether each chunk of a row holds alpha that is neither clear nor solid: v ^ (v's sign
// bit spread) is zero exactly for 0 and 65535.
VELTRIN_ROW_INLINE void partialChunksRow(const uint16_t* __restrict a, uint16_t* __restrict partial, int n) {
    for (int x0 = 0; x0 < n; x0 += flagChunk) {
        const int count = std::min(flagChunk, n - x0);
        uint16_t any = 0;
        for (int x = x0; x < x0 + count; ++x) any |= uint16_t(a[x] ^ uint16_t(int16_t(a[x]) >> 15));
        partial[x0 / flagChunk] = any;
    }
}
VELTRIN_ROW_LOOP(partialChunksLoop, partialChunksRow, (const uint16_t* a, uint16_t* partial, int n), (a, partial, n))

}  // namespace veltrin::cpu::alpharows
