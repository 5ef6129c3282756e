/*
 * Simulates V4L2 video nodes in memory, so callers can go through the whole capture or output
 * sequence without a device. Nodes are registered by path, open() ties a descriptor number to a
 * shared node, and ioctl() applies the scripted holds and errors before answer() changes the node.
 * For capture the order is S_FMT, S_PARM, REQBUFS, QUERYBUF with mmap(), QBUF and STREAMON; after
 * that pushFrame() moves a buffer from the queued list to the ready list, poll() sees it and DQBUF
 * hands it out. One mutex guards all of this state, and helpers whose names end in Locked, like
 * node() and answer(), expect it to be held.
 */
#pragma once
// A scriptable stand-in for the kernel's video devices, behind the V4l2Device seam.
//
// A test adds nodes ("/dev/videoN") with their card name, bus, capabilities and format table
// (pixel formats, discrete sizes, discrete or stepwise frame intervals), optional
// /dev/v4l/by-id links, and then drives them: pushFrame() fills the oldest queued buffer of a
// streaming node and makes it ready, failNext() makes the next ioctls of one request fail with
// an errno, failOpen() refuses opens, unplug() makes the node vanish mid-stream (poll reports
// POLLERR | POLLHUP, every ioctl ENODEV) the way a pulled USB camera does.
//
// Output nodes (VIDEO_OUTPUT, as v4l2loopback offers) record every write().
//
// It answers the ioctls the way the kernel's UVC driver does where that matters to callers:
// S_FMT snaps to an offered size, refuses with EBUSY while buffers exist, S_PARM snaps to an
// offered interval and writes it back, buffers cycle QBUF → ready → DQBUF, and a frame that
// finds no queued buffer is lost (the sequence number still advances).
//
// Threads: every call is [[thread_safe]]; poll() blocks on a condition variable that
// pushFrame(), unplug() and wake() signal, so a capture thread waits without timers.

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <vector>

#include <linux/videodev2.h>

#include "video/V4l2Device.h"

namespace veltrin::test {

class FakeV4l2Device final : public V4l2Device {
public:
    // When stepwise is set it wins over the discrete list, both when intervals are enumerated and
    // in S_PARM. The discrete order matters too, because setFormatLocked() makes the first entry
    // the interval in force after a format change.
    struct Size {
        uint32_t width = 0;
        uint32_t height = 0;
        std::vector<v4l2_fract> intervals;            ///< discrete frame intervals, fastest first
        std::optional<v4l2_frmival_stepwise> stepwise;  ///< instead of discrete ones
    };
    struct Format {
        uint32_t pixelFormat = V4L2_PIX_FMT_YUYV;
        std::vector<Size> sizes;
    };
    // The first size of the first format becomes the node's initial format, so the order of the
    // formats decides what G_FMT reports before any S_FMT. With no formats, addNode() leaves the
    // format zeroed.
    struct NodeSpec {
        std::string path = "/dev/video0";
        std::string card = "Fake Camera";
        std::string busInfo = "usb-0000:00:14.0-1";
        std::string driver = "uvcvideo";
        uint32_t deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        std::vector<Format> formats;
        bool exposurePriorityControl = true;  ///< offers V4L2_CID_EXPOSURE_AUTO_PRIORITY
        bool busyParmWhileStreaming = false;  ///< S_PARM gives EBUSY while streaming
    };

    /// Intervals 1/rate for each rate.
    static std::vector<v4l2_fract> rates(std::initializer_list<uint32_t> framesPerSecond) {
        std::vector<v4l2_fract> intervals;
        // A frame interval is the inverse of a rate, so {30, 15} gives 1/30 and 1/15. The order is
        // kept, which means callers list the highest rate first to get the fastest interval as the
        // default.
        for (uint32_t rate : framesPerSecond) intervals.push_back({1, rate});
        return intervals;
    }

    static uint32_t bytesPerLineOf(uint32_t pixelFormat, uint32_t width) {
        // Packed 4:2:2 takes two bytes per pixel, so a YUYV line of 640 pixels is 1280 bytes. For
        // NV12 the value is the stride of the luma plane, one byte per pixel. Compressed formats
        // have no fixed line length and report 0.
        switch (pixelFormat) {
            case V4L2_PIX_FMT_YUYV:
            case V4L2_PIX_FMT_UYVY: return width * 2;
            case V4L2_PIX_FMT_NV12: return width;
            case V4L2_PIX_FMT_BGR32: return width * 4;
            default: return 0;
        }
    }
    static uint32_t imageSizeOf(uint32_t pixelFormat, uint32_t width, uint32_t height) {
        switch (pixelFormat) {
            // NV12 holds a full luma plane and a half-size chroma plane: 640 × 480 × 3 / 2 =
            // 460800 bytes, against 614400 for YUYV at the same size.
            case V4L2_PIX_FMT_NV12: return width * height * 3 / 2;
            default: return width * height * 2;  // packed 4:2:2, and the most a JPEG gets
        }
    }

