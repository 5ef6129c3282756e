/*
 * Builds the starting settings document and converts it to and from JSON. toJson and fromJson
 * mirror each other key by key and leave channels and hotkeys to their own converters, so a new
 * field has to be added to both. The migration counters travel as plain integers; no migration
 * runs here.
 */
#include "settings/AppSettings.h"

#include "video/model/JsonObjectReader.h"
#include "video/model/JsonObjectWriter.h"

namespace veltrin {

// The counters keep their initial 0, so a new document still counts as unmigrated until
// setCountersCurrent is called.
AppSettings::AppSettings() : channels{ChannelSettings::makeDefault(0)} {}

// Changes no channel value. A newly added counter must be set here too, or its step would still
// run on the document.
void AppSettings::setCountersCurrent() {
    matteTuningVersion = currentMatteTuningVersion;
    lowLatencyVersion = currentLowLatencyVersion;
    bestDefaultsVersion = currentBestDefaultsVersion;
    sharpVersion = currentSharpVersion;
    outputsVersion = currentOutputsVersion;
}

nlohmann::json AppSettings::toJson() const {
    JsonObjectWriter w("AppSettings");
    nlohmann::json list = nlohmann::json::array();
    for (const ChannelSettings& channel : channels) list.push_back(channel.toJson());
    w.putJson("channels", std::move(list));
    w.putJson("hotkeys", hotkeys.toJson());
    w.putStringArray("hiddenQuickSources", hiddenQuickSources);
    w.putBool("showPreviewAtFullRate", showPreviewAtFullRate);
    w.putInteger("matteTuningVersion", matteTuningVersion);
    w.putInteger("lowLatencyVersion", lowLatencyVersion);
    w.putInteger("bestDefaultsVersion", bestDefaultsVersion);
    w.putBool("syncAllCameras", syncAllCameras);
    w.putInteger("sharpVersion", sharpVersion);
    w.putInteger("outputsVersion", outputsVersion);
    w.putBool("autoReconnect", autoReconnect);
    w.putDouble("reconnectDelaySeconds", reconnectDelaySeconds, 2.0);
    return w.take();
}

AppSettings AppSettings::fromJson(const nlohmann::json& value, const std::string& path) {
    const JsonObjectReader r(value, path);
    AppSettings s;
    // Replaces the default channel that the constructor put in, so it does not survive next to the
    // stored ones.
    s.channels = r.records("channels", ChannelSettings::fromJson);
    // The nested reader receives its own path, so it knows its place in the whole document.
    s.hotkeys = HotkeySettings::fromJson(r.member("hotkeys"), r.pathOf("hotkeys"));
    s.hiddenQuickSources = r.stringArray("hiddenQuickSources");
    s.showPreviewAtFullRate = r.boolean("showPreviewAtFullRate");
    s.matteTuningVersion = r.integer("matteTuningVersion");
    s.lowLatencyVersion = r.integer("lowLatencyVersion");
    s.bestDefaultsVersion = r.integer("bestDefaultsVersion");
    s.syncAllCameras = r.boolean("syncAllCameras");
    s.sharpVersion = r.integer("sharpVersion");
    s.outputsVersion = r.integer("outputsVersion");
    s.autoReconnect = r.boolean("autoReconnect");
    s.reconnectDelaySeconds = r.float64("reconnectDelaySeconds");
    return s;
}

}  // namespace veltrin
