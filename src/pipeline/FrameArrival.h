#pragma once
// FrameArrival: the arrival time of the frame being delivered on the current thread, so that
// every channel fed the same source frame sees the same time, and a serial that names that
// delivery, so that channels sharing one engine run attach its mask to the same frame. Pools
// hand a buffer object out again for later frames, so the buffer cannot name the frame.
//
// The source registry stamps the time (host seconds) before it calls the subscribed channels
// and clears it when the last one has returned; a Scope does both. Every stamp draws a new
// serial, never reused in the process. A frame delivery that ends always clears the stamp, so
// a thread that is reused for other work never carries a stale one.
//
// Threads: each thread sees only its own value; no lock.

#include <cstdint>
#include <optional>

namespace veltrin {

class FrameArrival {
public:
    FrameArrival() = delete;

    static void begin(double seconds);
    static void end();
    /// The value stamped on this thread, or none.
    static std::optional<double> current();
    /// The serial of the delivery stamped on this thread (never 0), or none.
    static std::optional<uint64_t> serial();

    /// Stamps on construction, clears on destruction.
    class Scope {
    public:
        explicit Scope(double seconds) { begin(seconds); }
        ~Scope() { end(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };
};

}  // namespace veltrin
