#pragma once
// Carries each channel's live figures to the interface: one model per channel identifier,
// made on first request and never removed, so a removed channel's last figures stay and a
// channel made again under the same identifier reuses its model.
//
// Threads: the store and its models live on the main queue: the channel manager moves every
// statistics update there before it writes a model, and observers run there. No lock.

#include <map>
#include <memory>
#include <optional>

#include "base/CallbackList.h"
#include "base/Uuid.h"
#include "channel/ChannelStats.h"

namespace veltrin {

class ChannelStatsModel {
public:
    /// Nothing until the channel first reports.
    const std::optional<ChannelStats>& stats() const { return m_stats; }
    void setStats(const ChannelStats& stats) {
        m_stats = stats;
        changed.callAll();
    }
    /// Called after every update.
    CallbackList<> changed;

private:
    std::optional<ChannelStats> m_stats;
};

class StatsStore {
public:
    static StatsStore& shared();

    std::shared_ptr<ChannelStatsModel> model(const Uuid& id);
    /// The model made earlier for `id`, or null; makes none (readers such as a report).
    std::shared_ptr<ChannelStatsModel> existingModel(const Uuid& id) const;

private:
    std::map<Uuid, std::shared_ptr<ChannelStatsModel>> m_models;
};

}  // namespace veltrin
