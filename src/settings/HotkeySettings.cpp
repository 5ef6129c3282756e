/*
 * Converts the hotkey settings to JSON and back, handing each user binding to SourceHotkey for its
 * own conversion. Key codes and modifiers travel as plain unsigned numbers, and nothing here
 * checks two bindings for the same key.
 */
#include "settings/HotkeySettings.h"

#include "video/model/JsonObjectReader.h"
#include "video/model/JsonObjectWriter.h"

namespace veltrin {

nlohmann::json HotkeySettings::toJson() const {
    JsonObjectWriter w("HotkeySettings");
    // Made an array explicitly: a default json value is null, and with no bindings it would be
    // written as null instead of an empty list.
    nlohmann::json bindings = nlohmann::json::array();
    for (const SourceHotkey& binding : sourceBindings) bindings.push_back(binding.toJson());
    w.putJson("sourceBindings", std::move(bindings));
    w.putBool("bindToKeyboard", bindToKeyboard);
    w.putUInt32("toggleAllKeyCode", toggleAllKeyCode);
    w.putUInt32("toggleAllModifiers", toggleAllModifiers);
    w.putUInt32Array("toggleChannelBaseKeyCode", toggleChannelBaseKeyCode);
    w.putUInt32("toggleChannelModifiers", toggleChannelModifiers);
    w.putUInt32("panicKeyCode", panicKeyCode);
    w.putUInt32("panicModifiers", panicModifiers);
    return w.take();
}

HotkeySettings HotkeySettings::fromJson(const nlohmann::json& value, const std::string& path) {
    const JsonObjectReader r(value, path);
    HotkeySettings h;
    // The binding reader is passed as a function and applied to the list's elements, so their
    // order, which equality also compares, matches the document.
    h.sourceBindings = r.records("sourceBindings", SourceHotkey::fromJson);
    h.bindToKeyboard = r.boolean("bindToKeyboard");
    h.toggleAllKeyCode = r.uint32("toggleAllKeyCode");
    h.toggleAllModifiers = r.uint32("toggleAllModifiers");
    h.toggleChannelBaseKeyCode = r.uint32Array("toggleChannelBaseKeyCode");
    h.toggleChannelModifiers = r.uint32("toggleChannelModifiers");
    h.panicKeyCode = r.uint32("panicKeyCode");
    h.panicModifiers = r.uint32("panicModifiers");
    return h;
}

}  // namespace veltrin
