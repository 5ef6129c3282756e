// The fast backend's loops over pictures: the composite, the grade and the crossfade.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "render/CpuKernels.h"
#include "render/KernelMath.h"
#include "render/PixelMath.h"

namespace veltrin::cpu {

using namespace kernelmath;
using pixelmath::Rgb;
using pixelmath::toByte;

namespace {

// Texture::sample of a BGRA picture over a span of texels of one output row: the four
// texels around each (top-left, top-right, bottom-left, bottom-right, gathered
// beforehand), the column weights `tx` and the row weight `ty`, to the colour planes r, g,
// b: the same weights and sums, so the same bits.
struct Corners {
    const uint32_t *a, *b, *c, *d;
};
VELTRIN_ROW_INLINE void plateSpanRow(Corners k, const float* __restrict tx, float ty, float* __restrict r,
                                     float* __restrict g, float* __restrict b, int n) {
    float* planes[3] = {b, g, r};
    for (int i = 0; i < 3; ++i) {
        const int shift = 8 * i;
        float* __restrict plane = planes[i];
        for (int x = 0; x < n; ++x) {
            const float a = float(int((k.a[x] >> shift) & 255u)), bb = float(int((k.b[x] >> shift) & 255u));
            const float c = float(int((k.c[x] >> shift) & 255u)), d = float(int((k.d[x] >> shift) & 255u));
            const float top = a * byteUnit * (1 - tx[x]) + bb * byteUnit * tx[x];
            const float bottom = c * byteUnit * (1 - tx[x]) + d * byteUnit * tx[x];
            plane[x] = top * (1 - ty) + bottom * ty;
        }
    }
}
VELTRIN_ROW_LOOP(plateSpanLoop, plateSpanRow,
                 (Corners k, const float* tx, float ty, float* r, float* g, float* b, int n), (k, tx, ty, r, g, b, n))

// Where Texture::sample reads along one axis for output texel i of `count` from a picture
// `size` texels long: the two texels and the weight of the second.
struct Sample {
    int i0, i1;
    float t;
};
Sample sampleAlong(int i, int count, int size) {
    const float s = (i + 0.5f) * size / count - 0.5f;
    const float floor = std::floor(s);
    return {std::clamp(int(floor), 0, size - 1), std::clamp(int(floor) + 1, 0, size - 1), s - floor};
}

void storeBgra(uint8_t* o, const float c[4]) {
    o[0] = toByte(c[2]);
    o[1] = toByte(c[1]);
    o[2] = toByte(c[0]);
    o[3] = toByte(c[3]);
}

VELTRIN_ROW_INLINE void crossfadeRow(const uint8_t* fresh, const uint8_t* old, uint8_t* out, int n, float mix) {
    for (int x = 0; x < n; ++x) out[x] = toByte(fresh[x] * byteUnit * (1 - mix) + old[x] * byteUnit * mix);
}
VELTRIN_ROW_LOOP(crossfadeLoop, crossfadeRow, (const uint8_t* fresh, const uint8_t* old, uint8_t* out, int n, float mix),
                 (fresh, old, out, n, mix))

// BGRA bytes to planes of unit floats (alpha too when `a` is given), and back with toByte.
void unpackPlain(const uint8_t* p, float* r, float* g, float* b, float* a, int n) {
    for (int x = 0; x < n; ++x) {
        r[x] = p[4 * x + 2] * byteUnit;
        g[x] = p[4 * x + 1] * byteUnit;
        b[x] = p[4 * x] * byteUnit;
        if (a) a[x] = p[4 * x + 3] * byteUnit;
    }
}
__attribute__((target("avx2"))) void unpackAvx2(const uint8_t* p, float* r, float* g, float* b, float* a, int n) {
    const __m256i low = _mm256_set1_epi32(255);
    const __m256 unit = _mm256_set1_ps(byteUnit);
    float* planes[4] = {b, g, r, a};
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        const __m256i texels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4 * x));
        for (int c = 0; c < (a ? 4 : 3); ++c) {
            const __m256i v = _mm256_and_si256(_mm256_srli_epi32(texels, 8 * c), low);
            _mm256_storeu_ps(planes[c] + x, _mm256_mul_ps(_mm256_cvtepi32_ps(v), unit));
        }
    }
    unpackPlain(p + 4 * x, r + x, g + x, b + x, a ? a + x : nullptr, n - x);
}
void unpackLoop(const uint8_t* p, float* r, float* g, float* b, float* a, int n) {
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide) unpackAvx2(p, r, g, b, a, n);
    else unpackPlain(p, r, g, b, a, n);
}

