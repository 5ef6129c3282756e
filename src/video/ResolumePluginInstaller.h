#pragma once
// Copies the adjustment effect plug-in that Veltrin carries (<resources>/plugins) into the VJ
// host's "Extra Effects" folders below the user's documents folder, keeps those copies
// current, reports where they are installed and opens the folder for the user.
//
// No state between calls. install() is serialised process-wide, so the start-up check in the
// background and an install the user asks for never copy at the same time.
//
// A copy goes to a temporary name in the target folder and is renamed over the old plug-in:
// an interrupted copy leaves the old plug-in whole, and a symbolic link in the way is
// replaced, never followed. Failures are collected as one error text and logged; nothing
// throws.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace veltrin {

class ResolumePluginInstaller {
public:
    /// The plug-ins carried, in install order.
    static const std::vector<std::string>& bundleNames();

    struct Status {
        std::vector<std::string> installedIn;  ///< folders holding every plug-in, home as "~"
        bool missingSomewhere = false;         ///< some folder lacks some plug-in
        bool embedded = false;                 ///< Veltrin carries the plug-ins
    };

    struct InstallResult {
        int copied = 0;
        std::optional<std::string> error;  ///< the last failure: folder path, ": ", reason
    };

    /// <resources>/plugins when that folder exists.
    static std::optional<std::filesystem::path> embeddedDirectory();
    /// Documents/Resolume/Extra Effects, Documents/Resolume Arena/Extra Effects and, only
    /// when "Documents/Resolume Avenue" exists, Documents/Resolume Avenue/Extra Effects.
    static std::vector<std::filesystem::path> targetFolders();

    static Status status();
    static InstallResult install();
    /// True when an installed plug-in differs byte for byte from the carried one; a file
    /// missing on either side does not count.
    static bool outdatedSomewhere();
    /// The start-up check: in the background, installs when a copy is missing or outdated.
    /// `done` (tests) runs on that thread when the work is over.
    static void installIfMissing(std::function<void()> done = {});
    /// Opens the first target folder that exists (else the first) with the desktop's opener.
    static void revealInFinder();

    /// How revealInFinder() opens a folder; the default runs "xdg-open" with the path as its
    /// one argument (no shell). Tests replace it.
    static void setOpenerForTesting(std::function<void(const std::filesystem::path&)> opener);
};

}  // namespace veltrin
