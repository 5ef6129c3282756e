#include "diagnostics/DiagnosticsLog.h"

#include "base/SystemLog.h"

namespace veltrin {

DiagnosticsLog& DiagnosticsLog::shared() {
    static DiagnosticsLog* instance = new DiagnosticsLog();
    return *instance;
}

void DiagnosticsLog::write(const std::string& message) { SystemLog::write("diag: " + message); }

}  // namespace veltrin
