/*
 * Carries a model descriptor to and from JSON and hashes it for unordered containers. toJson() and
 * fromJson() share the same seven keys, so a key renamed in one must be renamed in the other.
 * Reading stops at the first missing or mistyped entry and gives nothing, never a half-filled
 * descriptor. The hash covers the fields that equality compares, so equal descriptors hash alike.
 */
#include "matte/MatteModelDescriptor.h"

#include <limits>

namespace veltrin {

nlohmann::json MatteModelDescriptor::toJson() const {
    return {{"fileName", fileName},
            {"kind", rawValue(kind)},
            {"size", size},
            {"imageInputName", imageInputName},
            {"alphaOutputName", alphaOutputName},
            {"recurrentInputNames", recurrentInputNames},
            {"recurrentOutputNames", recurrentOutputNames}};
}

namespace {
bool readText(const nlohmann::json& json, const char* key, std::string& out) {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// On failure `out` may hold the items before the bad one; fromJson() then drops the whole
// descriptor. An empty array is accepted and gives an empty list.
bool readTexts(const nlohmann::json& json, const char* key, std::vector<std::string>& out) {
    auto it = json.find(key);
    if (it == json.end() || !it->is_array()) return false;
    out.clear();
    for (const auto& item : *it) {
        if (!item.is_string()) return false;
        out.push_back(item.get<std::string>());
    }
    return true;
}
}  // namespace

std::optional<MatteModelDescriptor> MatteModelDescriptor::fromJson(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    MatteModelDescriptor descriptor;
    std::string kindWord;
    if (!readText(json, "fileName", descriptor.fileName) || !readText(json, "kind", kindWord) ||
        !readText(json, "imageInputName", descriptor.imageInputName) ||
        !readText(json, "alphaOutputName", descriptor.alphaOutputName) ||
        !readTexts(json, "recurrentInputNames", descriptor.recurrentInputNames) ||
        !readTexts(json, "recurrentOutputNames", descriptor.recurrentOutputNames)) {
        return std::nullopt;
    }
    auto kind = matteModelKindFromRawValue(kindWord);
    if (!kind) return std::nullopt;
    descriptor.kind = *kind;
    auto size = json.find("size");
    // A number written with a fraction, even 512.0, is stored as a float and refused here.
    if (size == json.end() || !size->is_number_integer()) return std::nullopt;
    // Unsigned values are compared as unsigned: 18446744073709551615 read as int64_t would become
    // -1 and pass the range test.
    const bool fits = size->is_number_unsigned()
                          ? size->get<uint64_t>() <= uint64_t(std::numeric_limits<int>::max())
                          : size->get<int64_t>() >= std::numeric_limits<int>::min() &&
                                size->get<int64_t>() <= std::numeric_limits<int>::max();
    if (!fits) return std::nullopt;
    descriptor.size = int(size->get<int64_t>());
    return descriptor;
}

}  // namespace veltrin

size_t std::hash<veltrin::MatteModelDescriptor>::operator()(const veltrin::MatteModelDescriptor& d) const noexcept {
    size_t seed = 0;
    auto combine = [&seed](size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    const std::hash<std::string> text;
    combine(text(d.fileName));
    combine(std::hash<int>()(int(d.kind)));
    combine(std::hash<int>()(d.size));
    combine(text(d.imageInputName));
    combine(text(d.alphaOutputName));
    for (const auto& name : d.recurrentInputNames) combine(text(name));
    // The count closes each list, so moving a name across the border changes what is hashed:
    // inputs {a, b} with no outputs feed a, b, 2, 0, while {a} and {b} feed a, 1, b, 1.
    combine(d.recurrentInputNames.size());
    for (const auto& name : d.recurrentOutputNames) combine(text(name));
    combine(d.recurrentOutputNames.size());
    return seed;
}
