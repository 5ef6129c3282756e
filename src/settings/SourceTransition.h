#pragma once
// How the picture changes when a channel's source changes. Stored by its word.

#include <array>
#include <optional>
#include <string_view>

namespace veltrin {

enum class SourceTransition { cut, fade };

inline constexpr std::array<SourceTransition, 2> allSourceTransitions{SourceTransition::cut, SourceTransition::fade};

std::string_view rawValue(SourceTransition transition);
/// The transition whose word is exactly `word` (case-sensitive), or nothing.
std::optional<SourceTransition> sourceTransitionFromRawValue(std::string_view word);

}  // namespace veltrin
