/*
 * Decodes JSON values into C++ types and throws JsonDecodingError at the first value that does not
 * fit. A keyed read finds the member, builds its path and passes both to a json_read function,
 * which checks kind and range. Required reads go through member() and optional ones through
 * optionalMember(), so they differ only in how they treat an absent or null key. Nested readers
 * and array elements extend the parent's path, so a deep error still names its full place.
 */
#include "video/model/JsonObjectReader.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include "base/Utf8.h"

namespace veltrin {

// An empty path reads as "document" in the message only; path() still returns the empty string.
JsonDecodingError::JsonDecodingError(const std::string& path, const std::string& problem)
    : std::runtime_error((path.empty() ? std::string("document") : path) + ": " + problem), m_path(path) {}

namespace json_read {

// Only numbers are quoted with their value; strings, arrays and objects are named by kind, which
// keeps messages short however large the value is.
std::string describe(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::object: return "an object";
        case nlohmann::json::value_t::array: return "an array";
        case nlohmann::json::value_t::string: return "a string";
        case nlohmann::json::value_t::boolean: return "a boolean";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float: return "the number " + value.dump();
        default: return "a value of another kind";
    }
}

namespace {
[[noreturn]] void mismatch(const nlohmann::json& value, const std::string& path, const char* expected) {
    throw JsonDecodingError(path, std::string("expected ") + expected + ", found " + describe(value));
}

// A whole number within [low, high]: JSON integers, or numbers written with a fraction or an
// exponent whose value is integral ("2.0", "1e3"), as a tolerant writer may produce.
template <class T>
T wholeNumber(const nlohmann::json& value, const std::string& path, const char* expected) {
    constexpr auto low = std::numeric_limits<T>::min();
    constexpr auto high = std::numeric_limits<T>::max();
    // The unsigned test must come first, because is_number_integer() is also true for unsigned
    // values. Read as int64_t, 18446744073709551615 would turn into -1 and pass as a valid 64-bit
    // number.
    if (value.is_number_unsigned()) {
        const uint64_t v = value.get<uint64_t>();
        if (v <= uint64_t(high)) return T(v);
    } else if (value.is_number_integer()) {
        const int64_t v = value.get<int64_t>();
        // The v < 0 test keeps a negative number from being cast to a huge unsigned one. For
        // uint32_t low is 0, so -1 already fails the first half.
        if (v >= int64_t(low) && (v < 0 || uint64_t(v) <= uint64_t(high))) return T(v);
    } else if (value.is_number_float()) {
        const double v = value.get<double>();
        // high + 1 is a power of two, exact as a double; comparing against it avoids the
        // rounding of high itself (2^63 - 1 is not representable).
        const double limit = std::ldexp(1.0, std::numeric_limits<T>::digits);
        // The range is tested before the cast, since converting an out-of-range double to an
        // integer is undefined. For uint32_t the limit is 2^32: 4294967295.0 is accepted and
        // 4294967296.0 is not.
        if (std::isfinite(v) && std::trunc(v) == v && v >= double(low) && v < limit) return T(v);
        // Splits the two kinds of failure: 2.5 is reported as not being a whole number, while
        // 1e300 is whole and falls through to the "does not fit" error below.
        if (!std::isfinite(v) || std::trunc(v) != v) mismatch(value, path, expected);
    } else {
        mismatch(value, path, expected);
    }
    throw JsonDecodingError(path, "the number " + value.dump() + " does not fit " + expected);
}
}  // namespace

// Checking the kind first makes a wrong one fail with JsonDecodingError and its path, not with the
// JSON library's own exception.
bool boolean(const nlohmann::json& value, const std::string& path) {
    if (!value.is_boolean()) mismatch(value, path, "true or false");
    return value.get<bool>();
}

std::string string(const nlohmann::json& value, const std::string& path) {
    if (!value.is_string()) mismatch(value, path, "a string");
    return value.get<std::string>();
}

int64_t integer(const nlohmann::json& value, const std::string& path) {
    return wholeNumber<int64_t>(value, path, "a 64-bit whole number");
}

uint32_t uint32(const nlohmann::json& value, const std::string& path) {
    return wholeNumber<uint32_t>(value, path, "an unsigned 32-bit whole number");
}

double float64(const nlohmann::json& value, const std::string& path) {
    if (!value.is_number()) mismatch(value, path, "a number");
    const double v = value.get<double>();
    // A json value built in code can hold NaN or infinity, so finiteness is checked here;
    // float32() relies on it too.
    if (!std::isfinite(v)) throw JsonDecodingError(path, "the number is not finite");
    return v;
}

float float32(const nlohmann::json& value, const std::string& path) {
    const double v = float64(value, path);
    // Up to half a step past the largest float, a number still rounds to it; the writer
    // prints that float in its shortest form (3.4028235e+38), which lies just past it too.
    constexpr double limit = double(FLT_MAX) + 0x1p103;
    // The comparison is strict because a number exactly at the limit is a tie that rounds up to
    // infinity. Numbers too small for a float are not refused: 1e-50 reads as 0.
    if (!(std::fabs(v) < limit)) {
        throw JsonDecodingError(path, "the number " + value.dump() + " does not fit a 32-bit float");
    }
    // Values between FLT_MAX and the limit are clamped with their sign kept, as casting a double
    // beyond the float range is undefined.
    return std::fabs(v) > double(FLT_MAX) ? std::copysign(FLT_MAX, float(v > 0 ? 1 : -1)) : float(v);
}

}  // namespace json_read

