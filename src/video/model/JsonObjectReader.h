#pragma once
// Strict readers for the JSON documents Veltrin stores (settings, show documents).
//
// A reader never guesses: a required member must be present and of its type, a whole
// number must be integral and fit its width, a 32-bit float must fit a float, an
// enumeration word must match exactly (case-sensitive). Members the type does not know
// are ignored. Every failure throws JsonDecodingError naming the member's path, such as
// "channels[1].threshold", so a broken document can be explained in one log line.
//
// Optional members read as absent when the key is missing or its value is null.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltrin {

class JsonDecodingError : public std::runtime_error {
public:
    JsonDecodingError(const std::string& path, const std::string& problem);
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

/// Reads the members of one JSON object. The object must outlive the reader.
class JsonObjectReader {
public:
    /// Throws when `value` is not an object. `path` names it in errors ("" for the root).
    explicit JsonObjectReader(const nlohmann::json& value, std::string path = {});
    /// The reader keeps a reference: it must not be built on a temporary.
    JsonObjectReader(nlohmann::json&&, std::string = {}) = delete;

    bool boolean(std::string_view key) const;
    std::string string(std::string_view key) const;
    /// A name (of a channel, an output, a source): a string of at most maxNameBytes bytes,
    /// cleaned as cleanName() does (one line, whole characters). A longer one is refused:
    /// no name the application writes is that long.
    std::string name(std::string_view key) const;
    int64_t integer(std::string_view key) const;
    uint32_t uint32(std::string_view key) const;
    float float32(std::string_view key) const;
    double float64(std::string_view key) const;

    std::optional<std::string> optionalString(std::string_view key) const;
    std::optional<int64_t> optionalInteger(std::string_view key) const;
    std::optional<uint32_t> optionalUInt32(std::string_view key) const;
    std::optional<double> optionalFloat64(std::string_view key) const;

    std::vector<float> float32Array(std::string_view key) const;
    std::vector<double> float64Array(std::string_view key) const;
    std::vector<uint32_t> uint32Array(std::string_view key) const;
    std::vector<std::string> stringArray(std::string_view key) const;

    /// A present, non-null member of any type.
    const nlohmann::json& member(std::string_view key) const;
    /// The member, or nullptr when it is absent or null.
    const nlohmann::json* optionalMember(std::string_view key) const;
    /// A member that must be an array.
    const nlohmann::json& array(std::string_view key) const;
    /// A reader for a member that must be an object.
    JsonObjectReader object(std::string_view key) const;

    /// An enumeration stored by its word; `fromWord` gives nothing for an unknown word.
    template <class Enum, class Parse>
    Enum enumeration(std::string_view key, Parse fromWord) const {
        const std::string word = string(key);
        if (auto value = fromWord(word)) return *value;
        throw JsonDecodingError(pathOf(key), "unknown word \"" + word + "\"");
    }

    /// A member that must be an array of records, each read by `read(element, path)`.
    template <class Read>
    auto records(std::string_view key, Read read) const {
        const nlohmann::json& elements = array(key);
        std::vector<decltype(read(elements, std::string()))> result;
        result.reserve(elements.size());
        const std::string base = pathOf(key);
        for (size_t i = 0; i < elements.size(); ++i) {
            result.push_back(read(elements[i], base + "[" + std::to_string(i) + "]"));
        }
        return result;
    }

    /// "parent.key" (or "key" at the root).
    std::string pathOf(std::string_view key) const;
    const std::string& path() const { return m_path; }

private:
    const nlohmann::json& m_value;
    std::string m_path;
};

/// Value-level readers used by JsonObjectReader; `path` names the value in errors.
namespace json_read {
bool boolean(const nlohmann::json& value, const std::string& path);
std::string string(const nlohmann::json& value, const std::string& path);
int64_t integer(const nlohmann::json& value, const std::string& path);
uint32_t uint32(const nlohmann::json& value, const std::string& path);
float float32(const nlohmann::json& value, const std::string& path);
double float64(const nlohmann::json& value, const std::string& path);
/// "kind of value" words for messages: "a string", "null", "an object"...
std::string describe(const nlohmann::json& value);
}  // namespace json_read

}  // namespace veltrin
