/*
 * Builds one prefixed line and gives it to the test sink if one is set, otherwise writes it to
 * standard error; a mutex guards the sink.
 */
#include "base/SystemLog.h"

#include <unistd.h>

#include <mutex>

namespace veltrin {

namespace {
std::mutex g_sinkLock;
std::function<void(const std::string&)> g_sink;
}  // namespace

void SystemLog::write(std::string_view message) {
    std::string line = "Veltrin: ";
    line.append(message);
    {
        // Held while the sink runs, so a sink must not log or replace itself: the mutex is not
        // recursive.
        std::lock_guard guard(g_sinkLock);
        if (g_sink) {
            g_sink(line);
            return;
        }
    }
    line.push_back('\n');
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
}

void SystemLog::setSinkForTesting(std::function<void(const std::string&)> sink) {
    std::lock_guard guard(g_sinkLock);
    g_sink = std::move(sink);
}

}  // namespace veltrin