void packPlain(const float* r, const float* g, const float* b, const float* a, uint8_t* o, int n) {
    for (int x = 0; x < n; ++x) {
        o[4 * x] = toByte(b[x]);
        o[4 * x + 1] = toByte(g[x]);
        o[4 * x + 2] = toByte(r[x]);
        o[4 * x + 3] = toByte(a[x]);
    }
}
// toByte of eight floats, as 32-bit integers.
__attribute__((target("avx2"))) static inline __m256i toBytes8(const float* v) {
    __m256 c = _mm256_max_ps(_mm256_loadu_ps(v), _mm256_setzero_ps());
    c = _mm256_min_ps(c, _mm256_set1_ps(1.0f));
    return _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(c, _mm256_set1_ps(255.0f)), _mm256_set1_ps(0.5f)));
}
__attribute__((target("avx2"))) void packAvx2(const float* r, const float* g, const float* b, const float* a, uint8_t* o,
                                               int n) {
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        __m256i texels = _mm256_or_si256(toBytes8(b + x), _mm256_slli_epi32(toBytes8(g + x), 8));
        texels = _mm256_or_si256(texels, _mm256_slli_epi32(toBytes8(r + x), 16));
        texels = _mm256_or_si256(texels, _mm256_slli_epi32(toBytes8(a + x), 24));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 4 * x), texels);
    }
    packPlain(r + x, g + x, b + x, a + x, o + 4 * x, n - x);
}
void packLoop(const float* r, const float* g, const float* b, const float* a, uint8_t* o, int n) {
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide) packAvx2(r, g, b, a, o, n);
    else packPlain(r, g, b, a, o, n);
}

// Solid texels: the picture, opaque, with the spill channel pulled down towards the larger
// of the other two by spill256 / 256 of the difference (integers, one texel a word).
VELTRIN_ROW_INLINE void solidRow(const uint32_t* __restrict p, uint32_t* __restrict o, int n, int spillChannel,
                                 int spill256) {
    const int shift = 8 * spillChannel;
    const int shiftA = 8 * ((spillChannel + 1) % 3), shiftB = 8 * ((spillChannel + 2) % 3);
    for (int x = 0; x < n; ++x) {
        const uint32_t t = p[x];
        const int s = int((t >> shift) & 255u);
        const int others = std::max(int((t >> shiftA) & 255u), int((t >> shiftB) & 255u));
        const int v = s > others ? s - ((spill256 * (s - others) + 128) >> 8) : s;
        o[x] = (t & ~(255u << shift)) | (uint32_t(v) << shift) | 0xFF000000u;
    }
}
VELTRIN_ROW_LOOP(solidLoop, solidRow, (const uint32_t* p, uint32_t* o, int n, int spillChannel, int spill256),
                 (p, o, n, spillChannel, spill256))

VELTRIN_ROW_INLINE void opaqueRow(const uint32_t* __restrict p, uint32_t* __restrict o, int n) {
    for (int x = 0; x < n; ++x) o[x] = p[x] | 0xFF000000u;
}
VELTRIN_ROW_LOOP(opaqueLoop, opaqueRow, (const uint32_t* p, uint32_t* o, int n), (p, o, n))

// What the composite writes for clear (a = 0) and solid (a = 1) alpha, the bulk of a frame,
// in integers: exactly the reference's bytes, but for the spill, which may round one step
// apart.
struct SolidCase {
    bool usable = false;       ///< full matte mix: clear and solid texels take this path
    uint8_t clear[4] = {0, 0, 0, 0};  ///< BGRA of a clear texel (modes 0, 1, 3, 4)
    bool clearIsBackground = false;   ///< mode 2: the background picture's texel
    bool solidIsWhite = false;        ///< mode 4
    bool solidKeepsAlpha = false;     ///< mode 0/3 alpha byte stays 255 either way
    int spillChannel = 1;             ///< in B, G, R byte order
    int spill256 = 0;                 ///< spill strength in 1/256

