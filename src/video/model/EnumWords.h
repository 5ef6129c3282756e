#pragma once
// Enumerations stored by their words: the shared lookup from a word back to its case.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace veltrin {

/// The case of `all` whose rawValue() is exactly `word` (case-sensitive), or nothing.
template <class Enum, size_t N>
std::optional<Enum> enumFromRawValue(const std::array<Enum, N>& all, std::string_view word) {
    for (Enum value : all) {
        if (rawValue(value) == word) return value;
    }
    return std::nullopt;
}

}  // namespace veltrin
