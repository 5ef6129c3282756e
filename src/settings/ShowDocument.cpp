#include "settings/ShowDocument.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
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
#include "settings/SettingsMerge.h"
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


[[noreturn]] void throwFileSystem(const fs::path& path, std::error_code ec) {
    throw ShowDocumentError(ShowDocumentError::Reason::fileSystem, path.string() + ": " + ec.message());
}

[[noreturn]] void throwErrno(const fs::path& path) {
    throwFileSystem(path, std::error_code(errno, std::generic_category()));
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
    std::error_code ec;
    if (fs::copy_file(source, target, fs::copy_options::none, ec) && !ec) return true;
    fs::remove(target, ec);  // no half-copied file in the package
    return false;
}

/// Puts the finished package at `url`. An existing item is swapped out in one step; the
/// old item lands at `work`, which the caller removes.
void putInPlace(const fs::path& work, const fs::path& url, Cleanup& cleanup) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(url, ec);
    if (!fs::exists(status)) {
        if (::rename(work.c_str(), url.c_str()) != 0) throwErrno(url);
        return;
    }
    if (::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, url.c_str(), RENAME_EXCHANGE) == 0) return;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) throwErrno(url);
    // A file system without an atomic exchange: move the old item aside, move the new one
    // in, and put the old one back when that fails. Both renames stay inside one folder.
    const fs::path aside = hiddenSibling(url, "old");
    if (::rename(url.c_str(), aside.c_str()) != 0) throwErrno(url);
    if (::rename(work.c_str(), url.c_str()) != 0) {
        const int error = errno;
        ::rename(aside.c_str(), url.c_str());
        throwFileSystem(url, std::error_code(error, std::generic_category()));
    }
    cleanup.add(aside);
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

ShowSaveReport ShowDocument::save(const AppSettings& settings, const fs::path& target) {
    const fs::path url = normalizedURL(target);
    if (!isPackageName(url)) {
        throw ShowDocumentError(ShowDocumentError::Reason::notAPackageName,
                                Localization::shared().string("Gói show phải có tên kết thúc bằng .veltrin."));
    }

    // Built beside the target, never in the system's temporary folder: the final rename
    // must stay on one file system to be a single atomic step.
    const fs::path work = hiddenSibling(url, "save");
    std::error_code ec;
    if (!fs::create_directory(work, ec) || ec) throwFileSystem(work, ec);
    Cleanup cleanup;
    cleanup.add(work);
    const fs::path media = work / kMediaFolder;
    if (!fs::create_directory(media, ec) || ec) throwFileSystem(media, ec);

    ShowSaveReport report;
    AppSettings copy = settings;
    std::set<std::string> used;
    for (ChannelSettings& channel : copy.channels) {
        if (!channel.source || channel.source->kind != SourceKind::media) continue;
        const fs::path file = channel.source->identifier;
        if (!fileExists(file)) continue;  // a missing file keeps its path; nothing to carry
        const std::string name = uniqueName(file, used);
        if (!copyInto(file, media / name)) {
            // The channel keeps pointing at the original, and the user hears of it.
            report.uncopiedMedia.push_back(file);
            continue;
        }
        used.insert(name);
        channel.source->identifier = std::string(kMediaPrefix) + name;
    }
    for (const SourceDescriptor& entry : MediaLibrary::load()) {
        const fs::path file = entry.identifier;
        const std::string name = file.filename().string();
        if (used.contains(name) || !fileExists(file)) continue;
        if (copyInto(file, media / name)) used.insert(name);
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
    if (!(writer ? writer(settingsFile, text, &writeError)
                 : writeFileAtomically(settingsFile, text, &writeError))) {
        throw ShowDocumentError(ShowDocumentError::Reason::fileSystem, writeError);
    }

    putInPlace(work, url, cleanup);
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
    const auto data = fs::is_directory(settingsFile, ec) ? std::nullopt : readFile(settingsFile);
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
    if (settings.channels.size() > maxChannels) settings.channels.resize(maxChannels);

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

    MediaLibrary::add(packageMediaFiles(url));
    return opened;
}

}  // namespace veltrin
