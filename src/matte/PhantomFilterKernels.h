#pragma once
// The phantom filter's pixel kernels: luma of sampled frame rows and quads, and the scaling
// of mask pixels by the gate, each with its SSE2 path beside the plain one (both give the
// same bytes). Private to the PhantomFilter*.cpp files.

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace veltrin::phantom {

// Luma in integers: 1000 × (0.299 R + 0.587 G + 0.114 B) is exact, so sums of it are too,
// whichever way a quad's samples are added up.
constexpr int kLumaR = 299;
constexpr int kLumaG = 587;
constexpr int kLumaB = 114;
constexpr float kLumaScale = 1000.0f * 255.0f;

inline int32_t lumaSum(uint32_t b, uint32_t g, uint32_t r) {
    return int32_t(kLumaR * r + kLumaG * g + kLumaB * b);
}

/// Integer luma of every column of `count` (at most 3) BGRA rows, summed over the rows.
inline void sampledRowsLuma(const uint8_t* const* rows, int count, int width, int32_t* out) {
    int x = 0;
#if defined(__SSE2__)
    // Four pixels at a time: channel sums of up to three rows fit 16 bits, and one
    // multiply-add per pixel pair gives B·114 + G·587 and R·299 + A·0.
    const __m128i zero = _mm_setzero_si128();
    const __m128i weights = _mm_setr_epi16(kLumaB, kLumaG, kLumaR, 0, kLumaB, kLumaG, kLumaR, 0);
    for (; x + 4 <= width; x += 4) {
        __m128i low = zero, high = zero;
        for (int k = 0; k < count; ++k) {
            const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + 4 * x));
            low = _mm_add_epi16(low, _mm_unpacklo_epi8(p, zero));
            high = _mm_add_epi16(high, _mm_unpackhi_epi8(p, zero));
        }
        const __m128 first = _mm_castsi128_ps(_mm_madd_epi16(low, weights));
        const __m128 second = _mm_castsi128_ps(_mm_madd_epi16(high, weights));
        const __m128i blueGreen = _mm_castps_si128(_mm_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0)));
        const __m128i red = _mm_castps_si128(_mm_shuffle_ps(first, second, _MM_SHUFFLE(3, 1, 3, 1)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_add_epi32(blueGreen, red));
    }
#endif
    for (; x < width; ++x) {
        uint32_t b = 0, g = 0, r = 0;
        for (int k = 0; k < count; ++k) {
            const uint8_t* p = rows[k] + 4 * x;
            b += p[0];
            g += p[1];
            r += p[2];
        }
        out[x] = lumaSum(b, g, r);
    }
}

#if defined(__SSE2__)
/// Quad luma of `quads` quads four pixels wide, from `count` (at most 3) BGRA rows: the
/// samples of such a quad are its pixels 0, 2 and 3, so one multiply-add with pixel 1 weighted
/// 0 sums a quad's lumas without taking the luma of every column first. The integer sums are
/// those of sampledRowsLuma; `scale` turns them into means. Returns how many quads it wrote
/// (a multiple of four); the caller does the rest.
inline int fourPixelQuadsLuma(const uint8_t* const* rows, int count, int quads, float scale, float* out) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i firstPair = _mm_setr_epi16(kLumaB, kLumaG, kLumaR, 0, 0, 0, 0, 0);
    const __m128i secondPair = _mm_setr_epi16(kLumaB, kLumaG, kLumaR, 0, kLumaB, kLumaG, kLumaR, 0);
    const __m128 scales = _mm_set1_ps(scale);
    auto quadTerms = [&](int q) {
        __m128i low = zero, high = zero;
        for (int k = 0; k < count; ++k) {
            const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + 16 * size_t(q)));
            low = _mm_add_epi16(low, _mm_unpacklo_epi8(p, zero));
            high = _mm_add_epi16(high, _mm_unpackhi_epi8(p, zero));
        }
        return _mm_add_epi32(_mm_madd_epi16(low, firstPair), _mm_madd_epi16(high, secondPair));
    };
    int q = 0;
    for (; q + 4 <= quads; q += 4) {
        const __m128i a = quadTerms(q), b = quadTerms(q + 1), c = quadTerms(q + 2), d = quadTerms(q + 3);
        // Sum each vector's four terms: two rounds of interleave and add.
        const __m128i ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
        const __m128i cd = _mm_add_epi32(_mm_unpacklo_epi32(c, d), _mm_unpackhi_epi32(c, d));
        const __m128i sums = _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));
        _mm_storeu_ps(out + q, _mm_mul_ps(_mm_cvtepi32_ps(sums), scales));
    }
    return q;
}
#endif

/// ⌊sum / area⌋ for a sum of at most 255 · area, given 1 / area: s + 0.5 stays inside the
/// quotient's unit interval by at least 0.5 / area, far more than the rounding error, and a
/// multiply is many times cheaper than an integer division.
inline uint8_t meanOf(uint32_t sum, double inverseArea) {
    return uint8_t((double(sum) + 0.5) * inverseArea);
}

#if defined(__SSE2__)
/// Four mask pixels of one cell scaled by their bilinear gate, exactly as the scalar loop in
/// gateMask does it: the gate blends `left` and `here` where the lane of `fromLeft` is set,
/// else `here` and `right`, by `weight`; pixels whose gate is 254.5 or more stay.
inline void scaleFourPixels(uint8_t* pixels, float left, float here, float right, const uint32_t* fromLeft,
                            const float* weight) {
    const __m128 useLeft = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(fromLeft)));
    const __m128 l = _mm_set1_ps(left), h = _mm_set1_ps(here), r = _mm_set1_ps(right);
    const __m128 from = _mm_or_ps(_mm_and_ps(useLeft, l), _mm_andnot_ps(useLeft, h));
    const __m128 to = _mm_or_ps(_mm_and_ps(useLeft, h), _mm_andnot_ps(useLeft, r));
    const __m128 g = _mm_add_ps(from, _mm_mul_ps(_mm_sub_ps(to, from), _mm_loadu_ps(weight)));
    int32_t packed;
    std::memcpy(&packed, pixels, 4);
    const __m128i zero = _mm_setzero_si128();
    const __m128i values = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(packed), zero), zero);
    const __m128 scaled = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(_mm_cvtepi32_ps(values), g), _mm_set1_ps(1.0f / 255.0f)),
                                     _mm_set1_ps(0.5f));
    const __m128i change = _mm_castps_si128(_mm_cmplt_ps(g, _mm_set1_ps(254.5f)));
    const __m128i result = _mm_or_si128(_mm_and_si128(change, _mm_cvttps_epi32(scaled)), _mm_andnot_si128(change, values));
    const __m128i words = _mm_packs_epi32(result, result);
    packed = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
    std::memcpy(pixels, &packed, 4);
}
#endif

}  // namespace veltrin::phantom
