#pragma once
// The format a running source really delivers, and whether it honours the preference.

#include <cstdint>
#include <string>

namespace veltrin {

struct ActiveFormat {
    int64_t width = 0;               ///< 0 before the first read-back
    int64_t height = 0;              ///< 0 before the first read-back
    std::string fourCC;              ///< empty before the first read-back
    double frameRate = 0;            ///< 0 before the first read-back
    bool matchedPreference = true;   ///< every member the preference sets is met (rate within 0.5)

    /// A default-constructed value is the empty format (0 x 0, "", 0, matched).
    bool operator==(const ActiveFormat&) const = default;
};

}  // namespace veltrin
