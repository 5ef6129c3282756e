#pragma once
// Reads the inputs and outputs of an ONNX model straight from its protobuf bytes, so the
// runtime can describe a model (and reject a malformed file with a reason) before any
// backend parses it. Only the few messages on the way to the graph's inputs and outputs
// are decoded, with the weights' sizes and the operator attributes a backend would divide
// or multiply by (convolution groups, windows and strides, resize scales and sizes);
// everything else is skipped by length.

#include <optional>
#include <string>
#include <string_view>

#include "matte/ModelRuntime.h"

namespace veltrin {

class OnnxModelReader {
public:
    /// The largest side a model may declare for an input or make by a resize.
    static constexpr int64_t maxDimension = 8192;
    /// The most elements one input may declare (a 4K picture in three planes fits twice).
    static constexpr size_t maxInputElements = size_t(1) << 26;

    /// The description, or nothing with `error` set when the bytes are not a well-formed
    /// ONNX model with at least one input and one output, or declare what no backend can
    /// survive (see above; inputs above maxDimension or maxInputElements). Bounds-checked
    /// throughout.
    static std::optional<ModelDescription> describe(std::string_view bytes, std::string* error);
};

}  // namespace veltrin
