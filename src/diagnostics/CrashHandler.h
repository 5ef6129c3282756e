#pragma once
// Crash reports of our own: when the process dies of SIGSEGV, SIGABRT, SIGBUS, SIGFPE or
// SIGILL, a plain-text report (signal, time, process, thread, backtrace) is written into
// the reports folder as "Veltrin-<seconds since 1970>-<pid>.crash", then the signal is
// raised again with its default action, so the process ends exactly as it would have.
// CrashReportCollector hands these reports to the user at the next start.
//
// Threading and lifecycle
// - install() is meant for the start of main(), before other threads exist; calling it
//   again points later reports at another folder.
// - The handler itself is async-signal-safe: no allocation, no stdio, no locks. Everything
//   it needs (the folder's path, the executable's path, an alternate signal stack for the
//   installing thread, the unwinder) is prepared by install().
// - When several threads crash at once, the first writes its report and ends the process;
//   the others wait for it.
// - A report never replaces an existing file.

#include <filesystem>

namespace veltrin {

class CrashHandler {
public:
    /// Paths::logFolder() / "DiagnosticReports".
    static std::filesystem::path reportsFolder();

    /// Installs the handler for reportsFolder(). Returns false when the folder cannot be
    /// created or its path is too long; no handler is installed then.
    static bool install();
    /// Installs the handler for an explicit folder (tests).
    static bool install(const std::filesystem::path& folder);
};

}  // namespace veltrin
