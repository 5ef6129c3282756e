// Reference kernels that read neighbourhoods: luma resampling, the two upsamplers, the
// grow/shrink and blur directions and the block means.
#include <algorithm>
#include <cmath>
#include <vector>

#include "render/KernelMath.h"
#include "render/ReferenceKernels.h"

namespace veltrin::reference {

using namespace kernelmath;

namespace {

// Channels are read in the order 2, 1, 0 because pictures are BGRA in memory, while luma709 takes
// red first.
float pictureLuma(const Texture& picture, int x, int y) {
    return luma709(picture.read(x, y, 2), picture.read(x, y, 1), picture.read(x, y, 0));
}

// Box means over (2r+1)^2 windows clipped to the image, in double, rows then columns.
std::vector<float> boxMean(const std::vector<float>& in, int width, int height, int radius) {
    // This pass stores plain row sums, not means. The only division is in the second pass, by the
    // full area of the clipped window, so both passes have to clip x in the same way.
    std::vector<double> rows(in.size());
    forRows(height, [&](int y) {
        for (int x = 0; x < width; ++x) {
            double sum = 0;
            const int x0 = std::max(0, x - radius), x1 = std::min(width - 1, x + radius);
            for (int i = x0; i <= x1; ++i) sum += in[size_t(y) * width + i];
            rows[size_t(y) * width + x] = sum;
        }
    });
    std::vector<float> out(in.size());
    forRows(height, [&](int y) {
        const int y0 = std::max(0, y - radius), y1 = std::min(height - 1, y + radius);
        for (int x = 0; x < width; ++x) {
            double sum = 0;
            // Adds row sums from rows other than y, so the whole first pass must be done before
            // this one starts.
            for (int j = y0; j <= y1; ++j) sum += rows[size_t(j) * width + x];
            const int x0 = std::max(0, x - radius), x1 = std::min(width - 1, x + radius);
            // The divisor is the number of texels really summed, so borders are not darkened. With
            // radius 1 an inner texel divides by 9, an edge texel by 6 and a corner by 4.
            out[size_t(y) * width + x] = float(sum / double((x1 - x0 + 1) * (y1 - y0 + 1)));
        }
    });
    return out;
}

// Bilinear sample of a float plane at texel-space position, edges clamped.
float samplePlane(const std::vector<float>& plane, int width, int height, float fx, float fy) {
    // Texel centres lie at half-integers, so taking off 0.5 turns a position into an index plus a
    // blend weight. For fx = 2.25, sx is 1.75: a quarter of texel 1 and three quarters of texel 2.
    const float sx = fx - 0.5f, sy = fy - 0.5f;
    // The floor matters left of the first centre: sx = -0.25 must give index -1 and weight 0.75,
    // where a plain int cast would give index 0 and a negative weight. Both neighbours then clamp
    // to texel 0.
    const float x0f = std::floor(sx), y0f = std::floor(sy);
    const float tx = sx - x0f, ty = sy - y0f;
    auto at = [&](int x, int y) {
        return plane[size_t(std::clamp(y, 0, height - 1)) * width + std::clamp(x, 0, width - 1)];
    };
    const int x0 = int(x0f), y0 = int(y0f);
    const float top = at(x0, y0) * (1 - tx) + at(x0 + 1, y0) * tx;
    const float bottom = at(x0, y0 + 1) * (1 - tx) + at(x0 + 1, y0 + 1) * tx;
    return top * (1 - ty) + bottom * ty;
}

}  // namespace

void extractLuma(const Pass& pass) {
    const auto& picture = pass.texture(0);
    const auto& out = pass.texture(1);
    if (!picture || !out) return;
    const int inW = picture->width(), inH = picture->height();
    const int outW = std::min(pass.gridWidth, out->width()), outH = std::min(pass.gridHeight, out->height());
    // Compares the texture sizes, not the grid. At equal sizes each window below would hold
    // exactly one texel, so this path gives the same values without the averaging.
    if (inW == out->width() && inH == out->height()) {
        forRows(outH, [&](int y) {
            for (int x = 0; x < outW; ++x) out->write(x, y, 0, pictureLuma(*picture, x, y));
        });
        return;
    }
    forRows(outH, [&](int y) {
        // The product is formed in 64 bits before dividing. Each window ends where the next begins
        // when shrinking, so no texel is lost or counted twice: from 10 texels to 4, output 1
        // covers 10/4 = 2 up to 20/4 = 5, that is texels 2, 3 and 4.
        const int y0 = int(int64_t(y) * inH / out->height());
        // When enlarging, the two bounds can meet. From 2 texels to 4, output 0 gets 0 and 2/4 =
        // 0, and the end is raised to 1 so that one texel is still read.
        const int y1 = std::max(y0 + 1, int(int64_t(y + 1) * inH / out->height()));
        for (int x = 0; x < outW; ++x) {
            const int x0 = int(int64_t(x) * inW / out->width());
            const int x1 = std::max(x0 + 1, int(int64_t(x + 1) * inW / out->width()));
            double sum = 0;
            for (int j = y0; j < std::min(y1, inH); ++j)
                for (int i = x0; i < std::min(x1, inW); ++i) sum += pictureLuma(*picture, i, j);
            const int count = (std::min(y1, inH) - y0) * (std::min(x1, inW) - x0);
            out->write(x, y, 0, float(sum / std::max(count, 1)));
        }
    });
}

// Fits a line alpha = a * luma + b in each low-size window, then applies it to the full-size luma,
// so mask edges settle on picture edges. In a flat window the variance is near zero, a falls
// towards 0 and b is just the local mask mean.
void jointBilateralUpsample(const Pass& pass) {
    const auto& mask = pass.texture(0);
    const auto& low = pass.texture(1);
    const auto& full = pass.texture(2);
    const auto& out = pass.texture(3);
    if (!mask || !low || !full || !out) return;
    // Sigma is squared and added to the variance below, so this floor keeps the divisor above zero
    // in flat areas even when the setting is zero or negative.
    const float sigma = std::max(pass.floatAt(0, 0.08f), 1e-3f);
    const int radius = std::clamp(int(pass.intAt(1, 3)), 1, 4);
    const int w = low->width(), h = low->height();
    const bool sameSize = mask->width() == w && mask->height() == h;
    std::vector<float> I(size_t(w) * h), p(I.size()), II(I.size()), Ip(I.size());
    forRows(h, [&](int y) {
        for (int x = 0; x < w; ++x) {
            const size_t i = size_t(y) * w + x;
            I[i] = low->read(x, y);
            // The sample position is given in the mask's own texels: for a mask 100 wide and a
            // luma 50 wide, x = 0 reads at 0.5 * 100 / 50 = 1.0.
            p[i] = sameSize ? mask->read(x, y)
                            : mask->sample((x + 0.5f) * mask->width() / w, (y + 0.5f) * mask->height() / h);
            // The means of these products give variance and covariance later, as mean(II) -
            // mean(I)^2 and mean(Ip) - mean(I) * mean(p).
            II[i] = I[i] * I[i];
            Ip[i] = I[i] * p[i];
        }
    });
    const auto meanI = boxMean(I, w, h, radius), meanP = boxMean(p, w, h, radius);
    const auto meanII = boxMean(II, w, h, radius), meanIp = boxMean(Ip, w, h, radius);
    std::vector<float> a(I.size()), b(I.size());
    forRows(h, [&](int y) {
        for (int x = 0; x < w; ++x) {
            const size_t i = size_t(y) * w + x;
            const float variance = meanII[i] - meanI[i] * meanI[i];
            const float covariance = meanIp[i] - meanI[i] * meanP[i];
            // Rounding can push the variance of a flat window slightly below zero, hence the
            // clamp. For a window half at I = p = 0 and half at I = p = 1, variance and covariance
            // are both 0.25; with sigma 0.08, a = 0.25 / 0.2564 = 0.975 and b = 0.012.
            a[i] = covariance / (std::max(variance, 0.0f) + sigma * sigma);
            b[i] = meanP[i] - a[i] * meanI[i];
        }
    });
    // Every texel lies in several overlapping windows, each with its own line. Averaging the
    // coefficients, rather than the alphas, lets the full-size luma still supply the fine detail.
    const auto meanA = boxMean(a, w, h, radius), meanB = boxMean(b, w, h, radius);
    const int outW = std::min(pass.gridWidth, out->width()), outH = std::min(pass.gridHeight, out->height());
    // The scale comes from the output's full size. A smaller grid only cuts off part of the result
    // and does not shift the mapping.
    const float scaleX = float(w) / out->width(), scaleY = float(h) / out->height();
    forRows(outH, [&](int y) {
        const float fy = (y + 0.5f) * scaleY;
        for (int x = 0; x < outW; ++x) {
            const float fx = (x + 0.5f) * scaleX;
            const float A = samplePlane(meanA, w, h, fx, fy), B = samplePlane(meanB, w, h, fx, fy);
            // The line can overshoot where the full luma goes beyond the range seen in the
            // low-size window, so the result is clamped.
            out->write(x, y, 0, clamp01(A * full->readClamped(x, y) + B));
        }
    });
}

void bilinearUpsample(const Pass& pass) {
    const auto& mask = pass.texture(0);
    const auto& out = pass.texture(1);
    if (!mask || !out) return;
    // Maps output centres to mask texels: with a mask 2 wide and an output 4 wide, x = 0 and x = 1
    // sample at 0.25 and 0.75.
    const float scaleX = float(mask->width()) / out->width(), scaleY = float(mask->height()) / out->height();
    const int outW = std::min(pass.gridWidth, out->width());
    forRows(std::min(pass.gridHeight, out->height()), [&](int y) {
        for (int x = 0; x < outW; ++x)
            out->write(x, y, 0, clamp01(mask->sample((x + 0.5f) * scaleX, (y + 0.5f) * scaleY)));
    });
}

// Filters along one axis, so a square window takes two passes, the second reading the first one's
// output. Input and output must be different textures, because neighbours are read while other
// texels are being written.
void morphologyStep(const Pass& pass) {
    const auto& in = pass.texture(0);
    const auto& out = pass.texture(1);
    const auto& motion = pass.texture(2);
    if (!in || !out) return;
    const float radius = pass.floatAt(0);
    const bool alongRows = pass.intAt(1) == 1;
    const float amount = pass.floatAt(2);
    const bool grow = radius > 0.0f;
    const int outW = std::min(pass.gridWidth, out->width());
    forRows(std::min(pass.gridHeight, out->height()), [&](int y) {
        for (int x = 0; x < outW; ++x) {
            const float m = motion && amount != 0.0f ? motion->readClamped(x, y) : 0.0f;
            // The sign of the radius only chooses between max and min; its size sets the reach.
            // Without a motion texture m is 0 and the reach is the same everywhere.
            const float R = std::min(std::fabs(radius) * (1.0f + amount * m), maximumMorphologyRadius);
            // Written as a negated test so that a NaN radius also ends in the plain copy, as does
            // a reach made negative by the motion amount.
            if (!(R >= 0.01f)) {
                out->write(x, y, 0, in->readClamped(x, y));
                continue;
            }
            const int n = int(std::floor(R));
            // The fraction lets the edge move smoothly as the radius changes. For R = 2.5, inner
            // covers offsets -2 to 2, outer adds -3 and 3, and the result lies halfway between
            // them.
            const float fraction = R - float(n);
            auto at = [&](int offset) {
                return alongRows ? in->readClamped(x + offset, y) : in->readClamped(x, y + offset);
            };
            float inner = at(0);
            for (int i = 1; i <= n; ++i) {
                const float a = at(-i), b = at(i);
                inner = grow ? std::max({inner, a, b}) : std::min({inner, a, b});
            }
            float value = inner;
            if (fraction > 0.0f) {
                const float a = at(-(n + 1)), b = at(n + 1);
                const float outer = grow ? std::max({inner, a, b}) : std::min({inner, a, b});
                value = inner + fraction * (outer - inner);
            }
            out->write(x, y, 0, value);
        }
    });
}

void separableBlur(const Pass& pass) {
    const auto& in = pass.texture(0);
    const auto& out = pass.texture(1);
    if (!in || !out) return;
    const float sigma = pass.floatAt(0);
    const bool alongRows = pass.intAt(1) == 1;
    const int channels = out->channels();
    const int outW = std::min(pass.gridWidth, out->width());
    const int outH = std::min(pass.gridHeight, out->height());
    // The negated test sends a NaN sigma to the copy too, so the radius and weights are computed
    // only for a usable sigma.
    if (!(sigma > minimumBlurSigma)) {
        forRows(outH, [&](int y) {
            for (int x = 0; x < outW; ++x)
                for (int c = 0; c < channels; ++c) out->write(x, y, c, in->readClamped(x, y, c));
        });
        return;
    }
    const int radius = blurRadius(sigma);
    // Holds one half of the symmetric kernel: entry 0 is the centre and entry i serves both
    // offsets -i and i. With sigma 2 the radius is 6, so 7 weights cover 13 texels.
    std::vector<float> weights(size_t(radius) + 1);
    blurWeights(sigma, radius, weights.data());
    forRows(outH, [&](int y) {
        for (int x = 0; x < outW; ++x) {
            for (int c = 0; c < channels; ++c) {
                auto at = [&](int offset) {
                    // Only the coordinate along the blur is mirrored, once per tap, and the
                    // channels are filtered independently of each other.
                    return alongRows ? in->read(mirror(x + offset, in->width()), y, c)
                                     : in->read(x, mirror(y + offset, in->height()), c);
                };
                float sum = weights[0] * at(0);
                for (int i = 1; i <= radius; ++i) sum += weights[size_t(i)] * (at(-i) + at(i));
                out->write(x, y, c, sum);
            }
        }
    });
}

void lumaBlock8(const Pass& pass) {
    const auto& luma = pass.texture(0);
    const auto& out = pass.texture(1);
    if (!luma || !out) return;
    const int outW = std::min(pass.gridWidth, out->width());
    forRows(std::min(pass.gridHeight, out->height()), [&](int y) {
        for (int x = 0; x < outW; ++x) {
            double sum = 0;
            int count = 0;
            // Blocks at the right and bottom may be partial: in a luma 20 wide, block 2 covers
            // columns 16 to 19 only. Counting the texels keeps its mean comparable with that of a
            // full block.
            for (int j = y * 8; j < std::min(y * 8 + 8, luma->height()); ++j)
                for (int i = x * 8; i < std::min(x * 8 + 8, luma->width()); ++i, ++count) sum += luma->read(i, j);
            // A block wholly outside the luma has no texels and gives 0 instead of a division by
            // zero.
            out->write(x, y, 0, count ? float(sum / count) : 0.0f);
        }
    });
}

}  // namespace veltrin::reference
