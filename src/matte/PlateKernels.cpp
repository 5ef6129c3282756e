/*
 * Does the per-pixel and per-cell arithmetic on a stored plate of 16-bit steps: blending samples
 * into it, drawing a picture from it, capturing it afresh, keying alpha by distance from it, and
 * comparing or histogramming cells. A public pixel method wraps its samples, either two byte rows
 * or ready sums, in a small source type, and a shared template checks the arguments and picks a
 * kernel by m_lanes. The wide kernels take whole groups of four or eight and pass the rest of the
 * run to the plain ones. Both therefore have to agree byte for byte, or a result would depend on a
 * pixel's place in the run and on the CPU.
 */
#include "matte/PlateKernels.h"

#include "matte/MatteSolver.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// Says only that the compiler can build the wide kernels, through target attributes on single
// functions. Whether the CPU can run them is asked at run time in widestLanes.
#define VELTRIN_PLATE_AVX2 1
#endif

#include "matte/ExactFloatMath.h"

namespace veltrin {

using namespace plate;

namespace {

constexpr float keyFadeLow = 0.03f;    // plate distance below which alpha fades out fully
// At distance 0.05 the fade is at (0.05 − 0.03) / 0.04 = 0.5, where smoothstep also gives 0.5, so
// half the alpha stays. From 0.07 up it stays whole.
constexpr float keyFadeWidth = 0.04f;  // distance over which it fades back in

/// Samples under two frame rows: pixel x's is the 2×2 block at byte 4x.
struct RowSource {
    // Neighbouring samples share a column, so a run of count pixels reads count + 1 pixels, 4 ×
    // count + 4 bytes, from both rows.
    const uint8_t* top;
    const uint8_t* bottom;
    bool readable() const { return top && bottom; }
    Vec4 sample(int x) const { return runSample(top, bottom, x); }
    Int4 sampleSum(int x) const { return runSampleSum(top, bottom, x); }
    // Rebases the rows so that a plain kernel can finish a run counting from 0. The rows must not
    // be null here.
    RowSource from(int x) const { return {top + 4 * size_t(x), bottom + 4 * size_t(x)}; }
};

/// Gathered samples: pixel x's four-byte sums per lane, as a row source would add them.
struct SumSource {
    // One entry per pixel, already summed, so unlike the rows no extra column is read past the
    // run.
    const Shorts4* sums;
    bool readable() const { return sums != nullptr; }
    // Four bytes of 255 add up to 1020, so the scale brings a sum into 0…1: 510 becomes 0.5.
    Vec4 sample(int x) const { return __builtin_convertvector(widen(sums[x]), Vec4) * (1.0f / 1020.0f); }
    Int4 sampleSum(int x) const { return widen(sums[x]); }
    SumSource from(int x) const { return {sums + x}; }
};

/// The blend's and the picture's 16-bit factors per lane (see targetFactorScale).
struct FixedFactors {
    // Multiplies a sample sum shifted left by 6; the high 16 bits of the product are the plate
    // step to move toward.
    Shorts4 target;
    // Multiplies a plate step shifted left by 1; the high 16 bits are a picture level with five
    // fraction bits.
    Shorts4 picture;
};

uint16_t toFactor(float v) {
    if (!(v > 0.0f)) return 0;  // NaN too
    // The cap comes before the cast because converting a float beyond the range of uint16_t is
    // undefined. Halves round up: 1234.5 becomes 1235.
    return uint16_t(std::min(v + 0.5f, 65535.0f));
}

// Worked out once per run, so the blend and picture loops need integer arithmetic only.
FixedFactors fixedFactors(Vec4 inverse, Vec4 toPicture) {
    FixedFactors f{};
    for (int lane = 0; lane < 4; ++lane) {
        f.target[lane] = toFactor(inverse[lane] * targetFactorScale);
        f.picture[lane] = toFactor(toPicture[lane] * pictureFactorScale);
    }
    return f;
}

// The 16-bit multiplies the wide code uses, one lane at a time.
int mulHigh(int a, int b) { return int((uint32_t(a) * uint32_t(b)) >> 16); }
// a × b / 32768 rounded to nearest, halves upward, as the signed mulhrs instruction does it. With
// b = 16384, a = 3 gives 49152 >> 14 = 3, then (3 + 1) >> 1 = 2; a = −3 gives −1.
int mulHighRound(int a, int b) { return (((a * b) >> 14) + 1) >> 1; }

// The largest sum, 1020, becomes 65280 after the shift by 6 and just fits an unsigned 16-bit lane;
// one more bit would overflow in the wide code. With factor 32768 it gives 32640, before the limit
// is applied.
int blendTarget(int sum, int factor) { return std::min(mulHigh(sum << 6, factor), int(plateLimit)); }
// Moves the plate by blendRateQ15 / 32768 of its distance to the target. Rounding makes small
// moves vanish: while difference × rate lies from −16384 to 16383 the step stays as it is.
int blendedStep(int plate, int target) { return plate + mulHighRound(target - plate, blendRateQ15); }
// Adding 16 before dropping the five fraction bits rounds to nearest: 4080, which is 127.5, gives
// 4096 >> 5 = 128.
int pictureLevel(int plate, int factor) { return std::min((mulHigh(plate << 1, factor) + 16) >> 5, 255); }

// The plate is updated in place before the picture pixel is made from it, so the picture shows the
// blended plate. Without blend it shows the plate as stored, and with a null picture only the
// blend happens.
template <class Source>
void blendAndPicturePlain(PlatePixel* plate, const Source& source, int count, bool blend, const FixedFactors& f,
                          uint8_t* picture, uint32_t alphaWord) {
    for (int x = 0; x < count; ++x) {
        if (blend) {
            const Int4 sum = source.sampleSum(x);
            for (int lane = 0; lane < 4; ++lane) {
                plate[x][lane] = uint16_t(blendedStep(plate[x][lane], blendTarget(sum[lane], f.target[lane])));
            }
        }
        if (!picture) continue;
        Byte4 bytes;
        for (int lane = 0; lane < 4; ++lane) bytes[lane] = uint8_t(pictureLevel(plate[x][lane], f.picture[lane]));
        // The alpha word is ORed in, so it can set bits but not clear them. On a little-endian CPU
        // 0xff000000 makes the fourth byte 255 whatever lane 3 came to.
        const uint32_t pixel = std::bit_cast<uint32_t>(bytes) | alphaWord;
        std::memcpy(picture + 4 * size_t(x), &pixel, sizeof pixel);
    }
}

// Replaces the stored steps outright, so the old plate has no influence. It works in floats with
// the inverse itself, not with the rounded 16-bit factors of the blend.
template <class Source> void capturePlain(PlatePixel* plate, const Source& source, int count, Vec4 inverse) {
    for (int x = 0; x < count; ++x) storePlate(plate[x], source.sample(x) * inverse);
}

/// Lanes 0-2 of a cell's gain bins.
Int4 gainBinsOf(Shorts4 colour, Vec4 plateCell) {
    // The divisor never goes below this, so a black plate cell cannot cause a division by zero.
    const Vec4 floor = {gainPlateFloor, gainPlateFloor, gainPlateFloor, gainPlateFloor};
    const Vec4 ratio = cellColour(colour) / (plateCell > floor ? plateCell : floor);
    // Ratios outside the histogram land in its first or last bin, which keeps the index in range.
    // A ratio of gainBinFirst + 2.5 × gainBinWidth gives 2.5 and is cut to bin 2.
    const Vec4 bins = clampVec((ratio - gainBinFirst) / gainBinWidth, 0.0f, float(gainBins - 1));
    return __builtin_convertvector(bins, Int4);
}

// The histogram is three blocks of gainBins counters, one per colour channel, back to back. Counts
// are added to what is there, so several runs can gather into one histogram and the caller has to
// zero it first.
void countBins(Int4 bin, int32_t* histogram) {
    for (int k = 0; k < 3; ++k) histogram[k * gainBins + bin[k]]++;
}

// Cells that are not valid keep whatever match and differ held before. A distance between the two
// thresholds, or equal to one, sets neither: with 0.05 and 0.10, a distance of 0.07 writes 0 to
// both.
void compareCellsPlain(const Shorts4* colour, const Vec4* plateCell, const uint8_t* valid, int count, Vec4 gain,
                       float matchBelow, float differAbove, uint8_t* match, uint8_t* differ) {
    for (int i = 0; i < count; ++i) {
        if (!valid[i]) continue;
        const float d = plateDistance(cellColour(colour[i]), plateCell[i] * gain);
        match[i] = d < matchBelow;
        differ[i] = d > differAbove;
    }
}

// Returns the number of chosen cells. Each adds one count per channel, so every channel's block
// grows by exactly this number.
int64_t countGainBinsPlain(const Shorts4* colour, const Vec4* plateCell, const uint8_t* chosen, int count,
                           int32_t* histogram) {
    int64_t counted = 0;
    for (int i = 0; i < count; ++i) {
        if (!chosen[i]) continue;
        countBins(gainBinsOf(colour[i], plateCell[i]), histogram);
        ++counted;
    }
    return counted;
}

// Reads alpha as the mask so far and overwrites it with the keyed one, so running it twice over
// the same pixels can fade them twice.
template <class Source>
void keyPlain(const PlatePixel* plate, const Source& source, int count, Vec4 gain, bool nearCore, uint8_t* alpha) {
    constexpr float low = MatteSolver::pixelLow;
    constexpr float high = MatteSolver::pixelHigh;
    for (int x = 0; x < count; ++x) {
        const float d = plateDistance(source.sample(x), loadPlate(plate[x]) * gain);
        const float foreground = smoothstep((d - low) / (high - low));
        const float a = float(alpha[x]) / 255.0f;
        // Near the core alpha can only rise. Elsewhere a pixel close to the plate first loses
        // alpha: 200 at distance 0.05 is halved to 100, unless the foreground value is higher.
        const float keyed = nearCore ? std::max(a, foreground)
                                     : std::max(a * smoothstep((d - keyFadeLow) / keyFadeWidth), foreground);
        alpha[x] = roundToByte(keyed * 255.0f);
    }
}

#if defined(VELTRIN_PLATE_AVX2)
// The wide kernels mirror the plain ones operation for operation. Where the plain code
// chooses with `a > b ? a : b` or std::max/std::clamp, the matching max/min instruction is
// picked with its operands in the order that gives the same lane, NaN included.

#define VELTRIN_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

/// Sixteen bytes widened to 16 bits.
VELTRIN_AVX2_INLINE __m256i widenBytes(const uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

/// 16-bit per-lane sums of the 2×2 samples of four run pixels, in pixel order (B, G, R, A
/// of pixel 0 first). At most 1020 each.
VELTRIN_AVX2_INLINE __m256i sampleSums4(const uint8_t* top, const uint8_t* bottom) {
    // A pixel is four bytes, so the second load is the right-hand neighbour of each pixel.
    // Together the two loads read 20 bytes of the row for four samples.
    const __m256i upper = _mm256_add_epi16(widenBytes(top), widenBytes(top + 4));
    const __m256i lower = _mm256_add_epi16(widenBytes(bottom), widenBytes(bottom + 4));
    return _mm256_add_epi16(upper, lower);
}

VELTRIN_AVX2_INLINE __m256i sampleSums4(const RowSource& source, int x) {
    return sampleSums4(source.top + 4 * size_t(x), source.bottom + 4 * size_t(x));
}

VELTRIN_AVX2_INLINE __m256i sampleSums4(const SumSource& source, int x) {
    // Four entries of four 16-bit lanes fill the vector exactly, in the pixel order that the row
    // overload produces.
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source.sums + x));
}

/// Four pixels of four 16-bit lanes as floats, two pixels per vector: pixels 0 and 2 in
/// `even`, 1 and 3 in `odd` (the order the pack in storePlate4 undoes).
struct Pixels4 {
    __m256 even;
    __m256 odd;
};

// Unpacking with zero widens the lanes as unsigned numbers. It works within each 128-bit half, and
// the halves hold pixels 0, 1 and 2, 3, which is why the low parts give pixels 0 and 2.
VELTRIN_AVX2_INLINE Pixels4 toFloats(__m256i shorts, float scale) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256 factor = _mm256_set1_ps(scale);
    return {_mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_unpacklo_epi16(shorts, zero)), factor),
            _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_unpackhi_epi16(shorts, zero)), factor)};
}

