// The fast backend's blurs of BGRA pictures: one direction at full size, and the blurred
// background at a quarter of the size, scaled up in fixed-weight integer steps.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "render/CpuKernels.h"
#include "render/KernelMath.h"
#include "render/PixelMath.h"

namespace veltrin::cpu {

using namespace kernelmath;
using pixelmath::toByte;

namespace {

thread_local std::vector<uint8_t> t_bytes;

// One direction of a blur of bytes, `channels` interleaved, in the reference's float order.
VELTRIN_ROW_INLINE void blurBytesRow(const uint8_t* const* taps, const float* weights, int radius, uint8_t* out,
                                     int n) {
    for (int x = 0; x < n; ++x) {
        float sum = weights[0] * (taps[radius][x] * byteUnit);
        for (int i = 1; i <= radius; ++i)
            sum += weights[i] * (taps[radius - i][x] * byteUnit + taps[radius + i][x] * byteUnit);
        out[x] = toByte(sum);
    }
}
VELTRIN_ROW_LOOP(blurBytesLoop, blurBytesRow, (const uint8_t* const* taps, const float* weights, int radius, uint8_t* out, int n),
                 (taps, weights, radius, out, n))

// Column sums of `count` (at most four) byte rows; four bytes sum to at most 1020.
VELTRIN_ROW_INLINE void columnSumRow(const uint8_t* const* rows, int count, uint16_t* __restrict sums, int n) {
    const uint8_t* __restrict first = rows[0];
    for (int x = 0; x < n; ++x) sums[x] = first[x];
    for (int j = 1; j < count; ++j) {
        const uint8_t* __restrict row = rows[j];
        for (int x = 0; x < n; ++x) sums[x] = uint16_t(sums[x] + row[x]);
    }
}
VELTRIN_ROW_LOOP(columnSumLoop, columnSumRow, (const uint8_t* const* rows, int count, uint16_t* sums, int n),
                 (rows, count, sums, n))

// The quarter picture is blurred in words of 1/64 of a byte step (16320 at most, so that
// two of them still add up within a signed word), with weights in 1/32768 that sum to
// exactly 32768: each tap pair is w (l + r) / 32768 rounded, as _mm256_mulhrs_epi16 does.
constexpr int quarterUnitsPerByte = 64;

// One direction from 2 radius + 1 tap rows: per word w0 c + w1 (l1 + r1) + ..., each term
// rounded. `halve` gives the result in 1/32 steps instead (the scale-up's words).
void blurWordsPlain(const int16_t* const* taps, const int16_t* weights, int radius, int16_t* out, int n, bool halve) {
    auto term = [](int v, int w) { return (v * w + 16384) >> 15; };
    for (int x = 0; x < n; ++x) {
        int acc = term(taps[radius][x], weights[0]);
        for (int i = 1; i <= radius; ++i) acc += term(taps[radius - i][x] + taps[radius + i][x], weights[i]);
        out[x] = int16_t(halve ? std::min((acc + 1) >> 1, 255 * 32) : acc);
    }
}
__attribute__((target("avx2"))) static inline __m256i load(const int16_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
__attribute__((target("avx2"))) void blurWordsAvx2(const int16_t* const* taps, const int16_t* weights, int radius,
                                                    int16_t* out, int n, bool halve) {
    const int16_t* centre = taps[radius];
    int x = 0;
    for (; x + 16 <= n; x += 16) {
        __m256i acc = _mm256_mulhrs_epi16(load(centre + x), _mm256_set1_epi16(weights[0]));
        for (int i = 1; i <= radius; ++i) {
            const __m256i pair = _mm256_add_epi16(load(taps[radius - i] + x), load(taps[radius + i] + x));
            acc = _mm256_add_epi16(acc, _mm256_mulhrs_epi16(pair, _mm256_set1_epi16(weights[i])));
        }
        if (halve)
            acc = _mm256_min_epi16(_mm256_srai_epi16(_mm256_add_epi16(acc, _mm256_set1_epi16(1)), 1),
                                   _mm256_set1_epi16(255 * 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), acc);
    }
    const int16_t* rest[513];
    for (int i = 0; i <= 2 * radius; ++i) rest[i] = taps[i] + x;
    blurWordsPlain(rest, weights, radius, out + x, n - x, halve);
}
void blurWordsLoop(const int16_t* const* taps, const int16_t* weights, int radius, int16_t* out, int n, bool halve) {
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide) blurWordsAvx2(taps, weights, radius, out, n, halve);
    else blurWordsPlain(taps, weights, radius, out, n, halve);
}

// Two quarter rows mixed in eighths, back to 1/32 steps: (a (8 - t) + b t + 4) / 8.
VELTRIN_ROW_INLINE void mixRowsRow(const uint16_t* __restrict a, const uint16_t* __restrict b, uint16_t* __restrict out,
                                   int n, int t) {
    const uint16_t ka = uint16_t(8 - t), kb = uint16_t(t);
    for (int x = 0; x < n; ++x) out[x] = uint16_t((a[x] * ka + b[x] * kb + 4) >> 3);
}
VELTRIN_ROW_LOOP(mixRowsLoop, mixRowsRow, (const uint16_t* a, const uint16_t* b, uint16_t* out, int n, int t),
                 (a, b, out, n, t))

// Full-size texel 4 j + k lies between quarter texels j - 1 and j (k < 2) or j and j + 1,
// this many eighths towards the second (the same for rows).
constexpr int towardsNext[4] = {5, 7, 1, 3};

// One mixed quarter row (padded by one edge texel each side) to `whole` x 4 full-size
// texels: each quarter texel gives four, from itself and a neighbour in fixed eighths.
void scaleUpRowPlain(const uint16_t* m, uint8_t* out, int whole) {
    for (int x = 0; x < 4 * whole; ++x) {
        const int k = x & 3, t = towardsNext[k];
        const uint16_t* a = m + 4 * ((x >> 2) - (k < 2 ? 1 : 0));
        for (int c = 0; c < 4; ++c) out[4 * x + c] = uint8_t((a[c] * (8 - t) + a[4 + c] * t + 128) >> 8);
    }
}
// (a wa + b wb + 128) / 256 in each word.
__attribute__((target("avx2"))) static inline __m256i mixEighths(__m256i a, short wa, __m256i b, short wb) {
    const __m256i sum = _mm256_add_epi16(_mm256_mullo_epi16(a, _mm256_set1_epi16(wa)),
                                         _mm256_mullo_epi16(b, _mm256_set1_epi16(wb)));
    return _mm256_srli_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(128)), 8);
}
__attribute__((target("avx2"))) void scaleUpRowAvx2(const uint16_t* m, uint8_t* out, int whole) {
    int j = 0;
    for (; j + 4 <= whole; j += 4) {
        // Four quarter texels j..j+3 and their neighbours either side, four channels each.
        const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + 4 * (j - 1)));
        const __m256i centre = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + 4 * j));
        const __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + 4 * (j + 1)));
        const __m256i k0 = mixEighths(before, 3, centre, 5), k1 = mixEighths(before, 1, centre, 7);
        const __m256i k2 = mixEighths(centre, 7, after, 1), k3 = mixEighths(centre, 5, after, 3);
        // Per 128-bit half, as texels: (k0 j, k0 j+1, k1 j, k1 j+1), then reordered to
        // k0 j, k1 j, k2 j, k3 j, k0 j+1, ...
        const __m256i first = _mm256_shuffle_epi32(_mm256_packus_epi16(k0, k1), _MM_SHUFFLE(3, 1, 2, 0));
        const __m256i second = _mm256_shuffle_epi32(_mm256_packus_epi16(k2, k3), _MM_SHUFFLE(3, 1, 2, 0));
        const __m256i low = _mm256_unpacklo_epi64(first, second), high = _mm256_unpackhi_epi64(first, second);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * j), _mm256_permute2x128_si256(low, high, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * (j + 2)), _mm256_permute2x128_si256(low, high, 0x31));
    }
    scaleUpRowPlain(m + 4 * j, out + 16 * j, whole - j);
}
void scaleUpRowLoop(const uint16_t* m, uint8_t* out, int whole) {
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide) scaleUpRowAvx2(m, out, whole);
    else scaleUpRowPlain(m, out, whole);
}

