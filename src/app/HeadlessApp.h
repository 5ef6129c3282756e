#pragma once
// The application without its window: the start-up, then the channels run from the settings
// (or from the show given on the command line) until SIGTERM or SIGINT, which end it as a normal quit does (the boot marker is removed;
// the channels are not stopped). A crash or SIGKILL leaves the marker, so the next start runs
// in safe mode.
//
// Test hook: with VELTRIN_TEST_STOP_BEFORE_BOOT_END set, the process stops itself (SIGSTOP)
// after the channels are built and before the start-up ends, so a test can kill it there; with
// the value "abort" the start-up crashes there instead.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace veltrin {

class AppState;
class SerialQueue;

/// SIGTERM and SIGINT become a byte on a pipe, whichever thread they land on; the pipe's
/// read end, or -1 when the handlers could not be installed.
int installQuitSignalPipe();
/// Makes the application state on `mainQueue` and runs the start-up there (with the test hook);
/// `show`, when given, is opened by the start-up and its channels run.
std::shared_ptr<AppState> startApplication(const std::shared_ptr<SerialQueue>& mainQueue,
                                           const std::optional<std::filesystem::path>& show = std::nullopt);
/// Ends as a quit does: a waiting delayed save (or one that failed) is written, a document
/// that still cannot be is logged, and the boot marker removed.
void endApplication(const std::shared_ptr<SerialQueue>& mainQueue, AppState& state, const std::string& reason);

/// Runs until SIGTERM or SIGINT; the process exit status.
int runHeadless(const std::optional<std::filesystem::path>& show = std::nullopt);

}  // namespace veltrin
