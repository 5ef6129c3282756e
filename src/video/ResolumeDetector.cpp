/*
 * Judges by process names alone, walking the process table and stopping at the first name that
 * fits.
 */
#include "video/ResolumeDetector.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "video/ProcessTable.h"

namespace veltrin::ResolumeDetector {

bool looksLikeHost(std::string_view name) {
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    // Lower case comes first so that ".EXE" is cut too: "C:\Apps\Arena.exe" becomes "arena".
    if (lower.ends_with(".exe")) lower.resize(lower.size() - 4);
    return lower.find("resolume") != std::string::npos || lower == "arena" || lower == "avenue";
}

bool isRunning(const std::filesystem::path& procRoot) {
    bool found = false;
    ProcessTable::forEach(procRoot, [&](const ProcessTable::Process& process) {
        // Each visit overwrites the result, which holds because the walk ends on the first true.
        found = looksLikeHost(process.name) || looksLikeHost(process.program);
        return !found;
    });
    return found;
}

}  // namespace veltrin::ResolumeDetector
