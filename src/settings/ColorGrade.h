#pragma once
// The colour grade a channel applies to its source picture before compositing. The ten
// float members go to the renderer's grading step in declaration order.

#include <string>

#include <nlohmann/json.hpp>

namespace veltrin {

struct ColorGrade {
    bool enabled = false;
    float exposure = 0.0f;  ///< stops
    float contrast = 1.0f;
    float saturation = 1.0f;
    float temperature = 0.0f;
    float tint = 0.0f;
    float highlights = 0.0f;
    float shadows = 0.0f;
    float sharpness = 0.0f;
    float blackPoint = 0.0f;
    float whitePoint = 1.0f;

    /// Every member under its own name; a non-finite float is written as its default.
    nlohmann::json toJson() const;
    /// Strict: every member required; throws JsonDecodingError.
    static ColorGrade fromJson(const nlohmann::json& value, const std::string& path = {});

    /// Member by member; a NaN is unequal to itself.
    bool operator==(const ColorGrade&) const = default;
};

}  // namespace veltrin
