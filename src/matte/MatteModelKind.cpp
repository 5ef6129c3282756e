/*
 * Maps model kinds to stored words and back; a kind missing from rawValue() would be written as
 * "modnet".
 */
#include "matte/MatteModelKind.h"

namespace veltrin {

std::string_view rawValue(MatteModelKind kind) { return kind == MatteModelKind::rvm ? "rvm" : "modnet"; }

std::optional<MatteModelKind> matteModelKindFromRawValue(std::string_view word) {
    if (word == "modnet") return MatteModelKind::modnet;
    if (word == "rvm") return MatteModelKind::rvm;
    return std::nullopt;
}

}  // namespace veltrin
