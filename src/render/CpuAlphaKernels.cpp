// The fast backend's loops over luma and alpha: 16-bit fixed point (65535 = 1.0), the
// same float arithmetic per texel as the reference kernels where values are interpolated.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "render/CpuKernels.h"
#include "render/KernelMath.h"
#include "render/PixelMath.h"

namespace veltrin::cpu {

using namespace kernelmath;
using pixelmath::toWord;

namespace {

/// The source texels [first, end) under output texel i when `in` texels shrink to `out`:
/// never empty, and never past the source.
std::pair<int, int> sourceSpan(int i, int in, int out) {
    const int first = int(int64_t(i) * in / out);
    return {first, std::min(in, std::max(first + 1, int(int64_t(i + 1) * in / out)))};
}

/// Every output column's source span, as first and end in turn.
void spanTable(std::vector<int>& spans, int in, int out) {
    spans.resize(size_t(out) * 2);
    for (int x = 0; x < out; ++x) std::tie(spans[size_t(x) * 2], spans[size_t(x) * 2 + 1]) = sourceSpan(x, in, out);
}

bool passCoversGrid(const Pass& pass, const TextureRef& out) {
    return out && pass.gridWidth == out->width() && pass.gridHeight == out->height();
}

// Luma from whole 32-bit texels (B, G, R, A in memory) in integers, so the loop reads
// contiguous words and vectorises: the BT.709 weights in 1/65536 (summing to 65536), and
// x 257 / 65536 from bytes to words, within a 16-bit step of the reference's float luma.
VELTRIN_ROW_INLINE void lumaRow(const uint8_t* __restrict picture, uint16_t* __restrict out, int n) {
    const uint32_t* texels = reinterpret_cast<const uint32_t*>(picture);
    for (int x = 0; x < n; ++x) {
        const uint32_t t = texels[x];
        const uint32_t sum = 4732u * (t & 255u) + 46871u * ((t >> 8) & 255u) + 13933u * ((t >> 16) & 255u);
        out[x] = uint16_t((sum * 257u + 32768u) >> 16);  // below 2^32: sum <= 255 x 65536
    }
}
VELTRIN_ROW_LOOP(lumaLoop, lumaRow, (const uint8_t* picture, uint16_t* out, int n), (picture, out, n))

// Frame motion: the luma change beyond the threshold, over the threshold (a multiply by
// its inverse, within a 16-bit step of the division), clamped to 0...1.
VELTRIN_ROW_INLINE void motionRow(const uint16_t* __restrict luma, uint16_t* __restrict previous,
                                  uint16_t* __restrict out, int n, float threshold, float inverse, bool reset) {
    for (int x = 0; x < n; ++x) {
        const float difference = float(std::abs(int(luma[x]) - int(previous[x]))) * wordUnit;
        out[x] = reset ? 0 : toWord((difference - threshold) * inverse);
        previous[x] = luma[x];
    }
}
VELTRIN_ROW_LOOP(motionLoop, motionRow,
                 (const uint16_t* luma, uint16_t* previous, uint16_t* out, int n, float threshold, float inverse,
                  bool reset),
                 (luma, previous, out, n, threshold, inverse, reset))

// motionLoop's threshold and inverse: without a threshold any change is full motion.
struct MotionScale {
    float threshold, inverse;
    explicit MotionScale(float t) : threshold(t > 0.0f ? t : 0.0f), inverse(t > 0.0f ? 1.0f / t : 1e30f) {}
};

VELTRIN_ROW_INLINE void accumulateRow(const uint16_t* __restrict row, uint32_t* __restrict sums, int n) {
    for (int x = 0; x < n; ++x) sums[x] += row[x];
}
VELTRIN_ROW_LOOP(accumulateLoop, accumulateRow, (const uint16_t* row, uint32_t* sums, int n), (row, sums, n))

// `inverseBreak` is 1 / motionBreak (a multiply instead of a division a texel, within a
// 16-bit step), 0 when motion does not break the mix.
VELTRIN_ROW_INLINE void stabiliseRow(const uint16_t* __restrict in, const uint16_t* __restrict history,
                                     uint16_t* __restrict out, const uint16_t* __restrict motion, int n,
                                     float strength, float inverseBreak) {
    for (int x = 0; x < n; ++x) {
        const float a = in[x] * wordUnit;
        const float m = motion[x] * wordUnit;
        const float k = strength * (inverseBreak > 0.0f ? clamp01(1.0f - m * inverseBreak) : 1.0f);
        out[x] = toWord(a + k * (history[x] * wordUnit - a));
    }
}
VELTRIN_ROW_LOOP(stabiliseLoop,  stabiliseRow,
                 (const uint16_t* in, const uint16_t* history, uint16_t* out, const uint16_t* motion, int n,
                  float strength, float inverseBreak),
                 (in, history, out, motion, n, strength, inverseBreak))

const uint16_t* wordRow(const Texture& t, int y) { return t.rowAs<uint16_t>(std::clamp(y, 0, t.height() - 1)); }

}  // namespace

bool isWord(const TextureRef& t) { return t && t->storage() == TexelStorage::u16x1; }
bool isPicture(const TextureRef& t) { return t && t->storage() == TexelStorage::u8x4; }

void pictureLumaRow(const uint8_t* picture, uint16_t* out, int n) { lumaLoop(picture, out, n); }

bool extractLuma(const Pass& pass, Scratch& s) {
    const auto& picture = pass.texture(0);
    const auto& out = pass.texture(1);
    if (!isPicture(picture) || !isWord(out) || !passCoversGrid(pass, out)) return false;
    if (sameSize(picture, out)) {
        bands(s, out->height(), [&](int first, int end) {
            for (int y = first; y < end; ++y) lumaLoop(picture->row(y), out->rowAs<uint16_t>(y), out->width());
        });
        return true;
    }
    // The mean over each output texel's source rectangle, from integer luma sums (within
    // a unit of the last float bit of the reference's sums of float lumas).
    const int inW = picture->width(), inH = picture->height(), outW = out->width(), outH = out->height();
    spanTable(s.columnIndex, inW, outW);
    // Luma x 255 x 2^16 from bytes: 0.2126, 0.7152, 0.0722 in 1/65536.
    constexpr int64_t cr = 13933, cg = 46871, cb = 4732;
    bands(s, outH, [&](int first, int end) {
        thread_local std::vector<int64_t> sums;
        sums.resize(size_t(inW));
        for (int y = first; y < end; ++y) {
            const auto [y0, y1] = sourceSpan(y, inH, outH);
            std::fill(sums.begin(), sums.end(), 0);
            for (int j = y0; j < y1; ++j) {
                const uint8_t* p = picture->row(j);
                for (int i = 0; i < inW; ++i) sums[size_t(i)] += cr * p[4 * i + 2] + cg * p[4 * i + 1] + cb * p[4 * i];
            }
            uint16_t* o = out->rowAs<uint16_t>(y);
            for (int x = 0; x < outW; ++x) {
                const int x0 = s.columnIndex[size_t(x) * 2], x1 = s.columnIndex[size_t(x) * 2 + 1];
                int64_t sum = 0;
                for (int i = x0; i < x1; ++i) sum += sums[size_t(i)];
                const double count = double((y1 - y0) * (x1 - x0));
                o[x] = toWord(float(double(sum) / (count * 255.0 * 65536.0)));
            }
        }
    });
    return true;
}

bool frameMotion(const Pass& pass, Scratch& s) {
    const auto& luma = pass.texture(0);
    const auto& previous = pass.texture(1);
    const auto& out = pass.texture(2);
    if (!isWord(luma) || !isWord(previous) || !isWord(out) || !sameSize(luma, out) || !sameSize(previous, out) ||
        !passCoversGrid(pass, out))
        return false;
    const MotionScale scale(pass.floatAt(0, 0.06f));
    const bool reset = pass.intAt(1) != 0;
    bands(s, out->height(), [&](int first, int end) {
        for (int y = first; y < end; ++y)
            motionLoop(luma->rowAs<uint16_t>(y), previous->rowAs<uint16_t>(y), out->rowAs<uint16_t>(y), out->width(),
                       scale.threshold, scale.inverse, reset);
    });
    return true;
}

namespace {

// Whether a frameMotion pass fits the fast loop (and its luma is `luma`).
bool motionFits(const Pass& pass, const TextureRef& luma) {
    const auto& previous = pass.texture(1);
    const auto& out = pass.texture(2);
    return isCompute(pass, Kernel::frameMotion) && pass.texture(0) == luma && isWord(previous) && isWord(out) &&
           sameSize(luma, out) && sameSize(previous, out) && passCoversGrid(pass, out) && previous != luma && out != luma &&
           previous != out;
}
}  // namespace

size_t lumaSweep(const std::vector<Pass>& passes, size_t index, Scratch& s) {
    if (index + 1 >= passes.size()) return 0;
    const Pass& fullPass = passes[index];
    const Pass& lowPass = passes[index + 1];
    if (!isCompute(fullPass, Kernel::extractLuma) || !isCompute(lowPass, Kernel::extractLuma)) return 0;
    const auto& picture = fullPass.texture(0);
    const auto& full = fullPass.texture(1);
    const auto& low = lowPass.texture(1);
    if (!isPicture(picture) || lowPass.texture(0) != picture || !isWord(full) || !isWord(low) || full == low ||
        !sameSize(picture, full) || !passCoversGrid(fullPass, full) || !passCoversGrid(lowPass, low) ||
        low->width() > picture->width() || low->height() > picture->height())
        return 0;
    const Pass* motion = index + 2 < passes.size() && motionFits(passes[index + 2], full) ? &passes[index + 2] : nullptr;
    const MotionScale scale(motion ? motion->floatAt(0, 0.06f) : 0.0f);
    const bool reset = motion && motion->intAt(1) != 0;
    const int inW = picture->width(), inH = picture->height(), outW = low->width(), outH = low->height();
    auto fullRow = [&](int j) {
        uint16_t* l = full->rowAs<uint16_t>(j);
        lumaLoop(picture->row(j), l, inW);
        if (motion)
            motionLoop(l, motion->texture(1)->rowAs<uint16_t>(j), motion->texture(2)->rowAs<uint16_t>(j), inW,
                       scale.threshold, scale.inverse, reset);
        return l;
    };
    if (outW == inW && outH == inH) {
        // A mask the size of the frame: the mean over one texel is the texel's own luma
        // (a word over 65535 and back is the same word), so the low rows are copies.
        bands(s, outH, [&](int first, int end) {
            for (int y = first; y < end; ++y) std::memcpy(low->rowAs<uint16_t>(y), fullRow(y), size_t(inW) * sizeof(uint16_t));
        });
        return motion ? 3 : 2;
    }
    spanTable(s.columnIndex, inW, outW);
    // Each low row's source rows are whole picture rows of its own (the low size is not
    // larger), so a band owns the full-size rows under its low rows.
    bands(s, outH, [&](int first, int end) {
        thread_local std::vector<uint32_t> sums;
        sums.resize(size_t(inW));
        for (int y = first; y < end; ++y) {
            const auto [y0, y1] = sourceSpan(y, inH, outH);
            std::fill(sums.begin(), sums.end(), 0u);
            for (int j = y0; j < y1; ++j) accumulateLoop(fullRow(j), sums.data(), inW);
            // The mean of the full-size lumas: within a 16-bit step of the mean of the
            // unrounded ones.
            uint16_t* o = low->rowAs<uint16_t>(y);
            for (int x = 0; x < outW; ++x) {
                const int x0 = s.columnIndex[size_t(x) * 2], x1 = s.columnIndex[size_t(x) * 2 + 1];
                uint64_t sum = 0;
                for (int i = x0; i < x1; ++i) sum += sums[size_t(i)];
                o[x] = toWord(float(double(sum) / (double((y1 - y0) * (x1 - x0)) * 65535.0)));
            }
        }
    });
    return motion ? 3 : 2;
}

bool copy(const Pass& pass, Scratch& s) {
    const auto& source = pass.texture(0);
    const auto& destination = pass.texture(1);
    if (!sameSize(source, destination) || source->storage() != destination->storage()) return false;
    const size_t bytes = size_t(source->width()) * bytesPerTexel(source->storage());
    bands(s, source->height(), [&](int first, int end) {
        for (int y = first; y < end; ++y) std::memcpy(destination->row(y), source->row(y), bytes);
    });
    return true;
}

}  // namespace veltrin::cpu

