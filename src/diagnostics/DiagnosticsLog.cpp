#include "diagnostics/DiagnosticsLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/Paths.h"

namespace veltrin {
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

std::string formatTimestamp(system_clock::time_point when) {
    using namespace std::chrono;
    const auto sinceEpoch = floor<milliseconds>(when.time_since_epoch());
    const auto wholeSeconds = floor<seconds>(sinceEpoch);
    const time_t secondsValue = time_t(wholeSeconds.count());
    const int millis = int((sinceEpoch - wholeSeconds).count());
    tm local{};
    localtime_r(&secondsValue, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
    return text;
}

}  // namespace

struct DiagnosticsLog::Impl {
    // Fixed at construction.
    std::optional<fs::path> fixedFolder;  // absent for the shared log, which follows Paths
    WallClock wallClock;
    size_t maxPending = defaultMaxPendingLines;

    // Bound of the queue, shared by callers and the queue.
    std::mutex countLock;
    size_t pending = 0;
    uint64_t dropped = 0;

    // Touched only on the queue.
    fs::path folder;
    uint64_t folderGeneration = 0;
    int fd = -1;
    int64_t written = 0;

    // Last member: destroyed first, so no task outlives the state above.
    std::unique_ptr<SerialQueue> queue;

    ~Impl() { closeFile(); }

    system_clock::time_point now() const { return wallClock ? wallClock() : system_clock::now(); }

    // `droppedBefore`: lines dropped just before this one was queued. Lines dropped after the
    // last queued line are counted when the queue runs empty, so the count always sits
    // where the lost lines would have been.
    void append(system_clock::time_point when, uint64_t generation, uint64_t droppedBefore,
                const std::string& message) {
        uint64_t droppedAfter = 0;
        {
            std::lock_guard guard(countLock);
            if (--pending == 0) droppedAfter = std::exchange(dropped, 0);
        }
        if (!selectFolder(generation)) return;
        writeDropped(droppedBefore);
        writeLine(when, message);
        writeDropped(droppedAfter);
    }

    void writeDropped(uint64_t count) {
        if (count == 0) return;
        writeLine(now(), "diagnostics: " + std::to_string(count) + " lines dropped, the log queue was full");
    }

    // The shared log writes where Paths points at the time of each write() call. When the
    // folders moved (tests redirect them), the file is reopened in the new folder; a line
    // whose folder is already gone again is dropped rather than written somewhere else.
    bool selectFolder(uint64_t generation) {
        if (fixedFolder) {
            if (folder.empty()) folder = *fixedFolder;
            return true;
        }
        if (generation == folderGeneration) return true;
        fs::path next = Paths::logFolder();
        if (Paths::generation() != generation) return false;
        closeFile();
        written = 0;
        folder = std::move(next);
        folderGeneration = generation;
        return true;
    }

    void openFile() {
        std::error_code ignored;
        fs::create_directories(folder, ignored);
        fd = ::open((folder / currentFileName).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            written = 0;
            return;
        }
        const off_t end = ::lseek(fd, 0, SEEK_END);
        written = end < 0 ? 0 : int64_t(end);
    }

    void closeFile() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    void writeLine(system_clock::time_point when, std::string_view message) {
        if (fd < 0) openFile();
        if (fd < 0) return;  // lost; the next line tries to open again
        std::string line = formatTimestamp(when);
        line.reserve(line.size() + message.size() + 2);
        line.push_back(' ');
        line.append(message);
        line.push_back('\n');
        size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += size_t(n);
        }
        written += int64_t(done);
        if (written > rotationSize) rotate();
    }

    // rename() replaces "diag.1.log" in one step, so a failed move keeps the older file.
    // If the move fails, the reopened "diag.log" is still over the limit and the next line
    // tries again.
    void rotate() {
        closeFile();
        std::error_code ignored;
        fs::rename(folder / currentFileName, folder / "diag.1.log", ignored);
        written = 0;
        openFile();
    }
};

DiagnosticsLog& DiagnosticsLog::shared() {
    static DiagnosticsLog* instance = new DiagnosticsLog();  // lives until the process ends
    return *instance;
}

DiagnosticsLog::DiagnosticsLog() : m_impl(std::make_shared<Impl>()) {
    m_impl->queue = std::make_unique<SerialQueue>(queueLabel);
}

DiagnosticsLog::DiagnosticsLog(fs::path folder) : DiagnosticsLog(std::move(folder), Options{}) {}

DiagnosticsLog::DiagnosticsLog(fs::path folder, Options options) : m_impl(std::make_shared<Impl>()) {
    m_impl->fixedFolder = std::move(folder);
    m_impl->wallClock = std::move(options.wallClock);
    m_impl->maxPending = std::max<size_t>(1, options.maxPendingLines);
    m_impl->queue = std::make_unique<SerialQueue>(queueLabel, nullptr, options.threading);
}

DiagnosticsLog::~DiagnosticsLog() { flush(); }

void DiagnosticsLog::write(const std::string& message) {
    const system_clock::time_point when = m_impl->now();
    const uint64_t generation = m_impl->fixedFolder ? 0 : Paths::generation();
    uint64_t droppedBefore = 0;
    {
        std::lock_guard guard(m_impl->countLock);
        if (m_impl->pending >= m_impl->maxPending) {
            ++m_impl->dropped;
            return;
        }
        ++m_impl->pending;
        droppedBefore = std::exchange(m_impl->dropped, 0);
    }
    std::weak_ptr<Impl> weak = m_impl;
    m_impl->queue->async([weak, when, generation, droppedBefore, message] {
        if (auto self = weak.lock()) self->append(when, generation, droppedBefore, message);
    });
}

void DiagnosticsLog::flush() { m_impl->queue->runUntilIdle(); }

}  // namespace veltrin
