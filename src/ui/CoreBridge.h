#pragma once
// The window's only way into the core. The application state lives on its own serial queue
// (never the GUI thread), and the channels publish their statistics there; the bridge lives on
// the GUI thread and carries both across:
// - State changes arrive by queued calls, each with a copy of what the window shows (copy()),
//   and come out as stateChanged(); a burst of changes made before the GUI thread got to the
//   first one comes out once, with the newest copy.
// - Channel statistics arrive the same way into a GUI-side copy per channel (ChannelFigures):
//   widgets read the copy and connect to its changed() signal. Deliveries are coalesced per
//   channel: however fast a channel reports, at most one call per channel waits in Qt's queue,
//   and it shows the newest figures.
// - The keyboard access the system status publishes on its own queue comes out as
//   keyboardAccessChanged(), for as long as the watch watchKeyboardAccess() hands out is kept.
// - Reads are short copies made on the state queue (read()). Actions are queued there and never
//   waited for (write()); a channel edit (writeChannel()) is a short store made there while the
//   GUI thread waits, so that the edits of one drag land in order on the newest channel. No
//   slow work runs on the state queue: a running channel takes its new settings under a lock
//   and queues the rest, and a removed channel drains on its own queue.
//
// Nothing else in the window subscribes to a core callback, and nothing the core calls touches
// a widget: every path from the core into the window goes through one of the bridge's queued
// calls, which run only while the bridge lives.
//
// One bridge per application state: of() hands out the bridge the window already has, or
// makes one. Its owners (the window, the panel's binding) keep it alive.
//
// Threads: every method is called on the GUI thread, and every signal is emitted there.

#include <QObject>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/CallbackList.h"
#include "base/Uuid.h"
#include "channel/AppState.h"
#include "channel/ChannelStats.h"
#include "settings/ChannelSettings.h"
#include "settings/HotkeySettings.h"
#include "ui/StateAccess.h"

namespace veltrin {
class StatsStore;
class ChannelStatsModel;
class SerialQueue;
class SystemStatus;
}  // namespace veltrin

namespace veltrin::ui {

/// The GUI-side copy of one channel's statistics. GUI thread only.
class ChannelFigures : public QObject {
    Q_OBJECT
public:
    /// Nothing until the channel first reports.
    const std::optional<ChannelStats>& stats() const { return m_stats; }
    /// The bridge's delivery (and a test's).
    void setStats(const ChannelStats& stats) {
        m_stats = stats;
        emit changed();
    }

signals:
    void changed();

private:
    std::optional<ChannelStats> m_stats;
};

class CoreBridge : public QObject {
    Q_OBJECT
public:
    /// The bridge of `state`: the one that already exists, or a new one over StatsStore::shared().
    static std::shared_ptr<CoreBridge> of(const std::shared_ptr<AppState>& state);

    CoreBridge(std::shared_ptr<AppState> state, StatsStore& stats);
    ~CoreBridge() override;
    CoreBridge(const CoreBridge&) = delete;
    CoreBridge& operator=(const CoreBridge&) = delete;

    const std::shared_ptr<AppState>& state() const { return m_state; }

    /// What the window shows of the state, as of the last stateChanged().
    struct StateCopy {
        std::vector<ChannelSettings> channels;
        HotkeySettings hotkeys;
        bool globalMatteEnabled = true;
        bool outputsPaused = false;
        std::optional<std::string> toast;
        std::optional<Uuid> selected;
        /// Removed channels whose last work is still ending, oldest first.
        std::vector<Uuid> draining;

        /// The listed channel `id`, or null.
        const ChannelSettings* channel(const Uuid& id) const;
    };
    const StateCopy& copy() const { return m_copy; }

    /// Runs `work` on the state queue and returns its result: for short reads only, since the
    /// GUI thread waits for it.
    template <class F>
    auto read(F&& work) const {
        return withState(*m_state, std::forward<F>(work));
    }
    /// Queues `work` on the state queue without waiting; it runs while the state lives.
    void write(std::function<void(AppState&)> work);
    /// The window's one way of writing a channel: `edit` is applied on the state queue to the
    /// channel as the state has it (so two quick edits never undo each other), and the result
    /// is stored, handed to the running channel and saved later. Returns once it is stored;
    /// nothing when the channel has gone.
    void writeChannel(const Uuid& channel, const std::function<void(ChannelSettings&)>& edit);

    /// The GUI-side statistics of `channel`, kept current while the bridge lives.
    std::shared_ptr<ChannelFigures> figures(const Uuid& channel);

    /// Emits keyboardAccessChanged() whenever `status` publishes its keyboard access on
    /// `queue` (where it lives), until the returned watch is dropped; `status` must outlive it.
    std::shared_ptr<void> watchKeyboardAccess(SystemStatus& status, std::shared_ptr<SerialQueue> queue);

signals:
    /// The state changed (settings, channels, selection, toast, scanning, …).
    void stateChanged();
    /// A watched system status published its keyboard access again.
    void keyboardAccessChanged();

private:
    struct Feed;
    struct StateMailbox;
    static StateCopy copyOf(const AppState& state);
    void deliverState();

    std::shared_ptr<AppState> m_state;
    StatsStore& m_stats;
    CallbackList<>::Id m_stateObserver = 0;
    /// The newest copy, from the state queue to the GUI thread.
    std::shared_ptr<StateMailbox> m_mailbox;
    StateCopy m_copy;
    std::map<Uuid, std::shared_ptr<Feed>> m_feeds;
};

}  // namespace veltrin::ui
