/*
 * Finds the frame-sharing backend at run time and turns its C table into C++ results. One
 * process-wide state, guarded by its mutex, holds the outcome of the search. The first call that
 * needs the backend runs the search, and later calls reuse the outcome, whether success or
 * failure. Listing servers and looking one up both go through that table, while the path and error
 * getters only read what a load has left behind.
 */
#include "video/framesharing/SYBSyphon.h"

#include <dlfcn.h>

#include <mutex>

#include "base/Paths.h"
#include "base/TextFormat.h"
#include "base/Utf8.h"

namespace veltrin {
namespace fs = std::filesystem;

namespace {

struct LoaderState {
    std::mutex lock;  // held for the whole load, so the results appear together
    bool tried = false;
    // Null together with tried set means the load failed; null without it means nothing has been
    // attempted yet.
    const vfs_backend* backend = nullptr;
    std::optional<std::string> loadedPath;
    std::optional<std::string> lastError;
};

LoaderState& state() {
    static LoaderState* instance = new LoaderState;  // outlives every static user
    return *instance;
}

// The entry's table when it speaks a version of our interface, else null. Functions a later
// version appended are read only from a table of that version.
const vfs_backend* tableFrom(void* symbol) {
    if (!symbol) return nullptr;
    const vfs_backend* table = reinterpret_cast<vfs_backend_entry>(symbol)();
    // The version is checked before any function pointer is read, since the table's layout depends
    // on it.
    if (!table || table->abi_version < VFS_ABI_VERSION_OLDEST || table->abi_version > VFS_ABI_VERSION) return nullptr;
    // server_has_clients and client_is_valid may be missing: no clients, always valid.
    const bool complete = table->list_servers && table->server_create && table->server_publish &&
                          table->server_destroy && table->client_create && table->client_lock_frame &&
                          table->client_unlock_frame && table->client_destroy;
    return complete ? table : nullptr;
}

}  // namespace

std::vector<fs::path> SYBSyphon::candidates() {
    std::vector<fs::path> paths;
    std::error_code error;
    const fs::path privateFolder = Paths::resourcesFolder() / "lib";
    // The error_code overload makes an unreadable folder count as absent instead of throwing.
    if (fs::is_directory(privateFolder, error)) paths.push_back(privateFolder / libraryFileName);
    paths.push_back(fs::path("/usr/local/lib/veltrin") / libraryFileName);
    paths.push_back(Paths::homeFolder() / ".local" / "lib" / "veltrin" / libraryFileName);
    return paths;
}

bool SYBSyphon::loadFramework() {
    LoaderState& s = state();
    std::lock_guard guard(s.lock);
    // A failure is remembered too, so a library installed afterwards is not noticed by this
    // process.
    if (s.tried) return s.backend != nullptr;
    s.tried = true;

    // A backend already visible in the process's global scope wins over every candidate file, and
    // no file is opened.
    if (const vfs_backend* table = tableFrom(dlsym(RTLD_DEFAULT, VFS_ENTRY_SYMBOL))) {
        s.backend = table;
        s.loadedPath = std::string(preloadedPath);
        return true;
    }

    std::vector<std::string> notes;
    for (const fs::path& candidate : candidates()) {
        std::error_code error;
        if (!fs::exists(candidate, error)) continue;
        // Clears any older error, so the reason read below belongs to this dlopen.
        dlerror();
        // RTLD_NOW makes unresolved functions fail here, where the next candidate can still be
        // tried, rather than at a later call. RTLD_LOCAL keeps the library's symbols out of the
        // global scope.
        void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* reason = dlerror();
            notes.push_back(formatText("%@: %@", {candidate.string(), reason ? reason : "?"}));
            continue;
        }
        if (const vfs_backend* table = tableFrom(dlsym(handle, VFS_ENTRY_SYMBOL))) {
            // The handle stays open for the life of the process: servers and clients use it.
            s.backend = table;
            s.loadedPath = candidate.string();
            // Notes about earlier candidates that failed are dropped once one loads.
            s.lastError.reset();
            return true;
        }
        dlclose(handle);
        notes.push_back(formatText(Texts::oldFrameSharingBackend, {candidate.string()}));
    }
    std::string joined;
    // Two notes "a" and "b" become "a | b"; missing files leave no note.
    for (const std::string& note : notes) joined += (joined.empty() ? "" : " | ") + note;
    s.lastError = notes.empty() ? std::string(Texts::frameSharingNotFound) : joined;
    return false;
}

std::optional<std::string> SYBSyphon::loadedPath() {
    std::lock_guard guard(state().lock);
    return state().loadedPath;
}

std::optional<std::string> SYBSyphon::lastError() {
    std::lock_guard guard(state().lock);
    return state().lastError;
}

const vfs_backend* SYBSyphon::backend() { return loadFramework() ? state().backend : nullptr; }

std::vector<SYBSyphon::ServerEntry> SYBSyphon::serverList() {
    std::vector<ServerEntry> entries;
    const vfs_backend* table = backend();
    // A table from installForTesting has not passed tableFrom, so the pointer is checked here as
    // well.
    if (!table || !table->list_servers) return entries;
    table->list_servers(
        [](void* context, const char* uuid, const char* name, const char* appName) {
            // Tested first because building a std::string from a null pointer is undefined.
            if (!uuid || !*uuid) return;
            ServerEntry entry{uuid, name ? name : "", appName ? appName : ""};
            if (!isValidUtf8(entry.uuid) || !isValidUtf8(entry.name) || !isValidUtf8(entry.appName)) return;
            static_cast<std::vector<ServerEntry>*>(context)->push_back(std::move(entry));
        },
        &entries);
    return entries;
}

// Asks the backend for a fresh list on each call and returns the first match.
std::optional<SYBSyphon::ServerEntry> SYBSyphon::descriptionForUUID(const std::string& uuid) {
    for (ServerEntry& entry : serverList())
        if (entry.uuid == uuid) return std::move(entry);
    return std::nullopt;
}

// Closes no library, so a table obtained earlier stays mapped.
void SYBSyphon::resetForTesting() {
    LoaderState& s = state();
    std::lock_guard guard(s.lock);
    s.tried = false;
    s.backend = nullptr;
    s.loadedPath.reset();
    s.lastError.reset();
}

void SYBSyphon::installForTesting(const vfs_backend* backend) {
    LoaderState& s = state();
    std::lock_guard guard(s.lock);
    // Marks the load as done, so loadFramework() returns this result without searching.
    s.tried = true;
    s.backend = backend;
    s.loadedPath = backend ? std::optional<std::string>(preloadedPath) : std::nullopt;
    s.lastError = backend ? std::nullopt : std::optional<std::string>(Texts::frameSharingNotFound);
}

}  // namespace veltrin
