#include "settings/ShowDocument.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

#include "base/FileIO.h"
#include "base/JsonText.h"
#include "base/TextFormat.h"
#include "base/Uuid.h"
#include "diagnostics/DiagnosticsLog.h"
#include "i18n/Localization.h"
#include "settings/FileErrorText.h"
#include "settings/SettingsMerge.h"
#include "settings/SettingsStore.h"
#include "video/model/MediaLibrary.h"

namespace veltrin {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSettingsName = "settings.json";
constexpr std::string_view kMediaFolder = "media";
constexpr std::string_view kMediaPrefix = "media/";
constexpr std::string_view kPackageExtension = ".veltrin";

std::mutex g_stateLock;
std::optional<fs::path> g_current;  // this and g_writer under g_stateLock
ShowDocument::FileWriter g_writer;  // empty: writeFileAtomically


/// A failed save names the show the user chose, never the hidden work folder; the raw
/// system text goes to the diagnostics log for whoever reads it.
[[noreturn]] void throwSaveFailure(const fs::path& url, const fs::path& where, int error) {
    DiagnosticsLog::shared().write("Show " + url.filename().string() + " not saved: " + where.string() + ": " +
                                   std::error_code(error, std::generic_category()).message());
    throw ShowDocumentError(ShowDocumentError::Reason::fileSystem,
                            formatText(Localization::shared().string("Không lưu được show %@: %@"),
                                       {url.filename().string(), describeFileError(error)}));
}

bool fileExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

bool isLink(const fs::path& path) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec));
}

/// Removes the listed items when the save ends, whatever its outcome.
class Cleanup {
public:
    ~Cleanup() {
        for (const auto& path : m_paths) {
            std::error_code ec;
            fs::remove_all(path, ec);  // a leftover hidden folder is harmless; nothing to report
        }
    }
    void add(fs::path path) { m_paths.push_back(std::move(path)); }

private:
    std::vector<fs::path> m_paths;
};

fs::path hiddenSibling(const fs::path& url, std::string_view role) {
    return url.parent_path() / (".veltrin-" + std::string(role) + "-" + Uuid::random().string());
}

bool isHiddenSibling(const fs::path& path, const fs::path& url, std::string_view role) {
    const std::string prefix = ".veltrin-" + std::string(role) + "-";
    const std::string name = path.filename().string();
    return path.parent_path() == url.parent_path() && name.starts_with(prefix) &&
           Uuid::parse(name.substr(prefix.size())).has_value();
}

// The saves under way, in the settings folder: a save that is killed leaves its hidden work
// folder (copies of the show's media and all) beside the package, and possibly the old
// package moved aside; the next start finds them here. Under g_stateLock.
constexpr std::string_view kJournalName = "show-saves-under-way.json";

struct UnfinishedSave {
    fs::path work;
    fs::path aside;
    fs::path package;
};

fs::path journalFile() { return SettingsStore::directory() / kJournalName; }

std::vector<UnfinishedSave> readJournal() {
    std::vector<UnfinishedSave> saves;
    const auto text = readFile(journalFile(), nullptr, size_t(1) << 20);
    if (!text) return saves;
    const nlohmann::json entries = nlohmann::json::parse(*text, nullptr, false);
    if (!entries.is_array()) return saves;
    for (const auto& entry : entries) {
        if (!entry.is_object()) continue;
        const auto text = [&](const char* key) {
            const auto found = entry.find(key);
            return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
        };
        saves.push_back({text("work"), text("aside"), text("package")});
    }
    return saves;
}

void writeJournal(const std::vector<UnfinishedSave>& saves) {
    std::error_code ec;
    if (saves.empty()) {
        fs::remove(journalFile(), ec);
        return;
    }
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& save : saves) {
        entries.push_back({{"work", save.work.string()}, {"aside", save.aside.string()}, {"package", save.package.string()}});
    }
    std::string error;
    // Not fatal: without the note a killed save leaves its folder behind, as before.
    if (!writeFileAtomically(journalFile(), entries.dump(), &error)) {
        DiagnosticsLog::shared().write("show saves under way not noted: " + error);
    }
}

