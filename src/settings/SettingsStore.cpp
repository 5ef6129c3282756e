#include "settings/SettingsStore.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>

#include "base/FileIO.h"
#include "base/JsonText.h"
#include "base/Paths.h"
#include "base/SystemLog.h"
#include "base/TextFormat.h"
#include "base/Utf8.h"
#include "diagnostics/DiagnosticsLog.h"
#include "i18n/Localization.h"
#include "settings/FileErrorText.h"
#include "settings/SettingsMerge.h"

namespace veltrin {
namespace fs = std::filesystem;

namespace {

SettingsStore::HardwareFacts systemHardwareFacts() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    SettingsStore::HardwareFacts facts;
    if (pages > 0 && pageSize > 0) facts.ramGB = double(pages) * double(pageSize) / double(1ull << 30);
    return facts;
}

bool atomicWriter(const fs::path& path, std::string_view data, std::string* error) {
    return writeFileAtomically(path, data, error);
}

bool renamer(const fs::path& from, const fs::path& to, std::string* error) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec && error) *error = ec.message();
    return !ec;
}

// Hooks that outlive every caller; guarded by one lock.
struct Hooks {
    std::mutex lock;
    std::function<SettingsStore::HardwareFacts()> hardware = systemHardwareFacts;
    SettingsStore::FileWriter writer = atomicWriter;
    SettingsStore::FileMover mover = renamer;
};

Hooks& hooks() {
    static Hooks* instance = new Hooks();
    return *instance;
}

bool writeFile(const fs::path& path, std::string_view data, std::string* error) {
    SettingsStore::FileWriter writer;
    {
        std::lock_guard guard(hooks().lock);
        writer = hooks().writer;
    }
    return writer(path, data, error);
}

bool moveFile(const fs::path& from, const fs::path& to, std::string* error) {
    SettingsStore::FileMover mover;
    {
        std::lock_guard guard(hooks().lock);
        mover = hooks().mover;
    }
    return mover(from, to, error);
}

// Saves are serialised here; the last written sequence keeps older snapshots out.
std::mutex g_saveLock;
uint64_t g_lastWrittenSequence = 0;
// A document that could be read as nothing useful and could not be set aside either; the
// next save moves it aside first. Under g_saveLock.
std::optional<fs::path> g_documentToSetAside;
// The system code of the last failed save (0: the last save succeeded), logged once while
// it repeats; the text names a fresh temporary file each time. Under g_saveLock.
int g_lastLoggedFailure = 0;

void rememberDocumentToSetAside(const fs::path& file) {
    std::lock_guard guard(g_saveLock);
    g_documentToSetAside = file;
}
std::atomic<uint64_t> g_nextSequence{1};

void logLine(const std::string& message) {
    SystemLog::write(message);
    DiagnosticsLog::shared().write(message);
}

// A name ending in "broken.json" that no earlier rescue copy holds.
fs::path freshRescuePath(const fs::path& folder) {
    const std::string stamp = fileTimestamp();
    for (int attempt = 1;; ++attempt) {
        const std::string suffix = attempt == 1 ? "" : "-" + std::to_string(attempt);
        fs::path candidate = folder / ("settings." + stamp + suffix + ".broken.json");
        std::error_code ec;
        if (!fs::exists(candidate, ec) && !ec) return candidate;
        if (attempt > 1000) return candidate;  // a folder we cannot even list: let the write report it
    }
}

// Keeps the undecodable document where it is and puts a copy beside it; when the copy
// cannot be written the original is moved aside instead, so the next save cannot
// overwrite the only copy of the user's show settings. Returns where the user's document is.
fs::path setBrokenDocumentAside(const fs::path& folder, const fs::path& file, std::string_view data,
                                const std::string& reason) {
    logLine("settings.json could not be decoded: " + reason);
    const fs::path rescue = freshRescuePath(folder);
    std::string error;
    if (writeFile(rescue, data, &error)) {
        logLine("settings.json hỏng — đã lưu bản sao ở " + rescue.string());
        return rescue;
    }
    std::string moveError;
    if (moveFile(file, rescue, &moveError)) {
        logLine("settings.json hỏng — the copy failed (" + error + "); moved the file to " + rescue.string());
        return rescue;
    }
    logLine("settings.json hỏng — could not set it aside (" + error + "; " + moveError + "); it stays at " +
            file.string() + " and is not saved over");
    rememberDocumentToSetAside(file);
    return file;
}

