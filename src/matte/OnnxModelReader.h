#pragma once
// Reads the inputs and outputs of an ONNX model straight from its protobuf bytes, so the
// runtime can describe a model (and reject a malformed file with a reason) before any
// backend parses it. Only the few messages on the way to the graph's inputs and outputs
// are decoded; everything else, weights included, is skipped by length.

#include <optional>
#include <string>
#include <string_view>

#include "matte/ModelRuntime.h"

namespace veltrin {

class OnnxModelReader {
public:
    /// The description, or nothing with `error` set when the bytes are not a well-formed
    /// ONNX model with at least one input and one output. Bounds-checked throughout.
    static std::optional<ModelDescription> describe(std::string_view bytes, std::string* error);
};

}  // namespace veltrin
