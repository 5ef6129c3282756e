#include "base/ThreadGuard.h"

#include <exception>
#include <string>

#include "base/SystemLog.h"

namespace veltrin {

void logEscapedException(std::string_view owner) noexcept {
    try {
        std::string what = "an exception of unknown type";
        try {
            throw;
        } catch (const std::exception& error) {
            what = error.what();
        } catch (...) {
        }
        SystemLog::write(std::string(owner) + ": work stopped by an exception: " + what);
    } catch (...) {
        // Out of memory while writing the line: nothing more can be said.
    }
}

}  // namespace veltrin
