#pragma once
// Show packages: a folder whose name ends in ".veltrin" that carries a whole show to another
// machine.
//
//   <name>.veltrin/
//     settings.json   the settings document (pretty-printed, keys sorted); a channel whose
//                     source is a media file refers to it as "media/" + the file's name
//     media/          flat folder of the copied images and clips, every name unique
//
// Threading: save and load do their file work synchronously on the calling thread (the main
// thread, started by a user command); copying large clips takes as long as it takes.
// currentURL may be read and set from any thread. [[thread_safe]]
//
// Safety: an opened show may only point a channel at a file inside its own "media" folder.
// A save only ever replaces a show package (a ".veltrin" folder holding "settings.json" and
// "media", or an empty one), in one atomic swap; it never lands inside another package, and
// a package holding anything else (a show saved inside it by an earlier version, a file of
// the user's) is refused with the items named, so that nothing but the package goes.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "settings/AppSettings.h"

namespace veltrin {

/// Why a save or an open failed; what() is the text shown to the user after "Lưu lỗi:" or
/// "Mở lỗi:".
class ShowDocumentError : public std::runtime_error {
public:
    enum class Reason {
        notAPackageName,  ///< save target whose name does not end in ".veltrin"
        insidePackage,    ///< save target inside another package
        notAShowPackage,  ///< save target exists and is no show package (a file, a link, a folder of other things)
        holdsOtherItems,  ///< save target is a show package that holds more than its own items
        missingSettings,  ///< no "settings.json" in the opened folder (code 60)
        unreadable,       ///< "settings.json" exists but cannot be read
        corrupt,          ///< "settings.json" is not a settings document
        encoding,         ///< the settings could not be written as JSON
        fileSystem,       ///< creating, writing or moving the package failed
    };

    ShowDocumentError(Reason reason, const std::string& description)
        : std::runtime_error(description), m_reason(reason) {}
    Reason reason() const { return m_reason; }
    /// "Veltrin" error code of the reason: 60 for a missing "settings.json", else 0.
    int code() const { return m_reason == Reason::missingSettings ? 60 : 0; }

private:
    Reason m_reason;
};

/// What a save that put its package in place could not carry.
struct ShowSaveReport {
    /// Channel media files that exist but could not be copied into the package; their
    /// channels keep the file's original path in "settings.json".
    std::vector<std::filesystem::path> uncopiedMedia;
};

/// An opened show, ready to apply.
struct OpenedShow {
    AppSettings settings;
    /// Media identifiers that did not name a file inside the package; their channels were
    /// left without a source.
    std::vector<std::string> refusedMedia;
    /// Media files of the package that did not join the media library (beyond
    /// ShowDocument::maxLibraryFilesPerOpen).
    size_t mediaLeftOut = 0;
};

class ShowDocument {
public:
    /// At most this many channels are taken from an opened show, as at start-up.
    static constexpr size_t maxChannels = AppSettings::maxChannels;
    /// At most this many of an opened package's media files join the media library: a show
    /// received with thousands of clips would otherwise fill the user's library, and every
    /// later save would copy them all. The files the channels play join first.
    static constexpr size_t maxLibraryFilesPerOpen = 200;

    /// The package last saved or opened in this run; absent at start.
    static std::optional<std::filesystem::path> currentURL();
    /// Makes `url` the current show when its name ends in ".veltrin" (true); any other
    /// folder never becomes the target of a plain save (false, nothing changes).
    static bool setCurrentURL(const std::filesystem::path& url);
    static void resetCurrentURLForTesting();

    /// `url` made absolute and lexically normal, without a trailing separator, so that its
    /// last component is the package name.
    static std::filesystem::path normalizedURL(const std::filesystem::path& url);

    /// True when the last path component is longer than ".veltrin" and ends in exactly
    /// ".veltrin" (case-sensitive).
    static bool isPackageName(const std::filesystem::path& url);
    /// The package a place chosen in the save panel names: ".veltrin" appended unless the
    /// name already ends in exactly that (Concert.VELTRIN becomes Concert.VELTRIN.veltrin).
    static std::filesystem::path packageURL(const std::filesystem::path& chosen);
    /// The outermost folder with a package name that holds `path` (not `path` itself).
    static std::optional<std::filesystem::path> enclosingPackage(const std::filesystem::path& path);

    /// What a save to `url` would replace.
    struct SaveTarget {
        enum class Kind {
            absent,           ///< nothing there: the save creates the package
            showPackage,      ///< a show package: the save replaces it (ask first)
            insidePackage,    ///< `package` holds `url`: refused
            notAShowPackage,  ///< a file, a link or a folder without "settings.json": refused
            holdsOtherItems,  ///< a show package with `otherItems` besides its own: refused
        };
        Kind kind = Kind::absent;
        std::filesystem::path package;        ///< for insidePackage
        std::vector<std::string> otherItems;  ///< for holdsOtherItems, relative names in order
    };
    static SaveTarget checkSaveTarget(const std::filesystem::path& url);
    /// The user's text for a refused target (empty for absent and showPackage).
    static std::string refusal(const std::filesystem::path& url, const SaveTarget& target);

    /// Writes a complete package to `url`, replacing the show package there as a whole
    /// (checkSaveTarget() says what is refused). The package is built in a hidden folder
    /// beside `url` and swapped in by one rename, so an existing package stays whole unless
    /// the swap itself succeeded. Media files of the channels and of the media library are
    /// copied, sparse files as sparse; see ShowSaveReport for copies that failed. Throws
    /// ShowDocumentError (notAPackageName, insidePackage, notAShowPackage, holdsOtherItems,
    /// encoding, fileSystem).
    static ShowSaveReport save(const AppSettings& settings, const std::filesystem::path& url);

    /// Reads the package at `url`: merges "settings.json" (at most
    /// SettingsMerge::maxDocumentBytes) onto the defaults, migrates it, keeps the first
    /// maxChannels channels and points media sources at the package's own
    /// copies; the package's media files join the media library, at most
    /// maxLibraryFilesPerOpen of them (the rest are counted in mediaLeftOut). Throws ShowDocumentError
    /// (missingSettings, unreadable, corrupt).
    static OpenedShow load(const std::filesystem::path& url);

    /// Clears up after saves that were killed half-way (noted in "show-saves-under-way.json"
    /// in the settings folder while they run): their hidden work folders beside the package
    /// are removed, and an old package that had been moved aside and not replaced is put
    /// back. Run once at start. Returns how many folders were removed.
    static int finishInterruptedSaves();

    /// Replaces the atomic writer of "settings.json" (tests inject failures); empty restores it.
    using FileWriter = std::function<bool(const std::filesystem::path&, std::string_view, std::string*)>;
    static void setFileWriterForTesting(FileWriter writer);
};

}  // namespace veltrin