    void addNode(const NodeSpec& spec) {
        std::lock_guard guard(m_lock);
        auto node = std::make_shared<Node>();
        node->spec = spec;
        // setFormatLocked() takes the front of both lists, which is undefined on an empty vector,
        // so a node without a format or a size skips it.
        if (!spec.formats.empty() && !spec.formats[0].sizes.empty()) {
            const Format& format = spec.formats[0];
            setFormatLocked(*node, format.pixelFormat, format.sizes[0].width, format.sizes[0].height);
        }
        // Adding a path again replaces the node with a fresh one, which is how an unplugged camera
        // can come back. Descriptors opened earlier share ownership of the old node and keep
        // seeing its state, ENODEV included.
        m_nodes[spec.path] = node;
    }
    void addLink(const std::string& link, const std::string& target) {
        std::lock_guard guard(m_lock);
        // The target is not checked here. It may be another link or a node added later, since
        // links are followed only when a path is looked up.
        m_links[link] = target;
    }

    /// The next `count` calls of `request` on the node fail with `error` (a positive errno).
    void failNext(const std::string& path, unsigned long request, int error, int count = 1) {
        std::lock_guard guard(m_lock);
        auto& queue = node(path).failures[request];
        // Errors are appended, so calls add up in order: EAGAIN with count 2 followed by EIO makes
        // the next three requests fail with EAGAIN, EAGAIN and EIO. Each failing call uses up one
        // entry.
        for (int i = 0; i < count; ++i) queue.push_back(error);
    }
    /// Every open of the node fails with `error` until set to 0.
    void failOpen(const std::string& path, int error) {
        std::lock_guard guard(m_lock);
        // The path must be the node's own, not a link, because node() does not resolve links and
        // throws std::out_of_range for a path it does not know.
        node(path).openError = error;
    }
    /// The next `count` writes to the node fail with `error` (a positive errno), as a full
    /// loopback device answers EAGAIN.
    void failWrites(const std::string& path, int error, int count = 1) {
        std::lock_guard guard(m_lock);
        auto& queue = node(path).writeFailures;
        for (int i = 0; i < count; ++i) queue.push_back(error);
    }
    /// The node's driver fails every ioctl of `request` with `error` (0: answers again).
    void refuse(const std::string& path, unsigned long request, int error) {
        std::lock_guard guard(m_lock);
        // Unlike failNext() this is not used up by calls. While it is set, errors queued by
        // failNext() for the same request stay in their queue, because ioctl() looks at refusals
        // first.
        node(path).refusals[request] = error;
    }

    /// Makes the oldest queued buffer ready with `bytes` (or, with null, with what it holds),
    /// reporting `bytesUsed` (default: the size given, else the buffer's length). False when no
    /// buffer was queued: the frame is lost and only the sequence number moves on.
    bool pushFrame(const std::string& path, const uint8_t* bytes = nullptr, size_t size = 0,
                   std::optional<uint32_t> bytesUsed = std::nullopt) {
        std::lock_guard guard(m_lock);
        Node& n = node(path);
        // The number advances before the test for a free buffer, so a lost frame leaves a gap. If
        // frames 0, 1 and 2 find nothing queued, the next one delivered carries 3. STREAMON and
        // STREAMOFF do not reset it.
        const uint32_t sequence = n.sequence++;
        if (!n.streaming || n.queued.empty()) return false;
        // Buffers are filled in the order they were queued, as a driver does. The index then moves
        // from queued to ready, so it is never in both lists.
        const uint32_t index = n.queued.front();
        n.queued.erase(n.queued.begin());
        Buffer& buffer = n.buffers[index];
        // mmap() hands out this same memory, so the caller sees the new bytes in its mapping
        // without a further copy. The copy stops at the buffer's length when more bytes are given.
        if (bytes) std::memcpy(buffer.memory.get(), bytes, std::min<size_t>(size, buffer.length));
        // An explicit value wins, so a test can report a short or empty frame whatever was copied.
        // For example, 100 bytes given with bytesUsed 0 reports 0, and without bytesUsed reports
        // 100.
        buffer.bytesUsed = bytesUsed ? *bytesUsed : (bytes ? uint32_t(size) : buffer.length);
        buffer.sequence = sequence;
        n.ready.push_back(index);
        m_changed.notify_all();
        return true;
    }
    /// Writes `value` into every byte of every buffer of the node (for benchmarks).
    void fillBuffers(const std::string& path, const std::vector<uint8_t>& content) {
        std::lock_guard guard(m_lock);
        // This changes only the contents, not the queues or the reported sizes. Later pushFrame()
        // calls with null bytes then deliver this content without copying it each time.
        for (Buffer& buffer : node(path).buffers)
            std::memcpy(buffer.memory.get(), content.data(), std::min<size_t>(content.size(), buffer.length));
    }
    /// The camera is pulled out: its node disappears, a streaming descriptor polls as
    /// POLLERR | POLLHUP and every ioctl on it fails with ENODEV.
    void unplug(const std::string& path) {
        std::lock_guard guard(m_lock);
        // The node stays in the map, so the test can still observe it, while open(),
        // listDirectory() and resolveLink() treat it as gone. The signal below ends any poll()
        // that is waiting on it.
        node(path).unplugged = true;
        m_changed.notify_all();
    }