VELTRIN_AVX2_INLINE __m256i load256(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

// Each half of a Pixels4 vector is one whole pixel, so the four lane factors are repeated once per
// half.
VELTRIN_AVX2_INLINE __m256 broadcast(Vec4 v) {
    const __m128 half = std::bit_cast<__m128>(v);
    return _mm256_set_m128(half, half);
}

/// clampVec(v, low, high) lane for lane.
VELTRIN_AVX2_INLINE __m256 clamp8(__m256 v, __m256 low, __m256 high) {
    // The maximum instruction returns its second operand when one is NaN, so with v first a NaN
    // becomes `low`. Swapping the operands would let it through.
    return _mm256_min_ps(_mm256_max_ps(v, low), high);
}

/// trunc(clampVec(v + 0.5, 0, high)) lane for lane.
VELTRIN_AVX2_INLINE __m256i roundClamp(__m256 v, float high) {
    // Clamping before the conversion keeps the integer in range and turns NaN into 0. With high =
    // 255, 254.6 becomes 255.1, is clamped to 255 and stays 255.
    return _mm256_cvttps_epi32(
        clamp8(_mm256_add_ps(v, _mm256_set1_ps(0.5f)), _mm256_setzero_ps(), _mm256_set1_ps(high)));
}

/// storePlate of four pixels: returns what was stored.
VELTRIN_AVX2_INLINE Pixels4 storePlate4(PlatePixel* plate, Pixels4 v) {
    const __m256 unit = _mm256_set1_ps(plateUnit);
    const __m256i even = roundClamp(_mm256_mul_ps(v.even, unit), plateLimit);
    const __m256i odd = roundClamp(_mm256_mul_ps(v.odd, unit), plateLimit);
    // The pack joins the vectors half by half, pixels 0, 1 and then 2, 3, so no further permute is
    // needed. It saturates at 32767, so steps pass unchanged only while plateLimit is no larger.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(plate), _mm256_packs_epi32(even, odd));
    // The stored steps, read back as loadPlate would, straight from the unpacked lanes.
    const __m256 step = _mm256_set1_ps(1.0f / plateUnit);
    return {_mm256_mul_ps(_mm256_cvtepi32_ps(even), step), _mm256_mul_ps(_mm256_cvtepi32_ps(odd), step)};
}

VELTRIN_AVX2_INLINE __m256i broadcast(Shorts4 v) { return _mm256_set1_epi64x(std::bit_cast<int64_t>(v)); }

// Four pixels at a time with the integer steps of blendAndPicturePlain. Both the blend and the
// picture stay in 16-bit lanes, so there is no widening to 32 bits.
template <class Source>
__attribute__((target("avx2"))) void blendAndPictureAvx2(PlatePixel* plate, const Source& source, int count,
                                                         bool blend, const FixedFactors& f, uint8_t* picture,
                                                         uint32_t alphaWord) {
    const __m256i target = broadcast(f.target);
    const __m256i level = broadcast(f.picture);
    const __m256i limit = _mm256_set1_epi16(int16_t(plateLimit));
    const __m256i rate = _mm256_set1_epi16(blendRateQ15);
    const __m256i half = _mm256_set1_epi16(16);
    const __m128i alphaWords = _mm_set1_epi32(int(alphaWord));
    int x = 0;
    for (; x + 4 <= count; x += 4) {
        __m256i p = load256(plate + x);
        if (blend) {
            const __m256i sums = _mm256_slli_epi16(sampleSums4(source, x), 6);
            // The unsigned multiply and minimum are needed because a shifted sum reaches 65280,
            // which a signed instruction would read as negative.
            const __m256i t = _mm256_min_epu16(_mm256_mulhi_epu16(sums, target), limit);
            // This multiply is signed, since the plate may move down as well as up. The difference
            // has to fit a signed 16-bit lane, which holds while the steps and the limit are at
            // most 32767.
            p = _mm256_add_epi16(p, _mm256_mulhrs_epi16(_mm256_sub_epi16(t, p), rate));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(plate + x), p);
        }
        if (!picture) continue;
        const __m256i scaled = _mm256_mulhi_epu16(_mm256_slli_epi16(p, 1), level);
        // After the shift a level is at most 2047, so the pack below, which reads its input as
        // signed, sees no negative value and saturates at 255 like the plain minimum.
        const __m256i levels = _mm256_srli_epi16(_mm256_add_epi16(scaled, half), 5);
        // Bytes of pixels 0, 1 in the low half's first quarter, 2, 3 in the high half's.
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(levels, levels), 0b1000);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(picture + 4 * size_t(x)),
                         _mm_or_si128(_mm256_castsi256_si128(bytes), alphaWords));
    }
    if (x < count) {
        // The plain code is built without VEX: run it with the upper register halves clean,
        // or each of its instructions waits on them.
        _mm256_zeroupper();
        // The source is moved on only when blending, as its pointers may be null otherwise, and
        // the picture pointer likewise only when there is one. At most three pixels are left here.
        blendAndPicturePlain(plate + x, blend ? source.from(x) : source, count - x, blend, f,
                             picture ? picture + 4 * size_t(x) : nullptr, alphaWord);
    }
}

