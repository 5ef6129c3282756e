/*
 * Reads the process environment afresh on each call; the switch and number forms both build on
 * value(), so an empty variable counts as unset for them too.
 */
#include "base/Environment.h"

#include <cstdlib>

namespace veltrin {

std::optional<std::string> Environment::value(const std::string& name) {
    const char* raw = std::getenv(name.c_str());
    if (!raw || !*raw) return std::nullopt;
    return std::string(raw);
}

bool Environment::isOff(const std::string& name) { return value(name) == std::optional<std::string>("0"); }

std::optional<double> Environment::number(const std::string& name) {
    auto text = value(name);
    if (!text) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(text->c_str(), &end);
    // Trailing characters spoil the number: "12abc" stops at the a and gives nothing.
    if (end == text->c_str() || *end != '\0') return std::nullopt;
    return v;
}

}  // namespace veltrin