    /// The next call of `request` on the node waits inside the device until releaseHeld():
    /// how a test catches a caller in the middle of a call.
    void holdNext(const std::string& path, unsigned long request) {
        std::lock_guard guard(m_lock);
        // Only one hold exists at a time, so a second call replaces the first. The path is
        // compared with the node's own path, so a link given here would not match.
        m_hold = {path, request};
        // Clears what an earlier hold may have left, so that waitUntilHeld() waits for the new
        // one.
        m_holding = false;
    }
    /// Waits until a call is held.
    void waitUntilHeld() {
        std::unique_lock guard(m_lock);
        // When this returns, the caught call is still waiting inside ioctl() with the lock
        // released. The test can therefore use the device, for instance to unplug the node, before
        // it calls releaseHeld().
        m_changed.wait(guard, [&] { return m_holding; });
    }
    void releaseHeld() {
        std::lock_guard guard(m_lock);
        // Clearing the hold is what the waiting ioctl() tests for. If no call had arrived yet,
        // this simply cancels the hold.
        m_hold.reset();
        m_changed.notify_all();
    }

    /// Waits (without a clock: on the device's own signal) until `predicate` holds of what
    /// was observed of the node.
    template <class Predicate> void waitFor(const std::string& path, Predicate predicate) {
        std::unique_lock guard(m_lock);
        // The predicate runs with the lock held and gets a snapshot. It must not call back into
        // this device, because the mutex is not recursive. It is evaluated again after each
        // signal, so it should have no side effects.
        m_changed.wait(guard, [&] { return predicate(observedLocked(node(path))); });
    }
    /// Waits until the node has `count` buffers queued for capture.
    void waitForQueued(const std::string& path, size_t count) {
        std::unique_lock guard(m_lock);
        // QBUF signals through ioctl(), so this wakes as buffers arrive. Waiting here before
        // pushFrame() keeps the frame from being lost to a capture thread that has not queued its
        // buffers yet.
        m_changed.wait(guard, [&] { return node(path).queued.size() >= count; });
    }

    // What callers did, for assertions.
    struct Observed {
        int openDescriptors = 0;  ///< device descriptors open now (wake-ups not counted)
        int blockingOpens = 0;    ///< opens without O_NONBLOCK, ever
        int mappings = 0;         ///< buffers mapped now
        bool streaming = false;
        v4l2_pix_format format{};
        v4l2_fract interval{};
        std::vector<v4l2_fract> requestedIntervals;  ///< every S_PARM's request, in order
        int sFmtCount = 0;
        std::optional<int> exposurePriority;         ///< last value set
        size_t queued = 0;
        std::vector<std::vector<uint8_t>> written;
    };
    // Returns a copy taken under the lock, so the result does not change while the test examines
    // it, even if other threads go on using the node.
    Observed observed(const std::string& path) {
        std::lock_guard guard(m_lock);
        return observedLocked(node(path));
    }

