#pragma once
// Every user-visible text is looked up by its exact Vietnamese text.
// (Placeholder until the translation service lands: returns the key unchanged.)

#include <string>
#include <string_view>

namespace veltrin {

class Localization {
public:
    static Localization& shared();
    /// The text for `key` in the current language. [[thread_safe]]
    std::string string(std::string_view key) const;
};

}  // namespace veltrin