// Normalised Gaussian weights of one side, as the reference computes them.
int gaussianWeights(float sigma, float* weights, int maxRadius) {
    const int radius = blurRadius(sigma);
    if (radius > maxRadius) return -1;
    blurWeights(sigma, radius, weights);
    return radius;
}

// The weights in 1/32768, rounded, the centre taking what makes them sum to 32768.
void wordWeights(const float* weights, int radius, int16_t* out) {
    int sides = 0;
    for (int i = 1; i <= radius; ++i) {
        out[i] = int16_t(std::lround(weights[i] * 32768.0f));
        sides += 2 * out[i];
    }
    out[0] = int16_t(std::min(32768 - sides, 32767));
}

}  // namespace

bool pictureBlur(const Pass& pass, Scratch& s) {
    const auto& in = pass.texture(0);
    const auto& out = pass.texture(1);
    if (!isPicture(in) || !isPicture(out) || !sameSize(in, out) || in == out) return false;
    const float sigma = pass.floatAt(0);
    const bool alongRows = pass.intAt(1) == 1;
    const int width = out->width(), height = out->height();
    float weights[65] = {1.0f};
    const int radius = sigma > minimumBlurSigma ? gaussianWeights(sigma, weights, 64) : 0;
    if (radius < 0) return false;
    bands(s, height, [&](int first, int end) {
        const uint8_t* taps[129];
        for (int y = first; y < end; ++y) {
            const uint8_t* padded = nullptr;
            if (alongRows) {
                t_bytes.resize(size_t(width + 2 * radius) * 4);
                const uint8_t* row = in->row(y);
                for (int i = 0; i < radius; ++i) {
                    std::memcpy(t_bytes.data() + 4 * i, row + 4 * mirror(i - radius, width), 4);
                    std::memcpy(t_bytes.data() + 4 * (radius + width + i), row + 4 * mirror(width + i, width), 4);
                }
                std::memcpy(t_bytes.data() + 4 * radius, row, size_t(width) * 4);
                padded = t_bytes.data() + 4 * radius;
            }
            for (int i = -radius; i <= radius; ++i)
                taps[i + radius] = alongRows ? padded + 4 * i : in->row(mirror(y + i, height));
            blurBytesLoop(taps, weights, radius, out->row(y), width * 4);
        }
    });
    return true;
}

