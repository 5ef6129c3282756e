#include "base/Parallel.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

namespace veltrin {

namespace {

thread_local bool t_inBand = false;

// The pool has two ways of running, chosen by how busy its callers keep it.
//
// Hot: callers are busy with loops at least this share of the time (in thousandths), counting
// the gaps shorter than a millisecond between one loop and the next as busy, since a caller
// there is between two passes of its frame. A stream of frames processed back to back keeps
// the pool busy nearly all the time. Every loop but the tiniest takes all the threads it has
// bands for, and an idle worker looks for the next loop for a millisecond before it parks:
// the next pass nearly always comes sooner, its bands then run on the threads that wrote
// their rows last pass, and no one waits for a wake-up. Parking between passes and giving
// small loops fewer threads made the 1080p solver three times slower (0.2 to 0.65 ms a
// frame), as rows went back and forth between the caller's core and the workers'.
//
// Lean: the pool mostly waits, as for a channel paced at 30 frames a second (busy about a
// tenth of the time). Every worker spends its whole look again after each frame's last
// pass, so it looks only briefly, and a loop takes a thread only where its work pays for the
// thread's cost (see workPerJoinCost): the frame's CPU time then stays near what one thread
// spends on it.
constexpr int hotDutyPermille = 250;
constexpr int64_t dutyWindowNanos = 20'000'000;  // how often the choice is made again
constexpr auto hotSpinWindow = std::chrono::microseconds(1000);
constexpr auto leanSpinWindow = std::chrono::microseconds(50);
// An idle worker yields its core between looks, so that other threads (OpenCV's own pool
// among them) run as if it were parked; spinning in place cost OpenCV's resize half its speed.

// In the lean way, a worker brought into a loop costs CPU beyond the bands it runs: the
// wake-up, the looking before it parks again, the rows fetched from other cores. That cost
// is measured (it ranges from a few microseconds on an idle machine to a hundred and more on
// a busy virtual one), and a loop takes one more thread per this many times that cost in
// work. Five keeps a channel paced at 30 frames a second within a tenth or so of the CPU it
// takes on one thread; two let it reach a half more.
constexpr int64_t workPerJoinCost = 5;
// In the hot way a polling worker joins within a microsecond or two: only loops of less
// work than this per thread (empty ones, or a few rows) are done sooner on fewer threads.
constexpr int64_t hotGrainNanos = 4'000;
constexpr int64_t firstJoinCostNanos = 20'000;  // until the first measurement
constexpr int64_t minJoinCostNanos = 1'000;

// A loop is cut into one share per thread taking part, so that with every thread there,
// index i lands on the same thread call after call and the rows a band wrote in one pass
// are still in that core's cache for the next. A thread that finishes its share takes
// what is left of the others'.
constexpr int maxShares = 64;

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

/// Waits until done() holds, for a caller whose loop is nearly finished: polls, and lets
/// other threads run between polls once the wait grows long (a worker may be preempted).
template <class Done> void waitUntil(Done&& done) {
    for (int spins = 0; !done(); ++spins) {
        if (spins < 4096) {
            cpuRelax();
        } else {
            std::this_thread::yield();
        }
    }
}

int64_t nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t threadCpuNanos() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

long futex(std::atomic<uint32_t>& word, int op, uint32_t value) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, value, nullptr, nullptr, 0);
}

/// One call of parallelFor: lives on the caller's stack until every index has run and no
/// worker holds it any more.
class Loop {
public:
    Loop(const std::function<void(int)>& body, int count, int shares)
        : m_body(body), m_count(count), m_shares(std::clamp(std::min(shares, count), 1, maxShares)),
          m_unclaimed(count), m_remaining(count) {
        for (int s = 0; s < m_shares; ++s) m_next[size_t(s)].store(shareBegin(s), std::memory_order_relaxed);
    }

    /// Runs indices until none is left to claim, starting with share `home`; returns the
    /// time this thread spent in them.
    int64_t run(int home) {
        int64_t spent = 0;
        const bool wasInBand = t_inBand;
        t_inBand = true;
        for (int k = 0; k < m_shares; ++k) {
            const int s = (home + k) % m_shares;
            const int end = shareBegin(s + 1);
            for (;;) {
                if (m_next[size_t(s)].load(std::memory_order_relaxed) >= end) break;
                const int i = m_next[size_t(s)].fetch_add(1, std::memory_order_relaxed);
                if (i >= end) break;
                m_unclaimed.fetch_sub(1, std::memory_order_relaxed);
                spent += runOne(i);
                m_remaining.fetch_sub(1, std::memory_order_acq_rel);
            }
        }
        t_inBand = wasInBand;
        return spent;
    }

