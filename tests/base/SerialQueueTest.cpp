/*
 * Exercises a queue that runs its tasks one after another, either on a worker thread or, in manual
 * mode, inside runUntilIdle() on the calling thread. The timer tests use a ManualClock: advance()
 * makes timers due, and runUntilIdle() then runs them or waits for the worker to do so. Tasks
 * report into a Recorder or plain locals captured by reference, so those must outlive the work.
 * The remaining tests cover lifetime, such as a queue destroyed by its own task, and tasks that
 * throw.
 */
#include "base/SerialQueue.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <future>
#include <mutex>
#include <string>
#include <stdexcept>
#include <vector>

#include "support/LogCapture.h"

using namespace veltrin;

namespace {
// Logs the order in which tasks ran. The lock is needed because a worker thread may add while the
// test reads; get() returns a copy, so the comparison runs without holding it.
struct Recorder {
    std::mutex lock;
    std::vector<int> order;
    void add(int v) {
        std::lock_guard g(lock);
        order.push_back(v);
    }
    std::vector<int> get() {
        std::lock_guard g(lock);
        return order;
    }
};
}  // namespace

TEST(SerialQueue, RunsPlainTasksInOrderOnItsOwnThread) {
    SerialQueue queue("com.ordwell.veltrin.test");
    Recorder rec;
    std::atomic<bool> onQueue{true};
    for (int i = 0; i < 100; ++i) {
        // i is captured by value because the loop has moved on, or ended, by the time the task
        // runs.
        queue.async([&, i] {
            if (!queue.isCurrent()) onQueue = false;
            rec.add(i);
        });
    }
    // Waits until the worker has run all 100 tasks; the comparison below would otherwise see a
    // partial list.
    queue.runUntilIdle();
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) expected[size_t(i)] = i;
    EXPECT_EQ(rec.get(), expected);
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_EQ(queue.label(), "com.ordwell.veltrin.test");
}

TEST(SerialQueue, TimedTasksRunByDueTimeThenInsertionOnTheManualClock) {
    auto clock = std::make_shared<ManualClock>(10.0);
    SerialQueue queue("q", clock, SerialQueue::Threading::manual);
    Recorder rec;
    // The due times are 12, 11, 11 and 10 in queueing order, so the run order is 0, 1, 2, 3: the
    // two tasks due at 11 keep the order in which they were queued.
    queue.asyncAfter(2.0, [&] { rec.add(3); });
    queue.asyncAfter(1.0, [&] { rec.add(1); });
    queue.asyncAfter(1.0, [&] { rec.add(2); });
    queue.async([&] { rec.add(0); });

    EXPECT_EQ(queue.runUntilIdle(), 1u);
    EXPECT_EQ(rec.get(), (std::vector<int>{0}));
    // The clock stands just short of 11, so nothing is due; the further 0.001 brings both tasks
    // due together.
    clock->advance(0.999);
    EXPECT_EQ(queue.runUntilIdle(), 0u);
    clock->advance(0.001);
    queue.runUntilIdle();
    EXPECT_EQ(rec.get(), (std::vector<int>{0, 1, 2}));
    clock->advance(5);
    queue.runUntilIdle();
    EXPECT_EQ(rec.get(), (std::vector<int>{0, 1, 2, 3}));
}

