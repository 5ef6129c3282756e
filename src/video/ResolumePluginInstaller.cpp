/*
 * Copies the plugins carried in the application's resources into the host's effect folders and
 * reports where they are present, missing or different. Both an explicit install and the
 * background check end in install(), which one lock serialises within the process. The carried
 * folder is looked up first, and without it nothing is copied. A failure in one target folder does
 * not stop the others, so a result can hold both copies and an error. A second lock guards the
 * replaceable function that shows a folder to the user.
 */
#include "video/ResolumePluginInstaller.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "base/FileIO.h"
#include "base/Paths.h"
#include "base/SystemLog.h"
#include "i18n/Localization.h"

extern char** environ;

namespace veltrin {

namespace fs = std::filesystem;

namespace {

std::mutex& installLock() {
    static std::mutex lock;
    return lock;
}

std::mutex& openerLock() {
    static std::mutex lock;
    return lock;
}

std::function<void(const fs::path&)>& opener() {
    static std::function<void(const fs::path&)> function;
    return function;
}

void openWithDesktop(const fs::path& folder) {
    const std::string path = folder.string();
    char program[] = "xdg-open";
    char* const argv[] = {program, const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    // No shell is involved, so a path with spaces such as "Extra Effects" arrives as one argument.
    // The program is searched for in PATH.
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) {
        SystemLog::write("không mở được thư mục " + path + " (thiếu xdg-open)");
        return;
    }
    // Reap it in the background: the opener may wait for the file manager.
    std::thread([pid] {
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
}

std::string displayPath(const fs::path& folder) {
    const std::string home = Paths::homeFolder().string();
    const std::string path = folder.string();
    // The character after the prefix must be a slash or the end: with home "/home/u",
    // "/home/u/Docs" becomes "~/Docs" while "/home/user2" stays whole.
    if (!home.empty() && path.compare(0, home.size(), home) == 0 &&
        (path.size() == home.size() || path[home.size()] == '/')) {
        return "~" + path.substr(home.size());
    }
    return path;
}

bool sameBytes(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    // A size that cannot be read comes back as the largest value. If one file fails the sizes
    // differ, and if both fail they match but `ec` is set, so either case ends as different.
    if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
    std::ifstream left(a, std::ios::binary), right(b, std::ios::binary);
    if (!left || !right) return false;
    char bufferA[1 << 14], bufferB[1 << 14];
    // The last, short read ends the loop but its bytes are still compared: 20000 bytes are checked
    // as 16384 and then 3616.
    while (left && right) {
        left.read(bufferA, sizeof bufferA);
        right.read(bufferB, sizeof bufferB);
        if (left.gcount() != right.gcount()) return false;
        if (!std::equal(bufferA, bufferA + left.gcount(), bufferB)) return false;
    }
    return true;
}

/// Copies `from` to a temporary name beside `to`, then renames it over `to`; the old file
/// (or a link at that name) stays until the new one is complete.
bool copyOver(const fs::path& from, const fs::path& to, std::string& reason) {
    // The source is read whole before the target is touched, so a failed read leaves the installed
    // plugin as it was.
    auto data = readFile(from, &reason);
    if (!data) return false;
    if (!writeFileAtomically(to, *data, &reason)) return false;
    std::error_code ec;
    // Sets mode 0755 once the file is in place; an error here lands in `ec` and does not make the
    // copy a failure.
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec,
                    ec);
    return true;
}

}  // namespace

const std::vector<std::string>& ResolumePluginInstaller::bundleNames() {
    static const std::vector<std::string> names{"VeltrinAdjust.so"};
    return names;
}

std::optional<fs::path> ResolumePluginInstaller::embeddedDirectory() {
    const fs::path folder = Paths::resourcesFolder() / "plugins";
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return folder;
    return std::nullopt;
}

std::vector<fs::path> ResolumePluginInstaller::targetFolders() {
    const fs::path documents = Paths::documentsFolder();
    std::vector<fs::path> folders{documents / "Resolume" / "Extra Effects",
                                  documents / "Resolume Arena" / "Extra Effects"};
    std::error_code ec;
    // This folder joins the list only when its parent already exists, while the two above are
    // listed regardless and install() creates them. status() therefore reports a plugin missing
    // even where those two folders do not exist yet.
    if (fs::is_directory(documents / "Resolume Avenue", ec)) {
        folders.push_back(documents / "Resolume Avenue" / "Extra Effects");
    }
    return folders;
}

ResolumePluginInstaller::Status ResolumePluginInstaller::status() {
    Status status;
    status.embedded = embeddedDirectory().has_value();
    for (const fs::path& folder : targetFolders()) {
        bool all = true;
        for (const std::string& name : bundleNames()) {
            std::error_code ec;
            // symlink_status looks at the link itself, so a link whose target has gone still
            // counts as installed. A folder counts only when it has every name.
            if (!fs::exists(fs::symlink_status(folder / name, ec))) all = false;
        }
        if (all) {
            status.installedIn.push_back(displayPath(folder));
        } else {
            status.missingSomewhere = true;
        }
    }
    return status;
}

ResolumePluginInstaller::InstallResult ResolumePluginInstaller::install() {
    // Held for the whole copy, so an explicit install and one from installIfMissing() cannot write
    // the same files at once.
    std::lock_guard serialised(installLock());
    InstallResult result;
    const auto embedded = embeddedDirectory();
    if (!embedded) {
        result.error = Localization::shared().string(
            "App này không mang theo plugin — bản build này thiếu plugins/VeltrinAdjust.so. Build lại bằng "
            "./scripts/run.");
        return result;
    }
    for (const fs::path& folder : targetFolders()) {
        std::string reason;
        if (!ensureDirectory(folder, &reason)) {
            // Only the latest failure is kept in the result; earlier ones are found in the log.
            result.error = folder.string() + ": " + reason;
            SystemLog::write("không cài được plugin vào " + *result.error);
            continue;
        }
        for (const std::string& name : bundleNames()) {
            const fs::path source = *embedded / name;
            std::error_code ec;
            if (!fs::is_regular_file(source, ec)) continue;
            if (!copyOver(source, folder / name, reason)) {
                result.error = folder.string() + ": " + reason;
                SystemLog::write("không cài được plugin vào " + *result.error);
                // Leaves this folder's remaining plugins and goes on with the next folder.
                break;
            }
            ++result.copied;
        }
    }
    SystemLog::write("đã cài " + std::to_string(result.copied) + " plugin Resolume" +
                     (result.error ? " — lỗi: " + *result.error : ""));
    return result;
}

bool ResolumePluginInstaller::outdatedSomewhere() {
    const auto embedded = embeddedDirectory();
    if (!embedded) return false;
    for (const fs::path& folder : targetFolders()) {
        for (const std::string& name : bundleNames()) {
            std::error_code ec;
            const fs::path carried = *embedded / name, installed = folder / name;
            // Compares only where both files exist; a missing plugin is not outdated, and status()
            // is what reports it. Unlike there, links are followed, so a dangling one is skipped.
            if (!fs::is_regular_file(carried, ec) || !fs::is_regular_file(installed, ec)) continue;
            if (!sameBytes(carried, installed)) return true;
        }
    }
    return false;
}

void ResolumePluginInstaller::installIfMissing(std::function<void()> done) {
    // The checks read whole files, so they run off the caller's thread. `done` is called on that
    // background thread, after the install and also when nothing needed copying.
    std::thread([done = std::move(done)] {
        const Status current = status();
        // A missing plugin settles the matter without comparing bytes. install() then writes to
        // all target folders, not just the one that lacked it.
        if (current.embedded && (current.missingSomewhere || outdatedSomewhere())) install();
        if (done) done();
    }).detach();
}

void ResolumePluginInstaller::revealInFinder() {
    const auto folders = targetFolders();
    // The list holds at least two folders, so front() is valid; it remains the choice when none of
    // them exists.
    fs::path chosen = folders.front();
    for (const fs::path& folder : folders) {
        std::error_code ec;
        if (fs::is_directory(folder, ec)) {
            chosen = folder;
            break;
        }
    }
    // The function is copied under the lock and called after its release, so an opener that itself
    // calls setOpenerForTesting() does not deadlock.
    std::function<void(const fs::path&)> open;
    {
        std::lock_guard guard(openerLock());
        open = opener();
    }
    if (open) {
        open(chosen);
    } else {
        openWithDesktop(chosen);
    }
}

void ResolumePluginInstaller::setOpenerForTesting(std::function<void(const fs::path&)> function) {
    std::lock_guard guard(openerLock());
    // Passing an empty function brings the desktop opener back.
    opener() = std::move(function);
}

}  // namespace veltrin
