#pragma once
// The per-pixel arithmetic of the grade and the composite, shared by every CPU backend so
// that the reference and the fast loops agree to the bit: they differ only in how they
// fetch texels. What the arithmetic means is written in ReferenceComposite.cpp.

#include <algorithm>

#include "render/GPUColorGrade.h"
#include "render/KernelMath.h"

namespace veltrin::pixelmath {

using kernelmath::clamp01;

struct Rgb {
    float r = 0, g = 0, b = 0;
    float& operator[](int i) { return i == 0 ? r : i == 1 ? g : b; }
    float operator[](int i) const { return i == 0 ? r : i == 1 ? g : b; }
};

/// Composite parameters as the pass receives them, clamped once per pass.
struct CompositeParameters {
    float spill = 0;
    int mode = 0;
    Float4 backgroundColor{0, 0, 0, 1};
    float defringe = 0;
    float mix = 1;
    int referenceKind = 0;
    Float4 key{0, 0, 0, 1};
    Float4 refine{0, 1, 0, 0};
    int spillChannel = 1;

    static CompositeParameters from(const Pass& pass) {
        CompositeParameters p;
        p.spill = clamp01(pass.floatAt(0));
        p.mode = pass.intAt(2);
        p.backgroundColor = pass.float4At(3, {0, 0, 0, 1});
        p.defringe = clamp01(pass.floatAt(4));
        p.mix = clamp01(pass.floatAt(6, 1.0f));
        p.referenceKind = pass.intAt(7);
        p.key = pass.float4At(8, {0, 0, 0, 1});
        p.refine = pass.float4At(9, {0, 1, 0, 0});
        const Float4& k = p.key;
        if (p.referenceKind == 2) p.spillChannel = k.x >= k.y && k.x >= k.z ? 0 : k.y >= k.z ? 1 : 2;
        return p;
    }
};

/// The keyed, premultiplied output (r, g, b, a) of picture p with alpha a. `background()`
/// gives the background picture's colour (mode 2); `reference(colour)` stores the defringe
/// reference colour and returns false when there is none.
template <class Background, class Reference>
inline void compositePixel(const CompositeParameters& c, const Rgb& p, float alpha, Background background,
                           Reference reference, float out[4]) {
    if (c.mode == 5) {
        out[0] = p.r, out[1] = p.g, out[2] = p.b, out[3] = 1.0f;
        return;
    }
    float a = clamp01(kernelmath::refinedAlpha(clamp01(alpha), c.refine));
    a = 1.0f - c.mix * (1.0f - a);
    if (c.mode == 4) {
        out[0] = out[1] = out[2] = a;
        out[3] = 1.0f;
        return;
    }
    Rgb f = p;
    if (c.spill > 0.0f) {
        float& s = f[c.spillChannel];
        const float others = std::max(f[(c.spillChannel + 1) % 3], f[(c.spillChannel + 2) % 3]);
        s -= c.spill * c.mix * std::max(s - others, 0.0f);
    }
    Rgb r;
    if (c.defringe > 0.0f && a > 0.0f && a < 1.0f && c.referenceKind != 0 && reference(r)) {
        // Unmixing the spill-suppressed colour keeps the result continuous as a nears 1.
        for (int i = 0; i < 3; ++i) {
            const float unmixed = clamp01(r[i] + (f[i] - r[i]) / std::max(a, 0.1f));
            f[i] += c.defringe * c.mix * (unmixed - f[i]);
        }
    }
    Rgb o{f.r * a, f.g * a, f.b * a};
    float outAlpha = 1.0f;
    if (c.mode == 0) {
        outAlpha = a;
    } else if (c.mode == 1) {
        o.g += 1.0f - a;
    } else if (c.mode == 2) {
        const Rgb bg = background();
        o.r += bg.r * (1 - a);
        o.g += bg.g * (1 - a);
        o.b += bg.b * (1 - a);
    } else {
        const Float4& bc = c.backgroundColor;
        const float bgAlpha = clamp01(bc.w);
        o.r += clamp01(bc.x) * bgAlpha * (1 - a);
        o.g += clamp01(bc.y) * bgAlpha * (1 - a);
        o.b += clamp01(bc.z) * bgAlpha * (1 - a);
        outAlpha = a + bgAlpha * (1 - a);
    }
    out[0] = o.r, out[1] = o.g, out[2] = o.b, out[3] = outAlpha;
}

/// The graded colour of s; `detail` is sharpness x (Y0 - mean 3x3 of Y0), 0 without.
inline Rgb gradePixel(const GPUColorGrade& g, const Rgb& s, float detail) {
    const float gain = std::exp2(g.exposure);
    const float span = std::max(g.whitePoint - g.blackPoint, 0.001f);
    Rgb c;
    for (int i = 0; i < 3; ++i) {
        const Float4& row = g.rows[size_t(i)];
        c[i] = row.x * s.r + row.y * s.g + row.z * s.b + row.w;
    }
    for (int i = 0; i < 3; ++i) c[i] = (c[i] - g.blackPoint) / span * gain;
    c.r *= 1.0f + 0.2f * g.temperature;
    c.b *= 1.0f - 0.2f * g.temperature;
    c.g *= 1.0f - 0.2f * g.tint;
    const float y1 = kernelmath::luma709(c.r, c.g, c.b);
    const float lift = 0.25f * g.shadows * (1 - y1) * (1 - y1) + 0.25f * g.highlights * y1 * y1;
    for (int i = 0; i < 3; ++i) c[i] = (c[i] + lift - 0.5f) * g.contrast + 0.5f;
    const float y2 = kernelmath::luma709(c.r, c.g, c.b);
    for (int i = 0; i < 3; ++i) c[i] = y2 + (c[i] - y2) * g.saturation + detail;
    return {clamp01(c.r), clamp01(c.g), clamp01(c.b)};
}

/// Unit float to byte, rounding to nearest, as Texture::write does (NaN and below 0 give
/// 0). Branch-free, so that row loops vectorise.
inline uint8_t toByte(float v) {
    v = v > 0.0f ? v : 0.0f;
    v = v < 1.0f ? v : 1.0f;
    return uint8_t(v * 255.0f + 0.5f);
}
inline uint16_t toWord(float v) {
    v = v > 0.0f ? v : 0.0f;
    v = v < 1.0f ? v : 1.0f;
    return uint16_t(v * 65535.0f + 0.5f);
}

}  // namespace veltrin::pixelmath