/// Notes a save in the journal for as long as it runs.
class JournalEntry {
public:
    explicit JournalEntry(UnfinishedSave save) : m_save(std::move(save)) {
        std::lock_guard guard(g_stateLock);
        auto saves = readJournal();
        saves.push_back(m_save);
        writeJournal(saves);
    }
    ~JournalEntry() {
        std::lock_guard guard(g_stateLock);
        auto saves = readJournal();
        std::erase_if(saves, [&](const UnfinishedSave& s) { return s.work == m_save.work; });
        writeJournal(saves);
    }
    JournalEntry(const JournalEntry&) = delete;
    JournalEntry& operator=(const JournalEntry&) = delete;

private:
    UnfinishedSave m_save;
};

/// The file's name, or, while that is taken, its stem, "-", a counter from 1 and its
/// extension (clip.mov, clip-1.mov, clip-2.mov; a name without extension gets none).
std::string uniqueName(const fs::path& file, const std::set<std::string>& used) {
    const std::string name = file.filename().string();
    if (!used.contains(name)) return name;
    const std::string stem = file.stem().string();
    const std::string extension = file.extension().string();
    for (size_t counter = 1;; ++counter) {
        std::string candidate = stem + "-" + std::to_string(counter) + extension;
        if (!used.contains(candidate)) return candidate;
    }
}

bool copyInto(const fs::path& source, const fs::path& target) {
    // Sparse clips stay sparse; a failed copy leaves no half-copied file in the package.
    return copyFileSparse(source, target);
}

/// Puts the finished package at `url`. An existing item is swapped out in one step; the
/// old item lands at `work`, which the caller removes.
void putInPlace(const fs::path& work, const fs::path& url, const fs::path& aside, Cleanup& cleanup) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(url, ec);
    if (!fs::exists(status)) {
        if (::rename(work.c_str(), url.c_str()) != 0) throwSaveFailure(url, url, errno);
        return;
    }
    if (::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, url.c_str(), RENAME_EXCHANGE) == 0) return;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) throwSaveFailure(url, url, errno);
    // A file system without an atomic exchange: move the old item aside, move the new one
    // in, and put the old one back when that fails. Both renames stay inside one folder.
    if (::rename(url.c_str(), aside.c_str()) != 0) throwSaveFailure(url, url, errno);
    if (::rename(work.c_str(), url.c_str()) != 0) {
        const int error = errno;
        ::rename(aside.c_str(), url.c_str());
        throwSaveFailure(url, url, error);
    }
    cleanup.add(aside);
}

/// The package a save replaces: every file inside it goes away with the swap, so whatever
/// still refers to one must get its own copy in the new package first.
class ReplacedPackage {
public:
    explicit ReplacedPackage(const fs::path& url) {
        std::error_code ec;
        // A link in the package's place is replaced, not followed: what it points at stays.
        if (isLink(url) || !fs::is_directory(url, ec)) return;
        m_root = fs::weakly_canonical(url, ec);
        if (ec) m_root.clear();
    }

    bool holds(const fs::path& file) const {
        if (m_root.empty()) return false;
        std::error_code ec;
        const fs::path real = fs::weakly_canonical(file, ec);
        if (ec) return false;
        const auto [rootEnd, rest] = std::mismatch(m_root.begin(), m_root.end(), real.begin(), real.end());
        return rootEnd == m_root.end() && rest != real.end();
    }

private:
    fs::path m_root;
};

/// The package's "media" folder being filled: every name used once, and what came from where.
class MediaFolder {
public:
    explicit MediaFolder(fs::path folder) : m_folder(std::move(folder)) {}

    bool isUsed(const std::string& name) const { return m_used.contains(name); }

    /// Copies `file` under `name`; the name counts as used only when the copy succeeded.
    bool copy(const fs::path& file, const std::string& name) {
        if (!copyInto(file, m_folder / name)) return false;
        m_used.insert(name);
        std::error_code ec;
        const fs::path real = fs::weakly_canonical(file, ec);
        m_copies.emplace(ec ? file : real, name);  // the first copy of a file stays its name
        return true;
    }

