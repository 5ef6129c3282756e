/*
 * Keeps the list of media paths on disk and turns it into source descriptors. Reading goes from
 * storedPaths() through load(), which hides files that are gone; add() starts from that filtered
 * list, appends the new paths and hands the result to save(). Since only add() writes, it alone
 * takes g_addLock, and it holds the lock from the read to the write.
 */
#include "video/model/MediaLibrary.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/FileIO.h"
#include "base/Paths.h"
#include "base/SystemLog.h"

namespace veltrin {
namespace fs = std::filesystem;

namespace {

// Held for the whole read-modify-write of an add, so that concurrent adds from the
// settings panel and an opening show never drop each other's files.
std::mutex g_addLock;

// The error_code overload reports trouble through ec instead of throwing.
bool fileExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

std::vector<std::string> storedPaths() {
    std::vector<std::string> paths;
    const auto text = readFile(MediaLibrary::fileLocation());
    if (!text) return paths;
    // With exceptions off, unparsable text gives a discarded value, for which is_array() is false,
    // so it ends as an empty list below.
    const nlohmann::json document = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!document.is_array()) return paths;
    for (const auto& element : document) {
        // Also drops the paths gathered so far: ["/a.png", 5] reads as empty, not as one file.
        if (!element.is_string()) return {};  // not an array of strings: a damaged file
        paths.push_back(element.get<std::string>());
    }
    return paths;
}

// The JSON writer refuses text that is not UTF-8; asking it is the exact test.
bool encodable(const std::string& text) {
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

// A failed write is only logged, and add() returns normally. The dump throws on text that is not
// UTF-8, so paths must have passed encodable() first.
void save(const std::vector<std::string>& paths) {
    const fs::path file = MediaLibrary::fileLocation();
    ensureDirectory(file.parent_path());
    std::string error;
    if (!writeFileAtomically(file, nlohmann::json(paths).dump(), &error)) {
        SystemLog::write("media-library.json: " + error);
    }
}

}  // namespace

std::string MediaLibrary::lowerCaseExtension(const fs::path& file) {
    std::string extension = file.extension().string();
    if (!extension.empty()) extension.erase(0, 1);  // the dot
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes. "Clip.MOV" gives "mov".
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return extension;
}

bool MediaLibrary::isImageFile(const fs::path& file) {
    const std::string extension = lowerCaseExtension(file);
    return std::find(imageExtensions.begin(), imageExtensions.end(), extension) != imageExtensions.end();
}

bool MediaLibrary::isMediaFile(const fs::path& file) {
    const std::string extension = lowerCaseExtension(file);
    if (extension.empty()) return false;
    return std::find(imageExtensions.begin(), imageExtensions.end(), extension) != imageExtensions.end() ||
           std::find(videoExtensions.begin(), videoExtensions.end(), extension) != videoExtensions.end();
}

fs::path MediaLibrary::fileLocation() { return Paths::settingsFolder() / "media-library.json"; }

std::vector<SourceDescriptor> MediaLibrary::load() {
    std::vector<SourceDescriptor> sources;
    for (const std::string& path : storedPaths()) {
        // A missing file is skipped but stays listed on disk, so it shows up again if it returns
        // before the next add().
        if (!fileExists(path)) continue;
        SourceDescriptor source;
        source.kind = SourceKind::media;
        source.identifier = path;
        source.displayName = fs::path(path).filename().string();
        sources.push_back(std::move(source));
    }
    return sources;
}

void MediaLibrary::add(const std::vector<fs::path>& files) {
    std::lock_guard guard(g_addLock);
    std::vector<std::string> paths;
    for (const SourceDescriptor& source : load()) paths.push_back(source.identifier);
    for (const fs::path& file : files) {
        if (!isMediaFile(file)) continue;
        std::error_code ec;
        const fs::path absolute = fs::absolute(file, ec);
        const std::string path = ec ? file.string() : absolute.string();
        // Compares text only, and paths already includes those appended in this call, so a file
        // given twice is added once. fs::absolute does not resolve "..", so two spellings of one
        // file count as two.
        if (std::find(paths.begin(), paths.end(), path) != paths.end()) continue;
        // Tested per path, because a single bad name in the list would make the dump in save()
        // throw and nothing would be written.
        if (!encodable(path)) {
            // Bad bytes become the replacement character and non-ASCII text is escaped, so this
            // dump cannot throw as the strict one did.
            SystemLog::write(
                "media-library.json: bỏ qua tệp có tên không phải UTF-8: " +
                nlohmann::json(path).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
            continue;
        }
        paths.push_back(path);
    }
    save(paths);
}

}  // namespace veltrin
