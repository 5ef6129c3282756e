#pragma once
// The largest capture size a channel asks of its source. Stored by its word.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace veltrin {

enum class QualityPreset { performance, balanced, quality };

inline constexpr std::array<QualityPreset, 3> allQualityPresets{QualityPreset::performance,
                                                                QualityPreset::balanced, QualityPreset::quality};

std::string_view rawValue(QualityPreset preset);
/// The preset whose word is exactly `word` (case-sensitive), or nothing.
std::optional<QualityPreset> qualityPresetFromRawValue(std::string_view word);
/// Pixel cap passed when the channel subscribes its source: 1280x720, 1920x1080, 7680x4320.
int64_t maximumPixelCount(QualityPreset preset);

}  // namespace veltrin
