#pragma once
// Whole-file reads and crash-safe writes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin {

/// Writes `data` to a unique temporary file in the destination's folder, flushes it to
/// disk, then renames it over `path`. On any failure the old file is left whole, the
/// temporary file is removed, false is returned, `error` (when given) says why and errno
/// holds the system's code. The folder must exist.
[[nodiscard]] bool writeFileAtomically(const std::filesystem::path& path, std::string_view data,
                                       std::string* error = nullptr);

/// The whole file, or nothing (with `error` set) when it cannot be read, is no regular file
/// (a folder, FIFO or device; a link to a regular file is followed) or holds more than
/// `maxBytes`. Never waits for a writer.
std::optional<std::string> readFile(const std::filesystem::path& path, std::string* error = nullptr,
                                    size_t maxBytes = SIZE_MAX);

/// Creates the folder and its parents; true when it exists afterwards.
bool ensureDirectory(const std::filesystem::path& path, std::string* error = nullptr);

/// Copies the regular file `from` to the new file `to` (which must not exist), keeping its
/// holes: only the extents that hold data are copied, so a sparse clip stays sparse. The
/// copy gets the source's permission bits. On failure the partial copy is removed, false is
/// returned, `error` (when given) says why and errno holds the system's code.
[[nodiscard]] bool copyFileSparse(const std::filesystem::path& from, const std::filesystem::path& to,
                                  std::string* error = nullptr);

/// "YYYY-MM-DD HH-MM-SS" of the local time, for file names of copies and reports.
std::string fileTimestamp();

}  // namespace veltrin
