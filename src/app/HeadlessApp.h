#pragma once
// The application without its window: the start-up, then the channels run from the settings
// until SIGTERM or SIGINT, which end it as a normal quit does (the boot marker is removed;
// the channels are not stopped). A crash or SIGKILL leaves the marker, so the next start runs
// in safe mode.
//
// Test hook: with VELTRIN_TEST_STOP_BEFORE_BOOT_END set, the process stops itself (SIGSTOP)
// after the channels are built and before the start-up ends, so a test can kill it there; with
// the value "abort" the start-up crashes there instead.

namespace veltrin {

/// Runs until SIGTERM or SIGINT; the process exit status.
int runHeadless();

}  // namespace veltrin
