/*
 * Delivers named notifications to the callbacks registered for them, on the thread that posts. One
 * lock guards the observer map; post copies the matching callbacks under it and runs them after
 * releasing it, so a callback may itself post, add or remove observers. ObserverRegistration holds
 * one id and removes that observer on reset, while an observer whose ownerGone test turns true is
 * dropped by the next post of whatever name.
 */
#include "base/NotificationCenter.h"

#include <utility>

namespace veltrin {

std::optional<std::string> Notification::string(const std::string& key) const {
    auto it = userInfo.find(key);
    if (it == userInfo.end()) return std::nullopt;
    if (auto* s = std::get_if<std::string>(&it->second)) return *s;
    return std::nullopt;
}

std::optional<bool> Notification::boolean(const std::string& key) const {
    auto it = userInfo.find(key);
    if (it == userInfo.end()) return std::nullopt;
    if (auto* b = std::get_if<bool>(&it->second)) return *b;
    // An integer passes as a boolean, nonzero being true; number() does not take a bool in return.
    if (auto* i = std::get_if<int64_t>(&it->second)) return *i != 0;
    return std::nullopt;
}

std::optional<double> Notification::number(const std::string& key) const {
    auto it = userInfo.find(key);
    if (it == userInfo.end()) return std::nullopt;
    if (auto* d = std::get_if<double>(&it->second)) return *d;
    if (auto* i = std::get_if<int64_t>(&it->second)) return double(*i);
    return std::nullopt;
}

NotificationCenter& NotificationCenter::shared() {
    static NotificationCenter* center = new NotificationCenter();  // never destroyed: observers may post at exit
    return *center;
}

NotificationCenter::ObserverId NotificationCenter::addObserver(const std::string& name, Callback callback) {
    // With an empty ownerGone the observer stays until it is removed by its id.
    return addObserverImpl(name, std::move(callback), {});
}

NotificationCenter::ObserverId NotificationCenter::addObserverImpl(const std::string& name, Callback callback,
                                                                   std::function<bool()> ownerGone) {
    std::lock_guard guard(m_lock);
    const ObserverId id = m_nextId++;
    m_observers.emplace(id, Observer{name, std::move(callback), std::move(ownerGone)});
    return id;
}

void NotificationCenter::removeObserver(ObserverId id) {
    // A callback may hold the last reference to an object whose destructor removes its own
    // observer: it is destroyed after the lock is released.
    std::optional<Observer> removed;
    {
        std::lock_guard guard(m_lock);
        const auto it = m_observers.find(id);
        if (it == m_observers.end()) return;
        removed = std::move(it->second);
        m_observers.erase(it);
    }
}

void NotificationCenter::post(const Notification& notification) {
    std::vector<Callback> callbacks;
    std::vector<Observer> gone;  // destroyed outside the lock, as in removeObserver
    {
        std::lock_guard guard(m_lock);
        for (auto it = m_observers.begin(); it != m_observers.end();) {
            if (it->second.ownerGone && it->second.ownerGone()) {
                gone.push_back(std::move(it->second));
                it = m_observers.erase(it);
                continue;
            }
            if (it->second.name == notification.name) callbacks.push_back(it->second.callback);
            ++it;
        }
    }
    // An observer removed after the copy was taken is still called this once, so callbacks must
    // tolerate a late call.
    for (auto& callback : callbacks) callback(notification);
}

ObserverRegistration& ObserverRegistration::operator=(ObserverRegistration&& other) noexcept {
    if (this != &other) {
        // The registration held so far is removed first; otherwise its id would be lost and its
        // observer left in the center.
        reset();
        m_center = std::exchange(other.m_center, nullptr);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

void ObserverRegistration::reset() {
    // An id of 0 marks an empty registration; with both fields cleared, a second reset does
    // nothing.
    if (m_center && m_id) m_center->removeObserver(m_id);
    m_center = nullptr;
    m_id = 0;
}

}  // namespace veltrin
