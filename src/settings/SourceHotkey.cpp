/*
 * Stores a hotkey binding as a JSON object and reads it back. The nine member names are spelled
 * out once in each direction and must match, so a member added to toJson needs its counterpart in
 * fromJson.
 */
#include "settings/SourceHotkey.h"

#include "video/model/JsonObjectReader.h"
#include "video/model/JsonObjectWriter.h"

namespace veltrin {

nlohmann::json SourceHotkey::toJson() const {
    JsonObjectWriter w("SourceHotkey");
    w.putString("sourceID", sourceID);
    w.putUInt32("keyCode", keyCode);
    w.putUInt32("modifiers", modifiers);
    w.putOptionalUInt32("hidUsagePage", hidUsagePage);
    w.putOptionalUInt32("hidUsage", hidUsage);
    w.putOptionalUInt32("hidModifiers", hidModifiers);
    w.putOptionalString("deviceKey", deviceKey);
    w.putOptionalString("deviceName", deviceName);
    w.putOptionalString("channelID", channelID);
    return w.take();
}

// Does not check that hidUsagePage and hidUsage come together: a binding with just one of them
// loads as it is and counts as a system hotkey.
SourceHotkey SourceHotkey::fromJson(const nlohmann::json& value, const std::string& path) {
    const JsonObjectReader r(value, path);
    SourceHotkey h;
    h.sourceID = r.string("sourceID");
    h.keyCode = r.uint32("keyCode");
    h.modifiers = r.uint32("modifiers");
    h.hidUsagePage = r.optionalUInt32("hidUsagePage");
    h.hidUsage = r.optionalUInt32("hidUsage");
    h.hidModifiers = r.optionalUInt32("hidModifiers");
    h.deviceKey = r.optionalString("deviceKey");
    h.deviceName = r.optionalString("deviceName");
    h.channelID = r.optionalString("channelID");
    return h;
}

}  // namespace veltrin