JsonObjectReader::JsonObjectReader(const nlohmann::json& value, std::string path)
    : m_value(value), m_path(std::move(path)) {
    // The error uses m_path because path has already been moved from.
    if (!value.is_object()) {
        throw JsonDecodingError(m_path, "expected an object, found " + json_read::describe(value));
    }
}

std::string JsonObjectReader::pathOf(std::string_view key) const {
    return m_path.empty() ? std::string(key) : m_path + "." + std::string(key);
}

// The pointer leads into the document itself, so it is valid only while the document lives and is
// not changed.
const nlohmann::json* JsonObjectReader::optionalMember(std::string_view key) const {
    const auto it = m_value.find(key);
    if (it == m_value.end() || it->is_null()) return nullptr;
    return &*it;
}

// Absent and null both fail, but with different messages, so a log tells a forgotten key from an
// emptied one.
const nlohmann::json& JsonObjectReader::member(std::string_view key) const {
    const auto it = m_value.find(key);
    if (it == m_value.end()) throw JsonDecodingError(pathOf(key), "missing");
    if (it->is_null()) throw JsonDecodingError(pathOf(key), "null where a value is required");
    return *it;
}

bool JsonObjectReader::boolean(std::string_view key) const { return json_read::boolean(member(key), pathOf(key)); }
std::string JsonObjectReader::string(std::string_view key) const { return json_read::string(member(key), pathOf(key)); }
std::string JsonObjectReader::name(std::string_view key) const {
    std::string text = string(key);
    // The length is measured on the raw text before cleaning, so an overlong name is refused even
    // if cleaning would shorten it.
    if (text.size() > maxNameBytes) {
        throw JsonDecodingError(pathOf(key), "a name of " + std::to_string(text.size()) + " bytes, above " +
                                                 std::to_string(maxNameBytes));
    }
    return cleanName(text);
}
int64_t JsonObjectReader::integer(std::string_view key) const { return json_read::integer(member(key), pathOf(key)); }
uint32_t JsonObjectReader::uint32(std::string_view key) const { return json_read::uint32(member(key), pathOf(key)); }
float JsonObjectReader::float32(std::string_view key) const { return json_read::float32(member(key), pathOf(key)); }
double JsonObjectReader::float64(std::string_view key) const { return json_read::float64(member(key), pathOf(key)); }

namespace {
// Only an absent or null member gives nothing. A present value of the wrong kind or range still
// throws, so a damaged optional setting is not mistaken for an unset one.
template <class T, class Read>
std::optional<T> readOptional(const JsonObjectReader& reader, std::string_view key, Read read) {
    const nlohmann::json* value = reader.optionalMember(key);
    if (!value) return std::nullopt;
    return read(*value, reader.pathOf(key));
}

}  // namespace

std::optional<std::string> JsonObjectReader::optionalString(std::string_view key) const {
    return readOptional<std::string>(*this, key, json_read::string);
}
std::optional<int64_t> JsonObjectReader::optionalInteger(std::string_view key) const {
    return readOptional<int64_t>(*this, key, json_read::integer);
}
std::optional<uint32_t> JsonObjectReader::optionalUInt32(std::string_view key) const {
    return readOptional<uint32_t>(*this, key, json_read::uint32);
}
std::optional<double> JsonObjectReader::optionalFloat64(std::string_view key) const {
    return readOptional<double>(*this, key, json_read::float64);
}

const nlohmann::json& JsonObjectReader::array(std::string_view key) const {
    const nlohmann::json& value = member(key);
    if (!value.is_array()) {
        throw JsonDecodingError(pathOf(key), "expected an array, found " + json_read::describe(value));
    }
    return value;
}

// The new reader refers to the document, not to this reader, so it may outlive this one but not
// the document.
JsonObjectReader JsonObjectReader::object(std::string_view key) const { return JsonObjectReader(member(key), pathOf(key)); }

// Each element is read under its own path, such as "key[2]". One bad or null element fails the
// whole array, and an empty array gives an empty vector.
std::vector<float> JsonObjectReader::float32Array(std::string_view key) const {
    return records(key, json_read::float32);
}
std::vector<double> JsonObjectReader::float64Array(std::string_view key) const {
    return records(key, json_read::float64);
}
std::vector<uint32_t> JsonObjectReader::uint32Array(std::string_view key) const {
    return records(key, json_read::uint32);
}
std::vector<std::string> JsonObjectReader::stringArray(std::string_view key) const {
    return records(key, json_read::string);
}

}  // namespace veltrin
