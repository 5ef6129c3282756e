#include "base/SerialQueue.h"

#include <sys/prctl.h>

#include <atomic>
#include <cmath>
#include <cassert>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/MapNodeReserve.h"
#include "base/SystemLog.h"
#include "base/ThreadGuard.h"

namespace veltrin {

struct TimerHandle::State {
    std::atomic<bool> cancelled{false};
};

void TimerHandle::cancel() {
    if (m_state) m_state->cancelled.store(true);
}

bool TimerHandle::isCancelled() const { return m_state && m_state->cancelled.load(); }

namespace {
thread_local const SerialQueue::Impl* t_currentQueue = nullptr;

struct CurrentQueueScope {
    explicit CurrentQueueScope(const SerialQueue::Impl* impl) : previous(t_currentQueue) {
        t_currentQueue = impl;
    }
    ~CurrentQueueScope() { t_currentQueue = previous; }
    const SerialQueue::Impl* previous;
};
}  // namespace

struct SerialQueue::Impl {
    struct Item {
        SerialQueue::Task task;
        std::shared_ptr<TimerHandle::State> timer;  // null for plain tasks
        double interval = 0;                         // > 0 for repeating timers
    };
    using Key = std::pair<double, uint64_t>;  // due time, then insertion order
    using Items = std::map<Key, Item>;
    // A queue rarely holds more than a few dozen items; the nodes and timer states kept for
    // reuse are bounded so that a burst does not pin its memory for good.
    static constexpr size_t sparesKept = 64;

    std::string label;
    std::shared_ptr<Clock> clock;
    Threading threading;

    mutable std::mutex lock;
    std::condition_variable wake;
    std::condition_variable idle;
    Items items;
    MapNodeReserve<Items> spareNodes{sparesKept};
    std::vector<std::shared_ptr<TimerHandle::State>> spareTimers;
    uint64_t nextSequence = 0;
    bool stopping = false;
    bool running = false;  // a task is executing
    uint64_t wakerToken = 0;
    std::thread worker;

    // Caller holds `lock`. Wakes the worker only when its next deadline moved earlier: a
    // later item changes nothing for a worker that waits for the first one.
    void insertLocked(double due, Item item) {
        const auto at = spareNodes.emplace(items, Key{due, nextSequence++}, std::move(item));
        if (at == items.begin()) wake.notify_all();
    }

    void insert(double due, Item item) {
        std::lock_guard guard(lock);
        if (stopping) return;
        insertLocked(due, std::move(item));
    }

    // A timer's cancel state, reused when no handle to an earlier timer's state is left.
    // Caller holds `lock`.
    std::shared_ptr<TimerHandle::State> timerStateLocked() {
        if (spareTimers.empty()) return std::make_shared<TimerHandle::State>();
        auto state = std::move(spareTimers.back());
        spareTimers.pop_back();
        return state;
    }

    // Caller holds `lock`.
    void recycleTimerLocked(std::shared_ptr<TimerHandle::State> state) {
        // Sole owner: no handle exists, and none can be made from this one any more.
        if (!state || state.use_count() != 1 || spareTimers.size() >= sparesKept) return;
        // Whatever the last handle did to the state happened before it let go of it.
        // ThreadSanitizer does not follow fences; the state's only field is atomic, so it
        // has nothing to report here either way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wtsan"
        std::atomic_thread_fence(std::memory_order_acquire);
#pragma GCC diagnostic pop
        state->cancelled.store(false);
        spareTimers.push_back(std::move(state));
    }

    // Takes the first due item, or nothing. Caller holds `lock`.
    bool takeDue(double now, Item& out) {
        while (!items.empty()) {
            auto first = items.begin();
            if (first->second.timer && first->second.timer->cancelled.load()) {
                recycleTimerLocked(std::move(first->second.timer));
                spareNodes.erase(items, first);
                continue;
            }
            if (first->first.first > now) return false;
            out = std::move(first->second);
            spareNodes.erase(items, first);
            return true;
        }
        return false;
    }

    // Runs one item outside the lock and re-arms a repeating timer. Returns with `guard` held.
    void runItem(std::unique_lock<std::mutex>& guard, Item item) {
        running = true;
        guard.unlock();
        if (!(item.timer && item.timer->cancelled.load())) {
            CurrentQueueScope scope(this);
            runGuarded(label, item.task);
        }
        guard.lock();
        running = false;
        if (item.interval > 0 && !stopping && !item.timer->cancelled.load()) {
            const double due = clock->now() + item.interval;
            insertLocked(due, std::move(item));
        } else {
            // The task may hold the last reference to objects whose destructors queue work;
            // destroy it without the lock.
            guard.unlock();
            item.task.reset();
            guard.lock();
            recycleTimerLocked(std::move(item.timer));
        }
    }

    static void workerLoop(std::shared_ptr<Impl> self) {
        // Timed tasks are meant to run at their due time, not within the kernel's default
        // 50 µs grouping of wake-ups.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        // The label's own part names the thread, so a profile or /proc tells the queues apart.
        {
            constexpr std::string_view common = "com.ordwell.veltrin.";
            std::string_view name = self->label;
            if (name.substr(0, common.size()) == common) name.remove_prefix(common.size());
            const std::string shortName(name.substr(0, 15));  // the kernel keeps 15 bytes
            prctl(PR_SET_NAME, shortName.c_str(), 0UL, 0UL, 0UL);
        }
        std::unique_lock guard(self->lock);
        while (!self->stopping) {
            Item item;
            const double now = self->clock->now();
            if (self->takeDue(now, item)) {
                self->runItem(guard, std::move(item));
                continue;
            }
            self->idle.notify_all();
            if (self->items.empty() || self->clock->isManual()) {
                self->wake.wait(guard);
            } else {
                const double wait = self->items.begin()->first.first - now;
                self->wake.wait_for(guard, std::chrono::duration<double>(std::min(wait, 3600.0)));
            }
        }
        self->idle.notify_all();
    }