    /// Copies `file` under its own name or, while that is taken, a fresh one.
    std::optional<std::string> copyUnderFreshName(const fs::path& file) {
        std::string name = uniqueName(file, m_used);
        if (!copy(file, name)) return std::nullopt;
        return name;
    }

    /// The name of an earlier copy of the same file, if any.
    std::optional<std::string> copyOf(const fs::path& file) const {
        std::error_code ec;
        const fs::path real = fs::weakly_canonical(file, ec);
        const auto it = m_copies.find(ec ? file : real);
        if (it == m_copies.end()) return std::nullopt;
        return it->second;
    }

private:
    fs::path m_folder;
    std::set<std::string> m_used;
    std::map<fs::path, std::string> m_copies;
};

std::string joinedFileNames(const std::vector<fs::path>& files) {
    std::string joined;
    for (const auto& file : files) {
        if (!joined.empty()) joined += ", ";
        joined += file.filename().string();
    }
    return joined;
}

/// The file inside the package that a stored media identifier names: only "media/" and one
/// plain file name, never a link, so that a show cannot make us read outside its package.
std::optional<fs::path> packageMediaFile(const fs::path& package, const std::string& identifier) {
    if (!identifier.starts_with(kMediaPrefix)) return std::nullopt;
    const std::string name = identifier.substr(kMediaPrefix.size());
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    const fs::path media = package / kMediaFolder;
    if (isLink(media) || isLink(media / name)) return std::nullopt;
    return media / name;
}

