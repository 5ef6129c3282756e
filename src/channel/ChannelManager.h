#pragma once
// Owns the running channels of the application and keeps them in line with the channel
// list of the settings document: syncChannels() stops the channels no longer listed, hands
// every listed running channel its settings, and makes and starts the missing ones. It also
// holds the renderer choice, the virtual-camera hub and the global-hotkey service, and fans
// user nudges (start the channels without picture, retry waiting ones) out to every channel.
// It is the only receiver of the hotkey service's keys: each press becomes one task on the
// main queue that toggles mattes, switches sources through the application state, or stops
// and starts every channel (HotkeyActions.cpp).
//
// Lifecycle: made once by the start-up and kept for the life of the process; at the end of
// the process the channels are not stopped. A channel is in the map from its creation until
// a sync no longer lists it; a removed channel is stopped, and its last reference goes on its
// own work queue after the stop has run there, so that a sync never waits for a channel that
// is busy (loading an engine, say). Until then it is listed by draining(); its end is
// reported as a change of the application state. Channels on manual queues (tests) are
// drained inline. A channel that cannot be made leaves no entry (the next sync
// tries again) and a toast; the other channels go on.
//
// Threads: syncChannels(), the fan-outs and connectVirtualCameras() run on the main queue.
// `m_lock` guards the map for its whole run in syncChannels() (creation and queuing only: the
// channels do their slow work on their own queues); channel() and channels() copy under it
// for any thread. The performance notification is posted after the lock is released, since
// its observers may call back into the manager. Statistics come from the channels' work
// queues and are moved to the main queue before they reach the StatsStore.
//
// Errors: create() throws SourceError(runtimeFailure) when no renderer backend can be made.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/NotificationCenter.h"
#include "base/SerialQueue.h"
#include "base/Uuid.h"
#include "channel/Channel.h"
#include "channel/HotkeyManager.h"
#include "settings/ChannelSettings.h"
#include "settings/HotkeySettings.h"

namespace veltrin {

class AppState;
class PerformanceProfile;
class RenderBackend;
class StatsStore;
class VirtualCameraHub;

/// What the manager needs of the global-hotkey service.
class HotkeyService {
public:
    virtual ~HotkeyService() = default;
    /// Drops every registration and registers `settings` anew for `channelCount` channels.
    virtual void apply(const HotkeySettings& settings, int channelCount) = 0;
    /// The receiver of every triggered key, called on the main queue; a service without keys
    /// ignores it.
    virtual void setOnTrigger(std::function<void(const HotkeyManager::Action&)> receiver) { (void)receiver; }
};

class ChannelManager {
public:
    struct Environment {
        std::shared_ptr<SerialQueue> mainQueue;  ///< required
        /// null: makeRenderBackend(); the manager fails when it gives no working backend.
        std::function<std::shared_ptr<RenderBackend>()> makeRenderer;
        /// What every new channel runs on; null: the process's services.
        std::function<Channel::Environment()> channelEnvironment;
        PerformanceProfile* profile = nullptr;      ///< null: PerformanceProfile::shared()
        NotificationCenter* center = nullptr;       ///< null: NotificationCenter::shared()
        StatsStore* stats = nullptr;                ///< null: StatsStore::shared()
        std::shared_ptr<VirtualCameraHub> hub;      ///< null: a hub on the system's devices
        std::unique_ptr<HotkeyService> hotkeys;     ///< null: no global hotkeys
        /// Told on the main queue whether any channel runs, each time that changes (the
        /// start-up holds the machine awake with it); null: nobody is told.
        std::function<void(bool anyRunning)> keepAwake;
    };

    /// Throws SourceError(runtimeFailure) when no renderer backend can be made.
    static std::shared_ptr<ChannelManager> create(std::weak_ptr<AppState> state, Environment environment);
    ~ChannelManager();
    ChannelManager(const ChannelManager&) = delete;
    ChannelManager& operator=(const ChannelManager&) = delete;

    void syncChannels(const std::vector<ChannelSettings>& list);
    void startDisconnected();
    void retryWaiting();
    /// Tells keepAwake whether any channel runs, when that changed since it was last told.
    /// Called after every sync and after channels were stopped or started together.
    void noteRunning();
    /// Camera access arrived late: restarts the channels that wait for it, never one the user
    /// or a panic stopped.
    void cameraPermissionGranted();
    /// Connects the hub to the virtual-camera devices and reports the count as the state's
    /// virtual-camera status.
    void connectVirtualCameras();

    /// The running channel with that id, or null. [[thread_safe]]
    ChannelRef channel(const Uuid& id) const;
    /// Every running channel. [[thread_safe]]
    std::vector<ChannelRef> channels() const;
    /// The removed channels whose work is still ending, oldest first. [[thread_safe]]
    std::vector<Uuid> draining() const;

    HotkeyService& hotkeys() { return *m_hotkeys; }
    VirtualCameraHub& virtualCameraHub() { return *m_hub; }
    const std::string& rendererName() const { return m_rendererName; }

private:
    ChannelManager(std::weak_ptr<AppState> state, Environment environment, std::string rendererName);
    void toast(std::string text);
    /// Performs a key's action in a task of its own on the main queue; nothing once the
    /// application state has gone.
    static void handleHotkey(std::shared_ptr<ChannelManager> self, const HotkeyManager::Action& action);
    void performHotkey(AppState& state, const HotkeyManager::Action& action);
    /// Flips the matte flag of channel `position` in the document and in its running copy.
    void setChannelMatte(AppState& state, size_t position, bool enabled);
    /// Queues `work` on every channel's work queue, holding the channel weakly.
    void fanOut(void (Channel::*work)());
    /// Lets a stopped, removed channel go once its queue has run the stop, without waiting.
    void drain(ChannelRef channel);

    const std::weak_ptr<AppState> m_state;
    Environment m_environment;
    NotificationCenter& m_center;
    PerformanceProfile& m_profile;
    StatsStore& m_stats;
    std::shared_ptr<VirtualCameraHub> m_hub;
    std::unique_ptr<HotkeyService> m_hotkeys;
    const std::string m_rendererName;
    std::optional<bool> m_toldRunning;  // main queue only

    mutable std::mutex m_lock;
    std::map<Uuid, ChannelRef> m_channels;  // guarded by m_lock
    /// Shared with the drains in flight, which may end after the manager.
    struct Draining {
        std::mutex lock;
        std::vector<Uuid> ids;  // guarded by lock
    };
    std::shared_ptr<Draining> m_draining = std::make_shared<Draining>();
};

}  // namespace veltrin