    explicit SolidCase(const pixelmath::CompositeParameters& c) {
        if (c.mix != 1.0f || c.mode < 0 || c.mode > 4) return;
        usable = true;
        const float clearColour[4] = {0, 0, 0, c.mode == 0 ? 0.0f : 1.0f};
        storeBgra(clear, clearColour);
        if (c.mode == 1) clear[1] = 255;
        if (c.mode == 3) {
            const Float4& bc = c.backgroundColor;
            const float bgAlpha = clamp01(bc.w);
            const float colour[4] = {clamp01(bc.x) * bgAlpha, clamp01(bc.y) * bgAlpha, clamp01(bc.z) * bgAlpha, bgAlpha};
            storeBgra(clear, colour);
        }
        clearIsBackground = c.mode == 2;
        solidIsWhite = c.mode == 4;
        spillChannel = 2 - c.spillChannel;
        spill256 = int(std::lround(c.spill * 256.0f));
    }

    /// `n` texels of solid (or else clear) alpha from picture `p` (background `bg`) to `o`.
    void run(bool solid, const uint8_t* p, const uint8_t* bg, uint8_t* o, int n) const {
        uint32_t* out = reinterpret_cast<uint32_t*>(o);
        if (solid && !solidIsWhite)
            solidLoop(reinterpret_cast<const uint32_t*>(p), out, n, spillChannel, spill256);
        else if (!solid && clearIsBackground)
            opaqueLoop(reinterpret_cast<const uint32_t*>(bg), out, n);
        else {
            uint32_t texel;
            std::memcpy(&texel, solid ? white : clear, 4);
            std::fill(out, out + n, texel);
        }
    }
    static constexpr uint8_t white[4] = {255, 255, 255, 255};
};

// The arithmetic of pixelmath::compositePixel over a span of texels whose alpha is neither
// clear nor solid, held channel by channel so that it runs eight texels at once: the same
// operations in the same order, each branch taken or not per texel as there.
struct SpanMath {
    int mode = 0;
    float mix = 1, refineK = 0, refineY = 1, refineShift = 0;
    bool spill = false, defringe = false;
    float spillMix = 0, defringeMix = 0;
    int spillChannel = 1;  ///< in R, G, B order
    float backgroundColour[3] = {0, 0, 0}, backgroundAlpha = 1;

    explicit SpanMath(const pixelmath::CompositeParameters& c, bool hasReference) {
        mode = c.mode;
        mix = c.mix;
        refineK = clamp01(c.refine.x) * 1.0f;
        refineY = c.refine.y;
        refineShift = (c.refine.z - 0.5f) * 0.2f;
        spill = c.spill > 0.0f;
        spillMix = c.spill * c.mix;
        spillChannel = c.spillChannel;
        defringe = c.defringe > 0.0f && c.referenceKind != 0 && hasReference;
        defringeMix = c.defringe * c.mix;
        backgroundAlpha = clamp01(c.backgroundColor.w);
        backgroundColour[0] = clamp01(c.backgroundColor.x) * backgroundAlpha;
        backgroundColour[1] = clamp01(c.backgroundColor.y) * backgroundAlpha;
        backgroundColour[2] = clamp01(c.backgroundColor.z) * backgroundAlpha;
    }
};

/// Channel planes of one span: the picture (r, g, b: the result is written over it), the
/// alpha (then the output alpha), the background and the defringe reference.
struct SpanPlanes {
    float* colour[3];
    float* alpha;
    float* outAlpha;
    const float* background[3];
    const float* reference[3];
};

VELTRIN_ROW_INLINE void spanAlphaRow(const SpanMath& k, float* __restrict a, int n) {
    for (int i = 0; i < n; ++i) {
        const float v = clamp01(a[i]);
        const float stretched = clamp01(0.5f + (v - 0.5f) * k.refineY + k.refineShift);
        const float refined = v <= 0.0f || v >= 1.0f ? v : v + k.refineK * (stretched - v);
        a[i] = 1.0f - k.mix * (1.0f - clamp01(refined));
    }
}
VELTRIN_ROW_LOOP(spanAlphaLoop, spanAlphaRow, (const SpanMath& k, float* a, int n), (k, a, n))

