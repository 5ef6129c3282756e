#pragma once
// Process-wide diagnostics log. (Placeholder until the log file lands: writes to the system log.)

#include <string>

namespace veltrin {

class DiagnosticsLog {
public:
    static DiagnosticsLog& shared();
    /// Appends one timestamped line; never waits for the disk. [[thread_safe]]
    void write(const std::string& message);
};

}  // namespace veltrin
