/*
 * Turns typed text into numbers with std::from_chars, which ignores the locale. Both parsers strip
 * a plus sign, then accept the result only if the conversion succeeded and stopped exactly at the
 * end of the text.
 */
#include "ui/TypedNumber.h"

#include <charconv>
#include <cmath>
#include <string>

namespace veltrin::ui {

namespace {

/// Drops one leading "+", which from_chars does not take, unless a sign follows it.
std::string_view withoutPlus(std::string_view text) {
    // "+5" becomes "5"; "+-5", "++5" and a lone "+" stay as they are, and from_chars then rejects
    // them.
    if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') return text.substr(1);
    return text;
}

}  // namespace

std::optional<double> parseTypedDecimal(std::string_view typed) {
    std::string text(typed);
    for (char& c : text) {
        // Every comma is replaced, so "1,234.5" becomes "1.234.5", stops at the second point and
        // is refused.
        if (c == ',') c = '.';
    }
    const std::string_view digits = withoutPlus(text);
    if (digits.empty()) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                              std::chars_format::general);
    if (error != std::errc() || end != digits.data() + digits.size() || std::isnan(value)) return std::nullopt;
    return value;
}

std::optional<int64_t> parseTypedInteger(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    // Blanks go first, since a plus is only recognised at the very start.
    const std::string_view digits = withoutPlus(text);
    if (digits.empty()) return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace veltrin::ui
