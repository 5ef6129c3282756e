// The fast backend's loops over pictures: the composite, the grade, the crossfade and the
// blurs of BGRA pictures (the blurred background at a quarter of the size).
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

Rgb rgbAt(const uint8_t* p) { return {p[2] * byteUnit, p[1] * byteUnit, p[0] * byteUnit}; }

// Texture::sample of the three colour channels of a BGRA picture, reading its bytes once:
// the same weights and sums.
Rgb samplePicture(const Texture& t, float fx, float fy) {
    const float sx = fx - 0.5f, sy = fy - 0.5f;
    const float x0f = std::floor(sx), y0f = std::floor(sy);
    const float tx = sx - x0f, ty = sy - y0f;
    const int x0 = std::clamp(int(x0f), 0, t.width() - 1), x1 = std::clamp(int(x0f) + 1, 0, t.width() - 1);
    const int y0 = std::clamp(int(y0f), 0, t.height() - 1), y1 = std::clamp(int(y0f) + 1, 0, t.height() - 1);
    const uint8_t *a = t.row(y0) + 4 * x0, *b = t.row(y0) + 4 * x1, *c = t.row(y1) + 4 * x0, *d = t.row(y1) + 4 * x1;
    float v[3];
    for (int i = 0; i < 3; ++i) {
        const float top = a[i] * byteUnit * (1 - tx) + b[i] * byteUnit * tx;
        const float bottom = c[i] * byteUnit * (1 - tx) + d[i] * byteUnit * tx;
        v[i] = top * (1 - ty) + bottom * ty;
    }
    return {v[2], v[1], v[0]};
}

void storeBgra(uint8_t* o, const float c[4]) {
    o[0] = toByte(c[2]);
    o[1] = toByte(c[1]);
    o[2] = toByte(c[0]);
    o[3] = toByte(c[3]);
}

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

VELTRIN_ROW_INLINE void crossfadeRow(const uint8_t* fresh, const uint8_t* old, uint8_t* out, int n, float mix) {
    for (int x = 0; x < n; ++x) out[x] = toByte(fresh[x] * byteUnit * (1 - mix) + old[x] * byteUnit * mix);
}
VELTRIN_ROW_LOOP(crossfadeLoop, crossfadeRow, (const uint8_t* fresh, const uint8_t* old, uint8_t* out, int n, float mix),
                 (fresh, old, out, n, mix))

// Column sums of `count` byte rows.
VELTRIN_ROW_INLINE void columnSumRow(const uint8_t* const* rows, int count, uint32_t* __restrict sums, int n) {
    const uint8_t* __restrict first = rows[0];
    for (int x = 0; x < n; ++x) sums[x] = first[x];
    for (int j = 1; j < count; ++j) {
        const uint8_t* __restrict row = rows[j];
        for (int x = 0; x < n; ++x) sums[x] += row[x];
    }
}
VELTRIN_ROW_LOOP(columnSumLoop, columnSumRow, (const uint8_t* const* rows, int count, uint32_t* sums, int n),
                 (rows, count, sums, n))

// One phase of the 4x scale-up: out = toByte(a (1 - k) + b k) along a quarter row.
VELTRIN_ROW_INLINE void upscalePhaseRow(const float* __restrict a, const float* __restrict b, uint8_t* __restrict out,
                                        int n, float k) {
    for (int x = 0; x < n; ++x) out[x] = toByte(a[x] * (1 - k) + b[x] * k);
}
VELTRIN_ROW_LOOP(upscalePhaseLoop, upscalePhaseRow, (const float* a, const float* b, uint8_t* out, int n, float k),
                 (a, b, out, n, k))

