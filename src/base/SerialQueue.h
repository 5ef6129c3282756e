#pragma once
// One worker thread running tasks one at a time, in the order they were queued.
//
// Threading and lifecycle
// - Every method is [[thread_safe]]. Tasks run on the queue's own thread (or, for a
//   Threading::manual queue, on the thread that calls runUntilIdle()).
// - Timed tasks run when the queue's clock reaches their due time, ordered by due time,
//   then by the order they were scheduled. Plain tasks are timed tasks due "now".
// - Destroying the queue discards the tasks that have not started; a task that is running
//   finishes. Destruction from the queue's own thread (from inside a task) is allowed: the
//   worker then ends by itself after that task instead of being joined.
// - A task that throws is logged once with the queue's label and the exception's text
//   (ThreadGuard.h) and the queue goes on with its next task; a sync() caller then returns.
// - Steady streams of tasks allocate nothing: a task's captures of up to
//   InlineTask::inlineBytes live inside the queue's items, whose storage is reused, and so is
//   the cancel state of a timer whose handle nobody kept.

#include <cstdint>
#include <memory>
#include <string>

#include "base/Clock.h"
#include "base/InlineTask.h"

namespace veltrin {

/// Cancels a one-shot or repeating timer. Copies share the timer; cancel() is idempotent
/// and [[thread_safe]]. A cancelled task that has not started never runs.
class TimerHandle {
public:
    TimerHandle() = default;
    void cancel();
    bool isCancelled() const;
    bool isValid() const { return m_state != nullptr; }

private:
    friend class SerialQueue;
    struct State;
    explicit TimerHandle(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
};

class SerialQueue {
public:
    using Task = InlineTask;
    enum class Threading { ownThread, manual };

    explicit SerialQueue(std::string label, std::shared_ptr<Clock> clock = nullptr,
                         Threading threading = Threading::ownThread);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const;
    const std::shared_ptr<Clock>& clock() const;

    void async(Task task);
    /// Runs `task` on the queue and waits for it. Runs inline when called from the queue itself.
    /// Must not be used on a manual queue from a thread other than the one draining it.
    void sync(const Task& task);
    TimerHandle asyncAfter(double delaySeconds, Task task);
    /// Runs `task` when the queue's clock reaches `dueSeconds`. Unlike asyncAfter, the due time
    /// does not depend on when this call reads the clock: a caller that was held up between
    /// choosing a due time and queueing cannot put its task behind one queued later with a
    /// later due time. NaN counts as now.
    TimerHandle asyncAt(double dueSeconds, Task task);
    /// First run after `intervalSeconds`, then every interval until cancelled; a non-finite
    /// interval is refused (the handle comes back cancelled, with a log line). A run that is
    /// late does not cause a burst of catch-up runs.
    TimerHandle repeating(double intervalSeconds, Task task);

    /// True on the queue's own thread (or inside runUntilIdle of a manual queue).
    bool isCurrent() const;

    /// Runs, or waits for, every task due at the clock's current time, including tasks those
    /// tasks queue for now; returns how many ran. On an own-thread queue it blocks until the
    /// worker is idle (never call it from the queue itself). For tests and orderly shutdown.
    size_t runUntilIdle();

    /// Number of tasks queued and not yet run (including future timers).
    size_t pendingCount() const;

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

}  // namespace veltrin