VELTRIN_ROW_INLINE void spanSpillRow(float* __restrict s, const float* __restrict o1, const float* __restrict o2,
                                     float spillMix, int n) {
    for (int i = 0; i < n; ++i) {
        const float others = std::max(o1[i], o2[i]);
        s[i] -= spillMix * std::max(s[i] - others, 0.0f);
    }
}
VELTRIN_ROW_LOOP(spanSpillLoop, spanSpillRow, (float* s, const float* o1, const float* o2, float spillMix, int n),
                 (s, o1, o2, spillMix, n))

VELTRIN_ROW_INLINE void spanDefringeRow(float* __restrict f, const float* __restrict r, const float* __restrict a,
                                        float defringeMix, int n) {
    for (int i = 0; i < n; ++i) {
        const float unmixed = clamp01(r[i] + (f[i] - r[i]) / std::max(a[i], 0.1f));
        const float moved = f[i] + defringeMix * (unmixed - f[i]);
        f[i] = a[i] > 0.0f && a[i] < 1.0f ? moved : f[i];
    }
}
VELTRIN_ROW_LOOP(spanDefringeLoop, spanDefringeRow, (float* f, const float* r, const float* a, float defringeMix, int n),
                 (f, r, a, defringeMix, n))

// o = f a + under (1 - a), with `under` a plane or (when null) the constant `flat`.
VELTRIN_ROW_INLINE void spanOverRow(float* __restrict f, const float* __restrict a, const float* __restrict under,
                                    float flat, int n) {
    if (under)
        for (int i = 0; i < n; ++i) f[i] = f[i] * a[i] + under[i] * (1 - a[i]);
    else
        for (int i = 0; i < n; ++i) f[i] = f[i] * a[i] + flat * (1 - a[i]);
}
VELTRIN_ROW_LOOP(spanOverLoop, spanOverRow, (float* f, const float* a, const float* under, float flat, int n),
                 (f, a, under, flat, n))

VELTRIN_ROW_INLINE void spanScaleRow(float* __restrict f, const float* __restrict a, int n) {
    for (int i = 0; i < n; ++i) f[i] = f[i] * a[i];
}
VELTRIN_ROW_LOOP(spanScaleLoop, spanScaleRow, (float* f, const float* a, int n), (f, a, n))

/// The composite of a span of `n` texels from planes already filled; writes BGRA to `o`.
void compositeSpan(const SpanMath& k, const SpanPlanes& p, uint8_t* o, int n) {
    float* a = p.alpha;
    spanAlphaLoop(k, a, n);
    float* const* f = p.colour;
    if (k.mode == 4) {
        std::fill(p.outAlpha, p.outAlpha + n, 1.0f);
        packLoop(a, a, a, p.outAlpha, o, n);
        return;
    }
    if (k.spill)
        spanSpillLoop(f[k.spillChannel], f[(k.spillChannel + 1) % 3], f[(k.spillChannel + 2) % 3], k.spillMix, n);
    if (k.defringe)
        for (int c = 0; c < 3; ++c) spanDefringeLoop(f[c], p.reference[c], a, k.defringeMix, n);
    if (k.mode == 0) {
        for (int c = 0; c < 3; ++c) spanScaleLoop(f[c], a, n);
        packLoop(f[0], f[1], f[2], a, o, n);
        return;
    }
    std::fill(p.outAlpha, p.outAlpha + n, 1.0f);
    if (k.mode == 1) {
        spanScaleLoop(f[0], a, n);
        spanOverLoop(f[1], a, nullptr, 1.0f, n);
        spanScaleLoop(f[2], a, n);
    } else {
        for (int c = 0; c < 3; ++c)
            spanOverLoop(f[c], a, k.mode == 2 ? p.background[c] : nullptr, k.backgroundColour[c], n);
        // 1 x a + bgAlpha (1 - a): the colour's alpha over the background colour's.
        if (k.mode != 2) spanOverLoop(p.outAlpha, a, nullptr, k.backgroundAlpha, n);
    }
    packLoop(f[0], f[1], f[2], p.outAlpha, o, n);
}

}  // namespace

