/*
 * Finds or makes the model for an identifier under one lock; callers share ownership, so they use
 * it after the lock is dropped.
 */
#include "channel/StatsStore.h"

namespace veltrin {

StatsStore& StatsStore::shared() {
    // Never deleted, so references stay valid during exit.
    static StatsStore* store = new StatsStore;
    return *store;
}

std::shared_ptr<ChannelStatsModel> StatsStore::model(const Uuid& id) {
    std::lock_guard guard(m_lock);
    auto& model = m_models[id];
    if (!model) model = std::make_shared<ChannelStatsModel>();
    return model;
}

std::shared_ptr<ChannelStatsModel> StatsStore::existingModel(const Uuid& id) const {
    std::lock_guard guard(m_lock);
    const auto found = m_models.find(id);
    return found == m_models.end() ? nullptr : found->second;
}

}  // namespace veltrin
