/*
 * Carries out the device calls on the real kernel, folding errno into each result and repeating
 * ioctl, write and poll when a signal interrupts them. open() and close() share a locked map from
 * descriptor to resolved /dev/video path, so that close() can tell CaptureDeviceWatcher which node
 * it is closing. system() hands out a single instance, so that one map covers the descriptors
 * opened through it. Directory listings are sorted by naturalLess().
 */
#include "video/V4l2Device.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "video/CaptureDeviceWatcher.h"

namespace veltrin {

namespace {

// "video10" after "video2": compares runs of digits by their value.
bool naturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            const std::string da = a.substr(i, ei - i), db = b.substr(j, ej - j);
            // Without leading zeros the longer run is the larger number, so "2" comes before "10"
            // by length alone and no conversion can overflow. A run of zeros becomes empty and
            // sorts below every other value.
            const size_t za = da.find_first_not_of('0'), zb = db.find_first_not_of('0');
            const std::string va = za == std::string::npos ? "" : da.substr(za);
            const std::string vb = zb == std::string::npos ? "" : db.substr(zb);
            if (va.size() != vb.size()) return va.size() < vb.size();
            if (va != vb) return va < vb;
            // Equal values skip both whole runs, which may differ in length: "07" and "7" tie here
            // and the text after them decides.
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    // One name has run out, so the one with less left comes first: "video" before "video1". If
    // both are used up, neither is less.
    return a.size() - i < b.size() - j;
}

class SystemV4l2Device final : public V4l2Device {
public:
    int open(const std::string& path, int flags) override {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        if (fd < 0) return -errno;
        // Resolved at open, while the node is known to exist, and so that a camera opened through
        // a symbolic link is remembered by its real path. A path that does not resolve gives an
        // empty string and is not recorded.
        std::string node = resolveLink(path);
        if (node.rfind("/dev/video", 0) == 0) {
            std::lock_guard guard(m_lock);
            m_nodes[fd] = std::move(node);
        }
        return fd;
    }

    int close(int fd) override {
        // The entry is removed before the descriptor is closed, because the kernel may give the
        // same number to another thread's open() at once, and a later erase could then remove the
        // new entry.
        std::string node;
        {
            std::lock_guard guard(m_lock);
            if (auto it = m_nodes.find(fd); it != m_nodes.end()) {
                node = std::move(it->second);
                m_nodes.erase(it);
            }
        }
        // Closing a camera node is news to the device watcher only when another program does
        // it; without this note every look at the cameras would wake channels waiting for one.
        if (!node.empty()) CaptureDeviceWatcher::noteOwnClose(node);
        // Not repeated on EINTR, unlike the other calls: Linux has already released the descriptor
        // by then, and a second close could hit one that another thread has just opened.
        return ::close(fd) < 0 ? -errno : 0;
    }

    int ioctl(int fd, unsigned long request, void* argument) override {
        int result;
        do {
            result = ::ioctl(fd, request, argument);
        } while (result < 0 && errno == EINTR);
        return result < 0 ? -errno : result;
    }

    ssize_t write(int fd, const void* data, size_t size) override {
        ssize_t result;
        do {
            result = ::write(fd, data, size);
        } while (result < 0 && errno == EINTR);
        return result < 0 ? -errno : result;
    }

    void* mmap(int fd, size_t length, int64_t offset, int* error) override {
        void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(offset));
        // The system call signals failure with MAP_FAILED, which is not null, so it is translated
        // for callers that test for null.
        if (address == MAP_FAILED) {
            if (error) *error = -errno;
            return nullptr;
        }
        return address;
    }

    int munmap(void* address, size_t length) override { return ::munmap(address, length) < 0 ? -errno : 0; }

    int openWakeup() override {
        // Nothing in this class reads the counter back, so a wake() that comes before poll() is
        // not lost: the descriptor stays readable, and later polls on it return at once too.
        const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        return fd < 0 ? -errno : fd;
    }

    void wake(int wakeupFd) override {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeupFd, &one, sizeof one);
    }

    int poll(int fd, short events, int wakeupFd, int timeoutMs) override {
        pollfd fds[2] = {{fd, events, 0}, {wakeupFd, POLLIN, 0}};
        const nfds_t count = wakeupFd >= 0 ? 2 : 1;
        int result;
        do {
            result = ::poll(fds, count, timeoutMs);
        } while (result < 0 && errno == EINTR);
        if (result < 0) return -errno;
        // The wake-up's own events are left out, so a caller that gets 0 must learn from its own
        // state whether it was told to stop.
        return fds[0].revents;
    }

    std::vector<std::string> listDirectory(const std::string& directory, const std::string& prefix) override {
        std::vector<std::string> paths;
        std::error_code error;
        // Both opening and advancing report through the error code, so a missing folder or a
        // failure midway ends the loop without an exception, and the paths gathered so far are
        // still returned.
        for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.compare(0, prefix.size(), prefix) == 0) paths.push_back(it->path().string());
        }
        std::sort(paths.begin(), paths.end(), naturalLess);
        return paths;
    }

    std::string resolveLink(const std::string& path) override {
        std::error_code error;
        const auto target = std::filesystem::canonical(path, error);
        return error ? std::string() : target.string();
    }

private:
    std::mutex m_lock;
    std::map<int, std::string> m_nodes;  // open descriptors of video nodes, by descriptor
};

}  // namespace

std::shared_ptr<V4l2Device> V4l2Device::system() {
    static const auto device = std::make_shared<SystemV4l2Device>();
    return device;
}

}  // namespace veltrin