namespace {

// Partial texels are taken this many at a time at most, so that their planes stay in cache.
constexpr int spanLimit = 256;
// Runs of clear or solid texels shorter than this go with the partial texels around them.
constexpr int shortRun = 16;

// Where the run of texels equal to `value` that starts at x ends.
template <class T> int runEndPlain(const T* a, int x, int n, T value) {
    while (x < n && a[x] == value) ++x;
    return x;
}
__attribute__((target("avx2"))) int runEndAvx2(const uint16_t* a, int x, int n, uint16_t value) {
    const __m256i key = _mm256_set1_epi16(short(value));
    for (; x + 16 <= n; x += 16) {
        const __m256i same = _mm256_cmpeq_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + x)), key);
        const unsigned differ = ~unsigned(_mm256_movemask_epi8(same));
        if (differ) return x + __builtin_ctz(differ) / 2;
    }
    return runEndPlain(a, x, n, value);
}
__attribute__((target("avx2"))) int runEndAvx2(const uint8_t* a, int x, int n, uint8_t value) {
    const __m256i key = _mm256_set1_epi8(char(value));
    for (; x + 32 <= n; x += 32) {
        const __m256i same = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + x)), key);
        const unsigned differ = ~unsigned(_mm256_movemask_epi8(same));
        if (differ) return x + __builtin_ctz(differ);
    }
    return runEndPlain(a, x, n, value);
}
template <class T> int runEnd(const T* a, int x, int n, T value) {
    static const bool wide = __builtin_cpu_supports("avx2");
    return wide ? runEndAvx2(a, x, n, value) : runEndPlain(a, x, n, value);
}

}  // namespace

