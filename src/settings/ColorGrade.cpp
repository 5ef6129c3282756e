/*
 * Writes and reads a colour grade as a flat JSON object. The two functions have to keep the same
 * keys, since the reader asks for each one the writer puts out. Neither limits the values to a
 * range.
 */
#include "settings/ColorGrade.h"

#include "video/model/JsonObjectReader.h"
#include "video/model/JsonObjectWriter.h"

namespace veltrin {

nlohmann::json ColorGrade::toJson() const {
    // Holds the neutral values used in place of non-finite floats. They are not all zero:
    // contrast, saturation and whitePoint fall back to 1, so a NaN in contrast is stored as 1.
    const ColorGrade d;
    JsonObjectWriter w("ColorGrade");
    w.putBool("enabled", enabled);
    w.putFloat("exposure", exposure, d.exposure);
    w.putFloat("contrast", contrast, d.contrast);
    w.putFloat("saturation", saturation, d.saturation);
    w.putFloat("temperature", temperature, d.temperature);
    w.putFloat("tint", tint, d.tint);
    w.putFloat("highlights", highlights, d.highlights);
    w.putFloat("shadows", shadows, d.shadows);
    w.putFloat("sharpness", sharpness, d.sharpness);
    w.putFloat("blackPoint", blackPoint, d.blackPoint);
    w.putFloat("whitePoint", whitePoint, d.whitePoint);
    return w.take();
}

ColorGrade ColorGrade::fromJson(const nlohmann::json& value, const std::string& path) {
    const JsonObjectReader r(value, path);
    // A throw below discards this local grade, so the caller gets either a complete one or none.
    ColorGrade g;
    g.enabled = r.boolean("enabled");
    g.exposure = r.float32("exposure");
    g.contrast = r.float32("contrast");
    g.saturation = r.float32("saturation");
    g.temperature = r.float32("temperature");
    g.tint = r.float32("tint");
    g.highlights = r.float32("highlights");
    g.shadows = r.float32("shadows");
    g.sharpness = r.float32("sharpness");
    g.blackPoint = r.float32("blackPoint");
    g.whitePoint = r.float32("whitePoint");
    return g;
}

}  // namespace veltrin
