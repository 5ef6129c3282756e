/*
 * Keeps each group as a list in join order whose front entry is the leader, so the lead is not
 * stored anywhere else. One isLeader() call joins, renews the caller's seen time and settles the
 * lead, so members have to keep calling it. Sinks are stored apart, by owner, and publish()
 * matches them to the group's members.
 */
#include "pipeline/MaskShare.h"

#include <algorithm>

namespace veltrin {

MaskShare& MaskShare::shared() {
    static MaskShare* const share = new MaskShare(Clock::system());
    return *share;
}

MaskShare::MaskShare(std::shared_ptr<Clock> clock) : m_clock(std::move(clock)) {}

void MaskShare::removeEverywhereLocked(uint64_t owner, const std::string* except) {
    for (auto& [key, list] : m_members) {
        if (except && key == *except) continue;
        std::erase_if(list, [owner](const Member& m) { return m.owner == owner; });
    }
}

bool MaskShare::isLeader(uint64_t owner, const std::string& key) {
    std::lock_guard lock(m_lock);
    const double now = m_clock->now();
    // No group is stored under an empty key, so with one the owner leaves them all.
    removeEverywhereLocked(owner, &key);
    if (key.empty()) return true;
    auto found = m_members.find(key);
    if (found == m_members.end()) found = m_members.emplace(key, std::vector<Member>{}).first;
    auto& list = found->second;
    const auto mine = std::find_if(list.begin(), list.end(), [owner](const Member& m) { return m.owner == owner; });
    // Renewing in place keeps the join order. It comes before the timeout loop so that the caller
    // cannot time out itself: with a leader last seen at 10.0 and a caller at 12.1, the limit is
    // 10.1 and the leader goes.
    if (mine != list.end()) mine->seen = now;
    else list.push_back({owner, now});
    while (list.size() > 1 && list.front().seen < now - leaderTimeoutSeconds) list.erase(list.begin());
    return list.front().owner == owner;
}

void MaskShare::resign(uint64_t owner) {
    std::lock_guard lock(m_lock);
    removeEverywhereLocked(owner, nullptr);
}

void MaskShare::setSink(uint64_t owner, Sink sink) {
    // Shared, so that publish() can still call a sink that is replaced or removed after it let go
    // of the lock.
    auto shared = std::make_shared<const Sink>(std::move(sink));
    std::lock_guard lock(m_lock);
    m_sinks.insert_or_assign(owner, std::move(shared));
}

void MaskShare::publish(uint64_t owner, const std::string& key, const Published& frame) {
    if (key.empty()) return;
    // Kept per thread so that a steady stream of publishes allocates nothing.
    thread_local std::vector<std::shared_ptr<const Sink>> collected;
    collected.clear();
    {
        std::lock_guard lock(m_lock);
        const auto found = m_members.find(key);
        if (found == m_members.end()) return;
        for (const Member& member : found->second) {
            if (member.owner == owner) continue;
            const auto sink = m_sinks.find(member.owner);
            if (sink != m_sinks.end()) collected.push_back(sink->second);
        }
    }
    // A sink may therefore run after leave() has returned, and has to check for itself that its
    // target still exists.
    for (const auto& sink : collected) (*sink)(frame);
    // Otherwise this thread would keep removed sinks alive until its next publish.
    collected.clear();
}

void MaskShare::leave(uint64_t owner) {
    std::lock_guard lock(m_lock);
    m_sinks.erase(owner);
    removeEverywhereLocked(owner, nullptr);
}

std::vector<uint64_t> MaskShare::members(const std::string& key) const {
    std::lock_guard lock(m_lock);
    std::vector<uint64_t> owners;
    if (const auto found = m_members.find(key); found != m_members.end()) {
        for (const Member& member : found->second) owners.push_back(member.owner);
    }
    return owners;
}

}  // namespace veltrin