namespace veltrin::cpu {

namespace {

VELTRIN_ROW_INLINE void medianRow(const uint16_t* __restrict in, uint16_t* __restrict prev1,
                                  uint16_t* __restrict prev2, uint16_t* __restrict out,
                                  const uint16_t* __restrict motion, int n, float strength) {
    for (int x = 0; x < n; ++x) {
        const float a = in[x] * wordUnit, p1 = prev1[x] * wordUnit, p2 = prev2[x] * wordUnit;
        const float m = kernelmath::clamp01(motion[x] * wordUnit);
        out[x] = pixelmath::toWord(a + strength * (1.0f - m) * (kernelmath::median3(a, p1, p2) - a));
        prev2[x] = prev1[x];
        prev1[x] = in[x];
    }
}
VELTRIN_ROW_LOOP(medianLoop, medianRow,
                 (const uint16_t* in, uint16_t* prev1, uint16_t* prev2, uint16_t* out, const uint16_t* motion, int n,
                  float strength),
                 (in, prev1, prev2, out, motion, n, strength))

}  // namespace

bool lumaBlock8(const Pass& pass, Scratch& s) {
    const auto& luma = pass.texture(0);
    const auto& out = pass.texture(1);
    if (!isWord(luma) || !isWord(out) || pass.gridWidth != out->width() || pass.gridHeight != out->height())
        return false;
    bands(s, out->height(), [&](int first, int end) {
        // Column sums of a block row first (whole rows, so the adds vectorise), then the
        // blocks' sums from eight columns each: the same integers.
        thread_local std::vector<uint32_t> columns;
        columns.resize(size_t(luma->width()));
        for (int y = first; y < end; ++y) {
            uint16_t* o = out->rowAs<uint16_t>(y);
            const int y1 = std::min(y * 8 + 8, luma->height());
            std::fill(columns.begin(), columns.end(), 0u);
            for (int j = y * 8; j < y1; ++j) accumulateLoop(luma->rowAs<uint16_t>(j), columns.data(), luma->width());
            for (int x = 0; x < out->width(); ++x) {
                const int x1 = std::min(x * 8 + 8, luma->width());
                uint64_t sum = 0;
                for (int i = x * 8; i < x1; ++i) sum += columns[size_t(i)];
                const int count = (y1 - y * 8) * (x1 - x * 8);
                o[x] = count > 0 ? pixelmath::toWord(float(double(sum) / (double(count) * 65535.0))) : 0;
            }
        }
    });
    return true;
}

namespace {

VELTRIN_ROW_INLINE void hardenRow(const uint16_t* __restrict in, const float* __restrict k, uint16_t* __restrict out,
                                  int n) {
    for (int x = 0; x < n; ++x) {
        const float v = in[x] * wordUnit;
        out[x] = toWord(v + k[x] * (hardened(v) - v));
    }
}
VELTRIN_ROW_LOOP(hardenLoop, hardenRow, (const uint16_t* in, const float* k, uint16_t* out, int n), (in, k, out, n))

// The kept state is four words a texel (held alpha, its age / 256, two unused), read and
// written as one 64-bit word so that the loop vectorises.
using StateWord = uint64_t __attribute__((may_alias));
VELTRIN_ROW_INLINE void persistenceRow(const uint16_t* __restrict in, uint16_t* __restrict stateWords,
                                       uint16_t* __restrict out, const uint16_t* __restrict motion, int n, float hold,
                                       bool reset) {
    StateWord* state = reinterpret_cast<StateWord*>(stateWords);
    for (int x = 0; x < n; ++x) {
        const uint64_t kept = state[x];
        const float value = in[x] * wordUnit;
        const float previous = float(int(kept & 0xffffu)) * wordUnit;
        // The age is a whole number stored as age / 256; adding a half and dropping the
        // fraction rounds it as std::round would.
        const float previousAge = std::floor(float(int((kept >> 16) & 0xffffu)) * wordUnit * 256.0f + 0.5f);
        // Without short cuts, so that every texel takes the same path.
        const bool keep = !reset & (value < previous - 0.02f) & (motion[x] * wordUnit <= 0.1f) & (previousAge < hold);
        const float held = keep ? previous : value;
        const float age = keep ? previousAge + 1.0f : 0.0f;
        const uint16_t heldWord = toWord(held);
        state[x] = (kept & ~uint64_t(0xffffffffu)) | heldWord | (uint64_t(toWord(age / 256.0f)) << 16);
        out[x] = heldWord;
    }
}
// toWord of eight floats, as 32-bit integers (NaN and below 0 give 0).
__attribute__((target("avx2"))) static inline __m256i toWords8(__m256 v) {
    v = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
    return _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(v, _mm256_set1_ps(65535.0f)), _mm256_set1_ps(0.5f)));
}

