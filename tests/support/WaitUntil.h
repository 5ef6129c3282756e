#pragma once
// Waiting for another thread, process or service to have done something. A test waits by a
// time bound, never by a count of rounds: a loaded machine runs through any count of rounds
// before the other side has had its turn. The bound is generous, as only a broken other side
// reaches it, and a test names it when it fails (waitBoundText).

#include <chrono>
#include <string>
#include <thread>

namespace veltrin::test {

constexpr std::chrono::milliseconds waitBound{20000};

/// Calls step() until done() holds or `bound` has passed; whether done() held in the end.
template <class Done, class Step>
bool waitUntil(const Done& done, const Step& step, std::chrono::milliseconds bound = waitBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        step();
    }
    return true;
}

/// waitUntil that lets other threads run between checks.
template <class Done>
bool waitUntil(const Done& done, std::chrono::milliseconds bound = waitBound) {
    return waitUntil(done, [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); }, bound);
}

/// "not within 20000 ms", for a failed wait's message.
inline std::string waitBoundText(std::chrono::milliseconds bound = waitBound) {
    return "not within " + std::to_string(bound.count()) + " ms";
}

}  // namespace veltrin::test
