#include "base/FileIO.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <cstdint>
#include <string_view>

namespace veltrin {
namespace fs = std::filesystem;

namespace {
// Leaves errno at `code` too, so that callers can word the failure for the user.
void setError(std::string* error, const std::string& what, int code) {
    if (error) *error = what + ": " + std::strerror(code);
    errno = code;
}
}  // namespace

bool writeFileAtomically(const fs::path& path, std::string_view data, std::string* error) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // The temporary name must fit wherever the final one fits: shorten a long name.
    constexpr std::string_view suffix = ".tmp.XXXXXX";
    std::string name = path.filename().string();
    if (1 + name.size() + suffix.size() > NAME_MAX) name.resize(NAME_MAX - 1 - suffix.size());
    std::string pattern = (folder / ("." + name + std::string(suffix))).string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
        setError(error, "cannot create a temporary file in " + folder.string(), errno);
        return false;
    }
    auto fail = [&](const std::string& what) {
        const int code = errno;
        ::close(fd);
        ::unlink(pattern.c_str());
        setError(error, what, code);
        return false;
    };
    size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("cannot write " + pattern);
        }
        written += size_t(n);
    }
    if (::fchmod(fd, 0644) != 0) return fail("cannot set the mode of " + pattern);
    if (::fsync(fd) != 0) return fail("cannot flush " + pattern);
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(pattern.c_str());
        setError(error, "cannot close " + pattern, code);
        return false;
    }
    if (::rename(pattern.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(pattern.c_str());
        setError(error, "cannot replace " + path.string(), code);
        return false;
    }
    // Make the rename itself durable; a failure here leaves a complete file either way.
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

std::optional<std::string> readFile(const fs::path& path, std::string* error, size_t maxBytes) {
    // Opened without waiting: a FIFO in a document's place must not block the reader, and
    // only a regular file (a link to one included) is read at all.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        setError(error, "cannot open " + path.string(), errno);
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int code = errno;
        ::close(fd);
        setError(error, "cannot read " + path.string(), code);
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        if (S_ISDIR(info.st_mode)) {
            setError(error, "cannot read " + path.string(), EISDIR);
        } else {
            if (error) *error = "cannot read " + path.string() + ": not a regular file";
            errno = EINVAL;
        }
        return std::nullopt;
    }
    if (uint64_t(info.st_size) > maxBytes) {
        ::close(fd);
        setError(error, "cannot read " + path.string(), EFBIG);
        return std::nullopt;
    }
    std::string data;
    data.reserve(size_t(info.st_size));
    char buffer[64 * 1024];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            setError(error, "cannot read " + path.string(), code);
            return std::nullopt;
        }
        if (n == 0) break;
        if (size_t(n) > maxBytes - data.size()) {  // the file grew past the bound while we read it
            ::close(fd);
            setError(error, "cannot read " + path.string(), EFBIG);
            return std::nullopt;
        }
        data.append(buffer, size_t(n));
    }
    ::close(fd);
    return data;
}

bool ensureDirectory(const fs::path& path, std::string* error) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (fs::is_directory(path)) return true;
    if (error) *error = "cannot create folder " + path.string() + ": " + ec.message();
    return false;
}

std::string fileTimestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H-%M-%S", &local);
    return buffer;
}

}  // namespace veltrin
