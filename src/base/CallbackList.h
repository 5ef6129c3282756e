#pragma once
// Callbacks registered under an id, called outside the list's lock so that a callback may
// add or remove callbacks (a removal takes effect from the next call). [[thread_safe]]

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace veltrin {

template <class... Args>
class CallbackList {
public:
    using Id = uint64_t;
    using Callback = std::function<void(Args...)>;

    Id add(Callback callback) {
        std::lock_guard guard(m_lock);
        const Id id = m_nextId++;
        m_callbacks.emplace(id, std::move(callback));
        return id;
    }

    void remove(Id id) {
        std::lock_guard guard(m_lock);
        m_callbacks.erase(id);
    }

    void callAll(Args... args) const {
        std::vector<Callback> callbacks;
        {
            std::lock_guard guard(m_lock);
            callbacks.reserve(m_callbacks.size());
            for (const auto& [id, callback] : m_callbacks) callbacks.push_back(callback);
        }
        for (const auto& callback : callbacks) callback(args...);
    }

private:
    mutable std::mutex m_lock;
    Id m_nextId = 1;
    std::map<Id, Callback> m_callbacks;
};

}  // namespace veltrin
