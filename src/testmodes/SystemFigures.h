#pragma once
// Figures of the machine and the process that the test modes report. Each call reads the
// system afresh and never fails: what cannot be read gives 0 or "?". [[thread_safe]]

#include <string>

namespace veltrin {

/// The process's resident set in MB (from /proc/self/statm), 0 when it cannot be read.
double residentMegabytes();

/// The processor's model name and the number of CPUs this process may run on, e.g.
/// "AMD EPYC 7B13 · 8 CPU".
std::string machineDescription();

}  // namespace veltrin
