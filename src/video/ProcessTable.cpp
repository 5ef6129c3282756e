#include "video/ProcessTable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

namespace veltrin::ProcessTable {

namespace {

// A small proc file read whole; false on any failure. A process can exit between the open and
// the read (the read then fails with ESRCH), so every failure means the process has gone.
// Plain system calls: the stream library reports such a failure by throwing.
bool readSmallFile(const std::filesystem::path& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text.clear();
    char buffer[4096];
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, size_t(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        ok = got == 0;
        break;
    }
    ::close(fd);
    return ok;
}

bool parsePid(const std::string& text, pid_t& pid) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    return error == std::errc() && end == text.data() + text.size() && pid > 0;
}

}  // namespace

bool readName(const std::filesystem::path& procRoot, pid_t pid, std::string& name) {
    if (!readSmallFile(procRoot / std::to_string(pid) / "comm", name)) return false;
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return true;
}

void forEach(const std::filesystem::path& procRoot, const std::function<bool(const Process&)>& visit) {
    std::error_code error;
    for (std::filesystem::directory_iterator entry(procRoot, error), end; !error && entry != end;
         entry.increment(error)) {
        Process process;
        if (!parsePid(entry->path().filename().string(), process.pid)) continue;
        std::string commandLine;
        if (!readName(procRoot, process.pid, process.name)) continue;
        if (!readSmallFile(entry->path() / "cmdline", commandLine) || commandLine.empty()) continue;
        process.program = commandLine.substr(0, commandLine.find('\0'));
        if (!visit(process)) return;
    }
}

}  // namespace veltrin::ProcessTable