// persistenceRow eight texels at a time: the held alpha and age words of the states are
// picked out of their 64-bit texels with shuffles the compiler does not find, and the
// same float operations in the same order give the same words.
__attribute__((target("avx2"))) static void persistenceAvx2(const uint16_t* in, uint16_t* stateWords, uint16_t* out,
                                                             const uint16_t* motion, int n, float hold, bool reset) {
    const __m256 unit = _mm256_set1_ps(wordUnit);
    const __m256 keepAll = reset ? _mm256_setzero_ps() : _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    const __m256i low16 = _mm256_set1_epi32(0xffff);
    const __m256i high32 = _mm256_set1_epi64x(int64_t(0xffffffff00000000ull));
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        __m256i* state = reinterpret_cast<__m256i*>(stateWords + 4 * size_t(x));
        const __m256i s0 = _mm256_loadu_si256(state), s1 = _mm256_loadu_si256(state + 1);
        // The low 32 bits of the eight states, in texel order.
        const __m256i lows = _mm256_permute4x64_epi64(
            _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(s0), _mm256_castsi256_ps(s1), 0x88)), 0xd8);
        const __m256 previous = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(lows, low16)), unit);
        const __m256 ageWord = _mm256_cvtepi32_ps(_mm256_srli_epi32(lows, 16));
        const __m256 previousAge = _mm256_floor_ps(
            _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(ageWord, unit), _mm256_set1_ps(256.0f)), _mm256_set1_ps(0.5f)));
        const __m256 value = _mm256_mul_ps(
            _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x)))), unit);
        const __m256 moved = _mm256_mul_ps(
            _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(motion + x)))),
            unit);
        __m256 keep = _mm256_and_ps(keepAll, _mm256_cmp_ps(value, _mm256_sub_ps(previous, _mm256_set1_ps(0.02f)), _CMP_LT_OQ));
        keep = _mm256_and_ps(keep, _mm256_cmp_ps(moved, _mm256_set1_ps(0.1f), _CMP_LE_OQ));
        keep = _mm256_and_ps(keep, _mm256_cmp_ps(previousAge, _mm256_set1_ps(hold), _CMP_LT_OQ));
        const __m256 held = _mm256_blendv_ps(value, previous, keep);
        const __m256 age = _mm256_and_ps(keep, _mm256_add_ps(previousAge, _mm256_set1_ps(1.0f)));
        const __m256i heldWords = toWords8(held);
        const __m256i newLows =
            _mm256_or_si256(heldWords, _mm256_slli_epi32(toWords8(_mm256_mul_ps(age, _mm256_set1_ps(1.0f / 256.0f))), 16));
        _mm256_storeu_si256(state, _mm256_or_si256(_mm256_and_si256(s0, high32),
                                                   _mm256_cvtepu32_epi64(_mm256_castsi256_si128(newLows))));
        _mm256_storeu_si256(state + 1, _mm256_or_si256(_mm256_and_si256(s1, high32),
                                                       _mm256_cvtepu32_epi64(_mm256_extracti128_si256(newLows, 1))));
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(heldWords, heldWords), 0xd8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm256_castsi256_si128(packed));
    }
    persistenceRow(in + x, stateWords + 4 * size_t(x), out + x, motion + x, n - x, hold, reset);
}
static void persistenceLoop(const uint16_t* in, uint16_t* state, uint16_t* out, const uint16_t* motion, int n,
                            float hold, bool reset) {
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide) persistenceAvx2(in, state, out, motion, n, hold, reset);
    else persistenceRow(in, state, out, motion, n, hold, reset);
}

