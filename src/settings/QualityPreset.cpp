/*
 * Maps each quality preset to its stored word and back, and to the pixel count that caps capture.
 */
#include "settings/QualityPreset.h"

#include "video/model/EnumWords.h"

namespace veltrin {

std::string_view rawValue(QualityPreset preset) {
    switch (preset) {
        case QualityPreset::performance: return "performance";
        case QualityPreset::balanced: return "balanced";
        case QualityPreset::quality: return "quality";
    }
    return "quality";
}

std::optional<QualityPreset> qualityPresetFromRawValue(std::string_view word) {
    return enumFromRawValue(allQualityPresets, word);
}

// A cap on the product, not on each side: balanced allows 2,073,600 pixels in any shape. The
// largest product, 33,177,600, still fits a 32-bit int before it widens.
int64_t maximumPixelCount(QualityPreset preset) {
    switch (preset) {
        case QualityPreset::performance: return 1280 * 720;
        case QualityPreset::balanced: return 1920 * 1080;
        case QualityPreset::quality: return 7680 * 4320;
    }
    return 7680 * 4320;
}

}  // namespace veltrin
