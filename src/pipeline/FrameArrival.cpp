/*
 * Keeps one optional stamp per thread, which begin() overwrites and end() clears, while the
 * serials come from a counter shared by all threads.
 */
#include "pipeline/FrameArrival.h"

#include <atomic>

namespace veltrin {

namespace {
struct Stamp {
    double arrival = 0;
    uint64_t serial = 0;
};
thread_local std::optional<Stamp> t_stamp;
std::atomic<uint64_t> g_nextSerial{1};
}  // namespace

// Relaxed order is enough: the atomic increment alone makes serials unique.
void FrameArrival::begin(double seconds) { t_stamp = Stamp{seconds, g_nextSerial.fetch_add(1, std::memory_order_relaxed)}; }
void FrameArrival::end() { t_stamp.reset(); }

std::optional<double> FrameArrival::current() {
    if (!t_stamp) return std::nullopt;
    return t_stamp->arrival;
}

std::optional<uint64_t> FrameArrival::serial() {
    if (!t_stamp) return std::nullopt;
    return t_stamp->serial;
}

}  // namespace veltrin
