/*
 * Formats JSON text and widens floats by way of their shortest decimal form.
 */
#include "base/JsonText.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace veltrin {

double shortestDouble(float value) {
    if (!std::isfinite(value)) return double(value);
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer - 1, value);
    *result.ptr = '\0';
    return std::strtod(buffer, nullptr);
}

std::string prettyJson(const nlohmann::json& value) {
    // Invalid UTF-8 becomes the replacement character instead of making dump throw.
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace veltrin
