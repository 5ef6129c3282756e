#pragma once
// Checks text that comes from users, files and peers before it reaches a JSON writer or a
// protocol that requires UTF-8 (nlohmann::json throws on invalid sequences).

#include <string_view>

namespace veltrin {

/// True when `text` is well-formed UTF-8: no stray continuation bytes, no truncated or
/// overlong sequences, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

}  // namespace veltrin