TEST(SerialQueue, CancelledTimersNeverRunAndRepeatingTimersRearm) {
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue("q", clock, SerialQueue::Threading::manual);
    int oneShot = 0;
    int ticks = 0;
    TimerHandle cancelled = queue.asyncAfter(1.0, [&] { ++oneShot; });
    TimerHandle repeat = queue.repeating(0.5, [&] { ++ticks; });
    cancelled.cancel();
    cancelled.cancel();  // idempotent

    for (int i = 0; i < 4; ++i) {
        clock->advance(0.5);
        queue.runUntilIdle();
    }
    EXPECT_EQ(oneShot, 0);
    EXPECT_EQ(ticks, 4);

    clock->advance(10);  // a long stall runs the timer once, not twenty times
    queue.runUntilIdle();
    EXPECT_EQ(ticks, 5);

    repeat.cancel();
    clock->advance(1);
    queue.runUntilIdle();
    EXPECT_EQ(ticks, 5);
    // Cancelling must also take the repeating timer out of the queue, not just silence its task.
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST(SerialQueue, TimerMayCancelItselfFromInsideItsTask) {
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue("q", clock, SerialQueue::Threading::manual);
    int ticks = 0;
    // Declared before the timer so that the task can capture it by reference and see the handle
    // assigned once repeating() returns. Manual mode ensures the task cannot run before that
    // assignment.
    TimerHandle handle;
    handle = queue.repeating(1.0, [&] {
        if (++ticks == 2) handle.cancel();
    });
    for (int i = 0; i < 5; ++i) {
        clock->advance(1);
        queue.runUntilIdle();
    }
    EXPECT_EQ(ticks, 2);
}

TEST(SerialQueue, ThreadedQueueFollowsTheManualClockWithoutSleeping) {
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue("q", clock);
    std::promise<double> fired;
    queue.asyncAfter(30.0, [&] { fired.set_value(clock->now()); });
    // Idle means that nothing is due: the call returns although the timer for 30.0 is still
    // pending.
    queue.runUntilIdle();
    EXPECT_EQ(queue.pendingCount(), 1u);
    clock->advance(30.0);
    // Blocks until the worker has run the timer, so a worker that missed the clock change would
    // hang the test here.
    EXPECT_DOUBLE_EQ(fired.get_future().get(), 30.0);
}

TEST(SerialQueue, SyncRunsInlineOnItsOwnQueue) {
    SerialQueue queue("q");
    // A plain int is enough, since sync() returns only after its task has run.
    int value = 0;
    queue.sync([&] {
        queue.sync([&] { value = 1; });  // would deadlock if not inline
    });
    EXPECT_EQ(value, 1);
}

TEST(SerialQueue, ItsThreadIsNamedAfterTheLabelsOwnPart) {
    const auto threadName = [](const std::string& label) {
        SerialQueue queue(label);
        char name[16] = {};
        // PR_GET_NAME reads the name of the calling thread, so the call has to be made from inside
        // a task.
        queue.sync([&] { prctl(PR_GET_NAME, name, 0, 0, 0); });
        return std::string(name);
    };
    // The first label loses its three leading parts and the remaining 14 bytes fit; the second is
    // kept from its start and cut from 21 bytes to 15.
    EXPECT_EQ(threadName("com.ordwell.veltrin.channel.4f2a9c"), "channel.4f2a9c");
    EXPECT_EQ(threadName("video.sources.utility"), "video.sources.u");  // the kernel keeps 15 bytes
}

TEST(SerialQueue, CanBeDestroyedFromItsOwnThread) {
    auto queue = std::make_shared<SerialQueue>("q");
    std::promise<void> done;
    std::promise<void> released;
    std::atomic<int> laterRuns{0};
    // The captured future makes this lambda move-only, so async() has to accept tasks that cannot
    // be copied.
    queue->async([&, q = queue, released = released.get_future()]() mutable {
        released.wait();  // else the test's own reference might be the last one
        q->async([&] { ++laterRuns; });  // discarded with the queue
        // Destroys the queue on its own worker thread, where waiting for that thread to finish
        // would deadlock. The task goes on afterwards, so it may touch only its own captures and
        // the test's locals.
        q.reset();
        done.set_value();
    });
    queue.reset();  // the task now holds the last reference
    released.set_value();
    done.get_future().get();
    EXPECT_EQ(laterRuns.load(), 0);
}

TEST(SerialQueue, DestructionDiscardsPendingTasksAndReleasesTheirCaptures) {
    auto token = std::make_shared<int>(0);
    {
        auto clock = std::make_shared<ManualClock>();
        SerialQueue queue("q", clock);
        // The clock stands still, so the task cannot run before the queue is destroyed. The count
        // of 2 is the test's own reference plus the captured one.
        queue.asyncAfter(100, [token] { *token = 1; });
        EXPECT_EQ(token.use_count(), 2);
    }
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(*token, 0);
}

// A caller held up between choosing a due time and queueing must not land behind work
// queued after it with a later due time.
TEST(SerialQueue, AbsoluteDueTimesKeepTheirOrderWhateverTheClockReadsWhenQueued) {
    auto clock = std::make_shared<ManualClock>(10.0);
    SerialQueue queue("q", clock, SerialQueue::Threading::manual);
    Recorder rec;
    // Due at 10.0006, before the 10.001 at which the plain task is queued, so 1 precedes 2. The
    // NaN task counts as due at 10.001 as well and follows by insertion.
    queue.asyncAt(10.0006, [&] { rec.add(1); });
    clock->advance(0.001);  // the stall: the next task is due earlier than the clock now reads
    queue.async([&] { rec.add(2); });
    queue.asyncAt(std::nan(""), [&] { rec.add(3); });  // counts as now
    queue.asyncAt(10.5, [&] { rec.add(4); });
    EXPECT_EQ(queue.runUntilIdle(), 3u);
    EXPECT_EQ(rec.get(), (std::vector<int>{1, 2, 3}));
    // Set to exactly the due time: a task is due when the clock reaches its time, not only once it
    // has passed.
    clock->set(10.5);
    queue.runUntilIdle();
    EXPECT_EQ(rec.get(), (std::vector<int>{1, 2, 3, 4}));
}

TEST(SerialQueue, NonFiniteIntervalsNeverDisturbTheOtherTimers) {
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue("q", clock, SerialQueue::Threading::manual);
    Recorder rec;
    // NaN compares false with every number, so letting it in as a due time would upset the
    // ordering of the other timers. A refused timer returns a handle that already reads as
    // cancelled.
    for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
        TimerHandle refused = queue.repeating(bad, [&] { rec.add(-1); });
        EXPECT_TRUE(refused.isCancelled()) << bad;
    }
    queue.asyncAfter(std::nan(""), [&] { rec.add(0); });  // no delay
    queue.asyncAfter(2.0, [&] { rec.add(2); });
    queue.asyncAfter(1.0, [&] { rec.add(1); });
    queue.repeating(1.5, [&] { rec.add(15); });
    for (int i = 0; i < 6; ++i) {
        clock->advance(0.5);
        queue.runUntilIdle();
    }
    // In steps of 0.5: task 0 runs on the first pass, 1 at 1.0, 15 at 1.5, 2 at 2.0 and 15 again
    // at 3.0.
    EXPECT_EQ(rec.get(), (std::vector<int>{0, 1, 15, 2, 15}));
}

