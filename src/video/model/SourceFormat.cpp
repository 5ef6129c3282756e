/*
 * Gives a capture format its text id, its JSON form and its hash. Writing goes through
 * JsonObjectWriter and reading through JsonObjectReader, under the same four member names, which
 * must change together.
 */
#include "video/model/SourceFormat.h"

#include <cmath>

#include "base/SystemLog.h"
#include "video/model/JsonObjectReader.h"
#include "video/model/JsonObjectWriter.h"

namespace veltrin {

std::string SourceFormat::id() const {
    return std::to_string(width) + "x" + std::to_string(height) + "|" + fourCC;
}

nlohmann::json SourceFormat::toJson() const {
    JsonObjectWriter writer("SourceFormat " + id());
    writer.putInteger("width", width);
    writer.putInteger("height", height);
    writer.putString("fourCC", fourCC);
    nlohmann::json rates = nlohmann::json::array();
    for (double rate : frameRates) {
        // Filtered here because putJson() stores the array unchecked. The rate is dropped, not
        // replaced, so {60, NaN, 30} is written as [60, 30] and later rates move up.
        if (std::isfinite(rate)) {
            rates.push_back(rate);
        } else {
            SystemLog::write("SourceFormat " + id() + ": left out a frame rate that is not a finite number");
        }
    }
    writer.putJson("frameRates", std::move(rates));
    return writer.take();
}

SourceFormat SourceFormat::fromJson(const nlohmann::json& value, const std::string& path) {
    const JsonObjectReader reader(value, path);
    SourceFormat format;
    format.width = reader.integer("width");
    format.height = reader.integer("height");
    format.fourCC = reader.string("fourCC");
    format.frameRates = reader.float64Array("frameRates");
    return format;
}

}  // namespace veltrin

// Covers the fields that operator== compares. The rates are mixed in sequence, so their order
// counts here as it does in the vector comparison.
size_t std::hash<veltrin::SourceFormat>::operator()(const veltrin::SourceFormat& format) const noexcept {
    size_t h = std::hash<int64_t>()(format.width);
    h = h * 31 + std::hash<int64_t>()(format.height);
    h = h * 31 + std::hash<std::string>()(format.fourCC);
    for (double rate : format.frameRates) h = h * 31 + std::hash<double>()(rate);
    return h;
}
