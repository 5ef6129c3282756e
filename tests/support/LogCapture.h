#pragma once
// Collects what the code under test writes to the system log for one scope, from any thread,
// so a test can ask how often a line was written.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/SystemLog.h"

namespace veltrin::test {

class LogCapture {
public:
    LogCapture() {
        SystemLog::setSinkForTesting([this](const std::string& line) {
            std::lock_guard guard(m_lock);
            m_lines.push_back(line);
            m_added.notify_all();
        });
    }
    ~LogCapture() { SystemLog::setSinkForTesting({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    size_t linesContaining(const std::string& text) const {
        std::lock_guard guard(m_lock);
        return countLocked(text);
    }

    /// Waits, without a clock, until `times` lines containing `text` were written (by any
    /// thread): how a test follows a worker thread through its log.
    void waitForLines(const std::string& text, size_t times = 1) const {
        std::unique_lock guard(m_lock);
        m_added.wait(guard, [&] { return countLocked(text) >= times; });
    }

    /// As waitForLines(), for at most `bound`; false when the lines were not written by then.
    template <class Duration>
    bool waitForLinesWithin(const std::string& text, Duration bound, size_t times = 1) const {
        std::unique_lock guard(m_lock);
        return m_added.wait_for(guard, bound, [&] { return countLocked(text) >= times; });
    }

    std::vector<std::string> lines() const {
        std::lock_guard guard(m_lock);
        return m_lines;
    }

private:
    size_t countLocked(const std::string& text) const {
        return size_t(std::count_if(m_lines.begin(), m_lines.end(),
                                    [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }

    mutable std::mutex m_lock;
    mutable std::condition_variable m_added;
    std::vector<std::string> m_lines;
};

}  // namespace veltrin::test
