#pragma once
// The frame's renderer parameters, taken from a channel's settings in one place, where every
// non-finite number is mended: a matte mix that is not a number is 0, any other non-finite
// value (radii, sigmas, levels, strengths, grade values, background colour components)
// takes the settings' default. Also the capture colour correction and the two
// environment-tuned edge-refinement vectors.
//
// Threads: values; the static vectors are computed once, thread-safely, on first use.

#include <optional>
#include <string>

#include "render/GPUColorGrade.h"
#include "settings/ChannelSettings.h"

namespace veltrin {

struct RenderParameters {
    /// The settings with every non-finite float replaced by its default.
    ChannelSettings settings;
    /// Matte mix clamped to 0...1; NaN counts as 0.
    float matteMix = 1.0f;

    static RenderParameters from(const ChannelSettings& settings, float matteMix);
    /// As from(), into this value (its strings and lists keep their memory).
    void assign(const ChannelSettings& settings, float matteMix);
};

/// The capture colour correction for a `captureColor` word and a frame height, or nothing:
/// "full" restores full-range levels expanded as video range; "bt601" (from 720 lines) and
/// "bt709" (below 720 lines) convert between the two decoding standards.
std::optional<ColorMatrixRows> captureColorMatrix(const std::string& captureColor, int height);

/// (refine, range, bias, ring) from four environment variables, read now; an absent,
/// unparsable or non-finite value takes its default 1.0, 1.5, 0.75, 3.0.
Float4 edgeRefineFromEnvironment(const char* refine, const char* range, const char* bias, const char* ring);

/// From "VELTRIN_EDGEREFINE", "VELTRIN_REFINE_RANGE", "VELTRIN_REFINE_BIAS",
/// "VELTRIN_REFINE_RING", read once.
const Float4& edgeRefine();
/// From "VELTRIN_PRO_REFINE", "VELTRIN_PRO_RANGE", "VELTRIN_PRO_BIAS", "VELTRIN_PRO_RING",
/// read once.
const Float4& proEdgeRefine();

}  // namespace veltrin
