#include "ui/CoreBridge.h"

#include <QPointer>
#include <mutex>

#include "channel/ChannelManager.h"
#include "channel/StatsStore.h"
#include "channel/SystemStatus.h"
#include "ui/MainQueue.h"

namespace veltrin::ui {

/// One channel's statistics on their way to the GUI thread.
struct CoreBridge::Feed {
    std::shared_ptr<ChannelStatsModel> model;
    std::shared_ptr<ChannelFigures> figures;
    CallbackList<>::Id observer = 0;
    /// Set while a delivery waits in Qt's queue; shared with the model's callback.
    std::shared_ptr<std::atomic<bool>> pending = std::make_shared<std::atomic<bool>>(false);
};

struct CoreBridge::StateMailbox {
    std::mutex lock;
    StateCopy latest;  // guarded by lock
    std::atomic<bool> pending{false};
};

namespace {

// Bridges by state, GUI thread only. Weak: the bridge's owners decide how long it lives.
std::map<const AppState*, std::weak_ptr<CoreBridge>>& bridges() {
    static auto* map = new std::map<const AppState*, std::weak_ptr<CoreBridge>>;
    return *map;
}

// Posts `deliver` to the GUI thread unless a delivery posted earlier has not run yet: that one
// will read the newest value. Runs on the core's thread. `deliver` clears `pending` before it
// reads, so that a report landing during the read posts again.
void postOnce(std::atomic<bool>& pending, std::function<void()> deliver) {
    if (pending.exchange(true)) return;
    MainQueue::post(std::move(deliver));
}

}  // namespace

std::shared_ptr<CoreBridge> CoreBridge::of(const std::shared_ptr<AppState>& state) {
    auto& known = bridges();
    for (auto it = known.begin(); it != known.end();) it = it->second.expired() ? known.erase(it) : std::next(it);
    if (auto existing = known[state.get()].lock()) return existing;
    auto bridge = std::make_shared<CoreBridge>(state, StatsStore::shared());
    known[state.get()] = bridge;
    return bridge;
}

CoreBridge::CoreBridge(std::shared_ptr<AppState> state, StatsStore& stats) : m_state(std::move(state)), m_stats(stats) {
    // The guard is made here, on the GUI thread; the core only copies it, and it is read only
    // on the GUI thread, where the bridge is destroyed.
    const QPointer<CoreBridge> guard(this);
    m_mailbox = std::make_shared<StateMailbox>();
    m_copy = read([](AppState& state) { return copyOf(state); });
    // Called on the state queue, right after the change.
    m_stateObserver = m_state->changed.add([guard, mailbox = m_mailbox, weak = std::weak_ptr(m_state)] {
        const auto state = weak.lock();
        if (!state) return;
        {
            StateCopy copy = copyOf(*state);
            std::lock_guard hold(mailbox->lock);
            mailbox->latest = std::move(copy);
        }
        postOnce(mailbox->pending, [guard, mailbox] {
            mailbox->pending.store(false);
            if (guard) guard->deliverState();
        });
    });
}

CoreBridge::StateCopy CoreBridge::copyOf(const AppState& state) {
    StateCopy copy;
    copy.channels = state.settings.channels;
    copy.hotkeys = state.settings.hotkeys;
    copy.globalMatteEnabled = state.globalMatteEnabled;
    copy.outputsPaused = state.outputsPaused;
    copy.toast = state.toast;
    copy.selected = state.selectedChannelID;
    if (state.manager) copy.draining = state.manager->draining();
    return copy;
}

const ChannelSettings* CoreBridge::StateCopy::channel(const Uuid& id) const {
    for (const ChannelSettings& settings : channels)
        if (settings.id == id) return &settings;
    return nullptr;
}

CoreBridge::~CoreBridge() {
    m_state->changed.remove(m_stateObserver);
    for (auto& [id, feed] : m_feeds) feed->model->changed.remove(feed->observer);
}

void CoreBridge::deliverState() {
    {
        std::lock_guard hold(m_mailbox->lock);
        m_copy = m_mailbox->latest;
    }
    emit stateChanged();
}

void CoreBridge::write(std::function<void(AppState&)> work) {
    m_state->mainQueue()->async([weak = std::weak_ptr(m_state), work = std::move(work)] {
        if (auto state = weak.lock()) work(*state);
    });
}

void CoreBridge::writeChannel(const Uuid& channel, const std::function<void(ChannelSettings&)>& edit) {
    const auto stored = read([&](AppState& state) -> std::optional<ChannelSettings> {
        const auto binding = state.binding(channel);
        if (!binding) return std::nullopt;
        ChannelSettings settings = binding->get();
        edit(settings);
        binding->set(settings);
        return binding->get();
    });
    // The copy shows the edit at once; the state's own report follows with the rest.
    if (!stored) return;
    for (ChannelSettings& shown : m_copy.channels)
        if (shown.id == channel) shown = *stored;
}

std::shared_ptr<ChannelFigures> CoreBridge::figures(const Uuid& channel) {
    auto& feed = m_feeds[channel];
    if (feed) return feed->figures;
    feed = std::make_shared<Feed>();
    feed->model = m_stats.model(channel);
    feed->figures = std::make_shared<ChannelFigures>();
    if (const auto now = feed->model->stats()) feed->figures->setStats(*now);
    const QPointer<CoreBridge> guard(this);
    const std::weak_ptr<Feed> weakFeed = feed;
    feed->observer = feed->model->changed.add([guard, weakFeed, pending = feed->pending] {
        postOnce(*pending, [guard, weakFeed, pending] {
            pending->store(false);
            // The feed belongs to the bridge: it is alive whenever the bridge is.
            if (!guard) return;
            const auto alive = weakFeed.lock();
            if (!alive) return;
            if (const auto now = alive->model->stats()) alive->figures->setStats(*now);
        });
    });
    return feed->figures;
}

std::shared_ptr<void> CoreBridge::watchKeyboardAccess(SystemStatus& status, std::shared_ptr<SerialQueue> queue) {
    const QPointer<CoreBridge> guard(this);
    auto pending = std::make_shared<std::atomic<bool>>(false);
    CallbackList<SystemStatus::Field>::Id observer = 0;
    // Called on the status's queue.
    queue->sync([&] {
        observer = status.addObserver([guard, pending](SystemStatus::Field field) {
            if (field != SystemStatus::Field::hidAccess) return;
            postOnce(*pending, [guard, pending] {
                pending->store(false);
                if (guard) emit guard->keyboardAccessChanged();
            });
        });
    });
    return std::shared_ptr<void>(nullptr, [&status, queue = std::move(queue), observer](void*) {
        queue->sync([&] { status.removeObserver(observer); });
    });
}

}  // namespace veltrin::ui