    bool hasUnclaimed() const { return m_unclaimed.load(std::memory_order_relaxed) > 0; }
    bool finished() const { return m_remaining.load(std::memory_order_acquire) == 0; }
    int shares() const { return m_shares; }

    // Workers inside this loop: its caller waits for these, and for no one else.
    void enter() { m_users.fetch_add(1, std::memory_order_seq_cst); }
    void leave() { m_users.fetch_sub(1, std::memory_order_release); }
    bool hasUsers() const { return m_users.load(std::memory_order_acquire) > 0; }
    /// The share a worker with home share `home` starts on, or -1 when the loop has all
    /// the workers it wants. The first to join wakes the others it has shares for.
    int join(int home, bool& first) {
        const int joined = m_joined.fetch_add(1, std::memory_order_relaxed);
        first = joined == 0;
        if (joined >= m_shares - 1) return -1;
        // Its own share while the loop has one for every thread; otherwise the next one
        // nobody started yet, so that two workers do not start on the same share.
        return home < m_shares ? home : joined + 1;
    }
    /// Time spent in the loop's indices by every thread together.
    int64_t workNanos() const { return m_workNanos.load(std::memory_order_relaxed); }

    void rethrow() {
        if (m_error) std::rethrow_exception(m_error);
    }

private:
    int shareBegin(int s) const { return int(int64_t(m_count) * s / m_shares); }

    int64_t runOne(int i) {
        const auto start = std::chrono::steady_clock::now();
        try {
            m_body(i);
        } catch (...) {
            std::lock_guard guard(m_errorLock);
            if (!m_error) m_error = std::current_exception();
        }
        const int64_t spent = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        m_workNanos.fetch_add(spent, std::memory_order_relaxed);
        return spent;
    }

    const std::function<void(int)>& m_body;
    const int m_count;
    const int m_shares;
    std::array<std::atomic<int>, maxShares> m_next{};
    std::atomic<int> m_unclaimed;
    std::atomic<int> m_remaining;
    std::atomic<int> m_users{0};
    std::atomic<int> m_joined{0};
    std::atomic<int64_t> m_workNanos{0};
    std::mutex m_errorLock;
    std::exception_ptr m_error;
};

/// Worker threads shared by every caller. Callers always work on their own loop too, so a
/// loop finishes even when every worker is busy elsewhere.
class Pool {
public:
    static Pool& shared() {
        // Never destroyed: workers may still be parked when the process exits.
        static Pool* pool = new Pool(usableCores() - 1);
        return *pool;
    }

    int threads() const { return int(m_workers.size()) + 1; }

    /// The work a loop needs per thread beyond the first (see workPerJoinCost).
    int64_t grainNanos() const {
        return hot() ? hotGrainNanos : workPerJoinCost * m_joinCostNanos.load(std::memory_order_relaxed);
    }

    /// Whether callers keep the pool busy enough to run hot (see hotDutyPermille).
    bool hot() const { return m_hot.load(std::memory_order_relaxed); }

