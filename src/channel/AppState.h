#pragma once
// The application state: the one settings document the application runs on, the lists the
// user picks from (sources, models, presets), the global switches and the feedback text
// (toast) of the last action. It is toolkit-neutral: the interface reads the public fields
// and listens to `changed`; it runs on a main queue (a SerialQueue in tests, the window's
// event loop later).
//
// Every change of a channel's settings goes through here: it is stored in the document,
// handed to the running channel at once and saved, at once for adding or removing a channel,
// else 400 ms after the last edit. Every save carries the store's sequence number taken when
// its snapshot was taken, so an older delayed save never replaces a newer document.
//
// A save that fails (a full disk, a folder made read-only) is told once in the toast, in the
// user's language, and the newest document is written again every saveRetryInterval on the
// main queue's clock until a write succeeds; the toast then says it is saved. Quitting
// writes it once more (saveBeforeQuit) and hears why when it still cannot.
//
// It also applies the control requests that arrive over D-Bus (ControlBus) to one channel;
// every value is checked for type and range first.
//
// Threads: everything runs on the state queue, except the delayed saves (a save queue) and
// the rescan's work (the discovery thread), whose results come back to the state queue. Running
// channels are reached through ChannelManager::channel() and Channel's own locks; no
// channel call is made under the manager's lock.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/CallbackList.h"
#include "base/SerialQueue.h"
#include "base/Uuid.h"
#include "channel/ControlBus.h"
#include "channel/HIDKeyMonitor.h"
#include "matte/MatteModelDescriptor.h"
#include "settings/AppSettings.h"
#include "settings/SettingsStore.h"
#include "video/model/SourceDescriptor.h"

namespace veltrin {

class ChannelManager;

class AppState : public std::enable_shared_from_this<AppState> {
public:
    static constexpr size_t maxChannels = AppSettings::maxChannels;
    static constexpr double persistDelay = 0.4;
    /// How long after a failed save the newest document is written again.
    static constexpr double saveRetryInterval = 2.0;
    static constexpr const char* productName = "Veltrin";
    /// The control value "camera" is a channel number; larger ones name no channel.
    static constexpr int64_t maxControlCamera = 1 << 16;

    struct ScanResult {
        std::vector<SourceDescriptor> sources;
        std::vector<MatteModelDescriptor> models;
        std::vector<std::string> modelChains;
    };

    struct Environment {
        std::shared_ptr<SerialQueue> mainQueue;   ///< required
        std::shared_ptr<SerialQueue> workQueue;   ///< delayed saves and rescans; null: a queue of its own
        std::function<void()> installPlugin;      ///< null: ResolumePluginInstaller::installIfMissing()
        /// Source discovery, run on the work queue; null: every kind SourceRegistry::discoverAll()
        /// finds (cameras, frame-sharing servers, the media library, NDI senders), on its own
        /// discovery thread.
        std::function<std::vector<SourceDescriptor>()> discoverSources;
        /// The model files; null: ModelCatalog::available(). Runs on the work queue.
        std::function<std::vector<MatteModelDescriptor>()> listModels;
        bool listenForControl = true;
    };

    /// Loads the settings (at most 8 channels kept in memory; a document that cannot be read
    /// is set aside and the toast says where), clears up after saves that were killed
    /// half-way, and starts listening for control.
    static std::shared_ptr<AppState> create(Environment environment);
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // Published fields: main queue only. Operations call `changed` after they changed any.
    AppSettings settings;
    std::vector<SourceDescriptor> sources;
    std::vector<MatteModelDescriptor> models;
    std::vector<std::string> modelChains;
    std::vector<std::string> presets;
    bool isScanning = false;
    bool globalMatteEnabled = true;
    bool outputsPaused = false;
    std::optional<std::string> toast;
    std::optional<Uuid> selectedChannelID;
    std::string virtualCameraStatus;
    std::shared_ptr<ChannelManager> manager;  ///< set by the start-up once the channels exist
    /// The sources a safe-mode start took off the channels: the settings document loses them,
    /// a show saved in this run keeps them where a channel still has none. Cleared when
    /// another document is opened.
    std::vector<std::pair<Uuid, SourceDescriptor>> sourcesSetAside;
    CallbackList<> changed;

    const std::shared_ptr<SerialQueue>& mainQueue() const { return m_environment.mainQueue; }

