#include "base/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace veltrin {
namespace fs = std::filesystem;

namespace {
void setError(std::string* error, const std::string& what, int code) {
    if (error) *error = what + ": " + std::strerror(code);
}
}  // namespace

bool writeFileAtomically(const fs::path& path, std::string_view data, std::string* error) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::string pattern = (folder / ("." + path.filename().string() + ".tmp.XXXXXX")).string();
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

std::optional<std::string> readFile(const fs::path& path, std::string* error) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {  // a folder opens for reading on Linux and reads as empty
        setError(error, "cannot read " + path.string(), EISDIR);
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        setError(error, "cannot open " + path.string(), errno ? errno : ENOENT);
        return std::nullopt;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) {
        setError(error, "cannot read " + path.string(), errno ? errno : EIO);
        return std::nullopt;
    }
    return buffer.str();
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