    /// Counts the caller in while its loop runs; returns how many callers are in loops now.
    int enterCaller() {
        m_lastLoop[callerEntry()].store(inLoop, std::memory_order_relaxed);
        return m_callers.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    /// Counts the caller out again; its loop began at `start`.
    void leaveCaller(int64_t start) {
        m_callers.fetch_sub(1, std::memory_order_relaxed);
        const int64_t now = nowNanos();
        m_lastLoop[callerEntry()].store(now, std::memory_order_relaxed);
        const int64_t gap = start - m_lastLeave.exchange(now, std::memory_order_relaxed);
        m_busyNanos.fetch_add(now - start + (gap > 0 && gap < activeWindowNanos ? gap : 0), std::memory_order_relaxed);
        // Once per window, whoever leaves a loop first after it ends makes the choice again.
        // Several callers at once can add up to more than the window: hot all the same.
        int64_t since = m_dutySince.load(std::memory_order_relaxed);
        if (now - since >= dutyWindowNanos &&
            m_dutySince.compare_exchange_strong(since, now, std::memory_order_relaxed)) {
            const int64_t busy = m_busyNanos.exchange(0, std::memory_order_relaxed);
            m_hot.store(1000 * busy >= hotDutyPermille * (now - since), std::memory_order_relaxed);
        }
    }

    /// Callers in a loop now or a moment ago: a caller between two passes of its frame is
    /// still busy on its core, only not inside a loop.
    int activeCallers() const {
        const int64_t now = nowNanos();
        int active = 0;
        for (const auto& last : m_lastLoop) {
            const int64_t t = last.load(std::memory_order_relaxed);
            active += t == inLoop || (t != 0 && now - t < busyCallerWindowNanos);
        }
        return std::max(active, 1);
    }

    void run(Loop& loop) {
        Slot* slot = loop.shares() > 1 ? post(loop) : nullptr;
        loop.run(0);
        if (slot) {
            // Unlisted, so no worker joins any more. A worker still between looking at the
            // slot and joining is gone in a moment: the slot stays this caller's until then,
            // so no other loop can be listed there meanwhile. After that, only the workers
            // inside this very loop are waited for.
            slot->loop.store(nullptr, std::memory_order_seq_cst);
            waitUntil([&] { return slot->looking.load(std::memory_order_seq_cst) == 0; });
            waitUntil([&] { return !loop.hasUsers(); });
            slot->taken.store(false, std::memory_order_release);
        }
        waitUntil([&] { return loop.finished(); });
    }

private:
    // Loops in flight, one per slot. A worker counts itself into a slot's lookers before it
    // trusts the loop there and into the loop's users before it stops looking; a caller
    // unlists its loop, waits for the lookers and then for its own loop's users before the
    // loop goes out of scope, and only then frees the slot.
    struct alignas(64) Slot {
        std::atomic<bool> taken{false};
        std::atomic<Loop*> loop{nullptr};
        std::atomic<int> looking{0};
    };
    static constexpr int slotCount = 16;

    explicit Pool(int workers) {
        for (int w = 0; w < workers; ++w) {
            m_workers.emplace_back([this, w] {
                pthread_setname_np(pthread_self(), "veltrin.bands");
                work(w + 1);
            });
        }
        for (std::thread& t : m_workers) t.detach();
    }

    /// Lists the loop for the workers; nullptr when every slot is taken (the caller then
    /// runs it alone).
    Slot* post(Loop& loop) {
        for (Slot& slot : m_slots) {
            bool free = false;
            if (!slot.taken.load(std::memory_order_relaxed) &&
                slot.taken.compare_exchange_strong(free, true, std::memory_order_acquire)) {
                slot.loop.store(&loop, std::memory_order_seq_cst);
                m_generation.fetch_add(1, std::memory_order_seq_cst);
                // Workers still looking for work find it themselves; a parked one is woken
                // only when they are too few for the loop's shares (the caller takes one).
                if (loop.shares() - 1 > m_looking.load(std::memory_order_seq_cst)) wake(1);
                return &slot;
            }
        }
        return nullptr;
    }

    // A wake-up costs its caller 15-80 us here, more the more threads it wakes: the caller
    // wakes one worker and goes to work, and that worker wakes the others the loop needs.
    void wake(int count) {
        if (count > 0 && m_sleepers.load(std::memory_order_seq_cst) > 0) {
            futex(m_generation, FUTEX_WAKE_PRIVATE, uint32_t(count));
        }
    }

    /// Helps every listed loop that still has indices to claim; returns how many it joined
    /// and the time spent in their indices.
    std::pair<int, int64_t> helpListed(int home) {
        int joins = 0;
        int64_t spent = 0;
        for (Slot& slot : m_slots) {
            if (!slot.loop.load(std::memory_order_relaxed)) continue;
            // Counted in first: only then is a loop still listed sure to outlive the look.
            slot.looking.fetch_add(1, std::memory_order_seq_cst);
            Loop* loop = slot.loop.load(std::memory_order_seq_cst);
            if (loop) loop->enter();
            slot.looking.fetch_sub(1, std::memory_order_seq_cst);
            if (!loop) continue;
            bool first = false;
            const int share = loop->hasUnclaimed() ? loop->join(home, first) : -1;
            if (share >= 0) {
                if (first) {
                    // No more workers than the loop has shares: the caller runs one, this
                    // worker another, and those already looking take theirs unasked.
                    wake(loop->shares() - 2 - m_looking.load(std::memory_order_seq_cst));
                }
                spent += loop->run(share);
                ++joins;
            }
            loop->leave();
        }
        return {joins, spent};
    }

    void work(int home) {
        int64_t since = threadCpuNanos();
        // The spin window runs from when this worker last had work or was woken: loops it
        // finds and cannot join (full, or done already) do not keep it spinning.
        auto idleSince = std::chrono::steady_clock::now();
        for (;;) {
            const uint32_t seen = m_generation.load(std::memory_order_seq_cst);
            const auto [joins, spent] = helpListed(home);
            if (joins == 0) {
                if (waitForChange(seen, idleSince)) idleSince = std::chrono::steady_clock::now();
                continue;
            }
            idleSince = std::chrono::steady_clock::now();
            // What this worker spent since it last left a loop, less the bands it ran, is
            // what bringing it in cost (a band preempted for a while reads as free).
            const int64_t now = threadCpuNanos();
            const int64_t cost = std::max<int64_t>(0, now - since - spent) / joins;
            since = now;
            // Only the lean way spends threads by this cost; a hot pool's long looks between
            // passes are not what a join costs, and would narrow the loops once it runs lean.
            if (hot()) continue;
            // A reading far above the estimate is mostly the machine taking the core away
            // while the worker looked (a virtual CPU descheduled by its host still counts as
            // this thread's time): capped, so that one such reading does not narrow the
            // next loops for long, while a real rise still shows within a few loops.
            const int64_t last = m_joinCostNanos.load(std::memory_order_relaxed);
            const int64_t reading = std::min(cost, 4 * std::max(last, minJoinCostNanos));
            m_joinCostNanos.store((7 * last + reading) / 8, std::memory_order_relaxed);
        }
    }

    /// Polls for a new loop until the spin window that began at `idleSince` is over, then
    /// parks until one is posted; returns whether it parked.
    bool waitForChange(uint32_t seen, std::chrono::steady_clock::time_point idleSince) {
        // The long look pays only for one caller's passes back to back. While several callers
        // are busy, their loops share the cores and rarely want this worker soon: looking
        // then only burns a core that another program could have.
        const auto spinWindow = hot() && activeCallers() <= 1 ? hotSpinWindow : leanSpinWindow;
        m_looking.fetch_add(1, std::memory_order_seq_cst);
        while (m_generation.load(std::memory_order_acquire) == seen) {
            std::this_thread::yield();
            // The clock is read after every yield: on a busy virtual machine one yield can
            // take tens of microseconds, so a look at it every few yields let the window
            // run to several times its length.
            if (std::chrono::steady_clock::now() - idleSince < spinWindow) continue;
            m_looking.fetch_sub(1, std::memory_order_seq_cst);
            m_sleepers.fetch_add(1, std::memory_order_seq_cst);
            // A loop posted after the load above changed the generation, so the wait
            // returns at once; one posted later sees the sleeper and wakes it.
            if (m_generation.load(std::memory_order_seq_cst) == seen) futex(m_generation, FUTEX_WAIT_PRIVATE, seen);
            m_sleepers.fetch_sub(1, std::memory_order_seq_cst);
            return true;
        }
        m_looking.fetch_sub(1, std::memory_order_seq_cst);
        return false;
    }

    std::vector<std::thread> m_workers;
    std::array<Slot, slotCount> m_slots;
    std::atomic<uint32_t> m_generation{0};
    std::atomic<int> m_sleepers{0};
    std::atomic<int> m_looking{0};  // idle workers that have not parked yet
    std::atomic<int> m_callers{0};
    // When each caller last left a loop (inLoop while it is in one). Callers are told apart
    // by an entry each thread takes on its first loop; past callerEntries threads, some
    // share one and are counted as one.
    static constexpr int64_t inLoop = INT64_MAX;
    static constexpr int64_t activeWindowNanos = 1'000'000;
    // A channel's frame has work outside loops too, between its renderer's passes and around
    // its engine's views, for up to a few milliseconds at a time. Counted busy for only a
    // millisecond after its last loop, eight channels looked like three or four, and each
    // loop spread over cores the others were about to use: the rows went back and forth
    // between cores, and the renderer took a third more CPU than on one thread.
    static constexpr int64_t busyCallerWindowNanos = 4'000'000;
    static constexpr size_t callerEntries = 64;
    static size_t callerEntry() {
        static std::atomic<size_t> next{0};
        thread_local const size_t entry = next.fetch_add(1, std::memory_order_relaxed) % callerEntries;
        return entry;
    }
    std::array<std::atomic<int64_t>, callerEntries> m_lastLoop{};
    std::atomic<int64_t> m_joinCostNanos{firstJoinCostNanos};  // smoothed over the last joins
    std::atomic<int64_t> m_lastLeave{0};  // when a caller last left a loop
    std::atomic<int64_t> m_busyNanos{0};  // callers' busy time since m_dutySince
    std::atomic<int64_t> m_dutySince{0};
    std::atomic<bool> m_hot{false};
};

/// What the last loops at each call site cost, so that the next one brings in no more
/// threads than its work pays for (see workPerJoinCost). Sites are told apart by the type of
/// their body: each lambda has its own. Readings race between callers of one site; any
/// recent one will do.
class CostMemory {
public:
    static CostMemory& shared() {
        static CostMemory* memory = new CostMemory();
        return *memory;
    }

