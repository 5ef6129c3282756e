#pragma once
// Reads the running processes from a proc folder (normally /proc): each numbered folder's
// "comm" (the name, as the kernel keeps it) and the first element of its "cmdline" (argv[0]).
// Kernel threads (no command line) are left out; a process that vanishes while it is read is
// simply missing from the answer.
//
// Threads: reentrant.

#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>

namespace veltrin::ProcessTable {

struct Process {
    pid_t pid = 0;
    std::string name;     ///< comm, without its line feed
    std::string program;  ///< argv[0]
};

/// Calls `visit` for every process until it returns false.
void forEach(const std::filesystem::path& procRoot, const std::function<bool(const Process&)>& visit);

/// Reads the process's comm into `name`; false when the process has gone.
bool readName(const std::filesystem::path& procRoot, pid_t pid, std::string& name);

}  // namespace veltrin::ProcessTable
