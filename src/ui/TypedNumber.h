#pragma once
// Numbers typed into the parameter controls' entry fields. Pure functions; any thread.
//
// parseTypedDecimal: a decimal comma counts as a point ("0,75" is 0.75); the whole text must
// be one decimal number with an optional sign, so a space around it, letters or a
// hexadecimal form do not parse; "inf" parses (the caller clamps it); NaN and numbers beyond
// a double's range do not.
//
// parseTypedInteger: spaces and tabs around the text are ignored; an optional "+" or "-"
// and base-10 digits; an empty text or one that does not fit 64 bits does not parse.

#include <cstdint>
#include <optional>
#include <string_view>

namespace veltrin::ui {

std::optional<double> parseTypedDecimal(std::string_view text);
std::optional<int64_t> parseTypedInteger(std::string_view text);

}  // namespace veltrin::ui