bool compositeMatte(const Pass& pass, Scratch& s) {
    const auto& picture = pass.texture(0);
    const auto& alpha = pass.texture(1);
    const auto& background = pass.texture(2);
    const auto& out = pass.texture(3);
    const auto& plate = pass.texture(4);
    const auto c = pixelmath::CompositeParameters::from(pass);
    // A background left at a quarter of the size is scaled up here row by row, where the
    // rows are used; any other way of reading it needs it written out first.
    const bool deferred = s.deferredBackground && background && background.get() == s.deferredBackground &&
                          c.mode == 2 && isPicture(picture) && isPicture(out) && sameSize(picture, out) &&
                          sameSize(alpha, out) && sameSize(background, out) && pass.gridWidth == out->width() &&
                          pass.gridHeight == out->height() &&
                          (alpha->storage() == TexelStorage::u16x1 || alpha->storage() == TexelStorage::u8x1);
    if (!deferred) settleBackground(s);
    s.deferredBackground = nullptr;
    if (!isPicture(picture) || !isPicture(out) || !sameSize(picture, out)) return false;
    if (pass.gridWidth != out->width() || pass.gridHeight != out->height()) return false;
    if (c.mode == 5) {  // passthrough: the picture, opaque
        bands(s, out->height(), [&](int first, int end) {
            for (int y = first; y < end; ++y)
                opaqueLoop(reinterpret_cast<const uint32_t*>(picture->row(y)), reinterpret_cast<uint32_t*>(out->row(y)),
                           out->width());
        });
        return true;
    }
    if (!sameSize(alpha, out)) return false;
    const bool wordAlpha = alpha->storage() == TexelStorage::u16x1;
    if (!wordAlpha && alpha->storage() != TexelStorage::u8x1) return false;
    const bool ownBackground = c.mode == 2 && background && background != picture;
    if (ownBackground && (!isPicture(background) || !sameSize(background, out))) return false;
    const SolidCase fast(c);
    const int width = out->width();
    const int top = wordAlpha ? 65535 : 255;
    const SpanMath math(c, c.referenceKind == 2 || plate);
    auto referenceColour = [&](int x, int y) -> Rgb {
        if (c.referenceKind == 2) return {c.key.x, c.key.y, c.key.z};
        const float fx = (x + 0.5f) * plate->width() / width, fy = (y + 0.5f) * plate->height() / out->height();
        return Rgb{plate->sample(fx, fy, 2), plate->sample(fx, fy, 1), plate->sample(fx, fy, 0)};
    };
    // A BGRA plate is sampled span by span, from where each column reads it.
    const bool platePicture = math.defringe && c.referenceKind != 2 && isPicture(plate);
    if (platePicture) {
        s.plateColumnIndex.resize(size_t(width) * 2);
        s.plateColumnWeight.resize(size_t(width));
        for (int x = 0; x < width; ++x) {
            const Sample sample = sampleAlong(x, width, plate->width());
            s.plateColumnIndex[size_t(x) * 2] = sample.i0;
            s.plateColumnIndex[size_t(x) * 2 + 1] = sample.i1;
            s.plateColumnWeight[size_t(x)] = sample.t;
        }
    }
    bands(s, out->height(), [&](int first, int end) {
        thread_local std::vector<uint8_t> scaledUp;
        if (deferred) scaledUp.resize(size_t(width) * 4);
        thread_local std::vector<float> spanMemory;
        spanMemory.resize(11 * size_t(spanLimit));
        thread_local std::vector<uint32_t> corners;
        if (platePicture) corners.resize(4 * size_t(spanLimit));
        float* m = spanMemory.data();
        float* backgroundPlanes[3] = {m + 5 * spanLimit, m + 6 * spanLimit, m + 7 * spanLimit};
        float* referencePlanes[3] = {m + 8 * spanLimit, m + 9 * spanLimit, m + 10 * spanLimit};
        const SpanPlanes planes{{m, m + spanLimit, m + 2 * spanLimit},
                                m + 3 * spanLimit,
                                m + 4 * spanLimit,
                                {backgroundPlanes[0], backgroundPlanes[1], backgroundPlanes[2]},
                                {referencePlanes[0], referencePlanes[1], referencePlanes[2]}};
        for (int y = first; y < end; ++y) {
            const uint8_t* p = picture->row(y);
            const uint8_t* bgRow = ownBackground && !deferred ? background->row(y) : p;
            bool scaled = false;
            // The background row, scaled up when first needed (solid rows never need it).
            auto bgAt = [&](int x) {
                if (deferred && !scaled) {
                    scaleUpBackgroundRow(s, y, width, scaledUp.data());
                    bgRow = scaledUp.data();
                    scaled = true;
                }
                return bgRow + 4 * x;
            };
            uint8_t* o = out->row(y);
            const uint16_t* aw = wordAlpha ? alpha->rowAs<uint16_t>(y) : nullptr;
            const uint8_t* ab = wordAlpha ? nullptr : alpha->row(y);
            for (int x = 0; x < width; ++x) {
                const int raw = wordAlpha ? aw[x] : ab[x];
                if (fast.usable && (raw == 0 || raw == top)) {
                    // A run of clear or solid texels at once.
                    const int endX = wordAlpha ? runEnd(aw, x + 1, width, uint16_t(raw)) : runEnd(ab, x + 1, width, uint8_t(raw));
                    const bool solid = raw == top;
                    fast.run(solid, p + 4 * x, solid || !fast.clearIsBackground ? nullptr : bgAt(x), o + 4 * x, endX - x);
                    x = endX - 1;
                    continue;
                }
                // A span of partial texels, taking in short runs of clear or solid ones (the
                // span's arithmetic holds for them too); all of it when runs are not used.
                const int limit = std::min(width, x + spanLimit);
                int endX = fast.usable ? x + 1 : limit;
                while (endX < limit) {
                    const int v = wordAlpha ? aw[endX] : ab[endX];
                    if (v != 0 && v != top) {
                        ++endX;
                        continue;
                    }
                    const int stop = wordAlpha ? runEnd(aw, endX + 1, width, uint16_t(v)) : runEnd(ab, endX + 1, width, uint8_t(v));
                    if (stop - endX >= shortRun) break;
                    endX = std::min(stop, limit);
                }
                const int n = endX - x;
                unpackLoop(p + 4 * x, planes.colour[0], planes.colour[1], planes.colour[2], nullptr, n);
                for (int i = 0; i < n; ++i) planes.alpha[i] = wordAlpha ? aw[x + i] * wordUnit : ab[x + i] * byteUnit;
                if (math.mode == 2)
                    unpackLoop(bgAt(x), backgroundPlanes[0], backgroundPlanes[1], backgroundPlanes[2], nullptr, n);
                if (platePicture) {
                    const Sample row = sampleAlong(y, out->height(), plate->height());
                    const uint32_t* top = reinterpret_cast<const uint32_t*>(plate->row(row.i0));
                    const uint32_t* bottom = reinterpret_cast<const uint32_t*>(plate->row(row.i1));
                    uint32_t* k = corners.data();
                    const int* index = s.plateColumnIndex.data() + size_t(x) * 2;
                    for (int i = 0; i < n; ++i) {
                        k[i] = top[index[2 * i]];
                        k[spanLimit + i] = top[index[2 * i + 1]];
                        k[2 * spanLimit + i] = bottom[index[2 * i]];
                        k[3 * spanLimit + i] = bottom[index[2 * i + 1]];
                    }
                    plateSpanLoop({k, k + spanLimit, k + 2 * spanLimit, k + 3 * spanLimit},
                                  s.plateColumnWeight.data() + x, row.t, referencePlanes[0], referencePlanes[1],
                                  referencePlanes[2], n);
                } else if (math.defringe)
                    for (int i = 0; i < n; ++i) {
                        const Rgb r = referenceColour(x + i, y);
                        for (int ch = 0; ch < 3; ++ch) referencePlanes[ch][i] = r[ch];
                    }
                compositeSpan(math, planes, o + 4 * x, n);
                x = endX - 1;
            }
        }
    });
    return true;
}

