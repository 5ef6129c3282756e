/*
 * Converts a source's identity to its key, to and from JSON, and to a hash. The kind travels as
 * its rawValue() word in all of them, so the enum's numeric order does not affect stored data.
 */
#include "video/model/SourceDescriptor.h"

#include "video/model/JsonObjectReader.h"

namespace veltrin {

std::string SourceDescriptor::id() const { return std::string(rawValue(kind)) + "|" + identifier; }

nlohmann::json SourceDescriptor::toJson() const {
    return nlohmann::json{{"kind", std::string(rawValue(kind))}, {"identifier", identifier}, {"displayName", displayName}};
}

SourceDescriptor SourceDescriptor::fromJson(const nlohmann::json& value, const std::string& path) {
    const JsonObjectReader reader(value, path);
    SourceDescriptor descriptor;
    descriptor.kind = reader.enumeration<SourceKind>("kind", sourceKindFromRawValue);
    descriptor.identifier = reader.string("identifier");
    descriptor.displayName = reader.name("displayName");
    return descriptor;
}

}  // namespace veltrin

// Mixes the three fields that operator== compares. Unlike id(), it includes the display name, so
// descriptors with the same id() but different names are distinct keys in a hash container.
size_t std::hash<veltrin::SourceDescriptor>::operator()(const veltrin::SourceDescriptor& descriptor) const noexcept {
    std::hash<std::string_view> text;
    size_t h = text(veltrin::rawValue(descriptor.kind));
    h = h * 31 + text(descriptor.identifier);
    h = h * 31 + text(descriptor.displayName);
    return h;
}
