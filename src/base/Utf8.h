#pragma once
// Checks text that comes from users, files and peers before it reaches a JSON writer or a
// protocol that requires UTF-8 (nlohmann::json throws on invalid sequences), and cleans the
// names that enter from there (a sender's name on the network, a typed channel name, a
// name in a document) before the interface shows them or a document stores them.

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrin {

/// The most bytes a name keeps: the NDI runtime's own limit, and far more than a menu or a
/// card can show.
inline constexpr size_t maxNameBytes = 255;

/// True when `text` is well-formed UTF-8: no stray continuation bytes, no truncated or
/// overlong sequences, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

/// The length of the longest prefix of `text` of at most `maxBytes` bytes that does not end
/// inside a character: the place to cut a well-formed text without breaking a character.
size_t utf8PrefixLength(std::string_view text, size_t maxBytes);

/// `text` as a name: line breaks and tabs become spaces, other control characters (C0, DEL
/// and C1) are dropped, each malformed byte becomes U+FFFD except a character cut short at
/// the end (a name cut at a byte limit), which is dropped, and the result is cut to
/// `maxBytes` at a character boundary. Well-formed names without control characters pass
/// unchanged (up to the limit).
std::string cleanName(std::string_view text, size_t maxBytes = maxNameBytes);

}  // namespace veltrin
