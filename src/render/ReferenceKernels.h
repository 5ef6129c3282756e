#pragma once
// The scalar reference kernels: what each of the renderer's kernels computes, written once
// in plain C++. Other backends must match them (pointwise kernels within 1/255, filters
// within 2/255). Every output texel depends only on the inputs, never on the order rows are
// run in, so the result is the same bytes on any band count.
//
// Values are floats in 0...1; pictures are BGRA in memory (read as straight colour, except
// the output, which is premultiplied); alpha and luma textures have one channel. Sizes
// named W x H are the pass grid (the output), w x h an input's own size.
//
// extractLuma (t0 picture, t1 luma): BT.709 luma Y' = 0.2126 R' + 0.7152 G' + 0.0722 B'.
//   At another size, each output texel is the mean over the input texels
//   [x W/w .. (x+1) W/w) x [y H/h .. (y+1) H/h) (integer bounds, at least one texel).
// jointBilateralUpsample (t0 mask, t1 low luma, t2 full luma, t3 alpha; 0 sigma range,
//   1 radius r): guided-filter upsampling. At the low-luma size, with box means over
//   (2r+1)^2 windows clipped to the image: a = cov(I, p) / (var(I) + sigma^2),
//   b = mean(p) - a mean(I), then box means of a and b; at full size
//   alpha = clamp(A Y + B) with A, B sampled bilinearly and Y the full luma. The mask is
//   sampled bilinearly at the low-luma texel centres when its size differs.
// bilinearUpsample (t0 mask, t1 alpha): bilinear sample at the texel centres, edges clamped.
// matteLevels (t0, t1; 0 threshold, 1 width, 2 gamma): kernelmath::levels.
// morphologyStep (t0 in, t1 out, t2 motion; 0 radius, 1 direction, 2 motion amount): one
//   axis (direction 1 rows, 0 columns) of a max (radius > 0, grows) or min (radius < 0,
//   shrinks) filter of radius R = |radius| (1 + amount x motion), capped at 32; a fractional
//   R blends the windows of floor(R) and floor(R) + 1. R < 0.01 copies.
// separableBlur (t0 in, t1 out; 0 sigma, 1 direction): one axis of a normalised Gaussian of
//   radius ceil(3 sigma), edges mirrored (kernelmath::mirror), every channel. sigma <= 0.01
//   copies. Mirroring keeps a wide blur from leaning on a single edge texel.
// temporalStabilise (t0 alpha, t1 history, t2 out, t3 motion; 0 strength, 1 motion break,
//   2 reset): out = a + k (h - a), k = clamp(strength, 0, 0.98) x clamp(1 - m / break);
//   history = out. Reset (or no history yet): out = a.
// temporalMedian (t0 alpha, t1 prev1, t2 prev2, t3 out, t4 motion; 0 strength, 1 reset):
//   out = a + clamp(strength) (1 - m) (median(a, p1, p2) - a); then p2 = p1, p1 = a. Reset:
//   p1 = p2 = a, out = a.
// temporalPersistence (t0 alpha, t1 state (held, age/256), t2 out, t3 motion; 0 hold
//   frames, 1 reset): an alpha that drops more than 0.02 below the held value while the
//   motion is at most 0.1 keeps the held value for up to `hold` frames; otherwise the held
//   value follows the alpha. Reset: held = a, age 0.
// frameMotion (t0 luma, t1 previous luma, t2 motion; 0 threshold, 1 reset):
//   m = kernelmath::frameMotion(|Y - prev|), 0 on reset; then prev = Y.
// lumaBlock8 (t0 luma, t1 block luma): mean of each 8x8 block's texels inside the image.
// blockMotion (t0 block luma, t1 previous, t2 motion; 0 reset): kernelmath::blockMotion of
//   the difference; 0 on reset.
// motionHarden (t0 alpha, t1 block motion, t2 out; 0 strength): out = a + k (hard(a) - a),
//   k = clamp(strength) x the motion of the texel's 8x8 block.
// solidify (t0, t1): kernelmath::solid.
// applyGrade (t0 picture, t1 graded; 0 GPUColorGrade): see ReferenceComposite.cpp.
// compositeMatte (slots of the composite pass): see ReferenceComposite.cpp.
// crossfadeOutput (t0 new, t1 old, t2 out; 0 mix): out = new (1 - mix) + old mix, the old
//   picture sampled bilinearly over the whole output (stretched when its size differs).
// proMatte (t0 alpha, t1 guide (keep, solid) at its cell grid, t2 out; 0 low, 1 high):
//   base = ramp(a, low, high); out = min(max(base, solid), max(keep, solid)), keep and
//   solid sampled bilinearly over the whole frame.
// refineMatteEdges (t0 picture, t1 alpha, t2 out; 0 (refine, range, bias, ring)):
//   kernelmath::refinedAlpha weighted by clamp(ring x g), g the larger central luma
//   difference of the picture along x and y.

#include "render/CommandBuffer.h"

namespace veltrin {

/// Runs one recorded pass with the reference kernels, banded over the grid's rows.
void runReferencePass(const Pass& pass);

namespace reference {
void extractLuma(const Pass& pass);
void jointBilateralUpsample(const Pass& pass);
void bilinearUpsample(const Pass& pass);
void morphologyStep(const Pass& pass);
void separableBlur(const Pass& pass);
void lumaBlock8(const Pass& pass);
void applyGrade(const Pass& pass);
void compositeMatte(const Pass& pass);
void crossfadeOutput(const Pass& pass);
void proMatte(const Pass& pass);
void refineMatteEdges(const Pass& pass);
void copyTexture(const Texture& source, Texture& destination);
/// Calls body(y) for every row in [0, rows) in parallel bands.
void forRows(int rows, const std::function<void(int)>& body);
}  // namespace reference

}  // namespace veltrin
