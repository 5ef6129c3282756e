#pragma once
// The capture format a channel asks of its source. Every member is optional; all four
// absent means "automatic".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace veltrin {

struct FormatPreference {
    std::optional<int64_t> width;
    std::optional<int64_t> height;
    std::optional<std::string> fourCC;  ///< four-character pixel code, such as "420v"
    std::optional<double> frameRate;

    bool isAutomatic() const { return !width && !height && !fourCC && !frameRate; }

    /// {"width", "height", "fourCC", "frameRate"}, absent members left out; automatic is {}.
    nlohmann::json toJson() const;
    /// A member that is absent or null reads as absent; throws JsonDecodingError otherwise.
    static FormatPreference fromJson(const nlohmann::json& value, const std::string& path = {});

    bool operator==(const FormatPreference&) const = default;
};

}  // namespace veltrin

template <>
struct std::hash<veltrin::FormatPreference> {
    size_t operator()(const veltrin::FormatPreference& preference) const noexcept;
};