template <class Source>
__attribute__((target("avx2"))) void captureAvx2(PlatePixel* plate, const Source& source, int count, Vec4 inverse) {
    const __m256 inv = broadcast(inverse);
    int x = 0;
    for (; x + 4 <= count; x += 4) {
        // Same scale as SumSource::sample, and applied before the inverse as in the plain code;
        // folding both into one factor could round differently.
        const Pixels4 s = toFloats(sampleSums4(source, x), 1.0f / 1020.0f);
        storePlate4(plate + x, {_mm256_mul_ps(s.even, inv), _mm256_mul_ps(s.odd, inv)});
    }
    if (x < count) {
        _mm256_zeroupper();  // as in blendAndPictureAvx2
        capturePlain(plate + x, source.from(x), count - x, inverse);
    }
}

/// Eight pixels' B, G, R, one channel per vector. Lanes hold pixels 0, 1, 4, 5, 2, 3, 6, 7
/// (the order two 4-pixel vectors split into without crossing halves).
struct Planes8 {
    __m256 b;
    __m256 g;
    __m256 r;
};

/// Splits two vectors of four pixels' 16-bit lanes (B, G, R, A each) into planes, × scale.
VELTRIN_AVX2_INLINE Planes8 toPlanes(__m256i first, __m256i second, float scale) {
    const __m256i low16 = _mm256_set1_epi32(0xffff);
    const __m256 factor = _mm256_set1_ps(scale);
    // Per 32-bit lane: B and R alternate in the low words, G and A in the high words.
    const __m256 br0 = _mm256_cvtepi32_ps(_mm256_and_si256(first, low16));
    const __m256 br1 = _mm256_cvtepi32_ps(_mm256_and_si256(second, low16));
    const __m256 ga0 = _mm256_cvtepi32_ps(_mm256_srli_epi32(first, 16));
    const __m256 ga1 = _mm256_cvtepi32_ps(_mm256_srli_epi32(second, 16));
    // The shuffles take lanes 0 and 2 of each input half for B and G, and lanes 1 and 3 for R. The
    // fourth channel is dropped, as the distance does not use it.
    return {_mm256_mul_ps(_mm256_shuffle_ps(br0, br1, _MM_SHUFFLE(2, 0, 2, 0)), factor),
            _mm256_mul_ps(_mm256_shuffle_ps(ga0, ga1, _MM_SHUFFLE(2, 0, 2, 0)), factor),
            _mm256_mul_ps(_mm256_shuffle_ps(br0, br1, _MM_SHUFFLE(3, 1, 3, 1)), factor)};
}