TEST(SerialQueue, ManualQueueMayBeDestroyedInsideItsOwnTask) {
    auto clock = std::make_shared<ManualClock>();
    auto queue = std::make_unique<SerialQueue>("q", clock, SerialQueue::Threading::manual);
    bool later = false;
    queue->async([&] { queue.reset(); });
    queue->async([&] { later = true; });
    // The first task empties the unique pointer while runUntilIdle() is still on the stack, so the
    // call goes through a raw pointer. It must still return its count without touching the
    // destroyed queue.
    SerialQueue* raw = queue.get();
    EXPECT_EQ(raw->runUntilIdle(), 1u);
    EXPECT_FALSE(queue);
    EXPECT_FALSE(later) << "the tasks after it are discarded";
}

TEST(SerialQueue, ReusedItemsAndTimerStatesCarryNothingOver) {
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue("q", clock, SerialQueue::Threading::manual);
    auto token = std::make_shared<int>(0);
    queue.async([token] {});
    queue.asyncAfter(1.0, [token] {});
    clock->advance(1.0);
    EXPECT_EQ(queue.runUntilIdle(), 2u);
    EXPECT_EQ(token.use_count(), 1) << "a kept item must not hold what its task captured";

    // A cancelled timer whose handle is gone gives its state to the next timer: that one runs.
    TimerHandle dropped = queue.asyncAfter(1.0, [] { FAIL() << "cancelled"; });
    dropped.cancel();
    dropped = TimerHandle();
    clock->advance(1.0);
    queue.runUntilIdle();
    int runs = 0;
    queue.asyncAfter(1.0, [&] { ++runs; });
    // A handle kept past its timer's run stays that timer's own: cancelling it touches no other.
    TimerHandle kept = queue.asyncAfter(1.0, [&] { ++runs; });
    clock->advance(1.0);
    queue.runUntilIdle();
    EXPECT_EQ(runs, 2);
    // Four new timers are queued after the kept one has run, so one of them may reuse its state.
    // Cancelling the old handle must stop none of them: 2 earlier runs plus 4 make 6.
    for (int i = 0; i < 4; ++i) queue.asyncAfter(1.0, [&] { ++runs; });
    kept.cancel();
    EXPECT_TRUE(kept.isCancelled());
    clock->advance(1.0);
    queue.runUntilIdle();
    EXPECT_EQ(runs, 6);
}

