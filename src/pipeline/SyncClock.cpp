/*
 * Stores each owner's latest need and derives one delay per key from them, where keyLocked()
 * chooses between the group's name and the common key. report() can only raise a delay; lowering
 * is left to update(), which must be called repeatedly for a delay to fall. setShared() rebuilds
 * the delays from the stored needs when the mode changes.
 */
#include "pipeline/SyncClock.h"

#include <algorithm>
#include <cmath>

namespace veltrin {

SyncClock& SyncClock::shared() {
    static SyncClock* const clock = new SyncClock(Clock::system());
    return *clock;
}

SyncClock::SyncClock(std::shared_ptr<Clock> clock) : m_clock(std::move(clock)) {}

// Rounds up after adding the margin: 0.0204 becomes 0.0214 and then 0.022.
double SyncClock::quantise(double need) {
    if (!(need >= 0)) need = 0;  // NaN and negatives would give a NaN or early due time
    return std::ceil((std::min(need, 0.15) + 0.001) * 1000.0) / 1000.0;
}

// Call with m_lock held. Outside shared mode the result refers to the argument, so it must not
// outlive it.
const std::string& SyncClock::keyLocked(const std::string& group) const {
    static const std::string all = sharedKey;
    return m_sharedClock ? all : group;
}

void SyncClock::setShared(bool on) {
    std::lock_guard lock(m_lock);
    if (on == m_sharedClock) return;
    m_sharedClock = on;
    // The old keys do not fit the new mode. Rebuilding lets delays move at once, downwards too,
    // without the gradual steps of update().
    m_delays.clear();
    for (const auto& [owner, need] : m_needs) {
        double& delay = m_delays[keyLocked(need.group)];
        delay = std::max(delay, quantise(need.seconds));
    }
}

bool SyncClock::isShared() const {
    std::lock_guard lock(m_lock);
    return m_sharedClock;
}

double SyncClock::delay(const std::string& group) const {
    std::lock_guard lock(m_lock);
    const auto found = m_delays.find(keyLocked(group));
    return found == m_delays.end() ? 0.001 : found->second;
}

void SyncClock::report(uint64_t owner, const std::string& group, double need) {
    if (!(need >= 0)) need = 0;
    std::lock_guard lock(m_lock);
    auto [entry, inserted] = m_needs.try_emplace(owner);
    if (inserted || entry->second.group != group) entry->second.group = group;
    entry->second.seconds = need;
    const std::string& key = keyLocked(group);
    const double wanted = quantise(need);
    const auto current = m_delays.find(key);
    // A lower need leaves the delay alone, since another owner in the group may still need it.
    if (current == m_delays.end()) m_delays.emplace(key, wanted);
    else if (wanted > current->second) current->second = wanted;
}

void SyncClock::remove(uint64_t owner) {
    std::lock_guard lock(m_lock);
    // The group's delay stays; without other needs, update() lets it sink to 0.001.
    m_needs.erase(owner);
}

void SyncClock::update() {
    std::lock_guard lock(m_lock);
    const double now = m_clock->now();
    if (now - m_lastUpdate < minUpdateSeconds) return;
    m_lastUpdate = now;
    // The views point into m_needs or at the static common key, and neither changes while the lock
    // is held.
    std::map<std::string_view, double> targets;
    for (const auto& [owner, need] : m_needs) {
        double& target = targets[keyLocked(need.group)];
        target = std::max(target, quantise(need.seconds));
    }
    for (auto& [key, current] : m_delays) {
        const auto found = targets.find(key);
        const double target = found == targets.end() ? 0.001 : found->second;
        int& lower = m_lowerSeconds[key];
        // Half a millisecond of tolerance keeps floating-point rounding from passing for a lower
        // need.
        if (target >= current - 0.0005) {
            current = std::max(current, target);
            lower = 0;
        } else {
            // With current 0.030 and target 0.028, the first update only counts, the second gives
            // 0.029 and the third 0.028. A target that is not lower restarts the count.
            const int seen = lower++;
            if (seen >= 1) current = std::max(target, current - 0.001);
        }
    }
}

}  // namespace veltrin
