#pragma once
// The global hotkeys of the settings document: the fixed toggle-all, per-channel toggle and
// panic keys, and the user's own bindings.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/SourceHotkey.h"

namespace veltrin {

struct HotkeySettings {
    std::vector<SourceHotkey> sourceBindings;
    bool bindToKeyboard = true;             ///< stored and carried
    uint32_t toggleAllKeyCode = 11;         ///< the B key
    uint32_t toggleAllModifiers = 0x900;    ///< command and option
    /// Element i toggles channel i; keys exist only for the first min(size, channel count).
    std::vector<uint32_t> toggleChannelBaseKeyCode{18, 19, 20, 21};  ///< the digit keys 1 to 4
    uint32_t toggleChannelModifiers = 0x900;
    uint32_t panicKeyCode = 53;             ///< Escape
    uint32_t panicModifiers = 0x900;

    nlohmann::json toJson() const;
    /// Strict: every member required; throws JsonDecodingError.
    static HotkeySettings fromJson(const nlohmann::json& value, const std::string& path = {});

    bool operator==(const HotkeySettings&) const = default;
};

}  // namespace veltrin
