#pragma once
// "--selftest": checks, without a window, whether what the program loads at run time or
// expects among its resources is there: the frame-sharing backend, the NDI runtime, the RVM
// model and the three grid models of the own engine (<resources>/Models/<name>.onnx). One
// plain line per check, in a fixed order, then the process ends. The exit code says only
// whether frame sharing works (0 loaded, 1 not); the other lines never change it.
//
// Threads: runs on the calling thread, before any channel or window exists. Loading the
// frame-sharing backend and the NDI runtime here has the same process-wide effect as at a
// normal start (each is loaded once per process).

#include <iosfwd>

namespace veltrin::SelfTest {

/// The frame-sharing line's prefix when the backend does not load.
inline constexpr char syphonFailPrefix[] = "SYPHON FAIL ";

/// Writes the lines to `out` (flushed) and returns the exit code.
int run(std::ostream& out);

/// run() on standard output, then ends the process with its code. Never returns.
[[noreturn]] void runAndExit();

}  // namespace veltrin::SelfTest
