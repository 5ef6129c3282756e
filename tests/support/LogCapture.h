#pragma once
// Collects what the code under test writes to the system log for one scope, from any thread,
// so a test can ask how often a line was written.

#include <algorithm>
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
        });
    }
    ~LogCapture() { SystemLog::setSinkForTesting({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    size_t linesContaining(const std::string& text) const {
        std::lock_guard guard(m_lock);
        return size_t(std::count_if(m_lines.begin(), m_lines.end(),
                                    [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }

    std::vector<std::string> lines() const {
        std::lock_guard guard(m_lock);
        return m_lines;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
};

}  // namespace veltrin::test
