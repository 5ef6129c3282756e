#include "video/ProcessTable.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

namespace veltrin::ProcessTable {

namespace {

// A small proc file read whole; false when it cannot be opened (the process has gone).
bool readSmallFile(const std::filesystem::path& path, std::string& text) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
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