// The blurred background at a quarter of the size: 4 x 4 block means, a mirrored Gaussian whose
// sigma leaves room for what the block means and the bilinear scale-up add
// (variances 1.25 and 8/3 texels squared), then a bilinear scale-up at texel centres.
bool backgroundBlur(const Pass& first, const Pass& second, Scratch& s, bool deferScaleUp) {
    const auto& in = first.texture(0);
    const auto& out = second.texture(1);
    if (!isPicture(in) || !isPicture(out) || !sameSize(in, out) || in == out) return false;
    const float sigma = first.floatAt(0);
    // The quarter size holds within two byte steps of the full-size blur only where the
    // blocks and the scale-up are small against sigma, and where whole blocks cover the
    // picture (a narrower last block is centred elsewhere); the rest blurs at full size.
    if (!(sigma >= quarterBlurMinimumSigma) || in->width() % 4 != 0 || in->height() % 4 != 0) return false;
    const float quarterSigma = std::sqrt(std::max(sigma * sigma - 1.25f - 8.0f / 3.0f, 0.25f)) / 4.0f;
    float weights[257];
    const int radius = gaussianWeights(quarterSigma, weights, 256);
    if (radius < 0) return false;
    int16_t taps16[257];
    wordWeights(weights, radius, taps16);
    const int W = in->width(), H = in->height();
    const int w = (W + 3) / 4, h = (H + 3) / 4;
    s.quarter.resize(size_t(w) * h * 4);
    s.quarterWords.resize(s.quarter.size());
    s.quarterWidth = w;
    s.quarterHeight = h;
    int16_t* t = s.quarter.data();
    // Each quarter row from its four picture rows, then blurred along the row while it is
    // at hand: the block means land in the middle of a row padded with its mirror image.
    bands(s, h, [&](int firstRow, int endRow) {
        thread_local std::vector<uint16_t> rowSums;
        thread_local std::vector<int16_t> padded;
        rowSums.resize(size_t(W) * 4);
        padded.resize(size_t(w + 2 * radius) * 4);
        int16_t* o = padded.data() + size_t(radius) * 4;
        const int16_t* taps[513];
        for (int i = -radius; i <= radius; ++i) taps[i + radius] = o + 4 * i;
        const uint16_t* sums = rowSums.data();
        for (int y = firstRow; y < endRow; ++y) {
            const int y1 = std::min(H, 4 * y + 4);
            const uint8_t* rows[4];
            for (int j = 4 * y; j < y1; ++j) rows[j - 4 * y] = in->row(j);
            columnSumLoop(rows, y1 - 4 * y, rowSums.data(), 4 * W);
            // A texel's four column sums as one 64-bit word: four such words add up without
            // carrying from one channel into the next (4 x 1020 < 65536). A whole block's
            // sum of 16 bytes is its mean in 1/16 steps.
            for (int x = 0; x < w; ++x) {
                const int x1 = std::min(W, 4 * x + 4);
                const int count = (x1 - 4 * x) * (y1 - 4 * y);
                uint64_t texels[4] = {0, 0, 0, 0};
                std::memcpy(texels, sums + 16 * size_t(x), size_t(x1 - 4 * x) * 8);
                const uint64_t block = texels[0] + texels[1] + texels[2] + texels[3];
                for (int c = 0; c < 4; ++c) {
                    const int sum = int((block >> (16 * c)) & 0xFFFFu);
                    o[4 * x + c] = int16_t(count == 16 ? sum * (quarterUnitsPerByte / 16)
                                                       : (sum * quarterUnitsPerByte + count / 2) / count);
                }
            }
            for (int i = -radius; i < 0; ++i) std::memcpy(o + 4 * i, o + 4 * mirror(i, w), 8);
            for (int i = w; i < w + radius; ++i) std::memcpy(o + 4 * i, o + 4 * mirror(i, w), 8);
            blurWordsLoop(taps, taps16, radius, t + size_t(y) * w * 4, 4 * w, false);
        }
    });
    bands(s, h, [&](int firstRow, int endRow) {
        const int16_t* taps[513];
        for (int y = firstRow; y < endRow; ++y) {
            for (int i = -radius; i <= radius; ++i) taps[i + radius] = t + size_t(mirror(y + i, h)) * w * 4;
            blurWordsLoop(taps, taps16, radius, reinterpret_cast<int16_t*>(s.quarterWords.data()) + size_t(y) * w * 4,
                          4 * w, true);
        }
    });
    s.deferredBackground = out.get();
    if (!deferScaleUp) settleBackground(s);
    return true;
}