    // V4l2Device
    int open(const std::string& path, int flags) override {
        std::lock_guard guard(m_lock);
        auto it = m_nodes.find(resolveLocked(path));
        if (it == m_nodes.end() || it->second->unplugged) return -ENOENT;
        // Counted before the scripted error is looked at, so a blocking open that failOpen()
        // refuses still shows up in blockingOpens. An open of a missing or unplugged node does
        // not.
        if (!(flags & O_NONBLOCK)) ++it->second->blockingOpens;
        if (it->second->openError) return -it->second->openError;
        // Numbers are shared with openWakeup() and not reused, so a number names either a node or
        // a wake-up, and using a closed one gives EBADF instead of reaching a newer descriptor.
        const int fd = m_nextFd++;
        m_descriptors[fd] = it->second;
        ++it->second->openDescriptors;
        return fd;
    }
    int close(int fd) override {
        std::lock_guard guard(m_lock);
        if (m_wakeups.erase(fd)) return 0;
        auto it = m_descriptors.find(fd);
        if (it == m_descriptors.end()) return -EBADF;
        Node& n = *it->second;
        --n.openDescriptors;
        // Only the owner's close ends the stream. Closing a second descriptor on the same node
        // leaves buffers and streaming alone.
        if (n.owner == fd) {  // the kernel frees the buffers of the descriptor that asked for them
            n.streaming = false;
            n.owner = -1;
            n.queued.clear();
            n.ready.clear();
            // Memory that is still mapped has to outlive the descriptor, so the buffers stay until
            // the last munmap(), which frees them once it finds no owner. Freeing them here would
            // leave the caller with dangling pointers.
            if (n.mappings == 0) n.buffers.clear();
        }
        m_descriptors.erase(it);
        m_changed.notify_all();
        return 0;
    }
    int ioctl(int fd, unsigned long request, void* argument) override {
        std::unique_lock guard(m_lock);
        auto it = m_descriptors.find(fd);
        if (it == m_descriptors.end()) return -EBADF;
        // Waiting on a hold releases the lock, and meanwhile another thread may close the
        // descriptor or replace the node. This extra owner keeps the reference below valid.
        const std::shared_ptr<Node> held = it->second;
        Node& n = *held;
        if (m_hold && m_hold->request == request && m_hold->path == n.spec.path) {
            m_holding = true;
            m_changed.notify_all();
            // The hold stays set until releaseHeld(), so another matching call that arrives in the
            // meantime waits here as well.
            m_changed.wait(guard, [&] { return !m_hold; });
            m_holding = false;
        }
        // Tested after the hold, so a call caught in the middle returns ENODEV if the node was
        // unplugged while it waited. Being unplugged also comes before scripted errors, which are
        // then not used up.
        if (n.unplugged) return -ENODEV;
        if (auto refusal = n.refusals.find(request); refusal != n.refusals.end() && refusal->second)
            return -refusal->second;
        // A scripted failure returns before answer() runs, so it leaves the node unchanged and is
        // not counted in sFmtCount or requestedIntervals.
        if (auto failure = n.failures.find(request); failure != n.failures.end() && !failure->second.empty()) {
            const int error = failure->second.front();
            failure->second.pop_front();
            return -error;
        }
        const int result = answer(n, fd, request, argument);
        // Any answered request may have changed something a waiter looks at, such as the queued
        // count or the streaming flag, so all of them are told to check again.
        m_changed.notify_all();
        return result;
    }
    ssize_t write(int fd, const void* data, size_t size) override {
        std::lock_guard guard(m_lock);
        auto it = m_descriptors.find(fd);
        if (it == m_descriptors.end()) return -EBADF;
        if (it->second->unplugged) return -ENODEV;
        // A failing write uses up one queued error and records nothing, so written holds only the
        // data of writes that succeeded.
        if (auto& failures = it->second->writeFailures; !failures.empty()) {
            const int error = failures.front();
            failures.pop_front();
            return -error;
        }
        const auto* bytes = static_cast<const uint8_t*>(data);
        it->second->written.emplace_back(bytes, bytes + size);
        return ssize_t(size);
    }
    void* mmap(int fd, size_t length, int64_t offset, int* error) override {
        std::lock_guard guard(m_lock);
        auto it = m_descriptors.find(fd);
        Node* n = it == m_descriptors.end() ? nullptr : it->second.get();
        // Reverses the offset given by QUERYBUF: 33554432 / 16777216 = 2, the third buffer. An
        // offset beyond the last buffer fails the range check below.
        const size_t index = size_t(offset) / kOffsetStep;
        if (!n || n->unplugged || index >= n->buffers.size() || length > n->buffers[index].length) {
            if (error) *error = n && n->unplugged ? -ENODEV : -EINVAL;
            return nullptr;
        }
        ++n->mappings;
        // Remembers the node by address, because munmap() gets no descriptor and may be called
        // after the descriptor was closed. The shared pointer keeps the node and its memory alive
        // until then.
        m_mapped[n->buffers[index].memory.get()] = it->second;
        return n->buffers[index].memory.get();
    }
    int munmap(void* address, size_t) override {
        std::lock_guard guard(m_lock);
        auto it = m_mapped.find(address);
        if (it == m_mapped.end()) return -EINVAL;
        Node& n = *it->second;
        --n.mappings;
        // Completes what close() put off: with no owner left, the last unmapping releases the
        // buffers, and S_FMT can succeed again. While an owner exists they stay until REQBUFS or
        // close().
        if (n.mappings == 0 && n.owner < 0) n.buffers.clear();
        m_mapped.erase(it);
        return 0;
    }
    int openWakeup() override {
        std::lock_guard guard(m_lock);
        const int fd = m_nextFd++;
        m_wakeups[fd] = false;
        return fd;
    }
    void wake(int wakeupFd) override {
        std::lock_guard guard(m_lock);
        // The flag is set under the lock and stays set, so a wake() that comes before poll() is
        // not missed. Each later poll() with this wake-up returns at once until it is closed. An
        // unknown number is ignored.
        if (auto it = m_wakeups.find(wakeupFd); it != m_wakeups.end()) it->second = true;
        m_changed.notify_all();
    }
    int poll(int fd, short events, int wakeupFd, int timeoutMs) override {
        std::unique_lock guard(m_lock);
        auto it = m_descriptors.find(fd);
        if (it == m_descriptors.end()) return POLLNVAL;
        // Keeps the node alive while the wait releases the lock, in case the descriptor is closed
        // or the node replaced meanwhile.
        const std::shared_ptr<Node> n = it->second;
        int revents = 0;
        // Both the wait condition and the way the result is computed: each check writes revents
        // afresh, and the last one is what poll() returns. Being unplugged hides ready frames, and
        // a ready frame hides POLLOUT, which is otherwise reported immediately when asked for.
        auto ready = [&] {
            revents = 0;
            if (n->unplugged) revents = POLLERR | POLLHUP;
            else if ((events & POLLIN) && !n->ready.empty()) revents = POLLIN;
            else if (events & POLLOUT) revents = POLLOUT;
            const auto wakeup = m_wakeups.find(wakeupFd);
            return revents != 0 || (wakeup != m_wakeups.end() && wakeup->second);
        };
        // A negative timeout waits without limit, as with the system's poll(). A result of 0 means
        // either that the time ran out or that the wake-up fired, so the caller has to tell these
        // apart itself.
        if (timeoutMs < 0) m_changed.wait(guard, ready);
        else m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), ready);
        return revents;
    }
    std::vector<std::string> listDirectory(const std::string& directory, const std::string& prefix) override {
        std::lock_guard guard(m_lock);
        std::vector<std::string> paths;
        const std::string start = directory + "/" + prefix;
        for (const auto& [path, n] : m_nodes)
            if (!n->unplugged && path.compare(0, start.size(), start) == 0) paths.push_back(path);
        for (const auto& [link, target] : m_links)
            if (link.compare(0, start.size(), start) == 0) paths.push_back(link);
        // Shorter names come first so that numbers sort by value: /dev/video2 precedes
        // /dev/video10, which plain text order would put the other way round.
        std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        return paths;
    }
    std::string resolveLink(const std::string& path) override {
        std::lock_guard guard(m_lock);
        const std::string target = resolveLocked(path);
        auto it = m_nodes.find(target);
        // A path that is already a node resolves to itself. An empty result means that no present
        // node lies at the end of the links.
        return it == m_nodes.end() || it->second->unplugged ? std::string() : target;
    }

