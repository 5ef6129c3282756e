#pragma once
// How a matte model is run, stored by its word.

#include <optional>
#include <string_view>

namespace veltrin {

enum class MatteModelKind {
    modnet,  ///< "modnet": one frame in, one matte out
    rvm,     ///< "rvm": recurrent, its hidden state fed back frame by frame
};

std::string_view rawValue(MatteModelKind kind);
/// The kind whose word is exactly `word` (case-sensitive), or nothing.
std::optional<MatteModelKind> matteModelKindFromRawValue(std::string_view word);

}  // namespace veltrin
