#include "matte/InferenceLanes.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/Parallel.h"

namespace veltrin {

InferenceLanes& InferenceLanes::shared() {
    // Asked on every take, so a process narrowed to fewer cores after start (taskset on a
    // running show, the road bench's core limits) gets lanes that fit its cores.
    static InferenceLanes* lanes = new InferenceLanes([] { return usableCores() / 4; });
    return *lanes;
}

InferenceLanes::InferenceLanes(std::function<int()> count) : m_count(std::move(count)) {}

namespace {

thread_local uint64_t t_owner = 0;

uint64_t callingOwner() {
    if (t_owner != 0) return t_owner;
    // Thread ids hash to any value; the top bit keeps them apart from named owners, which
    // are addresses.
    return uint64_t(std::hash<std::thread::id>{}(std::this_thread::get_id())) | (uint64_t(1) << 63);
}

}  // namespace

InferenceLanes::OwnerScope::OwnerScope(uint64_t owner) : m_previous(std::exchange(t_owner, owner)) {}

InferenceLanes::OwnerScope::~OwnerScope() { t_owner = m_previous; }

uint64_t InferenceLanes::nextTicket() const {
    const Waiter* next = &m_waiting.front();
    uint64_t nextTurn = UINT64_MAX;
    for (const Waiter& waiter : m_waiting) {
        const auto last = m_lastTurn.find(waiter.owner);
        const uint64_t turn = last == m_lastTurn.end() ? 0 : last->second;
        // Strictly earlier only: among one owner's callers, and on a tie, the first come.
        if (turn < nextTurn) {
            nextTurn = turn;
            next = &waiter;
        }
    }
    return next->ticket;
}

InferenceLanes::Lease InferenceLanes::take(int wanted) {
    std::unique_lock guard(m_lock);
    const Waiter me{m_nextTicket++, callingOwner()};
    m_waiting.push_back(me);
    int lanes = 1;
    m_turn.wait(guard, [&] {
        lanes = std::max(1, m_count());
        return m_busy < lanes && nextTicket() == me.ticket;
    });
    m_waiting.erase(std::find_if(m_waiting.begin(), m_waiting.end(),
                                 [&](const Waiter& waiter) { return waiter.ticket == me.ticket; }));
    m_lastTurn[me.owner] = ++m_turns;
    // Owners that had no turn for a long while are forgotten, so threads and channels that
    // came and went do not pile up; a forgotten owner goes first next time, as a new one does.
    constexpr size_t rememberedOwners = 64;
    constexpr uint64_t forgottenAfterTurns = 1024;
    if (m_lastTurn.size() > rememberedOwners) {
        std::erase_if(m_lastTurn, [&](const auto& entry) { return entry.second + forgottenAfterTurns < m_turns; });
    }
    const int taken = std::clamp(wanted, 1, lanes - m_busy);
    m_busy += taken;
    // The next in line may find a lane still free.
    m_turn.notify_all();
    return Lease(this, taken);
}

void InferenceLanes::giveBack(int count) {
    {
        std::lock_guard guard(m_lock);
        m_busy -= count;
    }
    m_turn.notify_all();
}

int InferenceLanes::waiting() const {
    std::lock_guard guard(m_lock);
    return int(m_waiting.size());
}

int InferenceLanes::busy() const {
    std::lock_guard guard(m_lock);
    return m_busy;
}

InferenceLanes::Lease::Lease(Lease&& other) noexcept
    : m_lanes(std::exchange(other.m_lanes, nullptr)), m_count(std::exchange(other.m_count, 0)) {}

InferenceLanes::Lease::~Lease() {
    if (m_lanes && m_count > 0) m_lanes->giveBack(m_count);
}

}  // namespace veltrin
