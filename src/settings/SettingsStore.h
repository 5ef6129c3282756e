#pragma once
// The settings folder and its files:
//
//   settings.json              the settings document, pretty-printed with keys sorted
//   settings.<time>.broken.json
//                              copies of documents that could not be read (broken, or larger
//                              than SettingsMerge::maxDocumentBytes); never deleted
//   booting-v2.marker          present while a start-up is in progress
//   Presets/<name>.json        one channel each, without its source
//
// The folder is Paths::settingsFolder(); other subsystems keep their own files there too.
//
// Threading: every operation is [[thread_safe]]. The application saves from the main thread
// (structural edits) and from a delayed background save at once; saves are serialised and
// carry a sequence number taken when their snapshot was taken, so an older snapshot never
// replaces a newer one. Every write goes through a unique temporary file and one rename, so
// "settings.json" always holds one whole document.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "settings/AppSettings.h"

namespace veltrin {

/// A preset that cannot be saved; what() is the text shown to the user after
/// "Lưu preset lỗi: ".
class PresetError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SettingsStore {
public:
    enum class SaveResult {
        written,
        skippedStale,  ///< a newer snapshot was already written; nothing changed
        failed,        ///< logged; the previous file stays whole
    };

    /// What load() did besides reading.
    struct LoadReport {
        /// Where the user's document is now, when it could not be read and was set aside (its
        /// copy, or the document itself when it could not be moved; it is never saved over).
        std::optional<std::filesystem::path> setAside;
    };

    /// What the default document of a first start depends on.
    struct HardwareFacts {
        double ramGB = 0;           ///< physical memory in GiB
        bool appleSilicon = false;  ///< a GPU of the class the full-rate preview was tuned for
    };

    static constexpr const char* settingsFileName = "settings.json";
    static constexpr const char* bootMarkerName = "booting-v2.marker";
    static constexpr const char* legacyBootMarkerName = "booting.marker";
    static constexpr const char* presetFolderName = "Presets";

    /// The settings folder, created (with its parents) on every access; creation errors are
    /// ignored and surface as failed reads and writes.
    static std::filesystem::path directory();
    /// The preset folder inside it, created the same way.
    static std::filesystem::path presetDirectory();

    /// The settings document. Never fails:
    /// - no readable "settings.json": defaults with every migration counter current and the
    ///   full-rate preview chosen from the hardware; nothing is written;
    /// - a document that cannot be decoded: kept in place, copied aside under a new
    ///   timestamped "….broken.json" name (moved there if the copy fails), logged; the
    ///   defaults come back with the counters current. When it can be neither copied nor
    ///   moved (a read-only folder), every later save first tries to move it aside again
    ///   and fails while it cannot, so the document is never overwritten;
    /// - otherwise the migrations and the launch normalisation run, and the document is
    ///   saved when either changed it.
    /// Before reading, the temporary files of saves that were killed half-way (".<name>.tmp.*"
    /// in the settings and preset folders, older than a minute) are removed.
    static AppSettings load(LoadReport* report = nullptr);

    /// Removes the temporary files that writes killed half-way left in `folder`: hidden names
    /// with ".tmp." whose last change is older than `minimumAgeSeconds` (a write under way in
    /// another process keeps its file). Returns how many went.
    static int removeLeftoverTemporaryFiles(const std::filesystem::path& folder, double minimumAgeSeconds = 60.0);

    /// Stamps a snapshot: take it when the snapshot is taken, pass it to save() later.
    static uint64_t takeSequence();
    /// Writes the document as the newest snapshot.
    static SaveResult save(const AppSettings& settings);
    /// Writes the document unless a snapshot with a later sequence was already written. A
    /// failure is logged (once while the same reason repeats) and its system code goes to
    /// `errorCode` when given; the caller tells the user and tries again.
    static SaveResult save(const AppSettings& settings, uint64_t sequence, int* errorCode = nullptr);

    /// True when the previous start-up never finished (its marker is still there); removes
    /// the legacy marker and leaves a fresh marker until endBoot().
    static bool beginBoot();
    /// Removes the marker; errors are ignored.
    static void endBoot();

    /// The preset names, sorted by byte order (upper case before lower case); files whose
    /// extension is not exactly "json", and names that could not be saved, are left out.
    static std::vector<std::string> listPresets();
    /// Writes `settings` without its source as preset `name`. Throws PresetError for a
    /// refused name or a failed write (its text says why in the user's language).
    static void savePreset(const ChannelSettings& settings, const std::string& name);
    /// Removes preset `name`; a missing file is fine. False (and logged) when the name is
    /// refused: nothing is removed.
    static bool deletePreset(const std::string& name);
    /// The file of preset `name`, or nothing when the name is refused.
    static std::optional<std::filesystem::path> presetFile(std::string_view name);
    /// A preset name becomes a file name: it must not be empty, hold "/", "\" or NUL, or
    /// begin with "." (no hidden files, no "." or ".."); and it is shown as it is, so it must
    /// be UTF-8 without control characters, of at most maxNameBytes.
    static bool isValidPresetName(std::string_view name);

    /// Installs the source of HardwareFacts (the performance profile, once it exists). The
    /// default reads the physical memory and reports no such GPU.
    static void setHardwareFactsProvider(std::function<HardwareFacts()> provider);

    /// Replaces the atomic file writer (tests inject failures); empty restores it.
    using FileWriter = std::function<bool(const std::filesystem::path&, std::string_view, std::string*)>;
    static void setFileWriterForTesting(FileWriter writer);
    /// Replaces the rename that moves a document aside (tests inject failures); empty restores it.
    using FileMover = std::function<bool(const std::filesystem::path& from, const std::filesystem::path& to, std::string*)>;
    static void setFileMoverForTesting(FileMover mover);
};

}  // namespace veltrin
