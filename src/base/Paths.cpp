/*
 * Works out each folder afresh on every call, from the environment, the password database, the
 * user-dirs file or the executable's location, so a changed variable takes effect at the next
 * call. The public folder methods first take a locked copy of the test root and, when it is not
 * empty, return a path below it without looking at the environment. The lock guards that root
 * alone; the generation counter is a separate atomic, raised after the root has changed.
 */
#include "base/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

namespace veltrin {
namespace fs = std::filesystem;

namespace {
std::mutex g_lock;
// Never destroyed: threads that outlive main() (the diagnostics log's queue writing a last
// line) still read it while the process exits.
fs::path& g_root = *new fs::path;
std::atomic<uint64_t> g_generation{1};

fs::path testRoot() {
    std::lock_guard guard(g_lock);
    return g_root;
}

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// HOME wins, then the user's password entry, then /tmp, so the result is never empty.
fs::path realHome() {
    std::string home = env("HOME");
    if (home.empty()) {
        if (const passwd* pw = getpwuid(getuid())) home = pw->pw_dir;
    }
    return home.empty() ? fs::path("/tmp") : fs::path(home);
}

// Reads XDG_<NAME>_DIR from the environment, then from the user-dirs file
// (lines like XDG_DESKTOP_DIR="$HOME/Desktop").
fs::path xdgUserDir(const std::string& name, const char* fallback) {
    const std::string key = "XDG_" + name + "_DIR";
    std::string value = env(key.c_str());
    const fs::path home = realHome();
    if (value.empty()) {
        std::string configHome = env("XDG_CONFIG_HOME");
        const fs::path file = (configHome.empty() ? home / ".config" : fs::path(configHome)) / "user-dirs.dirs";
        std::ifstream in(file);
        std::string line;
        // The loop runs on after a match, so the last matching line wins; a missing file ends it
        // at once and leaves the value empty.
        while (std::getline(in, line)) {
            if (!line.starts_with(key + "=")) continue;
            value = line.substr(key.size() + 1);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
        }
    }
    // Only a leading $HOME is expanded: with the home /home/user, $HOME/Desktop keeps /Desktop
    // from index 5 and becomes /home/user/Desktop.
    if (value.starts_with("$HOME")) value = home.string() + value.substr(5);
    if (value.empty() || fs::path(value).is_relative()) return home / fallback;
    return fs::path(value);
}

fs::path executableFolder() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}
}  // namespace

fs::path Paths::homeFolder() {
    if (auto root = testRoot(); !root.empty()) return root / "home";
    return realHome();
}

fs::path Paths::settingsFolder() {
    if (auto root = testRoot(); !root.empty()) return root / "config" / "Veltrin";
    const std::string xdg = env("XDG_CONFIG_HOME");
    // A relative value is ignored and the default below the home is used instead.
    if (!xdg.empty() && fs::path(xdg).is_absolute()) return fs::path(xdg) / "Veltrin";
    return realHome() / ".config" / "Veltrin";
}

fs::path Paths::logFolder() {
    if (auto root = testRoot(); !root.empty()) return root / "state" / "Veltrin";
    const std::string xdg = env("XDG_STATE_HOME");
    if (!xdg.empty() && fs::path(xdg).is_absolute()) return fs::path(xdg) / "Veltrin";
    return realHome() / ".local" / "state" / "Veltrin";
}

fs::path Paths::desktopFolder() {
    if (auto root = testRoot(); !root.empty()) return root / "Desktop";
    return xdgUserDir("DESKTOP", "Desktop");
}

fs::path Paths::picturesFolder() {
    if (auto root = testRoot(); !root.empty()) return root / "Pictures";
    return xdgUserDir("PICTURES", "Pictures");
}

fs::path Paths::documentsFolder() {
    if (auto root = testRoot(); !root.empty()) return root / "Documents";
    return xdgUserDir("DOCUMENTS", "Documents");
}

fs::path Paths::resourcesFolder() {
    if (auto root = testRoot(); !root.empty()) return root / "resources";
    const std::string overridden = env("VELTRIN_RESOURCES");
    if (!overridden.empty()) return fs::path(overridden);
    // Folds the .. in the text alone, without touching the disk: /opt/app/bin/../share/veltrin
    // becomes /opt/app/share/veltrin.
    return (executableFolder() / ".." / "share" / "veltrin").lexically_normal();
}

void Paths::setRootForTesting(const fs::path& root) {
    {
        std::lock_guard guard(g_lock);
        g_root = root;
    }
    // Raised after the root is stored; the other way round, a service could see the new number,
    // fetch the old root and keep it as current.
    g_generation.fetch_add(1);
}

fs::path Paths::rootForTesting() {
    std::lock_guard guard(g_lock);
    return g_root;
}

uint64_t Paths::generation() { return g_generation.load(); }

}  // namespace veltrin