// A hidden ".<name>.tmp.XXXXXX" of the atomic writer.
bool isTemporaryName(const std::string& name) {
    const size_t mark = name.rfind(".tmp.");
    return name.size() > 1 && name.front() == '.' && mark != std::string::npos && mark > 1 &&
           name.size() - mark == 5 + 6;
}

// Before a save replaces the document: a broken one that load could not set aside goes
// aside now. False when it still cannot; the save must not write then. Caller holds g_saveLock.
bool setAsideRememberedDocument(const fs::path& file) {
    if (!g_documentToSetAside) return true;
    std::error_code ec;
    if (*g_documentToSetAside != file || !fs::exists(fs::symlink_status(file, ec))) {
        g_documentToSetAside.reset();  // another folder now, or the user removed it
        return true;
    }
    const fs::path rescue = freshRescuePath(file.parent_path());
    std::string error;
    if (!moveFile(file, rescue, &error)) {
        logLine("settings.json not saved: the broken document still cannot be set aside (" + error + ")");
        return false;
    }
    logLine("settings.json hỏng — moved aside to " + rescue.string() + " before saving");
    g_documentToSetAside.reset();
    return true;
}

AppSettings firstStartDefaults() {
    std::function<SettingsStore::HardwareFacts()> provider;
    {
        std::lock_guard guard(hooks().lock);
        provider = hooks().hardware;
    }
    const SettingsStore::HardwareFacts facts = provider ? provider() : SettingsStore::HardwareFacts{};
    AppSettings settings;
    settings.showPreviewAtFullRate = facts.ramGB >= 20.0 && facts.appleSilicon;
    settings.setCountersCurrent();
    return settings;
}

}  // namespace

fs::path SettingsStore::directory() {
    const fs::path folder = Paths::settingsFolder();
    ensureDirectory(folder);
    return folder;
}

fs::path SettingsStore::presetDirectory() {
    const fs::path folder = directory() / presetFolderName;
    ensureDirectory(folder);
    return folder;
}

AppSettings SettingsStore::load(LoadReport* report) {
    const fs::path folder = directory();
    removeLeftoverTemporaryFiles(folder);
    removeLeftoverTemporaryFiles(presetDirectory());
    const fs::path file = folder / settingsFileName;
    std::string readError;
    // A document larger than any the application writes is not read at all: it would take
    // the start-up's time and memory only to be refused.
    const std::optional<std::string> data = readFile(file, &readError, SettingsMerge::maxDocumentBytes);
    if (!data) {
        std::error_code ec;
        if (fs::exists(file, ec)) {
            // A document we cannot read may still hold the user's show: move it out of the
            // way so that the next save cannot replace it.
            logLine("settings.json cannot be read (" + readError + "); using the defaults");
            const fs::path rescue = freshRescuePath(folder);
            std::string moveError;
            if (moveFile(file, rescue, &moveError)) {
                logLine("settings.json moved aside to " + rescue.string());
                if (report) report->setAside = rescue;
            } else {
                logLine("settings.json could not be set aside (" + moveError + ")");
                rememberDocumentToSetAside(file);
                if (report) report->setAside = file;
            }
        }
        return firstStartDefaults();
    }

    std::string decodeError;
    std::optional<AppSettings> settings = SettingsMerge::decodeAppSettings(*data, &decodeError);
    if (!settings) {
        const fs::path kept = setBrokenDocumentAside(folder, file, *data, decodeError);
        if (report) report->setAside = kept;
        AppSettings defaults;
        defaults.setCountersCurrent();
        return defaults;
    }

    {
        std::lock_guard guard(g_saveLock);
        g_documentToSetAside.reset();  // readable again: nothing left to rescue
    }
    const bool migrated = settings->migrateMatteTuning();
    const bool normalized = settings->normalizeForLaunch();
    if (migrated || normalized) save(*settings);
    return *settings;
}

int SettingsStore::removeLeftoverTemporaryFiles(const fs::path& folder, double minimumAgeSeconds) {
    const auto now = fs::file_time_type::clock::now();
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entryError;
        if (!isTemporaryName(it->path().filename().string()) || !it->is_regular_file(entryError)) continue;
        const auto changed = it->last_write_time(entryError);
        if (entryError || std::chrono::duration<double>(now - changed).count() < minimumAgeSeconds) continue;
        if (fs::remove(it->path(), entryError)) {
            ++removed;
            logLine("removed " + it->path().string() + ", left by a save that did not finish");
        }
    }
    return removed;
}

