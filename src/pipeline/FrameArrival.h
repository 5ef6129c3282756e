#pragma once
// FrameArrival: the arrival time of the frame being delivered on the current thread, so that
// every channel fed the same source frame sees the same time.
//
// The source registry stamps the time (host seconds) before it calls the subscribed channels
// and clears it when the last one has returned; a Scope does both. A frame delivery that ends
// always clears the stamp, so a thread that is reused for other work never carries a stale one.
//
// Threads: each thread sees only its own value; no lock.

#include <optional>

namespace veltrin {

class FrameArrival {
public:
    FrameArrival() = delete;

    static void begin(double seconds);
    static void end();
    /// The value stamped on this thread, or none.
    static std::optional<double> current();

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