/// |v|. Unlike `absolute` it makes −0 into +0; a distance of either zero gives the same bytes.
VELTRIN_AVX2_INLINE __m256 magnitude(__m256 v) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v); }

/// max3 over the planes: std::max({b, g, r}).
VELTRIN_AVX2_INLINE __m256 largest(__m256 b, __m256 g, __m256 r) {
    return _mm256_max_ps(_mm256_max_ps(b, g), r);
}

/// smoothstep lane for lane: std::clamp(t, 0, 1) is max(0, t), then min(1, ·), in that
/// operand order.
VELTRIN_AVX2_INLINE __m256 smoothstep8(__m256 t) {
    // With t as the second operand a NaN passes through both instructions, as it does through
    // std::clamp. For t = 0.25 the result is 0.0625 × 2.5 = 0.15625.
    t = _mm256_min_ps(_mm256_set1_ps(1.0f), _mm256_max_ps(_mm256_setzero_ps(), t));
    return _mm256_mul_ps(_mm256_mul_ps(t, t),
                         _mm256_sub_ps(_mm256_set1_ps(3.0f), _mm256_mul_ps(_mm256_set1_ps(2.0f), t)));
}

/// |c × sp − p × sc| of one channel: the hue difference multiplied out.
VELTRIN_AVX2_INLINE __m256 crossDifference(__m256 c, __m256 p, __m256 sc, __m256 sp) {
    // c / sc − p / sp times sc × sp, which saves the divisions and is defined for black. A channel
    // of 0.2 in a sum of 0.6 against 0.3 in 0.9 gives 0.18 − 0.18 = 0: the same hue.
    return magnitude(_mm256_sub_ps(_mm256_mul_ps(c, sp), _mm256_mul_ps(p, sc)));
}

