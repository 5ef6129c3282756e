#include "matte/InferenceLanes.h"

#include <algorithm>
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

InferenceLanes::Lease InferenceLanes::take(int wanted) {
    std::unique_lock guard(m_lock);
    const uint64_t ticket = m_nextTicket++;
    int lanes = 1;
    m_turn.wait(guard, [&] {
        lanes = std::max(1, m_count());
        return ticket == m_serving && m_busy < lanes;
    });
    const int taken = std::clamp(wanted, 1, lanes - m_busy);
    m_busy += taken;
    ++m_serving;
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
    return int(m_nextTicket - m_serving);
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