// One direction of a blur of floats from 2 radius + 1 tap rows: per texel w0 c + w1 (l1 + r1)
// + ..., in that order. The wide version keeps eight texels in a register across all taps.
void blurFloatsPlain(const float* const* taps, const float* weights, int radius, float* out, int n) {
    for (int x = 0; x < n; ++x) out[x] = weights[0] * taps[radius][x];
    for (int i = 1; i <= radius; ++i) {
        const float* left = taps[radius - i];
        const float* right = taps[radius + i];
        for (int x = 0; x < n; ++x) out[x] += weights[i] * (left[x] + right[x]);
    }
}
__attribute__((target("avx2"))) void blurFloatsAvx2(const float* const* taps, const float* weights, int radius,
                                                     float* out, int n) {
    const float* centre = taps[radius];
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        __m256 acc = _mm256_mul_ps(_mm256_set1_ps(weights[0]), _mm256_loadu_ps(centre + x));
        for (int i = 1; i <= radius; ++i) {
            const __m256 pair = _mm256_add_ps(_mm256_loadu_ps(taps[radius - i] + x), _mm256_loadu_ps(taps[radius + i] + x));
            acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(weights[i]), pair));
        }
        _mm256_storeu_ps(out + x, acc);
    }
    for (; x < n; ++x) {
        float acc = weights[0] * centre[x];
        for (int i = 1; i <= radius; ++i) acc += weights[i] * (taps[radius - i][x] + taps[radius + i][x]);
        out[x] = acc;
    }
}
void blurFloatsLoop(const float* const* taps, const float* weights, int radius, float* out, int n) {
    static const bool wide = __builtin_cpu_supports("avx2");
    if (wide) blurFloatsAvx2(taps, weights, radius, out, n);
    else blurFloatsPlain(taps, weights, radius, out, n);
}

// Normalised Gaussian weights of one side, as the reference computes them.
int gaussianWeights(float sigma, float* weights, int maxRadius) {
    const int radius = blurRadius(sigma);
    if (radius > maxRadius) return -1;
    double total = 0;
    for (int i = 0; i <= radius; ++i) {
        weights[i] = std::exp(-float(i * i) / (2.0f * sigma * sigma));
        total += (i == 0 ? 1 : 2) * weights[i];
    }
    for (int i = 0; i <= radius; ++i) weights[i] = float(weights[i] / total);
    return radius;
}

}  // namespace

namespace {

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

}  // namespace