/// plateDistance lane for lane.
VELTRIN_AVX2_INLINE __m256 plateDistance8(const Planes8& c, const Planes8& p) {
    // The base distance is the largest difference in a single channel, not a sum over the three.
    const __m256 d = largest(magnitude(_mm256_sub_ps(c.b, p.b)), magnitude(_mm256_sub_ps(c.g, p.g)),
                             magnitude(_mm256_sub_ps(c.r, p.r)));
    const __m256 sc = _mm256_add_ps(_mm256_add_ps(c.b, c.g), c.r);
    const __m256 sp = _mm256_add_ps(_mm256_add_ps(p.b, p.g), p.r);
    const __m256 hue = largest(crossDifference(c.b, p.b, sc, sp), crossDifference(c.g, p.g, sc, sp),
                               crossDifference(c.r, p.r, sc, sp));
    // A lane counts as shadow when the colour is a darker version of the plate in nearly the same
    // hue. Both sums must first be clear of black, where hue says little.
    __m256 shadow = _mm256_and_ps(_mm256_cmp_ps(sp, _mm256_set1_ps(0.03f), _CMP_GT_OQ),
                                  _mm256_cmp_ps(sc, _mm256_set1_ps(0.003f), _CMP_GT_OQ));
    // The colour's sum must lie between 0.4 and 0.93 of the plate's: darker than that is taken as
    // a real difference, and brighter as no shadow.
    shadow = _mm256_and_ps(shadow, _mm256_cmp_ps(sc, _mm256_mul_ps(_mm256_set1_ps(0.4f), sp), _CMP_GT_OQ));
    shadow = _mm256_and_ps(shadow, _mm256_cmp_ps(sc, _mm256_mul_ps(_mm256_set1_ps(0.93f), sp), _CMP_LT_OQ));
    // The hue difference carries the factor sc × sp, so the limit is scaled by it too. It means
    // that no channel's share of the sum may differ by 0.022 or more.
    shadow = _mm256_and_ps(
        shadow, _mm256_cmp_ps(hue, _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.022f), sc), sp), _CMP_LT_OQ));
    // Shadow shrinks the distance to 0.35 of itself. A plate of 0.5 in all channels under a colour
    // of 0.35 has the sum ratio 0.7 and no hue difference, so 0.15 becomes 0.0525.
    return _mm256_blendv_ps(d, _mm256_mul_ps(d, _mm256_set1_ps(0.35f)), shadow);
}

/// Eight cells' plate colours (B, G, R, 0 each) as planes in the lane order of toPlanes.
VELTRIN_AVX2_INLINE Planes8 plateCellPlanes(const Vec4* cells) {
    // Puts cell `low` in the low half and cell `high` in the high half, so that the unpacks, which
    // stay within halves, end in the lane order of toPlanes.
    auto pair = [&](int low, int high) {
        return _mm256_set_m128(std::bit_cast<__m128>(cells[high]), std::bit_cast<__m128>(cells[low]));
    };
    // Rows of a 4×4 transpose in each half: cells 0, 1, 4, 5 in the low half, 2, 3, 6, 7 in the high.
    const __m256 r0 = pair(0, 2), r1 = pair(1, 3), r2 = pair(4, 6), r3 = pair(5, 7);
    const __m256 bg01 = _mm256_unpacklo_ps(r0, r1);  // B0 B1 G0 G1 | B2 B3 G2 G3
    const __m256 ra01 = _mm256_unpackhi_ps(r0, r1);
    const __m256 bg45 = _mm256_unpacklo_ps(r2, r3);
    const __m256 ra45 = _mm256_unpackhi_ps(r2, r3);
    return {_mm256_shuffle_ps(bg01, bg45, _MM_SHUFFLE(1, 0, 1, 0)),
            _mm256_shuffle_ps(bg01, bg45, _MM_SHUFFLE(3, 2, 3, 2)),
            _mm256_shuffle_ps(ra01, ra45, _MM_SHUFFLE(1, 0, 1, 0))};
}

