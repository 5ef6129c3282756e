#pragma once
// The identity of one video source, as channel settings, show documents, quick sources and
// hotkeys store it. A plain value: equal when kind, identifier and display name are equal.

#include <cstddef>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "video/model/SourceKind.h"

namespace veltrin {

struct SourceDescriptor {
    SourceKind kind = SourceKind::avfoundation;
    std::string identifier;   ///< stable within the kind; for media, the file's path
    std::string displayName;  ///< shown to the user and quoted in messages

    /// The source key: the kind's word, "|", then the identifier, nothing escaped. Two
    /// descriptors that differ only in display name share it: they name the same source.
    std::string id() const;

    /// {"kind", "identifier", "displayName"}, always all three.
    nlohmann::json toJson() const;
    /// Requires all three members as strings and a known kind word; throws JsonDecodingError.
    static SourceDescriptor fromJson(const nlohmann::json& value, const std::string& path = {});

    bool operator==(const SourceDescriptor&) const = default;
};

}  // namespace veltrin

template <>
struct std::hash<veltrin::SourceDescriptor> {
    size_t operator()(const veltrin::SourceDescriptor& descriptor) const noexcept;
};
