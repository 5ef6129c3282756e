#pragma once
// Texts that hold a count ("%@ kênh dùng chung"): the noun agrees with the number in the
// interface language ("1 channel", "2 channels"). The translation table keeps, beside an
// entry's plain text (the "other" form), the forms its language gives other counts; the
// caller still fills the count in with formatText.
//
// Threading: like Localization::string(), callable from any thread. [[thread_safe]]

#include <cstdint>
#include <string>
#include <string_view>

namespace veltrin {

/// The text for `key` in the current language, in the form its noun takes for `count`.
std::string lookedUpCount(std::string_view key, uint64_t count);

}  // namespace veltrin
