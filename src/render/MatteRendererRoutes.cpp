// The renderer's routes from mask to alpha: the grade, route D (direct alpha), route G
// (solver guide) and route N (standard), and the paired one-direction passes they use.
#include <algorithm>
#include <cmath>

#include "render/MatteRenderer.h"
#include "render/MatteRendererFrame.h"

namespace veltrin {

// The result is what later passes use as the picture: gradedTexture once the grade is recorded,
// otherwise the untouched source. That covers nothing to grade, a texture that can't be made and a
// failed encode, so a grade that can't run costs the colour change and not the frame.
TextureRef MatteRenderer::encodeGrade(CommandBuffer& buffer, const TextureRef& source,
                                      const ChannelSettings& s) {
    const auto correction = captureColorMatrix(s.captureColor, m_height);
    if (!s.colorGrade.enabled && !correction) return source;
    if (!madeOnUse(m_textures.gradedTexture, TextureFormat::bgra8Unorm, "gradedTexture")) return source;
    GPUColorGrade block;
    if (s.colorGrade.enabled) {
        const ColorGrade& g = s.colorGrade;
        block.exposure = g.exposure;
        block.contrast = g.contrast;
        block.saturation = g.saturation;
        block.temperature = g.temperature;
        block.tint = g.tint;
        block.highlights = g.highlights;
        block.shadows = g.shadows;
        block.sharpness = g.sharpness;
        block.blackPoint = g.blackPoint;
        block.whitePoint = g.whitePoint;
    }
    // A capture correction alone still needs the pass; the block's other fields then stay at their
    // defaults.
    if (correction) block.rows = *correction;
    if (!encode(buffer, Kernel::applyGrade, m_width, m_height, {{0, source}, {1, m_textures.gradedTexture}},
                {bytesOf(0, block)}))
        return source;
    return m_textures.gradedTexture;
}

// Makes the luma pair for the joint upsample, one at output size and one at mask size.
// encodeStandard also feeds guideFull to its motion passes, so this has to be recorded before
// them.
void MatteRenderer::encodeLuma(Frame& frame) {
    encode(*frame.buffer, Kernel::extractLuma, m_width, m_height, {{0, frame.base}, {1, m_textures.guideFull}});
    encode(*frame.buffer, Kernel::extractLuma, m_maskWidth, m_maskHeight, {{0, frame.base}, {1, m_textures.guideLow}});
}

// Two one-direction passes, selected by the flag 1 and then 0. The target may be the input, which
// is no longer read once middle is written, but middle must differ from both.
void MatteRenderer::encodeBlurPair(Frame& frame, const TextureRef& input, const TextureRef& middle,
                                   const TextureRef& target, float sigma) {
    encode(*frame.buffer, Kernel::separableBlur, m_width, m_height, {{0, input}, {1, middle}},
           {bytesOf(0, sigma), bytesOf(1, int32_t(1))});
    encode(*frame.buffer, Kernel::separableBlur, m_width, m_height, {{0, middle}, {1, target}},
           {bytesOf(0, sigma), bytesOf(1, int32_t(0))});
}

void MatteRenderer::encodeMorphologyPair(Frame& frame, const TextureRef& input, const TextureRef& target,
                                         float radius, float motionAmount) {
    const auto& t = m_textures;
    // The scratch is whichever of alphaA and alphaB is not the input, and its contents are lost.
    // Working in place is fine, but going from alphaA to alphaB, or from another texture to
    // alphaA, would make the second pass read and write the same texture.
    const auto& middle = input == t.alphaA ? t.alphaB : t.alphaA;
    encode(*frame.buffer, Kernel::morphologyStep, m_width, m_height, {{0, input}, {1, middle}, {2, t.motionTex}},
           {bytesOf(0, radius), bytesOf(1, int32_t(1)), bytesOf(2, motionAmount)});
    encode(*frame.buffer, Kernel::morphologyStep, m_width, m_height, {{0, middle}, {1, target}, {2, t.motionTex}},
           {bytesOf(0, radius), bytesOf(1, int32_t(0)), bytesOf(2, motionAmount)});
}

void MatteRenderer::encodeDirect(Frame& frame, const std::optional<Float4>& keyColor) {
    const ChannelSettings& s = frame.parameters->settings;
    TextureRef alpha = frame.mask;
    // At 0.65 or below the mask itself is the alpha, still at its own size; the composite samples
    // it when it differs from the output.
    if (s.featherSigma > 0.65f) {
        encodeBlurPair(frame, frame.mask, m_textures.alphaA, m_textures.alphaB, s.featherSigma);
        alpha = m_textures.alphaB;
    }
    encodeBackgroundAndComposite(frame, alpha, nullptr, keyColor, !keyColor);
}

void MatteRenderer::encodeGuide(Frame& frame, const TextureRef& guide, const PixelBufferRef& plate) {
    const ChannelSettings& s = frame.parameters->settings;
    const auto& t = m_textures;
    CommandBuffer& buffer = *frame.buffer;
    encodeLuma(frame);
    encode(buffer, Kernel::jointBilateralUpsample, m_width, m_height,
           {{0, frame.mask}, {1, t.guideLow}, {2, t.guideFull}, {3, t.alphaA}},
           {bytesOf(0, s.guidedSigmaRange), bytesOf(1, int32_t(std::clamp<int64_t>(s.guidedRadius, 1, 4)))});
    // alphaA stays current unless the refinement is wanted and was recorded.
    TextureRef current = t.alphaA;
    if (m_proEdgeRefine.x > 0.01f &&
        encode(buffer, Kernel::refineMatteEdges, m_width, m_height, {{0, frame.base}, {1, t.alphaA}, {2, t.alphaHard}},
               {bytesOf(0, m_proEdgeRefine)}))
        current = t.alphaHard;
    const float halfWidth = std::max(s.transitionWidth, 0.02f) * 0.5f;
    // Threshold 0.5 with width 0.2 gives 0.4 to 0.6. Width 0 is raised to 0.02, giving 0.49 to
    // 0.51, so for a threshold in 0...1 the ramp keeps a non-zero span even when one end is
    // clamped.
    const float low = std::max(s.threshold - halfWidth, 0.0f), high = std::min(s.threshold + halfWidth, 1.0f);
    // The guide's second channel is a floor for the alpha and its first a ceiling, with the floor
    // winning: ramp 0.3, first 1 and second 0.8 give 0.8, while 0 in both gives 0.
    encode(buffer, Kernel::proMatte, m_width, m_height, {{0, current}, {1, guide}, {2, t.alphaB}},
           {bytesOf(0, low), bytesOf(1, high)});
    // Only shrinking is taken from erodeRadius here: -1.5 is used, +1.5 becomes 0 and skips the
    // pair.
    const float erosion = std::min(s.erodeRadius, 0.0f);
    if (t.motionTex && erosion < -0.01f) encodeMorphologyPair(frame, t.alphaB, t.alphaB, erosion, 0.0f);
    encodeBlurPair(frame, t.alphaB, t.alphaA, t.alphaB, std::max(s.featherSigma, 0.6f));
    TextureRef plateTexture;
    // The plate is bound ungraded, so its colours are comparable with the picture only when no
    // grade or capture correction applies. Without a plate texture the composite has no plate
    // colour to defringe with.
    if (!s.colorGrade.enabled && !captureColorMatrix(s.captureColor, m_height) && plate)
        plateTexture = wrap(plate, TextureFormat::bgra8Unorm);
    encodeBackgroundAndComposite(frame, t.alphaB, plateTexture, std::nullopt, false);
}

// The alpha moves between alphaA, alphaB and alphaHard, and current names the texture holding the
// latest result. An optional stage that is skipped leaves current alone, so the next one simply
// reads the earlier result.
void MatteRenderer::encodeStandard(Frame& frame) {
    const ChannelSettings& s = frame.parameters->settings;
    const auto& t = m_textures;
    CommandBuffer& buffer = *frame.buffer;
    const ReadWriteTier tier = m_backend->readWriteTier();
    makeTemporalTextures(s);
    encodeLuma(frame);
    // The last argument is 1 while no earlier luma is valid. The encode comes last in the
    // condition, so the flags change only once the pass is recorded.
    if (t.prevLuma && t.motionTex &&
        encode(buffer, Kernel::frameMotion, m_width, m_height, {{0, t.guideFull}, {1, t.prevLuma}, {2, t.motionTex}},
               {bytesOf(0, 0.06f), bytesOf(1, int32_t(m_prevLumaValid ? 0 : 1))})) {
        frame.motionRan = true;
        m_prevLumaValid = true;
    }
    // Either branch leaves a full-size alpha in alphaA. The radius is held to 1...4, so 0 becomes
    // 1 and 7 becomes 4.
    if (s.guidedUpsample)
        encode(buffer, Kernel::jointBilateralUpsample, m_width, m_height,
               {{0, frame.mask}, {1, t.guideLow}, {2, t.guideFull}, {3, t.alphaA}},
               {bytesOf(0, s.guidedSigmaRange), bytesOf(1, int32_t(std::clamp<int64_t>(s.guidedRadius, 1, 4)))});
    else
        encode(buffer, Kernel::bilinearUpsample, m_width, m_height, {{0, frame.mask}, {1, t.alphaA}});
    encode(buffer, Kernel::matteLevels, m_width, m_height, {{0, t.alphaA}, {1, t.alphaB}},
           {bytesOf(0, s.threshold), bytesOf(1, s.transitionWidth), bytesOf(2, s.alphaGamma)});
    TextureRef current = t.alphaB;

    if (s.motionHarden > 0.001f && t.alphaHard && t.lumaSmall && t.lumaSmallPrev && t.motionSmallTex) {
        const int bw = t.lumaSmall->width(), bh = t.lumaSmall->height();
        encode(buffer, Kernel::lumaBlock8, bw, bh, {{0, t.guideFull}, {1, t.lumaSmall}});
        encode(buffer, Kernel::blockMotion, bw, bh, {{0, t.lumaSmall}, {1, t.lumaSmallPrev}, {2, t.motionSmallTex}},
               {bytesOf(0, int32_t(m_lumaSmallPrevValid ? 0 : 1))});
        // The copy must follow blockMotion; before it, the frame would be compared with itself and
        // show no motion.
        buffer.addCopy(t.lumaSmall, t.lumaSmallPrev);
        frame.blockMotionRan = true;
        m_lumaSmallPrevValid = true;
        encode(buffer, Kernel::motionHarden, m_width, m_height, {{0, t.alphaB}, {1, t.motionSmallTex}, {2, t.alphaHard}},
               {bytesOf(0, s.motionHarden)});
        current = t.alphaHard;
    }
    if (s.solidMask && t.alphaHard) {
        encode(buffer, Kernel::solidify, m_width, m_height, {{0, current}, {1, t.alphaA}});
        // Growing by 3 and shrinking by 3 closes small holes, then shrinking by 2 and growing by 2
        // removes small specks; the radii sum to 0, so large shapes keep roughly their size. The
        // last target is alphaHard because the erode pair below writes alphaB, which would also be
        // its scratch if its input were alphaA.
        const std::pair<float, TextureRef> pairs[] = {{3.0f, t.alphaA}, {-3.0f, t.alphaA}, {-2.0f, t.alphaA},
                                                      {2.0f, t.alphaHard}};
        for (const auto& [radius, target] : pairs) encodeMorphologyPair(frame, t.alphaA, target, radius, 0.0f);
        current = t.alphaHard;
    }
    // Recorded even at radius 0, since it also brings the result into alphaB, where the blur
    // expects it.
    encodeMorphologyPair(frame, current, t.alphaB, s.erodeRadius, s.motionErode);
    current = t.alphaB;
    // With solidMask a feather of 0.4 becomes 1.0, while 2.5 stays.
    const float feather = s.solidMask ? std::max(s.featherSigma, 1.0f) : s.featherSigma;
    encodeBlurPair(frame, t.alphaB, t.alphaA, t.alphaB, feather);

    const bool readWrite = tier != ReadWriteTier::none;
    if (s.deflickerStrength > 0.01f && readWrite && t.medianPrev1 && t.medianPrev2 && t.medianOut &&
        encode(buffer, Kernel::temporalMedian, m_width, m_height,
               {{0, current}, {1, t.medianPrev1}, {2, t.medianPrev2}, {3, t.medianOut}, {4, t.motionTex}},
               {bytesOf(0, s.deflickerStrength), bytesOf(1, int32_t(m_medianValid ? 0 : 1))})) {
        frame.medianRan = true;
        m_medianValid = true;
        current = t.medianOut;
    }
    // alphaA is free as the output, because current is alphaB or medianOut by now.
    if (readWrite && t.history &&
        encode(buffer, Kernel::temporalStabilise, m_width, m_height,
               {{0, current}, {1, t.history}, {2, t.alphaA}, {3, t.motionTex}},
               {bytesOf(0, s.temporalStrength), bytesOf(1, s.motionBreak),
                bytesOf(2, int32_t(m_historyValid ? 0 : 1))})) {
        m_historyValid = true;
        current = t.alphaA;
    }
    // This stage needs tier2, not just any read-write support. Its flag has the opposite sense to
    // the others, true meaning reset, and is cleared only after a successful encode, so a failed
    // one leaves the reset pending.
    if (tier == ReadWriteTier::tier2 && s.flickerHold >= 1.0f && t.persistState && t.persistOut && t.motionTex &&
        encode(buffer, Kernel::temporalPersistence, m_width, m_height,
               {{0, current}, {1, t.persistState}, {2, t.persistOut}, {3, t.motionTex}},
               {bytesOf(0, s.flickerHold), bytesOf(1, int32_t(m_persistNeedsReset ? 1 : 0))})) {
        m_persistNeedsReset = false;
        frame.persistenceRan = true;
        current = t.persistOut;
    }
    encodeBackgroundAndComposite(frame, current, nullptr, std::nullopt, false);
}

}  // namespace veltrin
