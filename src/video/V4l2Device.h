#pragma once
// The only code of the video library that touches the kernel's video devices: opening device
// nodes, their ioctls, memory mapping, writing (output devices), polling and closing, plus
// the two file-system reads that finding devices needs.
//
// Everything above it (camera source, discovery, loopback outputs) speaks to a V4l2Device, so
// tests drive them with a scripted fake (tests/support/FakeV4l2Device.h) and never need a
// /dev/video node. The calls mirror the system calls one to one; what differs is how they
// fail: every call returns a negative errno instead of setting errno, because a fake has no
// business writing the thread's errno and callers map the number straight to an error.
//
// Threads: every call is [[thread_safe]]; a descriptor may be polled on one thread while
// another thread wakes it (see openWakeup).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace veltrin {

class V4l2Device {
public:
    virtual ~V4l2Device() = default;

    /// The kernel's devices. Shared by the whole process.
    static std::shared_ptr<V4l2Device> system();

    /// open(2) of a device node: a descriptor, or -errno. `flags` as open(2) takes them
    /// (O_RDWR, O_NONBLOCK, ...); O_CLOEXEC is always added.
    virtual int open(const std::string& path, int flags) = 0;
    /// 0 or -errno. The kernel's device tells the device watcher first that the close of a
    /// video node is our own (CaptureDeviceWatcher::noteOwnClose).
    virtual int close(int fd) = 0;
    /// ioctl(2): 0 (or the ioctl's non-negative result) or -errno. Interrupted calls are
    /// repeated, never reported.
    virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
    /// write(2): the bytes written, or -errno.
    virtual ssize_t write(int fd, const void* data, size_t size) = 0;
    /// A shared read-write mapping of `length` bytes at `offset` (the offset a buffer query
    /// gave), or null with -errno in *error.
    virtual void* mmap(int fd, size_t length, int64_t offset, int* error) = 0;
    /// 0 or -errno.
    virtual int munmap(void* address, size_t length) = 0;

    /// A descriptor that poll() reports readable once wake() was called on it: how a thread
    /// blocked in poll() is told to stop. -errno on failure. Closed with close().
    virtual int openWakeup() = 0;
    virtual void wake(int wakeupFd) = 0;

    /// Waits until `fd` has one of `events` (POLLIN, POLLOUT) or `wakeupFd` was woken, for at
    /// most `timeoutMs` (negative: no limit). Returns the events of `fd` (POLLERR and POLLHUP
    /// included; 0 when only the wake-up or the timeout ended the wait), or -errno.
    /// `wakeupFd` may be -1.
    virtual int poll(int fd, short events, int wakeupFd, int timeoutMs) = 0;

    /// The full paths of the entries of `directory` whose names begin with `prefix`, in
    /// natural order (video2 before video10); empty when the folder is missing.
    virtual std::vector<std::string> listDirectory(const std::string& directory, const std::string& prefix) = 0;
    /// Where the symbolic link (or chain of links) at `path` finally leads, as an absolute
    /// path; empty when it leads nowhere.
    virtual std::string resolveLink(const std::string& path) = 0;
};

}  // namespace veltrin
