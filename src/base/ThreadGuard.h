#pragma once
// The last stop for an exception on a worker thread. A queue task or a thread body that throws
// must not end the process (std::terminate): the exception is written to the system log once,
// with the name of the queue or thread and the exception's text, and the work it belonged to
// fails through its own recovery (a channel reconnects, a scan is skipped until the next one).
//
// Threads: [[thread_safe]].

#include <string_view>

namespace veltrin {

/// Logs the exception being handled, "<owner>: <what>". Call it only inside a catch block.
void logEscapedException(std::string_view owner) noexcept;

/// Runs `body`; whatever it throws is logged with `owner` and goes no further.
template <class Body>
void runGuarded(std::string_view owner, Body&& body) noexcept {
    try {
        body();
    } catch (...) {
        logEscapedException(owner);
    }
}

}  // namespace veltrin
