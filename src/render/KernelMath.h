#pragma once
// Pointwise arithmetic shared by the kernels of every CPU backend, so that the reference
// and the fast backend agree on what a value means. All values are floats in 0...1.

#include <algorithm>
#include <cmath>

#include "render/CommandBuffer.h"

namespace veltrin::kernelmath {

inline float clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

/// BT.709 luma of gamma-encoded R'G'B'.
inline float luma709(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }

/// A linear ramp from `low` to `high`; a step at their middle when they (nearly) meet.
inline float ramp(float a, float low, float high) {
    if (high - low < 1e-4f) return a >= 0.5f * (low + high) ? 1.0f : 0.0f;
    return clamp01((a - low) / (high - low));
}

/// matteLevels: ramp over threshold ± width/2, then the gamma (a^(1/gamma); gamma > 1 lifts
/// the middle of the edge).
inline float levels(float a, float threshold, float width, float gamma) {
    float v = ramp(a, threshold - 0.5f * width, threshold + 0.5f * width);
    if (gamma > 0.0f && gamma != 1.0f && v > 0.0f && v < 1.0f) v = std::pow(v, 1.0f / gamma);
    return v;
}

/// Edge refinement of a partial alpha by (refine, range, bias, ring): a contrast stretch
/// around 0.5 by `range`, shifted by (bias - 0.5) x 0.2, mixed in by `refine` x weight.
/// Opaque and clear pixels never change.
inline float refinedAlpha(float a, const Float4& v, float weight = 1.0f) {
    if (a <= 0.0f || a >= 1.0f) return a;
    const float stretched = clamp01(0.5f + (a - 0.5f) * v.y + (v.z - 0.5f) * 0.2f);
    return a + clamp01(v.x) * weight * (stretched - a);
}

/// solidify: 0.2 and below is clear, 0.6 and above solid.
inline float solid(float a) { return clamp01((a - 0.2f) * 2.5f); }

/// motionHarden's target: a steep ramp around 0.5.
inline float hardened(float a) { return clamp01((a - 0.5f) * 4.0f + 0.5f); }

/// frameMotion: no motion up to the threshold, full motion at twice it.
inline float frameMotion(float difference, float threshold) {
    if (!(threshold > 0.0f)) return difference > 0.0f ? 1.0f : 0.0f;
    const float m = (difference - threshold) / threshold;
    return m > 0.0f ? (m < 1.0f ? m : 1.0f) : 0.0f;
}

/// blockMotion: from a block-mean luma change of 0.02 up to 0.08.
inline float blockMotion(float difference) { return clamp01((difference - 0.02f) / 0.06f); }

inline float median3(float a, float b, float c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

/// Index i mirrored into [0, n) about the image's outer edges (edge texels repeat once):
/// ..., 1, 0, | 0, 1, ..., n-1, | n-1, n-2, ... A filter that reaches past the edge then
/// sees the picture folded over, not one edge texel many times, and a picture halved by
/// block means folds over at the same place.
inline int mirror(int i, int n) {
    if (n <= 1) return 0;
    const int period = 2 * n;
    i %= period;
    if (i < 0) i += period;
    return i < n ? i : period - 1 - i;
}

/// Radius of one Gaussian blur direction for sigma (3 sigma, at least 1).
inline int blurRadius(float sigma) { return std::max(1, int(std::ceil(3.0f * sigma))); }
/// Normalised Gaussian weights of one side, centre first: weights[0 … radius], where the
/// centre and twice the others sum to one. Every backend's blur uses these very floats.
inline void blurWeights(float sigma, int radius, float* weights) {
    double total = 0;
    for (int i = 0; i <= radius; ++i) {
        weights[i] = std::exp(-float(i * i) / (2.0f * sigma * sigma));
        total += (i == 0 ? 1 : 2) * weights[i];
    }
    for (int i = 0; i <= radius; ++i) weights[i] = float(weights[i] / total);
}
/// Below this sigma a blur direction is a copy.
inline constexpr float minimumBlurSigma = 0.01f;
/// Grow/shrink radii are capped here.
inline constexpr float maximumMorphologyRadius = 32.0f;

}  // namespace veltrin::kernelmath
