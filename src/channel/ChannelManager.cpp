/*
 * Turns a list of channel settings into live Channel objects and passes later requests on to them.
 * A sync compares the list with the map under one lock: it queues stops, applies updates and
 * starts new channels, then posts notifications and drains removed channels after unlocking. Other
 * requests copy the channel references and queue work on each channel's own queue. Results travel
 * back as tasks on the main queue, which reach the application state through a weak pointer and do
 * nothing once it is gone. The map lock isn't recursive, so code holding it must not call
 * channel(), channels() or noteRunning().
 */
#include "channel/ChannelManager.h"

#include <algorithm>
#include <set>

#include "base/SystemLog.h"
#include "base/TextFormat.h"
#include "channel/AppState.h"
#include "channel/StatsStore.h"
#include "i18n/Localization.h"
#include "pipeline/PerformanceProfile.h"
#include "render/RenderBackend.h"
#include "video/SourceError.h"
#include "video/V4l2Device.h"
#include "video/VirtualCameraHub.h"

namespace veltrin {

namespace {

// Fills the place of a missing hotkey service, so m_hotkeys is never null and callers needn't test
// it. The inherited setOnTrigger() ignores its receiver.
class NoHotkeys final : public HotkeyService {
public:
    void apply(const HotkeySettings&, int) override {}
};

}  // namespace

std::shared_ptr<ChannelManager> ChannelManager::create(std::weak_ptr<AppState> state, Environment environment) {
    // A renderer, not a particular device: the channels composite on whichever backend works.
    std::shared_ptr<RenderBackend> backend;
    // An exception is only logged here. The backend then stays null and the check below reports
    // it, so both kinds of failure end in the same SourceError.
    try {
        backend = environment.makeRenderer ? environment.makeRenderer() : makeRenderBackend();
    } catch (const std::exception& e) {
        SystemLog::write(std::string("renderer: ") + e.what());
    }
    // A backend that can't make a queue counts as unusable. The manager itself keeps only the name
    // of the one that passes.
    if (!backend || !backend->makeQueue()) {
        SystemLog::write("không tạo được renderer");
        throw SourceError(SourceError::Kind::runtimeFailure);
    }
    SystemLog::write("renderer = " + backend->name());
    std::shared_ptr<ChannelManager> manager(new ChannelManager(std::move(state), std::move(environment), backend->name()));
    // The manager is the keys' only receiver; held weakly, so the keys never keep it alive.
    std::weak_ptr<ChannelManager> weak = manager;
    manager->m_hotkeys->setOnTrigger([weak](const HotkeyManager::Action& action) {
        if (auto alive = weak.lock()) handleHotkey(std::move(alive), action);
    });
    return manager;
}

// Null entries fall back to the shared services or to new objects. The hotkey service is moved out
// of m_environment, so from here on it must be reached through m_hotkeys.
ChannelManager::ChannelManager(std::weak_ptr<AppState> state, Environment environment, std::string rendererName)
    : m_state(std::move(state)),
      m_environment(std::move(environment)),
      m_center(m_environment.center ? *m_environment.center : NotificationCenter::shared()),
      m_profile(m_environment.profile ? *m_environment.profile : PerformanceProfile::shared()),
      m_stats(m_environment.stats ? *m_environment.stats : StatsStore::shared()),
      m_hub(m_environment.hub ? m_environment.hub : std::make_shared<VirtualCameraHub>(V4l2Device::system())),
      m_hotkeys(m_environment.hotkeys ? std::move(m_environment.hotkeys) : std::make_unique<NoHotkeys>()),
      m_rendererName(std::move(rendererName)) {}

ChannelManager::~ChannelManager() {
    std::map<Uuid, ChannelRef> channels;
    {
        std::lock_guard guard(m_lock);
        // The map is emptied under the lock and the channels are stopped outside it, because
        // stopAndDrain() waits for each queue in turn.
        channels.swap(m_channels);
    }
    for (auto& [id, channel] : channels) channel->stopAndDrain();
}

void ChannelManager::syncChannels(const std::vector<ChannelSettings>& list) {
    bool profileChanged = false;
    std::vector<ChannelRef> removed;
    {
        std::lock_guard guard(m_lock);
        // An empty list still counts as one channel. The result is kept so that the notification
        // can be posted after the lock is released.
        profileChanged = m_profile.setMatteChannels(std::max(1, int(list.size())));

        std::set<Uuid> listed;
        for (const auto& entry : list) listed.insert(entry.id);
        for (auto it = m_channels.begin(); it != m_channels.end();) {
            if (listed.count(it->first)) {
                ++it;
                continue;
            }
            // This only queues the stop, so the lock isn't held while a busy channel finishes. The
            // reference moves to `removed` and is dealt with after unlocking.
            it->second->stop();
            removed.push_back(std::move(it->second));
            it = m_channels.erase(it);
        }

        // Updates run before the creations below, so a new channel isn't given the same settings
        // twice.
        for (const auto& entry : list) {
            const auto found = m_channels.find(entry.id);
            if (found != m_channels.end()) found->second->update(entry);
        }

        for (const auto& entry : list) {
            // Also covers an id listed twice: the first entry creates the channel and the second
            // is skipped.
            if (m_channels.count(entry.id)) continue;
            ChannelRef channel;
            try {
                Channel::Environment environment =
                    m_environment.channelEnvironment ? m_environment.channelEnvironment() : Channel::Environment{};
                channel = Channel::create(entry, std::move(environment));
            } catch (...) {
                toast(formatText(Localization::shared().string("Không tạo được kênh: %@"),
                                 {describeSourceFailure(std::current_exception())}));
                continue;
            }
            const Uuid id = entry.id;
            // The handler captures the queue, the store and the id, not the manager, because a
            // channel may still report after the manager has gone. The store must therefore
            // outlive the channels.
            const auto mainQueue = m_environment.mainQueue;
            StatsStore* stats = &m_stats;
            channel->setOnStats([mainQueue, stats, id](const ChannelStats& figures) {
                // The figures are copied into the task, so the work queue can go on changing its
                // own while the main queue reads these.
                mainQueue->async([stats, id, figures] { stats->model(id)->setStats(figures); });
            });
            m_channels.emplace(id, channel);
            channel->start();
        }
    }
    // Observers of the profile (every channel) may call back into the manager.
    if (profileChanged) m_center.post(PerformanceProfile::changed);
    for (auto& channel : removed) drain(std::move(channel));
    noteRunning();
}

void ChannelManager::noteRunning() {
    if (!m_environment.keepAwake) return;
    bool anyRunning = false;
    {
        std::lock_guard guard(m_lock);
        for (const auto& [id, channel] : m_channels) anyRunning = anyRunning || channel->isWantedRunning();
    }
    // m_toldRunning starts empty and an empty optional equals neither value, so the first call
    // reports even when nothing runs. Later calls report only a change.
    if (m_toldRunning == anyRunning) return;
    m_toldRunning = anyRunning;
    m_environment.keepAwake(anyRunning);
}

// Expects a channel whose stop is already queued. A manual queue wouldn't run by itself, so it is
// emptied here instead.
void ChannelManager::drain(ChannelRef channel) {
    if (channel->isManuallyQueued()) {
        channel->stopAndDrain();
        return;
    }
    const Uuid id = channel->id();
    {
        std::lock_guard guard(m_draining->lock);
        // The id is recorded before the item is queued; otherwise a fast queue could erase it
        // before it was added.
        m_draining->ids.push_back(id);
    }
    // The stop is queued already (syncChannels stopped it); this item runs after it, and the
    // channel's last reference goes with the item, on the channel's own queue.
    const auto queue = channel->workQueue();
    // Captures no manager, only shared or weak state, so the item can finish after the manager is
    // gone. It is mutable because it resets its own captured reference.
    queue->async([channel = std::move(channel), draining = m_draining, id, mainQueue = m_environment.mainQueue,
                  weakState = m_state]() mutable {
        // The reference is dropped before the id is erased, so draining() goes on listing the
        // channel while its destruction runs here.
        channel.reset();
        {
            std::lock_guard guard(draining->lock);
            std::erase(draining->ids, id);
        }
        mainQueue->async([weakState] {
            if (auto state = weakState.lock()) state->changed.callAll();
        });
    });
}

std::vector<Uuid> ChannelManager::draining() const {
    std::lock_guard guard(m_draining->lock);
    return m_draining->ids;
}

void ChannelManager::fanOut(void (Channel::*work)()) {
    // channels() returns a copy, so the map lock isn't held while the work is queued.
    for (const auto& channel : channels()) {
        std::weak_ptr<Channel> weak = channel;
        channel->workQueue()->async([weak, work] {
            if (auto alive = weak.lock()) ((*alive).*work)();
        });
    }
}

void ChannelManager::startDisconnected() { fanOut(&Channel::startIfDisconnected); }

void ChannelManager::retryWaiting() { fanOut(&Channel::retryNow); }

void ChannelManager::cameraPermissionGranted() { fanOut(&Channel::cameraPermissionGranted); }

void ChannelManager::connectVirtualCameras() {
    // The count is taken on the caller's thread and only the result goes into the task. With no
    // device connected the status shows the setup hint, and with 2 it shows the text with "2"
    // filled in.
    const int connected = m_hub->connectAll();
    std::weak_ptr<AppState> state = m_state;
    m_environment.mainQueue->async([state, connected] {
        auto alive = state.lock();
        if (!alive) return;
        const Localization& texts = Localization::shared();
        alive->virtualCameraStatus =
            connected < 1 ? VirtualCameraHub::setupHint()
                          : formatText(texts.string("Đã kết nối %@ thiết bị ảo"), {std::to_string(connected)});
        alive->changed.callAll();
    });
}

ChannelRef ChannelManager::channel(const Uuid& id) const {
    std::lock_guard guard(m_lock);
    const auto found = m_channels.find(id);
    // The caller gets a shared reference, so the channel stays alive for it even if a sync removes
    // it from the map meanwhile.
    return found == m_channels.end() ? nullptr : found->second;
}

std::vector<ChannelRef> ChannelManager::channels() const {
    std::lock_guard guard(m_lock);
    std::vector<ChannelRef> list;
    for (const auto& [id, channel] : m_channels) list.push_back(channel);
    return list;
}

// Can be called with m_lock held, as syncChannels() does, because it only queues a task and
// touches the application state later.
void ChannelManager::toast(std::string text) {
    std::weak_ptr<AppState> state = m_state;
    m_environment.mainQueue->async([state, text = std::move(text)] {
        if (auto alive = state.lock()) alive->setToast(text);
    });
}

}  // namespace veltrin