uint64_t SettingsStore::takeSequence() { return g_nextSequence.fetch_add(1); }

SettingsStore::SaveResult SettingsStore::save(const AppSettings& settings) {
    return save(settings, takeSequence());
}

SettingsStore::SaveResult SettingsStore::save(const AppSettings& settings, uint64_t sequence, int* errorCode) {
    const std::string data = prettyJson(settings.toJson());
    const fs::path file = directory() / settingsFileName;
    std::lock_guard guard(g_saveLock);
    if (sequence < g_lastWrittenSequence) return SaveResult::skippedStale;
    errno = 0;
    if (!setAsideRememberedDocument(file)) {
        if (errorCode) *errorCode = errno ? errno : EIO;
        return SaveResult::failed;
    }
    std::string error;
    errno = 0;
    if (!writeFile(file, data, &error)) {
        const int code = errno ? errno : EIO;
        if (errorCode) *errorCode = code;
        // A full disk fails every retry the same way: one line until something changes.
        if (code != g_lastLoggedFailure) SystemLog::write("settings.json not saved: " + error);
        g_lastLoggedFailure = code;
        return SaveResult::failed;
    }
    if (g_lastLoggedFailure != 0) SystemLog::write("settings.json saved again");
    g_lastLoggedFailure = 0;
    g_lastWrittenSequence = sequence;
    return SaveResult::written;
}

bool SettingsStore::beginBoot() {
    const fs::path folder = directory();
    std::error_code ec;
    fs::remove(folder / legacyBootMarkerName, ec);
    const fs::path marker = folder / bootMarkerName;
    const bool previousStartDied = fs::exists(marker, ec);
    std::ofstream(marker, std::ios::binary | std::ios::app);
    return previousStartDied;
}

void SettingsStore::endBoot() {
    std::error_code ec;
    fs::remove(directory() / bootMarkerName, ec);
}

bool SettingsStore::isValidPresetName(std::string_view name) {
    // Shown in menus as it is: one line of whole characters (cleanName() leaves it alone).
    return !name.empty() && name.front() != '.' && name.find_first_of(std::string_view("/\\\0", 3)) == name.npos &&
           isValidUtf8(name) && cleanName(name) == name;
}

std::optional<fs::path> SettingsStore::presetFile(std::string_view name) {
    if (!isValidPresetName(name)) return std::nullopt;
    return presetDirectory() / (std::string(name) + ".json");
}

std::vector<std::string> SettingsStore::listPresets() {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(presetDirectory(), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (path.extension() != ".json") continue;
        std::string name = path.stem().string();
        if (isValidPresetName(name)) names.push_back(std::move(name));
    }
    if (ec) return {};
    std::sort(names.begin(), names.end());
    return names;
}

void SettingsStore::savePreset(const ChannelSettings& settings, const std::string& name) {
    const std::optional<fs::path> file = presetFile(name);
    if (!file) {
        SystemLog::write("preset not saved: the name \"" + name + "\" cannot be a file name");
        throw PresetError(formatText(Localization::shared().string("Tên preset không hợp lệ: \"%@\""), {name}));
    }
    ChannelSettings preset = settings;
    preset.source.reset();
    std::string error;
    errno = 0;
    if (!writeFile(*file, prettyJson(preset.toJson()), &error)) {
        const int code = errno ? errno : EIO;
        SystemLog::write("preset \"" + name + "\" not saved: " + error);
        // The user reads the reason, not the temporary file's name.
        throw PresetError(describeFileError(code));
    }
}

bool SettingsStore::deletePreset(const std::string& name) {
    const std::optional<fs::path> file = presetFile(name);
    if (!file) {
        SystemLog::write("preset not deleted: the name \"" + name + "\" cannot be a file name");
        return false;
    }
    std::error_code ec;
    fs::remove(*file, ec);
    return true;
}

void SettingsStore::setHardwareFactsProvider(std::function<HardwareFacts()> provider) {
    std::lock_guard guard(hooks().lock);
    hooks().hardware = provider ? std::move(provider) : systemHardwareFacts;
}

void SettingsStore::setFileWriterForTesting(FileWriter writer) {
    std::lock_guard guard(hooks().lock);
    hooks().writer = writer ? std::move(writer) : atomicWriter;
}

void SettingsStore::setFileMoverForTesting(FileMover mover) {
    std::lock_guard guard(hooks().lock);
    hooks().mover = mover ? std::move(mover) : renamer;
}

}  // namespace veltrin
