#pragma once
// The lanes the person segmenter's forward passes share across the whole process. Each
// engine's time budget is its channel's alone, and an engine climbs to its richer steps
// while its frames come in fast: with cores free, eight engines took nearly the whole
// machine between them and left nothing to other programs. So forward passes run in a
// fixed number of lanes, a quarter of the cores the process may run on (at least one),
// like requests queued for a shared accelerator: a caller that waits for a lane waits
// inside its engine's frame, that engine sees slow frames and steps down, and however
// many channels run, their passes take at most that many cores. One engine alone still
// gets every lane.
//
// Waiting callers are served owner by owner in turn, not first come: the owner (a channel's
// pipeline, which says so with an OwnerScope around its engine run; else the calling thread)
// served longest ago goes next, and one owner's callers go in the order they came. A
// channel whose several engine slots queue at once thus gets one turn a round like any
// other, and no channel's model rate falls to a fraction of another's. Callers wait
// without spinning. [[thread_safe]]

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace veltrin {

class InferenceLanes {
public:
    /// The process's lanes, sized from the cores the process may run on when a caller asks.
    static InferenceLanes& shared();

    /// Lanes sized by `count`, asked on every take: a count below 1 counts as 1.
    explicit InferenceLanes(std::function<int()> count);

    /// Lanes held by one caller; given back when it goes.
    class Lease {
    public:
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        ~Lease();
        int count() const { return m_count; }

    private:
        friend class InferenceLanes;
        Lease(InferenceLanes* lanes, int count) : m_lanes(lanes), m_count(count) {}
        InferenceLanes* m_lanes;
        int m_count;
    };

    /// Names the owner that the calling thread's takes count for while it lives (scopes
    /// nest; 0 is no owner: the thread itself).
    class OwnerScope {
    public:
        explicit OwnerScope(uint64_t owner);
        ~OwnerScope();
        OwnerScope(const OwnerScope&) = delete;
        OwnerScope& operator=(const OwnerScope&) = delete;

    private:
        uint64_t m_previous;
    };

    /// Waits until it is the calling owner's turn and one lane is free, then takes as many
    /// free ones as it can, up to `wanted` (at least one).
    Lease take(int wanted);

    /// Callers waiting now.
    int waiting() const;
    /// Lanes held now.
    int busy() const;

private:
    struct Waiter {
        uint64_t ticket;
        uint64_t owner;
    };
    void giveBack(int count);
    /// The waiter whose turn it is (m_waiting is not empty). Under the lock.
    uint64_t nextTicket() const;

    const std::function<int()> m_count;
    mutable std::mutex m_lock;
    std::condition_variable m_turn;
    uint64_t m_nextTicket = 0;
    uint64_t m_turns = 0;                      ///< turns given so far
    std::vector<Waiter> m_waiting;             ///< in the order they came
    std::map<uint64_t, uint64_t> m_lastTurn;   ///< owner → the turn it last had (1 on)
    int m_busy = 0;
};

}  // namespace veltrin
