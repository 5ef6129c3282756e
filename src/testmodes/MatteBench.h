#pragma once
// "--mattetest": runs one matte engine and the renderer over the frames of a video file,
// without a window, and reports how fast and how well it keyed: model, render and total
// time per frame, memory over repeated passes, the colour error of the keyed picture at the
// matte's edges, plate figures, and optionally the behaviour under a foreign render load or
// a fixed camera pace. It leaves "report.txt", side-by-side composites "frame_NNNN.jpg" and,
// with "VELTRIN_MASKDIR", mask dumps "m_NNNNN.pgm" (all numbered by the frame of pass 0).
//
// Every report line is printed, flushed and appended to "report.txt", which is replaced
// atomically after each line, so the file always holds the whole report so far, up to a
// "FAIL …" line when the run stops early. A run never reports work it did not do: a video
// without a frame, or a folder, report, dump or composite that cannot be written, ends it
// with a FAIL line naming the video's reason or the file; composites are counted as written
// only when their file was. Exit codes: 0 finished, 1 failure, 2 usage (also for counts that
// are given but are no whole number above 0, and for a camera pace the clock cannot keep).
//
// Threads: the whole run takes place on the calling thread; the only other thread is the
// optional load thread (GPULoad), which shares nothing with the run but its own figures.
//
// Time: every time the run measures or waits for comes from Services::clock and
// Services::sleepUntil, so tests drive the camera pace and the timings on a manual clock.

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "testmodes/BenchEngine.h"
#include "testmodes/BenchRenderer.h"

namespace veltrin::MatteBench {

/// What the run takes from its surroundings; the defaults are the real ones.
struct Services {
    std::shared_ptr<Clock> clock = Clock::system();
    /// Waits until the clock reads `dueTime` (seconds).
    std::function<void(double dueTime)> sleepUntil;
    std::function<std::optional<RendererBackend>()> findRenderer = defaultRendererBackend;
    BenchEngineFactory makeEngine = makeBenchEngine;
    std::function<std::vector<std::string>()> loaderNotes = rvmLoaderNotes;
    /// Starts the simulated render load on a backend (a thread that never ends).
    std::function<void(const RendererBackend&)> startLoad;
    std::function<double()> memoryMegabytes;
    std::function<double()> ramGB;
    std::function<std::string()> machineName;
    std::ostream* out = nullptr;  ///< null: standard output
};

/// Runs the benchmark on the process arguments and returns its exit code.
int run(const std::vector<std::string>& arguments, const Services& services = {});

/// run(), then ends the process with its exit code. Never returns.
[[noreturn]] void runAndExit(const std::vector<std::string>& arguments);

/// "TB %.1f · p95 %.1f · max %.1f ms" of the milliseconds after the first five (warm-up),
/// or "—" when none remain.
std::string stats(std::vector<double> values);

}  // namespace veltrin::MatteBench