bool crossfadeOutput(const Pass& pass, Scratch& s) {
    const auto& fresh = pass.texture(0);
    const auto& old = pass.texture(1);
    const auto& out = pass.texture(2);
    if (!isPicture(fresh) || !isPicture(old) || !isPicture(out) || !sameSize(fresh, out) || !sameSize(old, out))
        return false;
    const float mix = clamp01(pass.floatAt(0));
    bands(s, out->height(), [&](int first, int end) {
        for (int y = first; y < end; ++y) crossfadeLoop(fresh->row(y), old->row(y), out->row(y), out->width() * 4, mix);
    });
    return true;
}

namespace {

// The grade's values as its per-texel arithmetic uses them, folded once per pass exactly as
// pixelmath::gradePixel groups them.
struct GradeMath {
    float rows[3][4];
    float black, span, gain, red, green, blue, shadows, highlights, contrast, saturation;

    explicit GradeMath(const GPUColorGrade& g) {
        for (int i = 0; i < 3; ++i) {
            const Float4& r = g.rows[size_t(i)];
            rows[i][0] = r.x, rows[i][1] = r.y, rows[i][2] = r.z, rows[i][3] = r.w;
        }
        black = g.blackPoint;
        span = std::max(g.whitePoint - g.blackPoint, 0.001f);
        gain = std::exp2(g.exposure);
        red = 1.0f + 0.2f * g.temperature;
        blue = 1.0f - 0.2f * g.temperature;
        green = 1.0f - 0.2f * g.tint;
        shadows = 0.25f * g.shadows;
        highlights = 0.25f * g.highlights;
        contrast = g.contrast;
        saturation = g.saturation;
    }
};

// pixelmath::gradePixel over planes: r, g, b in, graded out; `detail` per texel.
VELTRIN_ROW_INLINE void gradeRow(const GradeMath& k, float* __restrict r, float* __restrict g, float* __restrict b,
                                 const float* __restrict detail, int n) {
    for (int x = 0; x < n; ++x) {
        const float s[3] = {r[x], g[x], b[x]};
        float c[3];
        for (int i = 0; i < 3; ++i) c[i] = k.rows[i][0] * s[0] + k.rows[i][1] * s[1] + k.rows[i][2] * s[2] + k.rows[i][3];
        for (int i = 0; i < 3; ++i) c[i] = (c[i] - k.black) / k.span * k.gain;
        c[0] *= k.red;
        c[2] *= k.blue;
        c[1] *= k.green;
        const float y1 = luma709(c[0], c[1], c[2]);
        const float lift = k.shadows * (1 - y1) * (1 - y1) + k.highlights * y1 * y1;
        for (int i = 0; i < 3; ++i) c[i] = (c[i] + lift - 0.5f) * k.contrast + 0.5f;
        const float y2 = luma709(c[0], c[1], c[2]);
        r[x] = clamp01(y2 + (c[0] - y2) * k.saturation + detail[x]);
        g[x] = clamp01(y2 + (c[1] - y2) * k.saturation + detail[x]);
        b[x] = clamp01(y2 + (c[2] - y2) * k.saturation + detail[x]);
    }
}
VELTRIN_ROW_LOOP(gradeLoop, gradeRow, (const GradeMath& k, float* r, float* g, float* b, const float* detail, int n),
                 (k, r, g, b, detail, n))

// The luma of a picture row, one texel beyond each end repeated.
VELTRIN_ROW_INLINE void lumaRowRow(const uint8_t* __restrict p, float* __restrict l, int n) {
    for (int x = 0; x < n; ++x) l[x] = luma709(p[4 * x + 2] * byteUnit, p[4 * x + 1] * byteUnit, p[4 * x] * byteUnit);
}
VELTRIN_ROW_LOOP(lumaRowLoop, lumaRowRow, (const uint8_t* p, float* l, int n), (p, l, n))

// sharpness x (centre - mean of 3 x 3), the nine lumas added in the reference's order.
VELTRIN_ROW_INLINE void detailRow(const float* __restrict above, const float* __restrict here,
                                  const float* __restrict below, float sharpness, float* __restrict detail, int n) {
    for (int x = 0; x < n; ++x) {
        float mean = 0;
        for (const float* row : {above, here, below}) {
            mean += row[x - 1];
            mean += row[x];
            mean += row[x + 1];
        }
        detail[x] = sharpness * (here[x] - mean / 9.0f);
    }
}
VELTRIN_ROW_LOOP(detailLoop, detailRow,
                 (const float* above, const float* here, const float* below, float sharpness, float* detail, int n),
                 (above, here, below, sharpness, detail, n))

}  // namespace