/// Which cell each lane of the planes holds.
constexpr int planeLaneCell[8] = {0, 1, 4, 5, 2, 3, 6, 7};

/// One bit per lane, in plane lane order, of the eight bytes at `cells` that are not 0.
VELTRIN_AVX2_INLINE int laneBits(const uint8_t* cells) {
    // If only the byte of cell 4 is set the result is 4, bit 2, because lane 2 holds cell 4.
    int bits = 0;
    for (int lane = 0; lane < 8; ++lane) bits |= int(cells[planeLaneCell[lane]] != 0) << lane;
    return bits;
}

__attribute__((target("avx2"))) void compareCellsAvx2(const Shorts4* colour, const Vec4* plateCell,
                                                      const uint8_t* valid, int count, Vec4 gain, float matchBelow,
                                                      float differAbove, uint8_t* match, uint8_t* differ) {
    const __m256 gainB = _mm256_set1_ps(gain[0]);
    const __m256 gainG = _mm256_set1_ps(gain[1]);
    const __m256 gainR = _mm256_set1_ps(gain[2]);
    const __m256 below = _mm256_set1_ps(matchBelow);
    const __m256 above = _mm256_set1_ps(differAbove);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        uint64_t any;
        std::memcpy(&any, valid + i, sizeof any);
        // A group without a valid cell is skipped whole, which leaves its match and differ bytes
        // untouched like the plain loop.
        if (any == 0) continue;
        const Planes8 c = toPlanes(load256(colour + i), load256(colour + i + 4), cellColourScale);
        Planes8 p = plateCellPlanes(plateCell + i);
        // The gain scales the plate, not the colour, as in the plain loop; the shadow limits
        // compare sums, so it matters which side is scaled.
        p = {_mm256_mul_ps(p.b, gainB), _mm256_mul_ps(p.g, gainG), _mm256_mul_ps(p.r, gainR)};
        const __m256 d = plateDistance8(c, p);
        const int matching = _mm256_movemask_ps(_mm256_cmp_ps(d, below, _CMP_LT_OQ));
        const int differing = _mm256_movemask_ps(_mm256_cmp_ps(d, above, _CMP_GT_OQ));
        for (int lane = 0; lane < 8; ++lane) {
            const int cell = i + planeLaneCell[lane];
            // A group may mix valid and other cells. All eight are computed, but only the valid
            // ones are written.
            if (!valid[cell]) continue;
            match[cell] = uint8_t((matching >> lane) & 1);
            differ[cell] = uint8_t((differing >> lane) & 1);
        }
    }
    if (i < count) {
        _mm256_zeroupper();  // as in blendAndPictureAvx2
        compareCellsPlain(colour + i, plateCell + i, valid + i, count - i, gain, matchBelow, differAbove, match + i,
                          differ + i);
    }
}

/// gainBinsOf lane for lane: the same operations, the select and clamp as compare-and-blend.
VELTRIN_AVX2_INLINE __m256i gainBins8(__m256 colour, __m256 plate) {
    const __m256 floor = _mm256_set1_ps(gainPlateFloor);
    // A NaN plate value fails the comparison and selects the floor, the same choice as in
    // gainBinsOf.
    const __m256 divisor = _mm256_blendv_ps(floor, plate, _mm256_cmp_ps(plate, floor, _CMP_GT_OQ));
    __m256 bins = _mm256_div_ps(_mm256_sub_ps(_mm256_div_ps(colour, divisor), _mm256_set1_ps(gainBinFirst)),
                                _mm256_set1_ps(gainBinWidth));
    const __m256 zero = _mm256_setzero_ps();
    const __m256 last = _mm256_set1_ps(float(gainBins - 1));
    // A NaN fails this comparison and lands in bin 0, so the index taken from it is in range.
    bins = _mm256_blendv_ps(zero, bins, _mm256_cmp_ps(bins, zero, _CMP_GT_OQ));
    bins = _mm256_blendv_ps(last, bins, _mm256_cmp_ps(bins, last, _CMP_LT_OQ));
    return _mm256_cvttps_epi32(bins);
}

