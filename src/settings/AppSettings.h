#pragma once
// The settings document: every channel, the hotkeys, hidden quick sources, application
// switches and the migration counters.
//
// A plain value. At run time the application state holds the one live document and is its
// only writer; SettingsStore reads and writes it, migrating documents of older builds.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/ChannelSettings.h"
#include "settings/HotkeySettings.h"

namespace veltrin {

struct AppSettings {
    /// Current values of the migration counters; a migration step runs while its counter
    /// is below the current value.
    /// Channels the application runs at most; a document's later channels are not read.
    static constexpr size_t maxChannels = 8;
    static constexpr int64_t currentSharpVersion = 1;
    static constexpr int64_t currentLowLatencyVersion = 1;
    static constexpr int64_t currentBestDefaultsVersion = 6;
    static constexpr int64_t currentMatteTuningVersion = 4;
    static constexpr int64_t currentOutputsVersion = 2;

    /// One channel, ChannelSettings::makeDefault(0); every counter 0.
    AppSettings();

    std::vector<ChannelSettings> channels;  ///< display order; the application runs at most 8
    HotkeySettings hotkeys;
    std::vector<std::string> hiddenQuickSources;  ///< source keys hidden from the quick list
    bool showPreviewAtFullRate = true;            ///< stored and carried
    int64_t matteTuningVersion = 0;
    int64_t lowLatencyVersion = 0;
    int64_t bestDefaultsVersion = 0;
    bool syncAllCameras = false;  ///< one shared output delay for all channels
    int64_t sharpVersion = 0;
    int64_t outputsVersion = 0;
    bool autoReconnect = true;           ///< stored and carried
    double reconnectDelaySeconds = 2.0;  ///< stored and carried

    /// Sets every migration counter to its current value, so no step runs on this document.
    void setCountersCurrent();

    /// Brings a document of an older build up to the current defaults, each step once per
    /// document. True when at least one step ran (even if no value changed).
    bool migrateMatteTuning();

    /// Forces the values every launch starts from: keying on, matte tuning reset, low
    /// latency, no fixed output rate, the mask view replaced by alpha. True when the
    /// channels differ afterwards. Deliberately undoes the user's tuning at each start.
    bool normalizeForLaunch();

    nlohmann::json toJson() const;
    /// Strict reader; throws JsonDecodingError. Stored documents go through SettingsMerge.
    static AppSettings fromJson(const nlohmann::json& value, const std::string& path = {});

    bool operator==(const AppSettings&) const = default;
};

}  // namespace veltrin