    bool hasDueWork(double now) const {
        for (const auto& [key, item] : items) {
            if (item.timer && item.timer->cancelled.load()) continue;
            return key.first <= now;
        }
        return false;
    }
};

SerialQueue::SerialQueue(std::string label, std::shared_ptr<Clock> clock, Threading threading)
    : m_impl(std::make_shared<Impl>()) {
    m_impl->label = std::move(label);
    m_impl->clock = clock ? std::move(clock) : Clock::system();
    m_impl->threading = threading;
    std::weak_ptr<Impl> weak = m_impl;
    m_impl->wakerToken = m_impl->clock->addWaker([weak] {
        if (auto impl = weak.lock()) {
            std::lock_guard guard(impl->lock);
            impl->wake.notify_all();
        }
    });
    if (threading == Threading::ownThread) {
        m_impl->worker = std::thread(&Impl::workerLoop, m_impl);
    }
}

SerialQueue::~SerialQueue() {
    m_impl->clock->removeWaker(m_impl->wakerToken);
    Impl::Items discarded;
    {
        std::lock_guard guard(m_impl->lock);
        m_impl->stopping = true;
        discarded.swap(m_impl->items);
        m_impl->wake.notify_all();
    }
    discarded.clear();
    if (m_impl->worker.joinable()) {
        if (m_impl->worker.get_id() == std::this_thread::get_id()) {
            m_impl->worker.detach();  // the worker holds its own reference to Impl
        } else {
            m_impl->worker.join();
        }
    }
}

const std::string& SerialQueue::label() const { return m_impl->label; }
const std::shared_ptr<Clock>& SerialQueue::clock() const { return m_impl->clock; }

void SerialQueue::async(Task task) {
    m_impl->insert(m_impl->clock->now(), Impl::Item{std::move(task), nullptr, 0});
}

void SerialQueue::sync(const Task& task) {
    if (isCurrent()) {
        task();
        return;
    }
    if (m_impl->threading == Threading::manual) {
        async([&task] { task(); });
        runUntilIdle();
        return;
    }
    std::mutex doneLock;
    std::condition_variable doneSignal;
    bool done = false;
    async([&] {
        // The waiter must be released even when the task throws.
        runGuarded(m_impl->label, task);
        std::lock_guard guard(doneLock);
        done = true;
        doneSignal.notify_all();
    });
    std::unique_lock guard(doneLock);
    // A queue destroyed meanwhile discards the task; give up waiting once it is stopping.
    while (!done) {
        doneSignal.wait_for(guard, std::chrono::milliseconds(50));
        std::lock_guard queueGuard(m_impl->lock);
        if (m_impl->stopping && !m_impl->running) break;
    }
}

TimerHandle SerialQueue::asyncAfter(double delaySeconds, Task task) {
    // NaN counts as no delay, so that it cannot break the order of the timers.
    return asyncAt(m_impl->clock->now() + (delaySeconds > 0.0 ? delaySeconds : 0.0), std::move(task));
}

TimerHandle SerialQueue::asyncAt(double dueSeconds, Task task) {
    // NaN would break the order of the timers.
    const double due = std::isnan(dueSeconds) ? m_impl->clock->now() : dueSeconds;
    std::lock_guard guard(m_impl->lock);
    auto state = m_impl->timerStateLocked();
    if (!m_impl->stopping) m_impl->insertLocked(due, Impl::Item{std::move(task), state, 0});
    return TimerHandle(std::move(state));
}

TimerHandle SerialQueue::repeating(double intervalSeconds, Task task) {
    auto state = std::make_shared<TimerHandle::State>();
    if (!std::isfinite(intervalSeconds)) {
        // NaN would never re-arm and would break the order of the timers; infinity never runs.
        SystemLog::write("queue " + m_impl->label + ": a repeating task with the interval " +
                         std::to_string(intervalSeconds) + " is refused");
        state->cancelled.store(true);
        return TimerHandle(state);
    }
    const double interval = std::max(intervalSeconds, 1e-6);
    m_impl->insert(m_impl->clock->now() + interval, Impl::Item{std::move(task), state, interval});
    return TimerHandle(state);
}

bool SerialQueue::isCurrent() const { return t_currentQueue == m_impl.get(); }

size_t SerialQueue::runUntilIdle() {
    // A task may destroy this queue (the header allows it): the state lives on until the
    // drain below has seen `stopping` and let go of the lock.
    const std::shared_ptr<Impl> keepAlive = m_impl;
    auto& impl = *keepAlive;
    if (impl.threading == Threading::manual) {
        std::unique_lock guard(impl.lock);
        size_t count = 0;
        Impl::Item item;
        while (!impl.stopping && impl.takeDue(impl.clock->now(), item)) {
            impl.runItem(guard, std::move(item));
            ++count;
        }
        return count;
    }
    assert(!isCurrent() && "runUntilIdle from the queue's own thread would deadlock");
    std::unique_lock guard(impl.lock);
    impl.wake.notify_all();
    impl.idle.wait(guard, [&] {
        return impl.stopping || (!impl.running && !impl.hasDueWork(impl.clock->now()));
    });
    return 0;
}

size_t SerialQueue::pendingCount() const {
    std::lock_guard guard(m_impl->lock);
    size_t count = 0;
    for (const auto& [key, item] : m_impl->items) {
        if (!(item.timer && item.timer->cancelled.load())) ++count;
    }
    return count;
}

}  // namespace veltrin
