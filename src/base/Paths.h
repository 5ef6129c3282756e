#pragma once
// Every folder root the program reads or writes. Nothing here creates folders; callers
// create what they write into (ensureDirectory in FileIO.h).
//
// settingsFolder  $XDG_CONFIG_HOME/Veltrin, else ~/.config/Veltrin
// logFolder       $XDG_STATE_HOME/Veltrin, else ~/.local/state/Veltrin
// desktopFolder   XDG desktop folder: $XDG_DESKTOP_DIR, else the user-dirs file, else ~/Desktop
// picturesFolder  XDG pictures folder, likewise, else ~/Pictures
// documentsFolder XDG documents folder, likewise, else ~/Documents
// resourcesFolder $VELTRIN_RESOURCES, else <executable>/../share/veltrin
//
// Tests call setRootForTesting(dir): every folder then lies below dir, so no test touches
// the user's files. [[thread_safe]]

#include <cstdint>
#include <filesystem>

namespace veltrin {

class Paths {
public:
    static std::filesystem::path homeFolder();
    static std::filesystem::path settingsFolder();
    static std::filesystem::path logFolder();
    static std::filesystem::path desktopFolder();
    static std::filesystem::path picturesFolder();
    static std::filesystem::path documentsFolder();
    static std::filesystem::path resourcesFolder();

    /// Redirects every folder below `root` ("home", "config/Veltrin", "state/Veltrin",
    /// "Desktop", "Pictures", "Documents", "resources"). An empty path ends the redirection.
    static void setRootForTesting(const std::filesystem::path& root);
    /// The redirection in force; empty when there is none.
    static std::filesystem::path rootForTesting();
    /// Changes whenever the folders may have moved (a redirection); services that cache a
    /// path compare it to notice.
    static uint64_t generation();
};

}  // namespace veltrin
