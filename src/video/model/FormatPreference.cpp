/*
 * Converts a FormatPreference to a JSON object and back, and hashes it for use as a key. Both
 * directions spell the same four keys, so renaming one on a single side would make that member
 * silently read as absent.
 */
#include "video/model/FormatPreference.h"

#include "video/model/JsonObjectReader.h"
#include "video/model/JsonObjectWriter.h"

namespace veltrin {

nlohmann::json FormatPreference::toJson() const {
    JsonObjectWriter writer("FormatPreference");
    writer.putOptionalInteger("width", width);
    writer.putOptionalInteger("height", height);
    writer.putOptionalString("fourCC", fourCC);
    writer.putOptionalDouble("frameRate", frameRate);
    return writer.take();
}

FormatPreference FormatPreference::fromJson(const nlohmann::json& value, const std::string& path) {
    const JsonObjectReader reader(value, path);
    FormatPreference preference;
    preference.width = reader.optionalInteger("width");
    preference.height = reader.optionalInteger("height");
    preference.fourCC = reader.optionalString("fourCC");
    preference.frameRate = reader.optionalFloat64("frameRate");
    return preference;
}

}  // namespace veltrin

// Mixes the same four members that operator== compares, so equal preferences hash alike.
// Multiplying by 31 at each step makes the order count: 1920 x 1080 and 1080 x 1920 normally hash
// differently.
size_t std::hash<veltrin::FormatPreference>::operator()(const veltrin::FormatPreference& p) const noexcept {
    size_t h = std::hash<std::optional<int64_t>>()(p.width);
    h = h * 31 + std::hash<std::optional<int64_t>>()(p.height);
    h = h * 31 + std::hash<std::optional<std::string>>()(p.fourCC);
    h = h * 31 + std::hash<std::optional<double>>()(p.frameRate);
    return h;
}
