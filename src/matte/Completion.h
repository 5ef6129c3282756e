#pragma once
// A one-shot signal between a queued job and the thread that waits for it: the job sets
// it once its results are written, the waiter then reads them. A waiter may give up after
// a while. [[thread_safe]]

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace veltrin {

class Completion {
public:
    void set() {
        std::lock_guard guard(m_lock);
        m_done = true;
        m_changed.notify_all();
    }
    void wait() {
        std::unique_lock guard(m_lock);
        m_changed.wait(guard, [&] { return m_done; });
    }
    /// True when set within `seconds`.
    bool waitFor(double seconds) {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return m_done; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_done = false;
};

}  // namespace veltrin
