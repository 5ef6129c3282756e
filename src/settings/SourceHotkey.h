#pragma once
// One user hotkey binding. A binding with both hidUsagePage and hidUsage is a key of an
// attached keyboard; otherwise it is a system hotkey made of keyCode and modifiers (key
// codes and modifier bits of the stored hotkey format: command 0x100, shift 0x200, option
// 0x800, control 0x1000).

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace veltrin {

struct SourceHotkey {
    /// A source key ("ndi|Studio (Cam 1)") or an action: "action:toggleAll", "action:panic",
    /// "action:channel:" followed by the channel index.
    std::string sourceID;
    uint32_t keyCode = 0;
    uint32_t modifiers = 0;
    std::optional<uint32_t> hidUsagePage;
    std::optional<uint32_t> hidUsage;
    std::optional<uint32_t> hidModifiers;
    std::optional<std::string> deviceKey;   ///< identity of the keyboard device
    std::optional<std::string> deviceName;  ///< its display name
    std::optional<std::string> channelID;   ///< the channel a per-channel binding belongs to

    /// Absent optional members are left out, never written as null.
    nlohmann::json toJson() const;
    /// sourceID, keyCode and modifiers required; the rest may be absent or null.
    static SourceHotkey fromJson(const nlohmann::json& value, const std::string& path = {});

    bool operator==(const SourceHotkey&) const = default;
};

}  // namespace veltrin
