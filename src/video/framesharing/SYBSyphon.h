#pragma once
// The frame-sharing loader and server directory. The application links no frame-sharing
// library: the backend (a shared library exporting the C interface of FrameSharingApi.h) is
// loaded at run time, so Veltrin starts and runs without it and frame sharing is then
// reported unavailable. SyphonOutput, SyphonSource, discovery, the self test and the
// missing-feature banner reach frame sharing only through this class, SYBServer and SYBClient.
//
// Loading happens once per process: the first loadFramework() tries the candidates in order
// (see candidates()); loaded and failed both last until the process ends. The loaded path and
// the last error are published together when the load completes, under the loader's lock, so
// a reader never sees a half-finished load. [[thread_safe]] throughout.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/Texts.h"
#include "video/framesharing/FrameSharingApi.h"

namespace veltrin {

class SYBSyphon {
public:
    static constexpr const char* libraryFileName = "libveltrin-framesharing.so";
    static constexpr std::string_view preloadedPath = Texts::preloaded;

    struct ServerEntry {
        std::string uuid;
        std::string name;     ///< "" when the server has none
        std::string appName;  ///< "" when the backend does not know it
    };

    /// Loads the backend once; true when it is available.
    static bool loadFramework();
    static bool isAvailable() { return loadFramework(); }
    /// The path that loaded, or preloadedPath when the backend was already in the process.
    /// Neither call triggers loading.
    static std::optional<std::string> loadedPath();
    static std::optional<std::string> lastError();

    /// The servers on the machine, in the directory's order; empty when frame sharing is
    /// unavailable. Entries without an identifier, or with a text that is not UTF-8, are left out.
    static std::vector<ServerEntry> serverList();
    /// The listed server with that identifier.
    static std::optional<ServerEntry> descriptionForUUID(const std::string& uuid);

    /// Where the backend is looked for, in order: the application's resources ("lib" below
    /// them; skipped when there is no such folder), the system-wide "/usr/local/lib/veltrin",
    /// and the user's "~/.local/lib/veltrin".
    static std::vector<std::filesystem::path> candidates();

    /// The loaded backend's table, or null when frame sharing is unavailable.
    static const vfs_backend* backend();

    /// Forgets the load (tests): the next loadFramework() tries again.
    static void resetForTesting();
    /// Acts as if `backend` were already in the process (null: as if loading had failed).
    static void installForTesting(const vfs_backend* backend);
};

}  // namespace veltrin
