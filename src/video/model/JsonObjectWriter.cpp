/*
 * Collects members into m_object, which starts as an empty object; assigning through operator[]
 * means that a key put twice keeps the last value. Number members that could be NaN or infinite
 * pass through finiteFloat or finiteDouble before they are stored, with describe() supplying the
 * name for the log line. The optional variants forward to the plain ones when a value is present.
 * take() moves the finished object out, so it belongs after the last put.
 */
#include "video/model/JsonObjectWriter.h"

#include <cmath>

#include "base/JsonText.h"
#include "base/SystemLog.h"

namespace veltrin {

namespace {
// Meant for non-finite values only: a finite 5.0 would come out as "inf". NaN is tested first
// because NaN > 0 is false and would otherwise read as "-inf".
std::string numberText(double value) {
    return std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
}

void logReplaced(const std::string& what, double value, const std::string& replacement) {
    SystemLog::write(what + " is not a finite number (" + numberText(value) + "); wrote " + replacement +
                     " in its place");
}
}  // namespace

JsonObjectWriter::JsonObjectWriter(std::string context) : m_context(std::move(context)) {}

std::string JsonObjectWriter::describe(std::string_view key) const { return m_context + "." + std::string(key); }

// The fallback is checked too, because a default can itself be non-finite; 0 is the last resort.
// With NaN and a fallback of 0.33f this returns 0.33f and logs 0.33, the same digits that putFloat
// stores.
float JsonObjectWriter::finiteFloat(float value, float fallback, const std::string& what) {
    if (std::isfinite(value)) return value;
    const float replacement = std::isfinite(fallback) ? fallback : 0.0f;
    logReplaced(what, value, "the default " + nlohmann::json(shortestDouble(replacement)).dump());
    return replacement;
}

double JsonObjectWriter::finiteDouble(double value, double fallback, const std::string& what) {
    if (std::isfinite(value)) return value;
    const double replacement = std::isfinite(fallback) ? fallback : 0.0;
    logReplaced(what, value, "the default " + nlohmann::json(replacement).dump());
    return replacement;
}

void JsonObjectWriter::putBool(std::string_view key, bool value) { m_object[std::string(key)] = value; }

void JsonObjectWriter::putString(std::string_view key, std::string_view value) {
    m_object[std::string(key)] = std::string(value);
}

void JsonObjectWriter::putInteger(std::string_view key, int64_t value) { m_object[std::string(key)] = value; }

void JsonObjectWriter::putUInt32(std::string_view key, uint32_t value) { m_object[std::string(key)] = value; }

// The finite check runs before the conversion, so shortestDouble receives only finite numbers.
void JsonObjectWriter::putFloat(std::string_view key, float value, float fallback) {
    m_object[std::string(key)] = shortestDouble(finiteFloat(value, fallback, describe(key)));
}

void JsonObjectWriter::putDouble(std::string_view key, double value, double fallback) {
    m_object[std::string(key)] = finiteDouble(value, fallback, describe(key));
}

void JsonObjectWriter::putFloatArray(std::string_view key, const std::vector<float>& values,
                                     const std::vector<float>& fallbacks) {
    // An explicit array, so that empty values are stored as [] rather than as the null of a
    // default json.
    nlohmann::json array = nlohmann::json::array();
    for (size_t i = 0; i < values.size(); ++i) {
        // Replacing in place keeps the length and the positions: values {1, NaN, inf} with
        // fallbacks {0, 0.5} are stored as [1, 0.5, 0].
        const float fallback = i < fallbacks.size() ? fallbacks[i] : 0.0f;
        const std::string what = describe(key) + "[" + std::to_string(i) + "]";
        array.push_back(shortestDouble(finiteFloat(values[i], fallback, what)));
    }
    m_object[std::string(key)] = std::move(array);
}

void JsonObjectWriter::putUInt32Array(std::string_view key, const std::vector<uint32_t>& values) {
    m_object[std::string(key)] = values;
}

void JsonObjectWriter::putStringArray(std::string_view key, const std::vector<std::string>& values) {
    m_object[std::string(key)] = values;
}

// Stored as given, without a look inside: a caller must filter non-finite numbers out of the value
// beforehand.
void JsonObjectWriter::putJson(std::string_view key, nlohmann::json value) {
    m_object[std::string(key)] = std::move(value);
}

void JsonObjectWriter::putOptionalString(std::string_view key, const std::optional<std::string>& value) {
    if (value) putString(key, *value);
}

void JsonObjectWriter::putOptionalInteger(std::string_view key, const std::optional<int64_t>& value) {
    if (value) putInteger(key, *value);
}

void JsonObjectWriter::putOptionalUInt32(std::string_view key, const std::optional<uint32_t>& value) {
    if (value) putUInt32(key, *value);
}

// There is no fallback to take here, so a non-finite value is treated like an absent one, apart
// from the log line.
void JsonObjectWriter::putOptionalDouble(std::string_view key, const std::optional<double>& value) {
    if (!value) return;
    if (std::isfinite(*value)) {
        m_object[std::string(key)] = *value;
    } else {
        logReplaced(describe(key), *value, "nothing (the member is left out)");
    }
}

}  // namespace veltrin
