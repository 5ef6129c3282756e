#pragma once
// Builds one JSON object of a stored document, member by member.
//
// JSON has no NaN or infinity: nlohmann would write them as null, and a null in a required
// member makes the whole document unreadable at the next start. So a non-finite number is
// never written: the member gets the field's default instead (an optional member is left
// out), and a line naming the field goes to the system log. Floats are written in their
// shortest 32-bit form (0.33f as 0.33).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltrin {

class JsonObjectWriter {
public:
    /// `context` names the record in log lines, such as "ChannelSettings \"Camera 1\"".
    explicit JsonObjectWriter(std::string context);

    void putBool(std::string_view key, bool value);
    void putString(std::string_view key, std::string_view value);
    void putInteger(std::string_view key, int64_t value);
    void putUInt32(std::string_view key, uint32_t value);
    void putFloat(std::string_view key, float value, float fallback);
    void putDouble(std::string_view key, double value, double fallback);
    /// Element i falls back to fallbacks[i], or 0 past its end.
    void putFloatArray(std::string_view key, const std::vector<float>& values, const std::vector<float>& fallbacks);
    void putUInt32Array(std::string_view key, const std::vector<uint32_t>& values);
    void putStringArray(std::string_view key, const std::vector<std::string>& values);
    void putJson(std::string_view key, nlohmann::json value);

    // Absent values are left out, never written as null.
    void putOptionalString(std::string_view key, const std::optional<std::string>& value);
    void putOptionalInteger(std::string_view key, const std::optional<int64_t>& value);
    void putOptionalUInt32(std::string_view key, const std::optional<uint32_t>& value);
    void putOptionalDouble(std::string_view key, const std::optional<double>& value);

    const nlohmann::json& json() const { return m_object; }
    nlohmann::json take() { return std::move(m_object); }

    /// The value to write for a float member: itself when finite, else `fallback` (logged).
    static float finiteFloat(float value, float fallback, const std::string& what);
    static double finiteDouble(double value, double fallback, const std::string& what);

private:
    std::string describe(std::string_view key) const;

    std::string m_context;
    nlohmann::json m_object = nlohmann::json::object();
};

}  // namespace veltrin
