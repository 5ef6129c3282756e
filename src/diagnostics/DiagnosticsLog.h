#pragma once
// The process-wide, append-only log of what happened during a show: start-up steps, channel
// starts and failures, reconnects, source switches, engine choices. Plain developer text,
// never translated.
//
// Files, in the log folder (Paths::logFolder()):
//   "diag.log"    the current file, appended to across runs
//   "diag.1.log"  the previous file; once "diag.log" grows past rotationSize bytes, the line
//                 that crossed the limit stays its last line and a fresh "diag.log" begins
// Line: "yyyy-MM-dd HH:mm:ss.SSS" in local time, one space, the message unchanged, "\n".
// A message with line breaks simply spans several lines. Channel lines begin with the
// channel's name in square brackets; that prefix belongs to the caller's message.
//
// Threading and lifecycle
// - write() is [[thread_safe]] and never waits for the disk: it reads the wall clock and
//   queues the line. Every file operation runs on one serial utility queue
//   ("com.ordwell.veltrin.diagnostics"), so lines of one thread keep their call order.
// - The queue is bounded: while maxPendingLines lines wait, further lines are dropped and
//   counted, and the count is logged as soon as the queue moves again.
// - Every file-system failure is ignored; a line that cannot be stored is lost and the next
//   line tries again. The log never throws.
// - The shared instance lives until the process ends and follows Paths::setRootForTesting.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/SerialQueue.h"

namespace veltrin {

class DiagnosticsLog {
public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    struct Options {
        WallClock wallClock;  ///< empty: the system's wall clock
        size_t maxPendingLines = defaultMaxPendingLines;
        /// Threading::manual lets a test decide when queued lines reach the file (flush()).
        SerialQueue::Threading threading = SerialQueue::Threading::ownThread;
    };

    static constexpr int64_t rotationSize = 2'000'000;
    static constexpr size_t defaultMaxPendingLines = 10'000;
    static constexpr const char* queueLabel = "com.ordwell.veltrin.diagnostics";
    /// The current file's name in the log folder.
    static constexpr const char* currentFileName = "diag.log";

    /// The log in Paths::logFolder().
    static DiagnosticsLog& shared();

    /// A log on an explicit folder (tests, tools).
    explicit DiagnosticsLog(std::filesystem::path folder);
    DiagnosticsLog(std::filesystem::path folder, Options options);
    /// Writes the lines still queued, then closes the file.
    ~DiagnosticsLog();
    DiagnosticsLog(const DiagnosticsLog&) = delete;
    DiagnosticsLog& operator=(const DiagnosticsLog&) = delete;

    /// Appends one timestamped line. [[thread_safe]]
    void write(const std::string& message);

    /// Returns once every line queued before the call is in the file (or lost to a failure).
    /// For tests and orderly shutdown; never call it from a write() caller's hot path.
    void flush();

    struct Impl;

private:
    DiagnosticsLog();
    std::shared_ptr<Impl> m_impl;
};

}  // namespace veltrin