__attribute__((target("avx2"))) int64_t countGainBinsAvx2(const Shorts4* colour, const Vec4* plateCell,
                                                          const uint8_t* chosen, int count, int32_t* histogram) {
    int64_t counted = 0;
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const int lanes = laneBits(chosen + i);
        if (lanes == 0) continue;
        const Planes8 c = toPlanes(load256(colour + i), load256(colour + i + 4), cellColourScale);
        const Planes8 p = plateCellPlanes(plateCell + i);
        // The aligned stores below fault on an address that is not a multiple of 32.
        alignas(32) int32_t bins[3][8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(bins[0]), gainBins8(c.b, p.b));
        _mm256_store_si256(reinterpret_cast<__m256i*>(bins[1]), gainBins8(c.g, p.g));
        _mm256_store_si256(reinterpret_cast<__m256i*>(bins[2]), gainBins8(c.r, p.r));
        // Counting goes lane by lane because several cells can fall into the same bin, and each
        // has to be counted.
        for (int lane = 0; lane < 8; ++lane) {
            if (!((lanes >> lane) & 1)) continue;
            for (int k = 0; k < 3; ++k) histogram[k * gainBins + bins[k][lane]]++;
            ++counted;
        }
    }
    if (i < count) {
        _mm256_zeroupper();  // as in blendAndPictureAvx2
        counted += countGainBinsPlain(colour + i, plateCell + i, chosen + i, count - i, histogram);
    }
    return counted;
}

template <class Source>
__attribute__((target("avx2"))) void keyAvx2(const PlatePixel* plate, const Source& source, int count, Vec4 gain,
                                             bool nearCore, uint8_t* alpha) {
    // Gains are spread per channel here, not per pixel as in captureAvx2, because the planes keep
    // one channel in each vector.
    const __m256 gainB = _mm256_set1_ps(gain[0]);
    const __m256 gainG = _mm256_set1_ps(gain[1]);
    const __m256 gainR = _mm256_set1_ps(gain[2]);
    const __m256 low = _mm256_set1_ps(MatteSolver::pixelLow);
    const __m256 range = _mm256_set1_ps(MatteSolver::pixelHigh - MatteSolver::pixelLow);
    const __m256 fadeLow = _mm256_set1_ps(keyFadeLow);
    const __m256 fadeWidth = _mm256_set1_ps(keyFadeWidth);
    const __m256 byteMax = _mm256_set1_ps(255.0f);
    // Mask bytes of pixels 0…7 into the planes' lane order, and back.
    const __m128i toLaneOrder = _mm_setr_epi8(0, 1, 4, 5, 2, 3, 6, 7, -1, -1, -1, -1, -1, -1, -1, -1);
    int x = 0;
    for (; x + 8 <= count; x += 8) {
        // Eight samples read nine pixels of both rows when the source is a row source.
        const Planes8 c = toPlanes(sampleSums4(source, x), sampleSums4(source, x + 4), 1.0f / 1020.0f);
        Planes8 p = toPlanes(load256(plate + x), load256(plate + x + 4), 1.0f / plateUnit);
        p = {_mm256_mul_ps(p.b, gainB), _mm256_mul_ps(p.g, gainG), _mm256_mul_ps(p.r, gainR)};
        const __m256 d = plateDistance8(c, p);
        const __m256 foreground = smoothstep8(_mm256_div_ps(_mm256_sub_ps(d, low), range));

        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(alpha + x));
        // The mask bytes are put into plane lane order first, so that each alpha meets the
        // distance of its own pixel.
        const __m256 a = _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_shuffle_epi8(bytes, toLaneOrder))),
                                       byteMax);
        const __m256 kept =
            nearCore ? a : _mm256_mul_ps(a, smoothstep8(_mm256_div_ps(_mm256_sub_ps(d, fadeLow), fadeWidth)));
        // std::max(kept, foreground) is kept < foreground ? foreground : kept.
        const __m256 keyed = _mm256_max_ps(foreground, kept);
        // The packs work within halves, so each half ends with its own four mask bytes at the
        // bottom.
        const __m256i words =
            _mm256_packs_epi32(roundClamp(_mm256_mul_ps(keyed, byteMax), 255.0f), _mm256_setzero_si256());
        const __m256i packed = _mm256_packus_epi16(words, words);
        // Low half holds pixels 0, 1, 4, 5, high half 2, 3, 6, 7: interleave the byte pairs.
        const __m128i ordered = _mm_unpacklo_epi16(_mm256_castsi256_si128(packed), _mm256_extracti128_si256(packed, 1));
        // Writes exactly eight bytes, so mask values beyond this group are not touched.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(alpha + x), ordered);
    }
    if (x < count) {
        keyPlain(plate + x, source.from(x), count - x, gain, nearCore, alpha + x);
    }
}
#endif

}  // namespace

PlateKernels::Lanes PlateKernels::widestLanes() {
#if defined(VELTRIN_PLATE_AVX2)
    // The CPU is asked once, at the first call; later calls reuse the answer.
    static const Lanes widest = __builtin_cpu_supports("avx2") ? Lanes::eight : Lanes::one;
    return widest;
#else
    return Lanes::one;
#endif
}

// A request for eight lanes falls back to one where AVX2 is missing, since running those
// instructions there would end the process. The minimum goes by enumerator order, so `one` has to
// stay below `eight`.
PlateKernels::PlateKernels(Lanes lanes) : m_lanes(std::min(lanes, widestLanes())) {}