    /// The work of the site's last loops; 0 when not known yet.
    int64_t nanos(const void* site) {
        Entry* entry = find(site, false);
        return entry ? entry->nanos.load(std::memory_order_relaxed) : 0;
    }

    void record(const void* site, int64_t nanos) {
        Entry* entry = find(site, true);
        if (!entry) return;
        const int64_t last = entry->nanos.load(std::memory_order_relaxed);
        // Smoothed over a few loops, so that one preempted band does not widen the next.
        entry->nanos.store(last == 0 ? nanos : (3 * last + nanos) / 4, std::memory_order_relaxed);
    }

private:
    struct Entry {
        std::atomic<const void*> site{nullptr};
        std::atomic<int64_t> nanos{0};
    };
    static constexpr size_t entryCount = 256;

    Entry* find(const void* site, bool add) {
        const size_t start = (reinterpret_cast<uintptr_t>(site) >> 4) % entryCount;
        for (size_t k = 0; k < entryCount; ++k) {
            Entry& entry = m_entries[(start + k) % entryCount];
            const void* held = entry.site.load(std::memory_order_acquire);
            if (held == site) return &entry;
            if (held) continue;
            if (!add) return nullptr;
            if (entry.site.compare_exchange_strong(held, site, std::memory_order_acq_rel) || held == site) {
                return &entry;
            }
        }
        return nullptr;  // full: such a site always gets every thread
    }

