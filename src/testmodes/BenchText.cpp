/*
 * Reads numbers strictly, so that a text gives a value only when the whole of it is the number,
 * and writes floats and control characters in forms that keep a report line whole. The functions
 * work independently; the one thing kept between calls is the C locale object made by the first
 * float parse.
 */
#include "testmodes/BenchText.h"

#include <cctype>
#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

namespace veltrin {

std::optional<int64_t> parseDecimalInteger(std::string_view text) {
    // from_chars takes a minus sign but no plus sign.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // Without this test "+-5" would lose its plus and be read as -5.
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // Overflow sets the error; trailing text leaves the end short, as "12x" stops after two
    // characters.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<float> parseWholeFloat(std::string_view text) {
    // strtof skips leading blanks; the whole text must be the number.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    const std::string copy(text);
    char* end = nullptr;
    const float value = cLocale ? strtof_l(copy.c_str(), &end, cLocale) : std::strtof(copy.c_str(), &end);
    // A number out of range still spans the text, so "1e99" is accepted as infinity.
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

std::string shortestFloatText(float value) {
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    if (error != std::errc()) return "nan";
    std::string result(text, end);
    // The letters exempt "1e-05", "inf" and "nan"; 3 has none of them and becomes "3.0".
    if (result.find_first_of(".eEni") == std::string::npos) result += ".0";
    return result;
}

std::string printableText(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 letters whole.
        if (byte >= 0x20 && byte != 0x7F) {
            result += c;
        } else if (c == '\n') {
            result += "\\n";
        } else if (c == '\r') {
            result += "\\r";
        } else if (c == '\t') {
            result += "\\t";
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", unsigned(byte));
            result += escaped;
        }
    }
    return result;
}

std::optional<std::string> environmentText(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace veltrin
