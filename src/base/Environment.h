#pragma once
// Tuning read from "VELTRIN_…" environment variables. The value "0" switches a feature
// off; an environment variable wins over a user default.

#include <optional>
#include <string>

namespace veltrin {

class Environment {
public:
    /// The variable's value, or nothing when unset or empty.
    static std::optional<std::string> value(const std::string& name);
    /// True when the variable is set to "0".
    static bool isOff(const std::string& name);
    /// The variable as a number, or nothing when unset or not a number.
    static std::optional<double> number(const std::string& name);
};

}  // namespace veltrin
