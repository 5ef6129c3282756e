/*
 * Reads, replaces and copies whole files through POSIX descriptors, reporting failure by return
 * value, an optional message and errno. A replacement is built under a temporary name beside its
 * destination and renamed only once flushed, so whoever opens the path finds either the old or the
 * new content. A sparse copy walks the source's data extents and hands each to copyRange, which
 * puts it at the same offset in the destination. Cleanup calls can overwrite errno, so failure
 * paths save the code before closing or unlinking.
 */
#include "base/FileIO.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
    // Set last, because building the message above may itself change errno.
    errno = code;
}
}  // namespace

bool writeFileAtomically(const fs::path& path, std::string_view data, std::string* error) {
    // A bare file name such as "a.json" has no parent path, so its temporary file goes into the
    // current directory.
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // The temporary name must fit wherever the final one fits: shorten a long name.
    constexpr std::string_view suffix = ".tmp.XXXXXX";
    std::string name = path.filename().string();
    // With a NAME_MAX of 255 and the 11-character suffix, a name keeps at most 243 bytes: 1 + 243
    // + 11 = 255.
    if (1 + name.size() + suffix.size() > NAME_MAX) name.resize(NAME_MAX - 1 - suffix.size());
    std::string pattern = (folder / ("." + name + std::string(suffix))).string();
    // mkstemp fills in the X's inside pattern itself, so pattern afterwards names the real file
    // that the later unlink and rename act on.
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
        setError(error, "cannot create a temporary file in " + folder.string(), errno);
        return false;
    }
    // Usable only while fd is open, since it closes the descriptor; failures from close() onwards
    // therefore clean up by themselves.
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
    // mkstemp creates the file for its owner alone; without the wider mode the renamed file would
    // be unreadable to other users.
    if (::fchmod(fd, 0644) != 0) return fail("cannot set the mode of " + pattern);
    // Flushed before the rename, so that after a power loss the final name does not point at
    // content that never reached the disk.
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
        // The subtraction cannot wrap, as data.size() never passes maxBytes. With a bound of 100
        // and 90 bytes held, 11 more are refused.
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
    // Judged by the result and not by ec, so a folder that was already there counts as success.
    if (fs::is_directory(path)) return true;
    if (error) *error = "cannot create folder " + path.string() + ": " + ec.message();
    return false;
}

namespace {

/// Copies [offset, end) of `in` to the same place in `out`; copy_file_range moves the bytes
/// inside the kernel, plain reads and writes stand in where it is refused (across file
/// systems on older kernels, or on file systems without it).
bool copyRange(int in, int out, off_t offset, off_t end) {
    bool kernelCopy = true;
    while (offset < end) {
        const size_t want = size_t(std::min<off_t>(end - offset, off_t(1) << 30));
        if (kernelCopy) {
            // The call advances the offsets it is given, so it gets copies; offset itself moves
            // only by the count returned.
            off_t inOffset = offset;
            off_t outOffset = offset;
            const ssize_t n = ::copy_file_range(in, &inOffset, out, &outOffset, want, 0);
            if (n > 0) {
                offset += n;
                continue;
            }
            if (n == 0) return errno = EIO, false;  // the file shrank under us
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
            // Once refused, the kernel copy is not tried again for this range; the fallback goes
            // on from the current offset.
            kernelCopy = false;
        }
        char buffer[64 * 1024];
        const ssize_t n = ::pread(in, buffer, std::min(want, sizeof buffer), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return errno = EIO, false;
        ssize_t written = 0;
        while (written < n) {
            const ssize_t w = ::pwrite(out, buffer + written, size_t(n - written), offset + written);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return false;
            written += w;
        }
        offset += n;
    }
    return true;
}

}  // namespace

bool copyFileSparse(const fs::path& from, const fs::path& to, std::string* error) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (in < 0) {
        setError(error, "cannot open " + from.string(), errno);
        return false;
    }
    struct stat info {};
    const bool stated = ::fstat(in, &info) == 0;
    if (!stated || !S_ISREG(info.st_mode)) {
        const int code = stated ? EINVAL : errno;
        ::close(in);
        setError(error, "cannot copy " + from.string() + (stated ? ": not a regular file" : ""), code);
        return false;
    }
    // O_EXCL makes an existing destination fail here, before fail() comes into play, so a file
    // that was already there is never unlinked.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777);
    if (out < 0) {
        const int code = errno;
        ::close(in);
        setError(error, "cannot create " + to.string(), code);
        return false;
    }
    auto fail = [&](const std::string& what) {
        const int code = errno;
        ::close(in);
        ::close(out);
        ::unlink(to.c_str());
        setError(error, what, code);
        return false;
    };
    // The length first: the holes between the data extents stay unallocated.
    if (::ftruncate(out, info.st_size) != 0) return fail("cannot size " + to.string());
    off_t offset = 0;
    // Each round finds the next data extent and the hole after it. In a 2 MiB file with 4 KiB of
    // data at 0 and at 1 MiB, two ranges are copied and the third SEEK_DATA gives ENXIO.
    while (offset < info.st_size) {
        off_t data = ::lseek(in, offset, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole is left
            if (errno != EINVAL) return fail("cannot read " + from.string());
            data = offset;  // no hole support: the rest is data
        }
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0) hole = info.st_size;
        // The size taken by fstat bounds the copy, so bytes appended to the source meanwhile are
        // left out.
        hole = std::min<off_t>(hole, info.st_size);
        if (!copyRange(in, out, data, hole)) return fail("cannot copy " + from.string() + " to " + to.string());
        offset = hole;
    }
    ::close(in);
    // By now in is closed and this call gives up out, so only the unlink remains; fail() would
    // close both again.
    if (::close(out) != 0) {
        const int code = errno;
        ::unlink(to.c_str());
        setError(error, "cannot close " + to.string(), code);
        return false;
    }
    return true;
}

// Two calls within the same second give the same text, so a caller that needs unique names must
// add something to it.
std::string fileTimestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H-%M-%S", &local);
    return buffer;
}

}  // namespace veltrin
