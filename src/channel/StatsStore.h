#pragma once
// Carries each channel's live figures out of the channels: one model per channel identifier,
// made on first request and never removed, so a removed channel's last figures stay and a
// channel made again under the same identifier reuses its model.
//
// Threads: [[thread_safe]]. The channel manager writes the models on the application state's
// queue, and `changed` is called there, on the writer's thread. Readers on other threads get
// copies. The window never observes a model itself: its bridge (ui/CoreBridge.h) carries each
// update to the GUI thread.

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/CallbackList.h"
#include "base/Uuid.h"
#include "channel/ChannelStats.h"

namespace veltrin {

class ChannelStatsModel {
public:
    /// Nothing until the channel first reports. A copy: the writer may replace it at any time.
    std::optional<ChannelStats> stats() const {
        std::lock_guard guard(m_lock);
        return m_stats;
    }
    void setStats(const ChannelStats& stats) {
        {
            std::lock_guard guard(m_lock);
            m_stats = stats;
        }
        changed.callAll();
    }
    /// Called after every update, on the writer's thread.
    CallbackList<> changed;

private:
    mutable std::mutex m_lock;
    std::optional<ChannelStats> m_stats;
};

class StatsStore {
public:
    static StatsStore& shared();

    std::shared_ptr<ChannelStatsModel> model(const Uuid& id);
    /// The model made earlier for `id`, or null; makes none (readers such as a report).
    std::shared_ptr<ChannelStatsModel> existingModel(const Uuid& id) const;

private:
    mutable std::mutex m_lock;
    std::map<Uuid, std::shared_ptr<ChannelStatsModel>> m_models;
};

}  // namespace veltrin
