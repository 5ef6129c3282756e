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
//    towards the unmixed colour R + (F - R) / max(a, 0.1), clamped. Kind 0 does not
//    defringe. The spill and defringe radii do not enter this pointwise arithmetic.
// 3. Modes: 0 alpha (F a, a); 1 green F a + (0, 1, 0)(1 - a), opaque; 2 blur: over the
//    background texture, opaque; 3 colour: over (r, g, b) premultiplied by its alpha,
//    alpha a + bgA (1 - a); 4 mask only (a, a, a, 1); 5 passthrough (P, 1). The output is
//    premultiplied BGRA.
#include <algorithm>
#include <cmath>

#include "render/GPUColorGrade.h"
#include "render/KernelMath.h"
#include "render/PixelMath.h"
#include "render/ReferenceKernels.h"

namespace veltrin::reference {

using namespace kernelmath;

namespace {

using pixelmath::Rgb;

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

void writeBgra(Texture& out, int x, int y, const float c[4]) {
    out.write(x, y, 0, c[2]);
    out.write(x, y, 1, c[1]);
    out.write(x, y, 2, c[0]);
    out.write(x, y, 3, c[3]);
}

}  // namespace

void applyGrade(const Pass& pass) {
    const auto& in = pass.texture(0);
    const auto& out = pass.texture(1);
    const auto* bytes = pass.bytesAt(0);
    if (!in || !out || !bytes || bytes->size() < sizeof(GPUColorGrade)) return;
    GPUColorGrade g;
    std::memcpy(&g, bytes->data(), sizeof g);
    const int outW = std::min({pass.gridWidth, out->width(), in->width()});
    forRows(std::min({pass.gridHeight, out->height(), in->height()}), [&](int y) {
        for (int x = 0; x < outW; ++x) {
            float detail = 0.0f;
            if (g.sharpness != 0.0f) {
                float mean = 0;
                for (int j = -1; j <= 1; ++j)
                    for (int i = -1; i <= 1; ++i) mean += lumaAt(*in, x + i, y + j);
                detail = g.sharpness * (lumaAt(*in, x, y) - mean / 9.0f);
            }
            const Rgb c = pixelmath::gradePixel(g, readRgb(*in, x, y), detail);
            const float value[4] = {c.r, c.g, c.b, in->read(x, y, 3)};
            writeBgra(*out, x, y, value);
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
    const auto parameters = pixelmath::CompositeParameters::from(pass);
    const int outW = std::min({pass.gridWidth, out->width(), picture->width()});
    const int outH = std::min({pass.gridHeight, out->height(), picture->height()});
    const float alphaScaleX = float(alpha->width()) / out->width(), alphaScaleY = float(alpha->height()) / out->height();
    const bool alphaSameSize = alpha->width() == out->width() && alpha->height() == out->height();
    forRows(outH, [&](int y) {
        for (int x = 0; x < outW; ++x) {
            const float a = alphaSameSize ? alpha->read(x, y)
                                          : alpha->sample((x + 0.5f) * alphaScaleX, (y + 0.5f) * alphaScaleY);
            auto backgroundColour = [&] {
                return background ? readRgb(*background, std::min(x, background->width() - 1),
                                            std::min(y, background->height() - 1))
                                  : readRgb(*picture, x, y);
            };
            auto referenceColour = [&](Rgb& colour) {
                if (parameters.referenceKind == 2) {
                    colour = {parameters.key.x, parameters.key.y, parameters.key.z};
                    return true;
                }
                if (!plate) return false;
                colour = sampleRgb(*plate, (x + 0.5f) * plate->width() / out->width(),
                                   (y + 0.5f) * plate->height() / out->height());
                return true;
            };
            float value[4];
            pixelmath::compositePixel(parameters, readRgb(*picture, x, y), a, backgroundColour, referenceColour, value);
            writeBgra(*out, x, y, value);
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