TEST(SerialQueue, ThreadedWorkerWakesForWorkDueBeforeItsNextTimer) {
    auto clock = std::make_shared<ManualClock>();
    SerialQueue queue("q", clock);
    Recorder rec;
    std::promise<void> done;
    queue.asyncAfter(5.0, [&] { rec.add(5); });
    queue.runUntilIdle();                        // the worker now sleeps until 5.0
    queue.asyncAfter(9.0, [&] { rec.add(9); });  // later: nothing to wake for
    queue.async([&] {                            // due now, with the clock standing still
        rec.add(0);
        done.set_value();
    });
    // Waiting here before the clock moves proves that the plain task ran while both timers were
    // still in the future.
    done.get_future().get();
    clock->advance(9.0);
    queue.runUntilIdle();
    EXPECT_EQ(rec.get(), (std::vector<int>{0, 5, 9}));
}

// A throwing task must not end the process: it is logged once with the queue's label and the
// exception's text, the queue runs what comes after it (a repeating timer keeps its rhythm), and
// a sync() caller waiting for it is released.
TEST(SerialQueue, ThrowingTasksAreLoggedOnceAndTheQueueGoesOn) {
    test::LogCapture log;
    SerialQueue queue("com.ordwell.veltrin.thrower");
    Recorder rec;
    queue.async([] { throw std::runtime_error("No such process"); });
    queue.async([&] { rec.add(1); });
    // An int is no std::exception and has no text of its own, so the log line names an unknown
    // type instead.
    queue.async([] { throw 42; });
    // The exception is logged, not passed on to the caller; if it were rethrown here, the test
    // would end at this line.
    queue.sync([] { throw std::logic_error("inside sync"); });
    queue.async([&] { rec.add(2); });
    queue.runUntilIdle();
    EXPECT_EQ(rec.get(), (std::vector<int>{1, 2}));
    EXPECT_EQ(log.linesContaining("com.ordwell.veltrin.thrower: work stopped by an exception: No such process"), 1u);
    EXPECT_EQ(log.linesContaining("com.ordwell.veltrin.thrower: work stopped by an exception: inside sync"), 1u);
    EXPECT_EQ(log.linesContaining("an exception of unknown type"), 1u);

    auto clock = std::make_shared<ManualClock>();
    SerialQueue manual("com.ordwell.veltrin.manual", clock, SerialQueue::Threading::manual);
    int runs = 0;
    // Throws on each run, so three runs for three steps show that rearming does not depend on the
    // task returning normally.
    manual.repeating(1.0, [&] {
        ++runs;
        throw std::runtime_error("again");
    });
    for (int i = 0; i < 3; ++i) {
        clock->advance(1.0);
        manual.runUntilIdle();
    }
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(log.linesContaining("com.ordwell.veltrin.manual: work stopped by an exception: again"), 3u);
}
