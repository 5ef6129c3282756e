// Reference kernels that make pictures: the grade, the composite, the crossfade, and the
// two alpha kernels of the guide route that read the picture or the guide.
//
// applyGrade, on straight R'G'B' in 0...1, in this order: the 3x4 matrix; black and white
// point c = (c - black) / max(white - black, 0.001); exposure c x 2^exposure; temperature
// (red x (1 + 0.2 t), blue x (1 - 0.2 t)) and tint (green x (1 - 0.2 tint)); shadows
// c + 0.25 shadows (1 - Y)^2 and highlights c + 0.25 highlights Y^2 with Y the BT.709 luma
// at that point; contrast (c - 0.5) x contrast + 0.5; saturation Y + (c - Y) x saturation;
// sharpness c + sharpness x (Y0 - mean 3x3 of Y0), Y0 the luma of the ungraded picture;
// clamp. Alpha is kept.
//
// compositeMatte, per texel, with P the picture (straight), a the alpha:
// 1. a = refinedAlpha(a, edge refinement); then the matte mix m: a = 1 - m (1 - a).
// 2. Foreground F = P. Spill (strength s): the spill channel is the key colour's largest
//    channel (reference kind 2), else green; it is lowered by s x m x its excess over the
//    larger other channel. Defringe (d) with a reference colour R (kind 2: the key colour;
//    kind 1: the plate sampled over the whole frame) on partial alpha: F moves by d x m
//    towards the unmixed colour R + (P - R) / max(a, 0.1), clamped. Kind 0 does not
//    defringe. The spill and defringe radii do not enter this pointwise arithmetic.
// 3. Modes: 0 alpha (F a, a); 1 green F a + (0, 1, 0)(1 - a), opaque; 2 blur: over the
//    background texture, opaque; 3 colour: over (r, g, b) premultiplied by its alpha,
//    alpha a + bgA (1 - a); 4 mask only (a, a, a, 1); 5 passthrough (P, 1). The output is
//    premultiplied BGRA.
#include <algorithm>
#include <cmath>

#include "render/GPUColorGrade.h"
#include "render/KernelMath.h"
#include "render/ReferenceKernels.h"