    /// Saves the current settings 400 ms from now, unless a later edit or save comes first.
    void persist();
    /// Drops the pending delayed save, if one waits.
    void cancelPendingSave();
    bool hasPendingSave() const;
    /// Writes the pending delayed save now, if one waits, or the document whose save failed
    /// (the application is ending).
    void flushPendingSave();
    /// Cancels the pending delayed save and writes the current settings now.
    void saveNow();
    /// True while the newest document could not be written; a retry waits.
    bool hasUnsavedSettings() const { return m_saveFailure.has_value(); }
    /// Writes what waits (see flushPendingSave); nothing when the settings on disk are the
    /// newest afterwards, else why they are not, in the user's language.
    std::optional<std::string> saveBeforeQuit();

    void addChannel();
    void removeChannel(const Uuid& id);
    void updateChannel(const ChannelSettings& settings);

    /// Two-way access to one channel's settings for a settings panel.
    struct Binding {
        std::function<ChannelSettings()> get;
        std::function<void(const ChannelSettings&)> set;
    };
    std::optional<Binding> binding(const Uuid& id);

    void rescanSources();
    void savePreset(const ChannelSettings& settings, const std::string& name);
    void applyPreset(const std::string& name, const Uuid& channel);
    /// Applies one control request; nothing when the request is missing.
    void handlePluginControl(const std::optional<ControlRequest>& request);

    void setToast(std::string text);
    /// The emergency stop of every output, or its end: flips `outputsPaused`, queues stop() or
    /// start() on every running channel (none before the manager exists) and says so in the
    /// toast. Nothing is saved: the flag is not part of the document.
    void togglePanic();

    // Quick sources and key bindings. Every binding edit keeps the bindings free of conflicts,
    // registers the keys again (once the manager exists) and saves at once.

    /// `sources` without the hidden source keys, in the order of `sources`.
    std::vector<SourceDescriptor> visibleQuickSources() const;
    void hideQuickSource(const std::string& sourceKey);
    /// Clears the hidden list and saves; the keys are not registered again.
    void showAllQuickSources();
    /// A system hotkey for a source: the source keeps no other key, the key acts on no other source.
    void bindHotkey(const std::string& sourceID, uint32_t keyCode, uint32_t modifiers);
    /// A key of an attached keyboard for a source (per channel) or an "action:" id (the key is
    /// taken from everything else). A source's key goes to `channel` when given (the channel a
    /// recording started on), else to the selected channel, else to the first.
    void bindHIDHotkey(const std::string& sourceID, const HIDKeyMonitor::KeyEvent& event,
                       const std::optional<Uuid>& channel = std::nullopt);
    /// Removes the keys of a source on the selected channel and those without channel.
    void clearHotkey(const std::string& sourceID);
    /// The key acting on a source or action on the selected channel, else the default
    /// quick-source key of positions 0 to 8, else nothing.
    std::optional<std::string> hotkeyLabel(const std::string& sourceID, int position) const;
    /// Puts a source (found by its key, hidden ones too) on the selected channel, or the first.
    void switchSelectedChannel(const std::string& sourceID);
    void switchSelectedChannel(const SourceDescriptor& source);
    /// Nothing when the text is no channel's id or the key names no source.
    void switchChannel(const std::string& channelIDString, const std::string& sourceID);

private:
    explicit AppState(Environment environment);
    void syncManager();
    /// Stores `settings` in the document and hands it to the running channel; false when no
    /// channel has its id.
    bool store(const ChannelSettings& settings);
    /// Registers the keys anew and saves the document now.
    void finishBindingEdit();
    std::optional<SourceDescriptor> findSource(const std::string& sourceID) const;
    void switchChannel(const Uuid& id, const SourceDescriptor& source);
    /// Takes the outcome of a save of the snapshot with `sequence` (main queue): a failure is
    /// told once and retried, the write of the newest document after one ends it.
    void noteSaveResult(SettingsStore::SaveResult result, uint64_t sequence, int errorCode);
    void retrySave();

    Environment m_environment;
    TimerHandle m_pendingSave;
    /// While saves fail: the system code of the last failure and the newest failed sequence.
    struct SaveFailure {
        int errorCode = 0;
        uint64_t sequence = 0;
    };
    std::optional<SaveFailure> m_saveFailure;
    TimerHandle m_saveRetry;
    std::unique_ptr<ControlBus> m_control;
};

}  // namespace veltrin
