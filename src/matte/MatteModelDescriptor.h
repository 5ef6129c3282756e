#pragma once
// What a model file is, as guessed from its name: its kind, input size and the names of
// its picture, matte and state tensors. Its identity (id()) is the file name; two
// descriptors are equal when all seven fields are.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matte/MatteModelKind.h"

namespace veltrin {

struct MatteModelDescriptor {
    std::string fileName;  ///< as found on disk, with its extension
    MatteModelKind kind = MatteModelKind::modnet;
    int size = 0;  ///< side in pixels of the square input the model expects
    std::string imageInputName;
    std::string alphaOutputName;
    std::vector<std::string> recurrentInputNames;   ///< in feeding order; empty for single-frame models
    std::vector<std::string> recurrentOutputNames;  ///< in the order of the inputs they feed

    const std::string& id() const { return fileName; }

    /// An object with the field names as keys, `kind` by its word.
    nlohmann::json toJson() const;
    /// Strict reading: every key present with the right type and a known kind; else nothing.
    static std::optional<MatteModelDescriptor> fromJson(const nlohmann::json& json);

    friend bool operator==(const MatteModelDescriptor&, const MatteModelDescriptor&) = default;
};

}  // namespace veltrin

template <>
struct std::hash<veltrin::MatteModelDescriptor> {
    size_t operator()(const veltrin::MatteModelDescriptor& descriptor) const noexcept;
};