namespace veltrin::reference {

using namespace kernelmath;

namespace {

struct Rgb {
    float r = 0, g = 0, b = 0;
};

Rgb readRgb(const Texture& picture, int x, int y) {
    return {picture.read(x, y, 2), picture.read(x, y, 1), picture.read(x, y, 0)};
}

Rgb sampleRgb(const Texture& picture, float fx, float fy) {
    return {picture.sample(fx, fy, 2), picture.sample(fx, fy, 1), picture.sample(fx, fy, 0)};
}

float lumaAt(const Texture& picture, int x, int y) {
    const Rgb c = readRgb(picture, std::clamp(x, 0, picture.width() - 1), std::clamp(y, 0, picture.height() - 1));
    return luma709(c.r, c.g, c.b);
}

void writeBgra(Texture& out, int x, int y, const Rgb& c, float alpha) {
    out.write(x, y, 0, c.b);
    out.write(x, y, 1, c.g);
    out.write(x, y, 2, c.r);
    out.write(x, y, 3, alpha);
}

float& channel(Rgb& c, int index) { return index == 0 ? c.r : index == 1 ? c.g : c.b; }
float channel(const Rgb& c, int index) { return index == 0 ? c.r : index == 1 ? c.g : c.b; }

}  // namespace

void applyGrade(const Pass& pass) {
    const auto& in = pass.texture(0);
    const auto& out = pass.texture(1);
    const auto* bytes = pass.bytesAt(0);
    if (!in || !out || !bytes || bytes->size() < sizeof(GPUColorGrade)) return;
    GPUColorGrade g;
    std::memcpy(&g, bytes->data(), sizeof g);
    const float gain = std::exp2(g.exposure);
    const float span = std::max(g.whitePoint - g.blackPoint, 0.001f);
    const int outW = std::min({pass.gridWidth, out->width(), in->width()});
    forRows(std::min({pass.gridHeight, out->height(), in->height()}), [&](int y) {
        for (int x = 0; x < outW; ++x) {
            const Rgb s = readRgb(*in, x, y);
            Rgb c;
            for (int i = 0; i < 3; ++i) {
                const Float4& row = g.rows[size_t(i)];
                channel(c, i) = row.x * s.r + row.y * s.g + row.z * s.b + row.w;
            }
            for (int i = 0; i < 3; ++i) channel(c, i) = (channel(c, i) - g.blackPoint) / span * gain;
            c.r *= 1.0f + 0.2f * g.temperature;
            c.b *= 1.0f - 0.2f * g.temperature;
            c.g *= 1.0f - 0.2f * g.tint;
            const float y1 = luma709(c.r, c.g, c.b);
            const float lift = 0.25f * g.shadows * (1 - y1) * (1 - y1) + 0.25f * g.highlights * y1 * y1;
            for (int i = 0; i < 3; ++i) channel(c, i) = (channel(c, i) + lift - 0.5f) * g.contrast + 0.5f;
            const float y2 = luma709(c.r, c.g, c.b);
            for (int i = 0; i < 3; ++i) channel(c, i) = y2 + (channel(c, i) - y2) * g.saturation;
            if (g.sharpness != 0.0f) {
                float mean = 0;
                for (int j = -1; j <= 1; ++j)
                    for (int i = -1; i <= 1; ++i) mean += lumaAt(*in, x + i, y + j);
                const float detail = g.sharpness * (lumaAt(*in, x, y) - mean / 9.0f);
                for (int i = 0; i < 3; ++i) channel(c, i) += detail;
            }
            writeBgra(*out, x, y, {clamp01(c.r), clamp01(c.g), clamp01(c.b)}, in->read(x, y, 3));
        }
    });
}

void compositeMatte(const Pass& pass) {
    const auto& picture = pass.texture(0);
    const auto& alpha = pass.texture(1);
    const auto& background = pass.texture(2);
    const auto& out = pass.texture(3);
    const auto& plate = pass.texture(4);
    if (!picture || !alpha || !out) return;
    const float spill = clamp01(pass.floatAt(0));
    const int mode = pass.intAt(2);
    const Float4 backgroundColor = pass.float4At(3, {0, 0, 0, 1});
    const float defringe = clamp01(pass.floatAt(4));
    const float mix = clamp01(pass.floatAt(6, 1.0f));
    const int referenceKind = pass.intAt(7);
    const Float4 key = pass.float4At(8, {0, 0, 0, 1});
    const Float4 refine = pass.float4At(9, {0, 1, 0, 0});
    int spillChannel = 1;
    if (referenceKind == 2) spillChannel = key.x >= key.y && key.x >= key.z ? 0 : key.y >= key.z ? 1 : 2;
    const int outW = std::min({pass.gridWidth, out->width(), picture->width()});
    const int outH = std::min({pass.gridHeight, out->height(), picture->height()});
    const float alphaScaleX = float(alpha->width()) / out->width(), alphaScaleY = float(alpha->height()) / out->height();
    const bool alphaSameSize = alpha->width() == out->width() && alpha->height() == out->height();
    forRows(outH, [&](int y) {
        for (int x = 0; x < outW; ++x) {
            const Rgb p = readRgb(*picture, x, y);
            if (mode == 5) {
                writeBgra(*out, x, y, p, 1.0f);
                continue;
            }
            float a = alphaSameSize ? alpha->read(x, y) : alpha->sample((x + 0.5f) * alphaScaleX, (y + 0.5f) * alphaScaleY);
            a = clamp01(refinedAlpha(clamp01(a), refine));
            a = 1.0f - mix * (1.0f - a);
            if (mode == 4) {
                writeBgra(*out, x, y, {a, a, a}, 1.0f);
                continue;
            }
            Rgb f = p;
            if (spill > 0.0f) {
                float& s = channel(f, spillChannel);
                const float others = std::max(channel(f, (spillChannel + 1) % 3), channel(f, (spillChannel + 2) % 3));
                s -= spill * mix * std::max(s - others, 0.0f);
            }
            const bool hasReference = referenceKind == 2 || (referenceKind == 1 && plate);
            if (defringe > 0.0f && hasReference && a > 0.0f && a < 1.0f) {
                const Rgb reference = referenceKind == 2
                    ? Rgb{key.x, key.y, key.z}
                    : sampleRgb(*plate, (x + 0.5f) * plate->width() / out->width(),
                                (y + 0.5f) * plate->height() / out->height());
                for (int i = 0; i < 3; ++i) {
                    const float r = channel(reference, i);
                    const float unmixed = clamp01(r + (channel(p, i) - r) / std::max(a, 0.1f));
                    channel(f, i) += defringe * mix * (unmixed - channel(f, i));
                }
            }
            Rgb c{f.r * a, f.g * a, f.b * a};
            float outAlpha = 1.0f;
            if (mode == 0) {
                outAlpha = a;
            } else if (mode == 1) {
                c.g += 1.0f - a;
            } else if (mode == 2) {
                const Rgb bg = background ? readRgb(*background, std::min(x, background->width() - 1),
                                                    std::min(y, background->height() - 1))
                                          : p;
                c.r += bg.r * (1 - a);
                c.g += bg.g * (1 - a);
                c.b += bg.b * (1 - a);
            } else {
                const float bgAlpha = clamp01(backgroundColor.w);
                c.r += clamp01(backgroundColor.x) * bgAlpha * (1 - a);
                c.g += clamp01(backgroundColor.y) * bgAlpha * (1 - a);
                c.b += clamp01(backgroundColor.z) * bgAlpha * (1 - a);
                outAlpha = a + bgAlpha * (1 - a);
            }
            writeBgra(*out, x, y, c, outAlpha);
        }
    });
}

void crossfadeOutput(const Pass& pass) {
    const auto& fresh = pass.texture(0);
    const auto& old = pass.texture(1);
    const auto& out = pass.texture(2);
    if (!fresh || !old || !out) return;
    const float mix = clamp01(pass.floatAt(0));
    const float scaleX = float(old->width()) / out->width(), scaleY = float(old->height()) / out->height();
    const bool sameSize = old->width() == out->width() && old->height() == out->height();
    const int outW = std::min(pass.gridWidth, out->width());
    forRows(std::min(pass.gridHeight, out->height()), [&](int y) {
        for (int x = 0; x < outW; ++x)
            for (int c = 0; c < 4; ++c) {
                const float o = sameSize ? old->read(x, y, c) : old->sample((x + 0.5f) * scaleX, (y + 0.5f) * scaleY, c);
                out->write(x, y, c, fresh->readClamped(x, y, c) * (1 - mix) + o * mix);
            }
    });
}

void proMatte(const Pass& pass) {
    const auto& in = pass.texture(0);
    const auto& guide = pass.texture(1);
    const auto& out = pass.texture(2);
    if (!in || !guide || !out) return;
    const float low = pass.floatAt(0), high = pass.floatAt(1, 1.0f);
    const float scaleX = float(guide->width()) / out->width(), scaleY = float(guide->height()) / out->height();
    const int outW = std::min(pass.gridWidth, out->width());
    forRows(std::min(pass.gridHeight, out->height()), [&](int y) {
        for (int x = 0; x < outW; ++x) {
            const float fx = (x + 0.5f) * scaleX, fy = (y + 0.5f) * scaleY;
            const float keep = guide->sample(fx, fy, 0), solidDensity = guide->sample(fx, fy, 1);
            const float base = ramp(in->readClamped(x, y), low, high);
            out->write(x, y, 0, std::min(std::max(base, solidDensity), std::max(keep, solidDensity)));
        }
    });
}

void refineMatteEdges(const Pass& pass) {
    const auto& picture = pass.texture(0);
    const auto& in = pass.texture(1);
    const auto& out = pass.texture(2);
    if (!picture || !in || !out) return;
    const Float4 vector = pass.float4At(0, {0, 1, 0, 0});
    const int outW = std::min(pass.gridWidth, out->width());
    forRows(std::min(pass.gridHeight, out->height()), [&](int y) {
        for (int x = 0; x < outW; ++x) {
            const float a = in->readClamped(x, y);
            const float gx = std::fabs(lumaAt(*picture, x + 1, y) - lumaAt(*picture, x - 1, y));
            const float gy = std::fabs(lumaAt(*picture, x, y + 1) - lumaAt(*picture, x, y - 1));
            out->write(x, y, 0, refinedAlpha(a, vector, clamp01(vector.w * std::max(gx, gy))));
        }
    });
}

}  // namespace veltrin::reference