    std::array<Entry, entryCount> m_entries;
};

/// The loop behind every public function; `site` tells call sites apart.
void run(int count, const std::function<void(int)>& body, const void* site) {
    if (count <= 0) return;
    Pool& pool = Pool::shared();
    if (count == 1 || t_inBand || pool.threads() == 1) {
        for (int i = 0; i < count; ++i) body(i);
        return;
    }
    CostMemory& costs = CostMemory::shared();
    // Threads other callers' loops hold are not ours to take, and busy callers share the
    // cores evenly: eight channels at once each run their loops on their own thread. A
    // worker brought in when every core already runs a caller only takes a core from
    // another channel, which then waits for it, and its frame comes late.
    const int callers = pool.enterCaller();
    int shares = std::min({count, pool.threads() - (callers - 1), std::max(1, pool.threads() / pool.activeCallers())});
    if (const int64_t known = costs.nanos(site)) {
        shares = int(std::min<int64_t>(shares, 1 + known / std::max<int64_t>(1, pool.grainNanos())));
    }
    Loop loop(body, count, shares);
    const int64_t start = nowNanos();
    pool.run(loop);
    pool.leaveCaller(start);
    costs.record(site, loop.workNanos());
    loop.rethrow();
}

}  // namespace

void parallelFor(int count, const std::function<void(int)>& body) { run(count, body, &body.target_type()); }

int poolThreads() { return Pool::shared().threads(); }

int usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? int(online) : 1;
}

InlineLoops::InlineLoops() : m_wasInline(t_inBand) { t_inBand = true; }

InlineLoops::~InlineLoops() { t_inBand = m_wasInline; }

// No more bands than the pool has threads: 12 bands on 8 threads is a round and a half,
// so the pass takes as long as two bands in a row while most threads wait.
int bandCount(int rows, int maxBands) {
    if (rows <= 0) return 0;
    return std::clamp(std::min(maxBands, Pool::shared().threads()), 1, rows);
}

namespace {

void runBands(int rows, int maxBands, const std::function<void(int, int, int)>& body, const void* site) {
    struct Cut {
        int rows, bands;
        const std::function<void(int, int, int)>& body;
    } cut{rows, bandCount(rows, maxBands), body};
    // One reference captured, so that std::function holds it in place, not on the heap.
    run(
        cut.bands,
        [&cut](int band) {
            const int first = int(int64_t(cut.rows) * band / cut.bands);
            const int end = int(int64_t(cut.rows) * (band + 1) / cut.bands);
            if (end > first) cut.body(band, first, end);
        },
        site);
}

}  // namespace

void forEachIndexedBand(int rows, int maxBands, const std::function<void(int, int, int)>& body) {
    runBands(rows, maxBands, body, &body.target_type());
}

void forEachBand(int rows, int maxBands, const std::function<void(int, int)>& body) {
    runBands(rows, maxBands, [&body](int, int first, int end) { body(first, end); }, &body.target_type());
}

}  // namespace veltrin
