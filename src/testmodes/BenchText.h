#pragma once
// The strict readings of the test modes' arguments and "VELTRIN_…" variables: a number
// is the whole text or nothing. Pure functions. [[thread_safe]]

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin {

/// A decimal integer with an optional sign and nothing else (no blank, no point); none
/// when the text is empty, holds another character or does not fit 64 bits.
std::optional<int64_t> parseDecimalInteger(std::string_view text);

/// A float in C-locale notation that spans the whole text ("1.5", "-2", "1e3", "inf");
/// none for an empty text, a leading blank or any trailing character.
std::optional<float> parseWholeFloat(std::string_view text);

/// The shortest decimal text that reads back as the same float; whole numbers keep one
/// decimal ("1.0"), as "0.1", "1e-05" and "inf" stay as they are.
std::string shortestFloatText(float value);

/// The text with every control character written out ("\\n", "\\x1B"…), so that a path or
/// a reason cannot break a report line in two or forge one.
std::string printableText(std::string_view text);

/// The variable's text, also when it is empty; none when it is unset.
std::optional<std::string> environmentText(const char* name);

}  // namespace veltrin