void scaleUpBackgroundRow(const Scratch& s, int y, int width, uint8_t* out) {
    const int w = s.quarterWidth, h = s.quarterHeight;
    const int k = y & 3, t = towardsNext[k];
    const int upper = (y >> 2) - (k < 2 ? 1 : 0);
    const uint16_t* r0 = s.quarterWords.data() + size_t(std::clamp(upper, 0, h - 1)) * w * 4;
    const uint16_t* r1 = s.quarterWords.data() + size_t(std::clamp(upper + 1, 0, h - 1)) * w * 4;
    thread_local std::vector<uint16_t> padded;
    padded.resize(size_t(w + 2) * 4);
    uint16_t* m = padded.data() + 4;  // edge texels repeated one step out each side
    mixRowsLoop(r0, r1, m, 4 * w, t);
    std::memcpy(m - 4, m, 8);
    std::memcpy(m + 4 * w, m + 4 * (w - 1), 8);
    const int whole = std::min(w, width / 4);
    scaleUpRowLoop(m, out, whole);
    for (int x = 4 * whole; x < width; ++x) {  // a last, narrower block
        const int kx = x & 3, tx = towardsNext[kx];
        const int left = std::clamp((x >> 2) - (kx < 2 ? 1 : 0), 0, w - 1), right = std::min(left + 1, w - 1);
        for (int c = 0; c < 4; ++c)
            out[4 * x + c] = uint8_t((m[4 * left + c] * (8 - tx) + m[4 * right + c] * tx + 128) >> 8);
    }
}

void settleBackground(Scratch& s) {
    Texture* out = s.deferredBackground;
    if (!out) return;
    s.deferredBackground = nullptr;
    bands(s, out->height(), [&](int first, int end) {
        for (int y = first; y < end; ++y) scaleUpBackgroundRow(s, y, out->width(), out->row(y));
    });
}

}  // namespace veltrin::cpu