bool compositeMatte(const Pass& pass, Scratch& s) {
    const auto& picture = pass.texture(0);
    const auto& alpha = pass.texture(1);
    const auto& background = pass.texture(2);
    const auto& out = pass.texture(3);
    const auto& plate = pass.texture(4);
    if (!isPicture(picture) || !isPicture(out) || !sameSize(picture, out)) return false;
    if (pass.gridWidth != out->width() || pass.gridHeight != out->height()) return false;
    if (pass.intAt(2) == 5) {  // passthrough: the picture, opaque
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
    const auto c = pixelmath::CompositeParameters::from(pass);
    const bool ownBackground = c.mode == 2 && background && background != picture;
    if (ownBackground && (!isPicture(background) || !sameSize(background, out))) return false;
    const SolidCase fast(c);
    const int width = out->width();
    const int top = wordAlpha ? 65535 : 255;
    bands(s, out->height(), [&](int first, int end) {
        for (int y = first; y < end; ++y) {
            const uint8_t* p = picture->row(y);
            const uint8_t* bg = ownBackground ? background->row(y) : p;
            uint8_t* o = out->row(y);
            const uint16_t* aw = wordAlpha ? alpha->rowAs<uint16_t>(y) : nullptr;
            const uint8_t* ab = wordAlpha ? nullptr : alpha->row(y);
            for (int x = 0; x < width; ++x) {
                const int raw = wordAlpha ? aw[x] : ab[x];
                if (fast.usable && (raw == 0 || raw == top)) {
                    // A run of clear or solid texels at once.
                    int runEnd = x + 1;
                    if (wordAlpha)
                        while (runEnd < width && aw[runEnd] == raw) ++runEnd;
                    else
                        while (runEnd < width && ab[runEnd] == raw) ++runEnd;
                    fast.run(raw == top, p + 4 * x, bg + 4 * x, o + 4 * x, runEnd - x);
                    x = runEnd - 1;
                    continue;
                }
                const float a = wordAlpha ? raw * wordUnit : raw * byteUnit;
                auto backgroundColour = [&] { return rgbAt(bg + 4 * x); };
                auto referenceColour = [&](Rgb& colour) {
                    if (c.referenceKind == 2) {
                        colour = {c.key.x, c.key.y, c.key.z};
                        return true;
                    }
                    if (!plate) return false;
                    const float fx = (x + 0.5f) * plate->width() / width, fy = (y + 0.5f) * plate->height() / out->height();
                    colour = isPicture(plate) ? samplePicture(*plate, fx, fy)
                                              : Rgb{plate->sample(fx, fy, 2), plate->sample(fx, fy, 1), plate->sample(fx, fy, 0)};
                    return true;
                };
                float value[4];
                pixelmath::compositePixel(c, rgbAt(p + 4 * x), a, backgroundColour, referenceColour, value);
                storeBgra(o + 4 * x, value);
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

bool applyGrade(const Pass& pass, Scratch& s) {
    const auto& in = pass.texture(0);
    const auto& out = pass.texture(1);
    const auto* bytes = pass.bytesAt(0);
    if (!isPicture(in) || !isPicture(out) || !sameSize(in, out) || !bytes || bytes->size() < sizeof(GPUColorGrade))
        return false;
    GPUColorGrade g;
    std::memcpy(&g, bytes->data(), sizeof g);
    const int width = out->width(), height = out->height();
    auto luma = [&](int x, int y) {
        const uint8_t* p = in->row(std::clamp(y, 0, height - 1)) + 4 * std::clamp(x, 0, width - 1);
        return luma709(p[2] * byteUnit, p[1] * byteUnit, p[0] * byteUnit);
    };
    bands(s, height, [&](int first, int end) {
        for (int y = first; y < end; ++y) {
            const uint8_t* p = in->row(y);
            uint8_t* o = out->row(y);
            for (int x = 0; x < width; ++x) {
                float detail = 0.0f;
                if (g.sharpness != 0.0f) {
                    float mean = 0;
                    for (int j = -1; j <= 1; ++j)
                        for (int i = -1; i <= 1; ++i) mean += luma(x + i, y + j);
                    detail = g.sharpness * (luma(x, y) - mean / 9.0f);
                }
                const Rgb c = pixelmath::gradePixel(g, rgbAt(p + 4 * x), detail);
                const float value[4] = {c.r, c.g, c.b, p[4 * x + 3] * byteUnit};
                storeBgra(o + 4 * x, value);
            }
        }
    });
    return true;
}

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
bool backgroundBlur(const Pass& first, const Pass& second, Scratch& s) {
    const auto& in = first.texture(0);
    const auto& out = second.texture(1);
    if (!isPicture(in) || !isPicture(out) || !sameSize(in, out) || in == out) return false;
    const float sigma = first.floatAt(0);
    const float quarterSigma = std::sqrt(std::max(sigma * sigma - 1.25f - 8.0f / 3.0f, 0.25f)) / 4.0f;
    const int W = in->width(), H = in->height();
    const int w = (W + 3) / 4, h = (H + 3) / 4;
    s.quarter.resize(size_t(w) * h * 4);
    s.quarterTemp.resize(s.quarter.size());
    float* q = s.quarter.data();
    float* t = s.quarterTemp.data();
    bands(s, h, [&](int firstRow, int endRow) {
        thread_local std::vector<uint32_t> rowSums;
        rowSums.resize(size_t(W) * 4);
        for (int y = firstRow; y < endRow; ++y) {
            const int y1 = std::min(H, 4 * y + 4);
            const uint8_t* rows[4];
            for (int j = 4 * y; j < y1; ++j) rows[j - 4 * y] = in->row(j);
            columnSumLoop(rows, y1 - 4 * y, rowSums.data(), 4 * W);
            float* o = q + size_t(y) * w * 4;
            // Whole 4 x 4 blocks share one scale; the last column may be narrower.
            const int wholeX = W / 4;
            const float blockScale = byteUnit / float(4 * (y1 - 4 * y));
            for (int x = 0; x < wholeX; ++x) {
                const uint32_t* r = rowSums.data() + 16 * size_t(x);
                for (int c = 0; c < 4; ++c) o[4 * x + c] = float(r[c] + r[4 + c] + r[8 + c] + r[12 + c]) * blockScale;
            }
            for (int x = wholeX; x < w; ++x) {
                const int x1 = std::min(W, 4 * x + 4);
                const float scale = byteUnit / float((x1 - 4 * x) * (y1 - 4 * y));
                for (int c = 0; c < 4; ++c) {
                    uint32_t sum = 0;
                    for (int i = 4 * x; i < x1; ++i) sum += rowSums[size_t(i) * 4 + c];
                    o[4 * x + c] = float(sum) * scale;
                }
            }
        }
    });
    float weights[257];
    const int radius = gaussianWeights(quarterSigma, weights, 256);
    if (radius < 0) return false;
    // Along rows: each quarter row padded with its mirror image, then whole-row sums.
    bands(s, h, [&](int firstRow, int endRow) {
        thread_local std::vector<float> padded;
        padded.resize(size_t(w + 2 * radius) * 4);
        for (int y = firstRow; y < endRow; ++y) {
            const float* row = q + size_t(y) * w * 4;
            for (int i = -radius; i < w + radius; ++i)
                std::memcpy(&padded[size_t(i + radius) * 4], row + size_t(mirror(i, w)) * 4, 16);
            const float* centre = padded.data() + size_t(radius) * 4;
            const float* taps[513];
            for (int i = -radius; i <= radius; ++i) taps[i + radius] = centre + 4 * i;
            blurFloatsLoop(taps, weights, radius, t + size_t(y) * w * 4, 4 * w);
        }
    });
    bands(s, h, [&](int firstRow, int endRow) {
        const float* taps[513];
        for (int y = firstRow; y < endRow; ++y) {
            for (int i = -radius; i <= radius; ++i) taps[i + radius] = t + size_t(mirror(y + i, h)) * w * 4;
            blurFloatsLoop(taps, weights, radius, q + size_t(y) * w * 4, 4 * w);
        }
    });
    // Up to full size: the two quarter rows mixed first, then along the row.
    s.columnIndex.resize(size_t(W) * 2);
    s.columnWeight.resize(size_t(W));
    for (int x = 0; x < W; ++x) {
        const float sx = (x + 0.5f) / 4.0f - 0.5f;
        const float x0f = std::floor(sx);
        s.columnIndex[size_t(x) * 2] = std::clamp(int(x0f), 0, w - 1);
        s.columnIndex[size_t(x) * 2 + 1] = std::clamp(int(x0f) + 1, 0, w - 1);
        s.columnWeight[size_t(x)] = sx - x0f;
    }
    bands(s, H, [&](int firstRow, int endRow) {
        thread_local std::vector<float> padded;
        thread_local std::vector<uint8_t> phases;
        padded.resize(size_t(w + 2) * 4);
        float* mixed = padded.data() + 4;
        for (int y = firstRow; y < endRow; ++y) {
            const float sy = (y + 0.5f) / 4.0f - 0.5f;
            const float y0f = std::floor(sy);
            const float ty = sy - y0f;
            const float* r0 = q + size_t(std::clamp(int(y0f), 0, h - 1)) * w * 4;
            const float* r1 = q + size_t(std::clamp(int(y0f) + 1, 0, h - 1)) * w * 4;
            for (int i = 0; i < 4 * w; ++i) mixed[i] = r0[i] * (1 - ty) + r1[i] * ty;
            uint8_t* o = out->row(y);
            // Four texels per quarter texel j, at fixed weights 0.625 and 0.875 towards j
            // from j - 1, then 0.125 and 0.375 towards j + 1 (the general loop's weights).
            // Each of the four phases is a straight row loop over the quarter row; the
            // phases are then interleaved texel by texel.
            const int whole = std::min(w, W / 4);
            if (whole > 0) {
                const size_t n = size_t(whole) * 4;
                phases.resize(4 * n);
                // mixed is padded by one quarter texel each side (edge repeated).
                float* m = padded.data() + 4;
                std::memcpy(padded.data(), m, 16);
                std::memcpy(m + 4 * size_t(w), m + 4 * size_t(w - 1), 16);
                upscalePhaseLoop(m - 4, m, phases.data(), int(n), 0.625f);
                upscalePhaseLoop(m - 4, m, phases.data() + n, int(n), 0.875f);
                upscalePhaseLoop(m, m + 4, phases.data() + 2 * n, int(n), 0.125f);
                upscalePhaseLoop(m, m + 4, phases.data() + 3 * n, int(n), 0.375f);
                const uint32_t* ph = reinterpret_cast<const uint32_t*>(phases.data());
                uint32_t* texels = reinterpret_cast<uint32_t*>(o);
                for (int j = 0; j < whole; ++j)
                    for (int k = 0; k < 4; ++k) texels[4 * j + k] = ph[size_t(k) * whole + j];
            }
            for (int x = 4 * whole; x < W; ++x) {
                const int x0 = s.columnIndex[size_t(x) * 2], x1 = s.columnIndex[size_t(x) * 2 + 1];
                const float tx = s.columnWeight[size_t(x)];
                const float* a = mixed + size_t(x0) * 4;
                const float* b = mixed + size_t(x1) * 4;
                for (int c = 0; c < 4; ++c) o[4 * x + c] = toByte(a[c] * (1 - tx) + b[c] * tx);
            }
        }
    });
    return true;
}

}  // namespace veltrin::cpu