bool sameWords(const TextureRef& t, const TextureRef& out) { return isWord(t) && sameSize(t, out); }

// An optional texture slot: absent, or words of the output's size.
bool optionalWords(const TextureRef& t, const TextureRef& out) { return !t || sameWords(t, out); }

// Slot of the alpha a pointwise pass reads and of its output.
constexpr int alphaSlot = 0;
int outputSlot(Kernel kernel) { return kernel == Kernel::temporalMedian ? 3 : 2; }

}  // namespace

bool pointwiseFits(const Pass& pass) {
    if (pass.type != Pass::Type::compute) return false;
    const auto& out = pass.texture(outputSlot(pass.kernel));
    if (!isWord(out) || !passCoversGrid(pass, out) || !sameWords(pass.texture(alphaSlot), out) ||
        pass.texture(alphaSlot) == out)
        return false;
    switch (pass.kernel) {
    case Kernel::motionHarden: return isWord(pass.texture(1));
    case Kernel::temporalStabilise:
        return sameWords(pass.texture(1), out) && optionalWords(pass.texture(3), out);
    case Kernel::temporalMedian:
        return sameWords(pass.texture(1), out) && sameWords(pass.texture(2), out) && optionalWords(pass.texture(4), out);
    case Kernel::temporalPersistence: {
        const auto& state = pass.texture(1);
        return state && state->storage() == TexelStorage::u16x4 && sameSize(state, out) &&
               optionalWords(pass.texture(3), out);
    }
    default: return false;
    }
}

