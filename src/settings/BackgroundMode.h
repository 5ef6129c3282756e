#pragma once
// What replaces the background behind the keyed people. Stored by its word.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin {

enum class BackgroundMode { alpha, green, blur, color, passthrough, maskOnly };

/// Every mode, in declaration order (the order pickers list them).
inline constexpr std::array<BackgroundMode, 6> allBackgroundModes{
    BackgroundMode::alpha, BackgroundMode::green,       BackgroundMode::blur,
    BackgroundMode::color, BackgroundMode::passthrough, BackgroundMode::maskOnly};

std::string_view rawValue(BackgroundMode mode);
/// The mode whose word is exactly `word` (case-sensitive), or nothing.
std::optional<BackgroundMode> backgroundModeFromRawValue(std::string_view word);
/// The picker text in the current interface language, looked up at each call. The mask
/// view's "Xem mask" is a technical term and stays untranslated.
std::string label(BackgroundMode mode);

}  // namespace veltrin