private:
    static constexpr size_t kOffsetStep = 1u << 24;  // buffer i is mapped at offset i × 16 MiB

    struct Buffer {
        std::unique_ptr<uint8_t[]> memory;
        uint32_t length = 0;
        uint32_t bytesUsed = 0;
        uint32_t sequence = 0;
    };
    // State of one device, shared by its path entry, its open descriptors, its mappings and calls
    // in progress. An index in neither queued nor ready belongs to the caller, which is how
    // buffers start after REQBUFS and where DQBUF puts them.
    struct Node {
        NodeSpec spec;
        v4l2_pix_format format{};
        v4l2_fract interval{1, 30};
        std::vector<v4l2_fract> requestedIntervals;
        int sFmtCount = 0;
        std::optional<int> exposurePriority;
        std::map<unsigned long, std::deque<int>> failures;
        std::map<unsigned long, int> refusals;
        std::deque<int> writeFailures;
        int openError = 0;
        bool unplugged = false;
        int openDescriptors = 0;
        int blockingOpens = 0;
        int mappings = 0;
        int owner = -1;  // the descriptor that holds the buffers
        bool streaming = false;
        std::vector<Buffer> buffers;
        std::vector<uint32_t> queued, ready;  // vectors: cycling buffers allocates nothing
        uint32_t sequence = 0;
        std::vector<std::vector<uint8_t>> written;
    };

    Node& node(const std::string& path) { return *m_nodes.at(path); }

    static Observed observedLocked(const Node& n) {
        Observed o;
        o.openDescriptors = n.openDescriptors;
        o.blockingOpens = n.blockingOpens;
        o.mappings = n.mappings;
        o.streaming = n.streaming;
        o.format = n.format;
        o.interval = n.interval;
        o.requestedIntervals = n.requestedIntervals;
        o.sFmtCount = n.sFmtCount;
        o.exposurePriority = n.exposurePriority;
        o.queued = n.queued.size();
        o.written = n.written;
        return o;
    }


    std::string resolveLocked(const std::string& path) const {
        std::string current = path;
        // The limit ends the search when links point at each other in a loop.
        for (int hops = 0; hops < 8; ++hops) {
            auto link = m_links.find(current);
            if (link == m_links.end()) return current;
            current = link->second;
        }
        return {};
    }

    static const Size* findSize(const Node& n, uint32_t pixelFormat, uint32_t width, uint32_t height) {
        for (const Format& format : n.spec.formats) {
            if (format.pixelFormat != pixelFormat) continue;
            for (const Size& size : format.sizes)
                if (size.width == width && size.height == height) return &size;
        }
        return nullptr;
    }

    void setFormatLocked(Node& n, uint32_t pixelFormat, uint32_t width, uint32_t height) {
        const Format* format = nullptr;
        for (const Format& candidate : n.spec.formats)
            if (candidate.pixelFormat == pixelFormat) format = &candidate;
        // An unknown pixel format is replaced instead of refused, so S_FMT succeeds and the caller
        // must read back what it got. The node needs at least one format with a size for this to
        // work.
        if (!format) format = &n.spec.formats.front();
        const Size* best = &format->sizes.front();
        for (const Size& size : format->sizes) {
            const auto distance = [&](const Size& s) {
                // Closeness is the difference in pixel count, not in shape. A request for 1000 ×
                // 700 (700000) is 392800 away from 640 × 480 and 221600 from 1280 × 720, so the
                // latter is chosen. The 64-bit signed type lets the difference go below zero, and
                // a tie keeps the size listed first.
                return std::llabs(int64_t(s.width) * s.height - int64_t(width) * height);
            };
            if (distance(size) < distance(*best)) best = &size;
        }
        n.format = {};
        n.format.pixelformat = format->pixelFormat;
        n.format.width = best->width;
        n.format.height = best->height;
        n.format.field = V4L2_FIELD_NONE;
        n.format.bytesperline = bytesPerLineOf(format->pixelFormat, best->width);
        n.format.sizeimage = imageSizeOf(format->pixelFormat, best->width, best->height);
        n.format.colorspace = V4L2_COLORSPACE_SRGB;
        // A format change discards the interval set before it, so S_PARM has to follow S_FMT. The
        // stepwise minimum is the shortest interval, that is the highest rate.
        n.interval = best->intervals.empty() ? (best->stepwise ? best->stepwise->min : v4l2_fract{1, 30})
                                             : best->intervals.front();
    }

    // A zero denominator counts as 0 seconds, so a 0/0 request avoids a division by zero and
    // S_PARM answers it with the shortest interval offered.
    static double seconds(v4l2_fract f) { return f.denominator ? double(f.numerator) / f.denominator : 0; }

    int answer(Node& n, int fd, unsigned long request, void* argument) {
        switch (request) {
            case VIDIOC_QUERYCAP: {
                auto* cap = static_cast<v4l2_capability*>(argument);
                *cap = {};
                // The structure was zeroed and one byte is left out of the copy, so a long name is
                // cut but still ends in a null. The card field has 32 bytes and keeps at most 31
                // characters.
                std::strncpy(reinterpret_cast<char*>(cap->driver), n.spec.driver.c_str(), sizeof cap->driver - 1);
                std::strncpy(reinterpret_cast<char*>(cap->card), n.spec.card.c_str(), sizeof cap->card - 1);
                std::strncpy(reinterpret_cast<char*>(cap->bus_info), n.spec.busInfo.c_str(), sizeof cap->bus_info - 1);
                cap->device_caps = n.spec.deviceCaps;
                // V4L2_CAP_DEVICE_CAPS tells callers that device_caps is filled in and describes
                // this node.
                cap->capabilities = n.spec.deviceCaps | V4L2_CAP_DEVICE_CAPS;
                return 0;
            }
            case VIDIOC_ENUM_FMT: {
                auto* desc = static_cast<v4l2_fmtdesc*>(argument);
                // Callers count the index up from 0 until EINVAL, which marks the end of the list.
                // The size and interval enumerations end in the same way.
                if (desc->index >= n.spec.formats.size()) return -EINVAL;
                desc->pixelformat = n.spec.formats[desc->index].pixelFormat;
                desc->flags = desc->pixelformat == V4L2_PIX_FMT_MJPEG ? V4L2_FMT_FLAG_COMPRESSED : 0;
                return 0;
            }
            case VIDIOC_ENUM_FRAMESIZES: {
                auto* size = static_cast<v4l2_frmsizeenum*>(argument);
                for (const Format& format : n.spec.formats) {
                    if (format.pixelFormat != size->pixel_format) continue;
                    if (size->index >= format.sizes.size()) return -EINVAL;
                    size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
                    size->discrete = {format.sizes[size->index].width, format.sizes[size->index].height};
                    return 0;
                }
                return -EINVAL;
            }
            case VIDIOC_ENUM_FRAMEINTERVALS: {
                auto* interval = static_cast<v4l2_frmivalenum*>(argument);
                const Size* size = findSize(n, interval->pixel_format, interval->width, interval->height);
                if (!size) return -EINVAL;
                if (size->stepwise) {
                    // A stepwise range is described by a single entry, so index 0 returns the
                    // whole range and index 1 ends the enumeration.
                    if (interval->index > 0) return -EINVAL;
                    interval->type = V4L2_FRMIVAL_TYPE_STEPWISE;
                    interval->stepwise = *size->stepwise;
                    return 0;
                }
                if (interval->index >= size->intervals.size()) return -EINVAL;
                interval->type = V4L2_FRMIVAL_TYPE_DISCRETE;
                interval->discrete = size->intervals[interval->index];
                return 0;
            }
            case VIDIOC_G_FMT: {
                auto* format = static_cast<v4l2_format*>(argument);
                format->fmt.pix = n.format;
                return 0;
            }
            case VIDIOC_S_FMT: {
                // Buffers are allocated for the current image size, so the format may not change
                // under them. The caller must stop, unmap and request 0 buffers first. A refused
                // call is not counted in sFmtCount.
                if (!n.buffers.empty() || n.streaming) return -EBUSY;
                auto* format = static_cast<v4l2_format*>(argument);
                ++n.sFmtCount;
                setFormatLocked(n, format->fmt.pix.pixelformat, format->fmt.pix.width, format->fmt.pix.height);
                format->fmt.pix = n.format;
                return 0;
            }
            case VIDIOC_G_PARM: {
                auto* parm = static_cast<v4l2_streamparm*>(argument);
                parm->parm.capture = {};
                parm->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
                parm->parm.capture.timeperframe = n.interval;
                return 0;
            }
            case VIDIOC_S_PARM: {
                if (n.streaming && n.spec.busyParmWhileStreaming) return -EBUSY;
                auto* parm = static_cast<v4l2_streamparm*>(argument);
                const v4l2_fract wanted = parm->parm.capture.timeperframe;
                // Records the interval as asked for, before snapping, so a test can compare it
                // with the one in force. A call refused with EBUSY above is not recorded.
                n.requestedIntervals.push_back(wanted);
                const Size* size = findSize(n, n.format.pixelformat, n.format.width, n.format.height);
                if (size && size->stepwise) {
                    const double s = std::clamp(seconds(wanted), seconds(size->stepwise->min),
                                                seconds(size->stepwise->max));
                    // Within the range the caller's own fraction is kept, without rounding to the
                    // step. Outside it the nearer limit is used: with 1/60 to 1/5 offered, 1/120
                    // becomes 1/60 and 1/2 becomes 1/5.
                    n.interval = s == seconds(wanted) ? wanted : (s == seconds(size->stepwise->min) ? size->stepwise->min
                                                                                                    : size->stepwise->max);
                } else if (size && !size->intervals.empty()) {
                    // Compares durations, not rates. With 1/30 and 1/15 offered, 1/25 (0.040 s) is
                    // 0.007 s from the first and 0.027 s from the second, so it becomes 1/30. On
                    // an exact tie the entry listed first is taken.
                    n.interval = *std::min_element(size->intervals.begin(), size->intervals.end(),
                                                   [&](v4l2_fract a, v4l2_fract b) {
                                                       return std::abs(seconds(a) - seconds(wanted)) <
                                                              std::abs(seconds(b) - seconds(wanted));
                                                   });
                }
                parm->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
                parm->parm.capture.timeperframe = n.interval;
                return 0;
            }
            case VIDIOC_QUERYCTRL: {
                auto* control = static_cast<v4l2_queryctrl*>(argument);
                if (control->id != V4L2_CID_EXPOSURE_AUTO_PRIORITY || !n.spec.exposurePriorityControl) return -EINVAL;
                control->type = V4L2_CTRL_TYPE_BOOLEAN;
                control->minimum = 0;
                control->maximum = 1;
                control->step = 1;
                return 0;
            }
            case VIDIOC_S_CTRL: {
                auto* control = static_cast<v4l2_control*>(argument);
                if (control->id != V4L2_CID_EXPOSURE_AUTO_PRIORITY || !n.spec.exposurePriorityControl) return -EINVAL;
                n.exposurePriority = control->value;
                return 0;
            }
            case VIDIOC_REQBUFS: {
                auto* request = static_cast<v4l2_requestbuffers*>(argument);
                if (request->memory != V4L2_MEMORY_MMAP) return -EINVAL;
                // Buffers belong to the descriptor that requested them, so a second one gets EBUSY
                // until the owner releases them or closes.
                if (n.owner >= 0 && n.owner != fd) return -EBUSY;
                if (n.streaming) return -EBUSY;
                // A count of 0 releases the buffers and the ownership, which lets another
                // descriptor request its own. It is refused while a mapping exists, because the
                // caller's pointers would be left dangling.
                if (request->count == 0) {
                    if (n.mappings > 0) return -EBUSY;
                    n.buffers.clear();
                    n.queued.clear();
                    n.ready.clear();
                    n.owner = -1;
                    return 0;
                }
                if (n.mappings > 0) return -EBUSY;
                // The granted count is written back and may differ from the request: 1 becomes 2
                // and 20 becomes 8. Callers must map and queue the number returned.
                request->count = std::clamp<uint32_t>(request->count, 2, 8);
                n.buffers.clear();
                for (uint32_t i = 0; i < request->count; ++i) {
                    Buffer buffer;
                    // The length comes from the format in force now, which is why S_FMT has to
                    // come before REQBUFS.
                    buffer.length = n.format.sizeimage;
                    buffer.memory = std::make_unique<uint8_t[]>(buffer.length);
                    n.buffers.push_back(std::move(buffer));
                }
                n.owner = fd;
                return 0;
            }
            case VIDIOC_QUERYBUF: {
                auto* buffer = static_cast<v4l2_buffer*>(argument);
                if (buffer->index >= n.buffers.size()) return -EINVAL;
                buffer->length = n.buffers[buffer->index].length;
                // The offset is only a token for mmap(), which divides it by the same step. With
                // at most 8 buffers the largest is 7 × 16777216 = 117440512, which fits the 32-bit
                // field.
                buffer->m.offset = uint32_t(buffer->index * kOffsetStep);
                return 0;
            }
            case VIDIOC_QBUF: {
                auto* buffer = static_cast<v4l2_buffer*>(argument);
                if (buffer->index >= n.buffers.size() || n.owner != fd) return -EINVAL;
                // A buffer can be queued only while the caller holds it. Without this test the
                // same index could be in the lists twice, and a frame could overwrite one that was
                // not yet dequeued.
                const bool already = std::find(n.queued.begin(), n.queued.end(), buffer->index) != n.queued.end() ||
                                     std::find(n.ready.begin(), n.ready.end(), buffer->index) != n.ready.end();
                if (already) return -EINVAL;
                n.queued.push_back(buffer->index);
                return 0;
            }
            case VIDIOC_DQBUF: {
                auto* buffer = static_cast<v4l2_buffer*>(argument);
                if (n.owner != fd) return -EINVAL;
                // Returned whether or not the descriptor was opened with O_NONBLOCK, so DQBUF does
                // not wait here. Callers wait in poll() instead.
                if (n.ready.empty()) return -EAGAIN;
                const uint32_t index = n.ready.front();
                n.ready.erase(n.ready.begin());
                buffer->index = index;
                buffer->bytesused = n.buffers[index].bytesUsed;
                buffer->length = n.buffers[index].length;
                buffer->sequence = n.buffers[index].sequence;
                buffer->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_DONE;
                return 0;
            }
            case VIDIOC_STREAMON:
                // No buffer has to be queued yet, but frames pushed before the first QBUF are
                // lost.
                if (n.owner != fd || n.buffers.empty()) return -EINVAL;
                n.streaming = true;
                return 0;
            case VIDIOC_STREAMOFF:
                if (n.owner != fd) return -EINVAL;
                n.streaming = false;
                // Frames that were ready but not dequeued are dropped. The buffers themselves
                // remain allocated, so streaming can resume after they are queued again with QBUF.
                n.ready.clear();
                n.queued.clear();  // STREAMOFF hands every buffer back to the application
                return 0;
            default:
                // The kernel's usual answer to a request that a driver does not support.
                return -ENOTTY;
        }
    }

    std::mutex m_lock;
    // Shared by every kind of wait: poll(), held calls and the test's own waits. Signals therefore
    // use notify_all, since notify_one could wake a thread whose condition is still false and
    // leave the right one asleep.
    std::condition_variable m_changed;
    std::map<std::string, std::shared_ptr<Node>> m_nodes;
    std::map<std::string, std::string> m_links;
    std::map<int, std::shared_ptr<Node>> m_descriptors;
    // Maps a wake-up number to whether it has fired. The flag is not reset by poll().
    std::map<int, bool> m_wakeups;
    std::map<void*, std::shared_ptr<Node>> m_mapped;
    int m_nextFd = 1000;
    struct Hold {
        std::string path;
        unsigned long request;
    };
    std::optional<Hold> m_hold;
    // True while a call waits inside ioctl(), whereas m_hold already has a value once a hold is
    // requested. waitUntilHeld() needs the difference.
    bool m_holding = false;
};

}  // namespace veltrin::test
