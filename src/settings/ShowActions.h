#pragma once
// The save, save-as and open commands of the main window and the menus: they run the file
// panels, write or read the show package and report the outcome as a toast.
//
// The window's panels and the application core are reached through the small interfaces
// below, which the user interface and the application state implement; this library sits
// below both. Everything here runs on the main thread.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Uuid.h"
#include "settings/AppSettings.h"

namespace veltrin {

/// A save panel: folder creation allowed, any name and type may be given.
struct ShowSavePanelRequest {
    std::string title;
    std::string suggestedName;
    std::filesystem::path startFolder;
    std::string message;
};

/// An open panel: exactly one item, which may be a file or a folder.
struct ShowOpenPanelRequest {
    std::string title;
    std::filesystem::path startFolder;
    std::string message;
};

class ShowFilePanels {
public:
    virtual ~ShowFilePanels() = default;
    /// The chosen place, or nothing when the user cancelled.
    virtual std::optional<std::filesystem::path> runSavePanel(const ShowSavePanelRequest& request) = 0;
    virtual std::optional<std::filesystem::path> runOpenPanel(const ShowOpenPanelRequest& request) = 0;
};

/// What the show commands read and change of the application state.
class ShowAppState {
public:
    virtual ~ShowAppState() = default;
    virtual const AppSettings& settings() const = 0;
    /// Replaces the running configuration (the published settings).
    virtual void setSettings(const AppSettings& settings) = 0;
    virtual void setToast(const std::string& text) = 0;
    virtual void setSelectedChannelID(std::optional<Uuid> id) = 0;
    /// Drops the pending delayed save of earlier edits, if there is one.
    virtual void cancelPersistTask() = 0;
    /// Hands the document's "sync all cameras" switch to the process's sync clock.
    virtual void setSyncClockShared(bool on) = 0;
    /// Writes the settings document now (after cancelPersistTask()); the application state
    /// tells the user of a failure and retries.
    virtual void saveSettings();
    /// The sources a safe-mode start took off channels that still have none: a saved show
    /// keeps them, since safe mode only avoids opening them in this run.
    virtual std::vector<std::pair<Uuid, SourceDescriptor>> sourcesSetAside() const { return {}; }
};

class ShowHotkeyManager {
public:
    virtual ~ShowHotkeyManager() = default;
    /// Unregisters every hotkey and registers those of `settings` for `channelCount` channels.
    virtual void apply(const HotkeySettings& settings, size_t channelCount) = 0;
};

class ShowChannelManager {
public:
    virtual ~ShowChannelManager() = default;
    /// Stops, updates and starts running channels so that they follow `channels`.
    virtual void syncChannels(const std::vector<ChannelSettings>& channels) = 0;
    virtual ShowHotkeyManager& hotkeys() = 0;
};

class ShowActions {
public:
    /// Save (`forceNew` false: into the current show when there is one) and save-as.
    static void save(ShowAppState& state, ShowFilePanels& panels, bool forceNew);
    /// Lets the user choose a package and makes it the running configuration. Without a
    /// manager (before it exists at start-up) channels and hotkeys are left alone.
    static void open(ShowAppState& state, ShowChannelManager* manager, ShowFilePanels& panels);
};

}  // namespace veltrin