template <class Source>
void PlateKernels::blendAndPictureFrom(PlatePixel* plate, const Source& source, int count, bool blend, Vec4 inverse,
                                       uint8_t* picture, Vec4 toPicture, uint32_t alphaWord) const {
    if (blend && !source.readable()) blend = false;  // nothing to blend toward
    // Checked after blend may have been cleared: unreadable samples still allow a picture from the
    // stored plate, but with no picture either there is nothing to do.
    if (!plate || count <= 0 || (!blend && !picture)) return;
    const FixedFactors f = fixedFactors(inverse, toPicture);
#if defined(VELTRIN_PLATE_AVX2)
    if (m_lanes == Lanes::eight) {
        blendAndPictureAvx2(plate, source, count, blend, f, picture, alphaWord);
        return;
    }
#endif
    blendAndPicturePlain(plate, source, count, blend, f, picture, alphaWord);
}

template <class Source>
void PlateKernels::captureFrom(PlatePixel* plate, const Source& source, int count, Vec4 inverse) const {
    // Unlike the blend, a capture without samples has no other work, so it returns and the plate
    // keeps its contents.
    if (!plate || !source.readable() || count <= 0) return;
#if defined(VELTRIN_PLATE_AVX2)
    if (m_lanes == Lanes::eight) {
        captureAvx2(plate, source, count, inverse);
        return;
    }
#endif
    capturePlain(plate, source, count, inverse);
}

template <class Source>
void PlateKernels::keyFrom(const PlatePixel* plate, const Source& source, int count, Vec4 gain, bool nearCore,
                           uint8_t* alpha) const {
    // All three buffers are needed. If one is missing the alpha mask stays as it was, not cleared.
    if (!plate || !source.readable() || !alpha || count <= 0) return;
#if defined(VELTRIN_PLATE_AVX2)
    if (m_lanes == Lanes::eight) {
        keyAvx2(plate, source, count, gain, nearCore, alpha);
        return;
    }
#endif
    keyPlain(plate, source, count, gain, nearCore, alpha);
}

void PlateKernels::blendAndPicture(PlatePixel* plate, const uint8_t* top, const uint8_t* bottom, int count, bool blend,
                                   Vec4 inverse, uint8_t* picture, Vec4 toPicture, uint32_t alphaWord) const {
    blendAndPictureFrom(plate, RowSource{top, bottom}, count, blend, inverse, picture, toPicture, alphaWord);
}

// Takes samples summed beforehand. The blend works on integer sums from either source, so equal
// sums give equal plates and pictures.
void PlateKernels::blendAndPicture(PlatePixel* plate, const Shorts4* sums, int count, bool blend, Vec4 inverse,
                                   uint8_t* picture, Vec4 toPicture, uint32_t alphaWord) const {
    blendAndPictureFrom(plate, SumSource{sums}, count, blend, inverse, picture, toPicture, alphaWord);
}

void PlateKernels::capture(PlatePixel* plate, const uint8_t* top, const uint8_t* bottom, int count,
                           Vec4 inverse) const {
    captureFrom(plate, RowSource{top, bottom}, count, inverse);
}

void PlateKernels::capture(PlatePixel* plate, const Shorts4* sums, int count, Vec4 inverse) const {
    captureFrom(plate, SumSource{sums}, count, inverse);
}

void PlateKernels::key(const PlatePixel* plate, const uint8_t* top, const uint8_t* bottom, int count, Vec4 gain,
                       bool nearCore, uint8_t* alpha) const {
    keyFrom(plate, RowSource{top, bottom}, count, gain, nearCore, alpha);
}

void PlateKernels::key(const PlatePixel* plate, const Shorts4* sums, int count, Vec4 gain, bool nearCore,
                       uint8_t* alpha) const {
    keyFrom(plate, SumSource{sums}, count, gain, nearCore, alpha);
}

void PlateKernels::compareCells(const Shorts4* colour, const Vec4* plateCell, const uint8_t* valid, int count,
                                Vec4 gain, float matchBelow, float differAbove, uint8_t* match, uint8_t* differ) const {
    // Only the count is checked, so the arrays must hold at least count entries whenever it is
    // positive.
    if (count <= 0) return;
#if defined(VELTRIN_PLATE_AVX2)
    if (m_lanes == Lanes::eight) {
        compareCellsAvx2(colour, plateCell, valid, count, gain, matchBelow, differAbove, match, differ);
        return;
    }
#endif
    compareCellsPlain(colour, plateCell, valid, count, gain, matchBelow, differAbove, match, differ);
}

int64_t PlateKernels::countGainBins(const Shorts4* colour, const Vec4* plateCell, const uint8_t* chosen, int count,
                                    int32_t* histogram) const {
    // An empty run returns 0 and leaves the histogram as it was.
    if (count <= 0) return 0;
#if defined(VELTRIN_PLATE_AVX2)
    if (m_lanes == Lanes::eight) return countGainBinsAvx2(colour, plateCell, chosen, count, histogram);
#endif
    return countGainBinsPlain(colour, plateCell, chosen, count, histogram);
}

}  // namespace veltrin
