#pragma once
// The user's remembered still images and video files, offered as sources of kind media.
//
// The library is one small file, "media-library.json" in the settings folder: a JSON array
// of absolute file paths in the order they were added, without duplicates. Nothing is kept
// in memory; every call reads the file.
//
// Threading: callable from any thread. The file is replaced in one atomic step, so a
// reader never sees half a list; additions are serialised by one process-wide lock, so
// two adds racing each other both land. [[thread_safe]]
//
// Errors: none reach the caller. A missing or damaged file reads as an empty library and
// is overwritten by the next add.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "video/model/SourceDescriptor.h"

namespace veltrin {

class MediaLibrary {
public:
    /// Lower-case extensions, without the dot, of the files a media source plays as a
    /// still image; the media file source and the file picker use the same sets.
    static constexpr std::array<std::string_view, 10> imageExtensions{"png",  "jpg", "jpeg", "heic", "heif",
                                                                      "tiff", "tif", "bmp",  "gif",  "webp"};
    static constexpr std::array<std::string_view, 7> videoExtensions{"mov", "mp4",  "m4v", "avi",
                                                                     "mkv", "hevc", "mxf"};

    /// The extension of `file` without its dot, in lower case ("" when it has none).
    static std::string lowerCaseExtension(const std::filesystem::path& file);
    /// True when the lower-cased extension of `file` is an image extension.
    static bool isImageFile(const std::filesystem::path& file);
    /// True when the lower-cased extension of `file` is an image or video extension.
    static bool isMediaFile(const std::filesystem::path& file);

    /// "media-library.json" in the settings folder.
    static std::filesystem::path fileLocation();

    /// The listed files that still exist, in stored order: kind media, the path as
    /// identifier, the file name (with its extension) as display name.
    static std::vector<SourceDescriptor> load();

    /// Appends every media file of `files` that is not listed yet (relative paths are made
    /// absolute first), drops listed files that no longer exist, and writes the list back,
    /// also when nothing was added. Other files are skipped silently; a name that is not
    /// valid UTF-8 cannot be stored in the JSON file and is skipped with a log line.
    static void add(const std::vector<std::filesystem::path>& files);
};

}  // namespace veltrin