void pointwiseRow(const Pass& pass, int y, const uint16_t* in, uint16_t* out) {
    const int n = pass.gridWidth;
    const size_t bytes = size_t(n) * 2;
    auto rowOf = [y](const TextureRef& t) { return t ? t->rowAs<uint16_t>(y) : nullptr; };
    // Without motion the loops read a row of zeros, so that they have no branch per texel
    // and vectorise.
    thread_local std::vector<uint16_t> still;
    if (still.size() < size_t(n)) still.resize(size_t(n));
    auto motionOf = [&](int slot) {
        const uint16_t* m = rowOf(pass.texture(slot));
        return m ? m : still.data();
    };
    switch (pass.kernel) {
    case Kernel::motionHarden: {
        const Texture& blocks = *pass.texture(1);
        const float strength = clamp01(pass.floatAt(0));
        const uint16_t* m = wordRow(blocks, y / 8);
        thread_local std::vector<float> k;
        k.resize(size_t(n));
        for (int x0 = 0; x0 < n; x0 += 8) {
            const float blockK = strength * clamp01(m[std::min(x0 / 8, blocks.width() - 1)] * wordUnit);
            for (int x = x0; x < std::min(n, x0 + 8); ++x) k[size_t(x)] = blockK;
        }
        hardenLoop(in, k.data(), out, n);
        break;
    }
    case Kernel::temporalStabilise: {
        const float strength = std::clamp(pass.floatAt(0), 0.0f, 0.98f);
        uint16_t* history = rowOf(pass.texture(1));
        // Without a history to mix (reset, or no strength) the alpha passes as it is.
        if (pass.intAt(2) != 0 || strength == 0.0f) std::memcpy(out, in, bytes);
        else {
            const float motionBreak = pass.floatAt(1);
            // Finite, so that no motion times it is 0 even for the tiniest break.
            const float inverse = motionBreak > 0.0f ? std::min(1.0f / motionBreak, 1e30f) : 0.0f;
            stabiliseLoop(in, history, out, motionOf(3), n, strength, inverse);
        }
        std::memcpy(history, out, bytes);
        break;
    }
    case Kernel::temporalMedian: {
        uint16_t* prev1 = rowOf(pass.texture(1));
        uint16_t* prev2 = rowOf(pass.texture(2));
        if (pass.intAt(1) != 0) {
            std::memcpy(prev1, in, bytes);
            std::memcpy(prev2, in, bytes);
            std::memcpy(out, in, bytes);
        } else {
            medianLoop(in, prev1, prev2, out, motionOf(4), n, clamp01(pass.floatAt(0)));
        }
        break;
    }
    case Kernel::temporalPersistence:
        persistenceLoop(in, rowOf(pass.texture(1)), out, motionOf(3), n,
                        std::clamp(std::floor(pass.floatAt(0)), 0.0f, 255.0f), pass.intAt(1) != 0);
        break;
    default: break;
    }
}

namespace {
bool runPointwise(const Pass& pass, Scratch& s) {
    if (!pointwiseFits(pass)) return false;
    const auto& in = pass.texture(alphaSlot);
    const auto& out = pass.texture(outputSlot(pass.kernel));
    bands(s, pass.gridHeight, [&](int first, int end) {
        for (int y = first; y < end; ++y) pointwiseRow(pass, y, in->rowAs<uint16_t>(y), out->rowAs<uint16_t>(y));
    });
    return true;
}
}  // namespace

bool motionHarden(const Pass& pass, Scratch& s) { return runPointwise(pass, s); }
bool temporalStabilise(const Pass& pass, Scratch& s) { return runPointwise(pass, s); }
bool temporalMedian(const Pass& pass, Scratch& s) { return runPointwise(pass, s); }
bool temporalPersistence(const Pass& pass, Scratch& s) { return runPointwise(pass, s); }

}  // namespace veltrin::cpu