bool applyGrade(const Pass& pass, Scratch& s) {
    const auto& in = pass.texture(0);
    const auto& out = pass.texture(1);
    const auto* bytes = pass.bytesAt(0);
    if (!isPicture(in) || !isPicture(out) || !sameSize(in, out) || !bytes || bytes->size() < sizeof(GPUColorGrade))
        return false;
    GPUColorGrade g;
    std::memcpy(&g, bytes->data(), sizeof g);
    const GradeMath math(g);
    const int width = out->width(), height = out->height();
    const bool sharpen = g.sharpness != 0.0f;
    bands(s, height, [&](int first, int end) {
        // Planes r, g, b, a, detail, then three luma rows padded by one texel each side.
        thread_local std::vector<float> planes;
        const size_t n = size_t(width), padded = n + 2;
        planes.resize(5 * n + 3 * padded);
        float* r = planes.data();
        float *gr = r + n, *b = gr + n, *a = b + n, *detail = a + n;
        float* lumas[3] = {detail + n + 1, detail + n + 1 + padded, detail + n + 1 + 2 * padded};
        int lumaRow[3] = {-1, -1, -1};  // which picture row each luma row holds
        auto lumaOf = [&](int row) -> const float* {
            row = std::clamp(row, 0, height - 1);
            float* slot = lumas[row % 3];
            if (lumaRow[row % 3] != row) {
                lumaRowLoop(in->row(row), slot, width);
                slot[-1] = slot[0];
                slot[width] = slot[width - 1];
                lumaRow[row % 3] = row;
            }
            return slot;
        };
        if (!sharpen) std::fill(detail, detail + n, 0.0f);
        for (int y = first; y < end; ++y) {
            const uint8_t* p = in->row(y);
            if (sharpen) {
                const float* above = lumaOf(y - 1);
                const float* below = lumaOf(y + 1);
                detailLoop(above, lumaOf(y), below, g.sharpness, detail, width);
            }
            unpackLoop(p, r, gr, b, a, width);
            gradeLoop(math, r, gr, b, detail, width);
            packLoop(r, gr, b, a, out->row(y), width);  // alpha bytes come back as they were
        }
    });
    return true;
}

}  // namespace veltrin::cpu
