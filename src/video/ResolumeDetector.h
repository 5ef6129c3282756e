#pragma once
// Whether an application that looks like the VJ host is running. A waiting channel asks
// before it retries a held camera port on a weak trigger.
//
// Here an application is a process under the proc folder; it looks like the host when its
// name (comm) or the last path element of its argv[0], in lower case and without a ".exe"
// ending (the host may run under a Windows layer), contains "resolume" or is exactly "arena"
// or "avenue". Processes that vanish while they are read are skipped.
//
// Threads: reentrant; reads the proc folder on every call.

#include <filesystem>
#include <string_view>

namespace veltrin::ResolumeDetector {

bool isRunning(const std::filesystem::path& procRoot = "/proc");

/// True for a process name or argv[0] that names the host.
bool looksLikeHost(std::string_view name);

}  // namespace veltrin::ResolumeDetector
