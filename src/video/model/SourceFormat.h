#pragma once
// One row of a capture device's format list: a size and pixel code with the frame rates
// offered for it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltrin {

struct SourceFormat {
    int64_t width = 0;
    int64_t height = 0;
    std::string fourCC;
    std::vector<double> frameRates;  ///< highest first; may be empty

    /// "1920x1080|420v": width, "x", height, "|", the code.
    std::string id() const;

    /// {"width", "height", "fourCC", "frameRates"}; a non-finite rate is left out (logged).
    nlohmann::json toJson() const;
    /// All four members required; throws JsonDecodingError.
    static SourceFormat fromJson(const nlohmann::json& value, const std::string& path = {});

    bool operator==(const SourceFormat&) const = default;
};

}  // namespace veltrin

template <>
struct std::hash<veltrin::SourceFormat> {
    size_t operator()(const veltrin::SourceFormat& format) const noexcept;
};