/// The package's own media files (plain files only, in name order).
std::vector<fs::path> packageMediaFiles(const fs::path& package) {
    std::vector<fs::path> files;
    const fs::path media = package / kMediaFolder;
    if (isLink(media)) return files;
    std::error_code ec;
    for (fs::directory_iterator it(media, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code statusError;
        if (fs::is_regular_file(it->symlink_status(statusError))) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

fs::path ShowDocument::normalizedURL(const fs::path& url) {
    std::error_code ec;
    fs::path result = fs::absolute(url, ec);
    if (ec) result = url;
    result = result.lexically_normal();
    if (!result.has_filename() && result.has_parent_path() && result != result.root_path()) {
        result = result.parent_path();
    }
    return result;
}

std::optional<fs::path> ShowDocument::currentURL() {
    std::lock_guard guard(g_stateLock);
    return g_current;
}

bool ShowDocument::setCurrentURL(const fs::path& url) {
    const fs::path clean = normalizedURL(url);
    if (!isPackageName(clean)) return false;
    std::lock_guard guard(g_stateLock);
    g_current = clean;
    return true;
}

void ShowDocument::setFileWriterForTesting(FileWriter writer) {
    std::lock_guard guard(g_stateLock);
    g_writer = std::move(writer);
}

void ShowDocument::resetCurrentURLForTesting() {
    std::lock_guard guard(g_stateLock);
    g_current.reset();
}

bool ShowDocument::isPackageName(const fs::path& url) {
    const std::string name = url.filename().string();
    return name.size() > kPackageExtension.size() && name.ends_with(kPackageExtension);
}

fs::path ShowDocument::packageURL(const fs::path& chosen) {
    fs::path url = normalizedURL(chosen);
    if (url.extension() != kPackageExtension) url += kPackageExtension;
    return url;
}

std::optional<fs::path> ShowDocument::enclosingPackage(const fs::path& path) {
    std::optional<fs::path> outermost;
    const fs::path url = normalizedURL(path);
    for (fs::path folder = url.parent_path(); !folder.empty() && folder != folder.root_path();
         folder = folder.parent_path()) {
        std::error_code ec;
        if (isPackageName(folder) && fs::is_directory(folder, ec)) outermost = folder;
    }
    return outermost;
}

ShowDocument::SaveTarget ShowDocument::checkSaveTarget(const fs::path& target) {
    const fs::path url = normalizedURL(target);
    SaveTarget result;
    if (const auto package = enclosingPackage(url)) {
        result.kind = SaveTarget::Kind::insidePackage;
        result.package = *package;
        return result;
    }
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(url, ec);
    if (!fs::exists(status)) return result;
    if (!fs::is_directory(status)) {
        result.kind = SaveTarget::Kind::notAShowPackage;
        return result;
    }
    // A package's own items are "settings.json" and a flat "media" folder of files; the
    // files there that the show no longer uses go with it, by design.
    bool hasSettings = false;
    std::vector<std::string> others;
    for (fs::directory_iterator it(url, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code entryError;
        const fs::file_status entry = it->symlink_status(entryError);
        if (name == kSettingsName && fs::is_regular_file(entry)) {
            hasSettings = true;
        } else if (name == kMediaFolder && fs::is_directory(entry)) {
            for (fs::directory_iterator media(it->path(), entryError), mediaEnd; !entryError && media != mediaEnd;
                 media.increment(entryError)) {
                std::error_code mediaError;
                if (fs::is_directory(media->symlink_status(mediaError))) {
                    others.push_back(std::string(kMediaPrefix) + media->path().filename().string());
                }
            }
            if (entryError) others.push_back(std::string(kMediaFolder));  // unreadable: nothing to vouch for
        } else {
            others.push_back(name);
        }
    }
    if (ec) {
        result.kind = SaveTarget::Kind::notAShowPackage;  // a folder we cannot list is not ours to replace
        return result;
    }
    std::sort(others.begin(), others.end());
    if (!hasSettings && !others.empty()) {
        result.kind = SaveTarget::Kind::notAShowPackage;
    } else if (!others.empty()) {
        result.kind = SaveTarget::Kind::holdsOtherItems;
        result.otherItems = std::move(others);
    } else {
        result.kind = SaveTarget::Kind::showPackage;  // an empty folder loses nothing either
    }
    return result;
}

std::string ShowDocument::refusal(const fs::path& target, const SaveTarget& check) {
    const Localization& texts = Localization::shared();
    const std::string name = normalizedURL(target).filename().string();
    switch (check.kind) {
    case SaveTarget::Kind::absent:
    case SaveTarget::Kind::showPackage: return {};
    case SaveTarget::Kind::insidePackage:
        return formatText(texts.string("Không lưu show vào bên trong gói show khác (%@)."),
                          {check.package.filename().string()});
    case SaveTarget::Kind::notAShowPackage:
        return formatText(texts.string("%@ không phải gói show; Veltrin chỉ thay thế một gói show."), {name});
    case SaveTarget::Kind::holdsOtherItems: {
        std::string items;
        for (const auto& item : check.otherItems) items += (items.empty() ? "" : ", ") + item;
        return formatText(texts.string("Gói %@ còn chứa mục khác (%@); Veltrin không ghi đè để khỏi mất chúng. "
                                       "Hãy lưu với tên khác hoặc dời các mục đó ra."),
                          {name, items});
    }
    }
    return {};
}

ShowSaveReport ShowDocument::save(const AppSettings& settings, const fs::path& target) {
    const fs::path url = normalizedURL(target);
    if (!isPackageName(url)) {
        throw ShowDocumentError(ShowDocumentError::Reason::notAPackageName,
                                Localization::shared().string("Gói show phải có tên kết thúc bằng .veltrin."));
    }
    const SaveTarget check = checkSaveTarget(url);
    switch (check.kind) {
    case SaveTarget::Kind::absent:
    case SaveTarget::Kind::showPackage: break;
    case SaveTarget::Kind::insidePackage:
        throw ShowDocumentError(ShowDocumentError::Reason::insidePackage, refusal(url, check));
    case SaveTarget::Kind::notAShowPackage:
        throw ShowDocumentError(ShowDocumentError::Reason::notAShowPackage, refusal(url, check));
    case SaveTarget::Kind::holdsOtherItems:
        throw ShowDocumentError(ShowDocumentError::Reason::holdsOtherItems, refusal(url, check));
    }

    // Built beside the target, never in the system's temporary folder: the final rename
    // must stay on one file system to be a single atomic step.
    const fs::path work = hiddenSibling(url, "save");
    const fs::path aside = hiddenSibling(url, "old");
    const JournalEntry underWay({work, aside, url});  // outlives the cleanup below
    std::error_code ec;
    if (!fs::create_directory(work, ec) || ec) throwSaveFailure(url, work, ec.value() ? ec.value() : EIO);
    Cleanup cleanup;
    cleanup.add(work);
    const fs::path media = work / kMediaFolder;
    if (!fs::create_directory(media, ec) || ec) throwSaveFailure(url, media, ec.value() ? ec.value() : EIO);

    const ReplacedPackage replaced(url);
    MediaFolder folder(media);
    ShowSaveReport report;
    // Files of the replaced package that could not be carried over: saving would lose them.
    std::vector<fs::path> stranded;
    AppSettings copy = settings;
    for (ChannelSettings& channel : copy.channels) {
        if (!channel.source || channel.source->kind != SourceKind::media) continue;
        const fs::path file = channel.source->identifier;
        if (!fileExists(file)) continue;  // a missing file keeps its path; nothing to carry
        if (const auto name = folder.copyUnderFreshName(file)) {
            channel.source->identifier = std::string(kMediaPrefix) + *name;
        } else {
            // The channel keeps pointing at the original, and the user hears of it.
            (replaced.holds(file) ? stranded : report.uncopiedMedia).push_back(file);
        }
    }
    // Fallbacks keep their stored paths; one into the replaced package must still find its
    // file there afterwards.
    for (ChannelSettings& channel : copy.channels) {
        if (!channel.fallbackSource || channel.fallbackSource->kind != SourceKind::media) continue;
        const fs::path file = channel.fallbackSource->identifier;
        if (!replaced.holds(file) || !fileExists(file)) continue;
        auto name = folder.copyOf(file);
        if (!name) name = folder.copyUnderFreshName(file);
        if (!name) {
            stranded.push_back(file);
            continue;
        }
        channel.fallbackSource->identifier = (url / kMediaFolder / *name).string();
    }
    // Library files keep their names, and one whose name is taken is left where it is;
    // a file of the replaced package would be gone then, so it gets a fresh name instead.
    std::vector<fs::path> movedLibraryFiles;
    for (const SourceDescriptor& entry : MediaLibrary::load()) {
        const fs::path file = entry.identifier;
        const std::string name = file.filename().string();
        if (!fileExists(file)) continue;
        if (!replaced.holds(file)) {
            if (!folder.isUsed(name)) (void)folder.copy(file, name);  // a failed copy leaves the file where it is
            continue;
        }
        auto copied = folder.copyOf(file);
        if (!copied) copied = folder.copyUnderFreshName(file);
        if (!copied) {
            stranded.push_back(file);
        } else if (*copied != name) {
            movedLibraryFiles.push_back(url / kMediaFolder / *copied);
        }
    }
    if (!stranded.empty()) {
        // The old package stays as it is: it is the only place these files exist.
        throw ShowDocumentError(ShowDocumentError::Reason::fileSystem,
                                formatText(Localization::shared().string("Không chép được vào gói show: %@"),
                                           {joinedFileNames(stranded)}));
    }

    std::string text;
    try {
        text = prettyJson(copy.toJson());
    } catch (const std::exception& error) {
        throw ShowDocumentError(ShowDocumentError::Reason::encoding, error.what());
    }
    ShowDocument::FileWriter writer;
    {
        std::lock_guard guard(g_stateLock);
        writer = g_writer;
    }
    std::string writeError;
    const fs::path settingsFile = work / kSettingsName;
    errno = 0;
    if (!(writer ? writer(settingsFile, text, &writeError)
                 : writeFileAtomically(settingsFile, text, &writeError))) {
        const int error = errno ? errno : EIO;
        DiagnosticsLog::shared().write("Show " + url.filename().string() + ": " + writeError);
        throwSaveFailure(url, settingsFile, error);
    }

    putInPlace(work, url, aside, cleanup);
    if (!movedLibraryFiles.empty()) MediaLibrary::add(movedLibraryFiles);
    return report;
}

OpenedShow ShowDocument::load(const fs::path& source) {
    const fs::path url = normalizedURL(source);
    const fs::path settingsFile = url / kSettingsName;
    if (!fileExists(settingsFile)) {
        throw ShowDocumentError(ShowDocumentError::Reason::missingSettings,
                                formatText(Localization::shared().string("Không phải gói show hợp lệ — thiếu %@."), {kSettingsName}));
    }
    std::error_code ec;
    // A folder named settings.json opens as an empty stream; it is unreadable, not corrupt.
    const auto data =
        fs::is_directory(settingsFile, ec) ? std::nullopt : readFile(settingsFile, nullptr, SettingsMerge::maxDocumentBytes);
    if (!data) {
        throw ShowDocumentError(ShowDocumentError::Reason::unreadable,
                                formatText(Localization::shared().string("Không đọc được tệp %@."), {kSettingsName}));
    }
    std::optional<AppSettings> decoded = SettingsMerge::decodeAppSettings(*data);
    if (!decoded) {
        throw ShowDocumentError(ShowDocumentError::Reason::corrupt,
                                Localization::shared().string("Không mở được tệp vì tệp không đúng định dạng."));
    }

    OpenedShow opened{std::move(*decoded), {}};
    AppSettings& settings = opened.settings;
    (void)settings.migrateMatteTuning();

    for (ChannelSettings& channel : settings.channels) {
        if (!channel.source || channel.source->kind != SourceKind::media) continue;
        if (const auto file = packageMediaFile(url, channel.source->identifier)) {
            channel.source->identifier = file->string();
            continue;
        }
        DiagnosticsLog::shared().write("Show " + url.filename().string() + ": bỏ nguồn media ngoài gói " +
                                       channel.source->identifier);
        opened.refusedMedia.push_back(channel.source->identifier);
        channel.source.reset();
    }

    // The channels' own files are chosen first, then the others in name order, up to the bound.
    std::vector<fs::path> offered;
    for (const fs::path& file : packageMediaFiles(url))
        if (MediaLibrary::isMediaFile(file)) offered.push_back(file);
    std::vector<fs::path> joining;
    const auto join = [&](const fs::path& file) {
        if (joining.size() < maxLibraryFilesPerOpen && std::find(joining.begin(), joining.end(), file) == joining.end())
            joining.push_back(file);
    };
    for (const ChannelSettings& channel : settings.channels) {
        if (!channel.source || channel.source->kind != SourceKind::media) continue;
        const fs::path file(channel.source->identifier);
        if (std::find(offered.begin(), offered.end(), file) != offered.end()) join(file);
    }
    for (const fs::path& file : offered) join(file);
    opened.mediaLeftOut = offered.size() - joining.size();
    std::sort(joining.begin(), joining.end());  // the library lists them in name order
    MediaLibrary::add(joining);
    return opened;
}

int ShowDocument::finishInterruptedSaves() {
    std::lock_guard guard(g_stateLock);
    const std::vector<UnfinishedSave> saves = readJournal();
    int cleaned = 0;
    for (const UnfinishedSave& save : saves) {
        // Only the hidden folders a save makes beside its package are ever touched.
        if (!isPackageName(save.package) || !isHiddenSibling(save.work, save.package, "save") ||
            !isHiddenSibling(save.aside, save.package, "old")) {
            continue;
        }
        std::error_code ec;
        // Killed between moving the old package aside and the new one in: the old one goes
        // back; it is the user's show.
        if (fs::exists(fs::symlink_status(save.aside, ec)) && !fs::exists(fs::symlink_status(save.package, ec))) {
            if (::rename(save.aside.c_str(), save.package.c_str()) == 0) {
                DiagnosticsLog::shared().write("Show " + save.package.filename().string() +
                                               ": put back after a save that did not finish");
            }
        }
        for (const fs::path& leftover : {save.work, save.aside}) {
            if (!fs::exists(fs::symlink_status(leftover, ec))) continue;
            if (fs::remove_all(leftover, ec) > 0 && !ec) {
                ++cleaned;
                DiagnosticsLog::shared().write("removed " + leftover.string() + ", left by a show save that did not finish");
            }
        }
    }
    writeJournal({});
    return cleaned;
}

}  // namespace veltrin
