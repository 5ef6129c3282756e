/*
 * Turns signs that a camera may have been released into mayBeFree notifications: inotify close
 * events, udev "add" events and processes missing from a rescan. start() opens the descriptors,
 * watches the nodes and takes a first scan, then sets a repeating scan on the queue and, if asked,
 * an event thread that sleeps in poll and hands over to processPendingEvents(). m_lock guards the
 * descriptors and watches, m_scanLock the process list kept from one scan to the next. Closes
 * announced through noteOwnClose() wait in a process-wide list that the inotify reader consults.
 */
#include "video/CaptureDeviceWatcher.h"

#include <deque>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <libudev.h>

#include "base/SystemLog.h"
#include "base/ThreadGuard.h"
#include "video/ProcessTable.h"
#include "video/ResolumeDetector.h"

namespace veltrin {

namespace {

// inotify reports closing a writable descriptor and a read-only one as different events, so both
// flags are needed.
constexpr uint32_t closeEvents = IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;
// Long enough for the kernel to queue the close event we noted, short enough that a note
// whose event never came (the watcher was not running) does not swallow a stranger's close.
constexpr double ownCloseLifetime = 5.0;

// Closes our own code has announced, per device path, with the time of each note.
class OwnCloses {
public:
    static OwnCloses& shared() {
        static OwnCloses closes;
        return closes;
    }
    void note(const std::string& path) {
        const double now = Clock::system()->now();
        std::lock_guard guard(m_lock);
        m_notes[path].push_back(now);
    }
    /// True (and the note used up) when a close on `path` was ours.
    bool consume(const std::string& path) {
        const double now = Clock::system()->now();
        std::lock_guard guard(m_lock);
        const auto found = m_notes.find(path);
        if (found == m_notes.end()) return false;
        // Expired notes go first. With notes at 10.0 and 14.0 and a close at 16.0, the first is 6
        // s old and is dropped; the second is 2 s old and claims the close.
        auto& times = found->second;
        while (!times.empty() && now - times.front() > ownCloseLifetime) times.pop_front();
        const bool ours = !times.empty();
        // One note pays for one close event, so two closes of the same node need two notes.
        if (ours) times.pop_front();
        if (times.empty()) m_notes.erase(found);
        return ours;
    }

private:
    std::mutex m_lock;
    std::map<std::string, std::deque<double>> m_notes;
};

}  // namespace

CaptureDeviceWatcher& CaptureDeviceWatcher::shared() {
    // Kept for the whole process, like the observers it stands for.
    static auto* watcher = new std::shared_ptr<CaptureDeviceWatcher>(
        create({Clock::system(), std::make_shared<SerialQueue>("video.deviceWatcher", Clock::system())}));
    return **watcher;
}

std::shared_ptr<CaptureDeviceWatcher> CaptureDeviceWatcher::create(Options options) {
    // The constructor is private, so make_shared could not reach it. Ownership by a shared_ptr is
    // what makes weak_from_this() work for the timer and the late announcements.
    return std::shared_ptr<CaptureDeviceWatcher>(new CaptureDeviceWatcher(std::move(options)));
}

CaptureDeviceWatcher::CaptureDeviceWatcher(Options options)
    : m_options(std::move(options)), m_center(m_options.center ? *m_options.center : NotificationCenter::shared()) {}

CaptureDeviceWatcher::~CaptureDeviceWatcher() {
    m_scanTimer.cancel();
    if (m_wake >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = write(m_wake, &one, sizeof one);
    }
    // The event thread uses a raw this and the descriptors below, so it must have ended before any
    // of them is released.
    if (m_eventThread.joinable()) m_eventThread.join();
    if (m_monitor) udev_monitor_unref(m_monitor);
    if (m_udev) udev_unref(m_udev);
    if (m_inotify >= 0) close(m_inotify);
    if (m_wake >= 0) close(m_wake);
}

void CaptureDeviceWatcher::start() {
    {
        std::lock_guard guard(m_lock);
        if (m_started) return;
        m_started = true;
        // Non-blocking is essential: readCloseEvents() reads until nothing is left, and a blocking
        // read would hang there with m_lock held.
        m_inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_inotify < 0) SystemLog::write(std::string("device watcher: no inotify: ") + std::strerror(errno));
        if (m_options.deviceMonitor == DeviceMonitor::udev) {
            m_udev = udev_new();
            m_monitor = m_udev ? udev_monitor_new_from_netlink(m_udev, "udev") : nullptr;
            if (m_monitor && (udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "video4linux", nullptr) < 0 ||
                              udev_monitor_enable_receiving(m_monitor) < 0)) {
                udev_monitor_unref(m_monitor);
                m_monitor = nullptr;
            }
            if (!m_monitor) SystemLog::write("device watcher: no udev monitor; connected cameras are not noticed");
        }
    }
    // Called with m_lock released, because watchDevices() takes that non-recursive mutex itself.
    watchDevices();
    scanProcesses();  // what runs now is the baseline: nothing has quit yet
    // The timer holds only a weak reference, so a pending scan does not keep the watcher alive.
    const std::weak_ptr<CaptureDeviceWatcher> weakSelf = weak_from_this();
    TimerHandle timer = m_options.queue->repeating(scanInterval, [weakSelf] {
        if (const auto self = weakSelf.lock()) self->scanProcesses();
    });
    std::lock_guard guard(m_lock);
    m_scanTimer = timer;
    if (m_options.eventThread == EventThread::own) {
        // Created before the thread starts, since runEvents() polls it from its first round and
        // the destructor uses it to end that poll.
        m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m_eventThread = std::thread([this] { runGuarded("device watcher events", [this] { runEvents(); }); });
    }
}

void CaptureDeviceWatcher::watchDevices() {
    std::map<std::string, bool> present;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(m_options.deviceFolder, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->path().filename().string().starts_with("video")) present[entry->path().string()] = true;
    }
    std::lock_guard guard(m_lock);
    if (m_inotify < 0) return;
    for (auto watch = m_watches.begin(); watch != m_watches.end();) {
        // erase() returns 1 for a node still present, which keeps its watch and leaves only new
        // nodes in the map. With video0 and video1 watched and video1 and video2 present, video0
        // is dropped, video1 kept and video2 added below.
        if (present.erase(watch->second)) {
            ++watch;
        } else {
            inotify_rm_watch(m_inotify, watch->first);
            watch = m_watches.erase(watch);
        }
    }
    for (const auto& [path, unused] : present) {
        const int watch = inotify_add_watch(m_inotify, path.c_str(), closeEvents);
        if (watch >= 0) m_watches[watch] = path;
    }
}

void CaptureDeviceWatcher::announce(std::string_view trigger, NotificationCenter& center) {
    center.post(Notification{mayBeFree, {{"trigger", std::string(trigger)}}});
}

void CaptureDeviceWatcher::noteOwnClose(const std::string& devicePath) { OwnCloses::shared().note(devicePath); }

void CaptureDeviceWatcher::deviceConnected() {
    // Watching comes before announcing, so a close that follows an observer's attempt is already
    // covered.
    watchDevices();
    announce("device", m_center);
}

void CaptureDeviceWatcher::processPendingEvents() {
    bool connected = false;
    bool released = false;
    {
        std::lock_guard guard(m_lock);
        if (m_monitor) {
            pollfd ready{udev_monitor_get_fd(m_monitor), POLLIN, 0};
            while (poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN)) {
                udev_device* device = udev_monitor_receive_device(m_monitor);
                if (!device) break;
                const char* action = udev_device_get_action(device);
                if (action && std::strcmp(action, "add") == 0) connected = true;
                udev_device_unref(device);
            }
        }
        if (m_inotify >= 0) released = readCloseEvents();
    }
    // Announce outside the lock: observers may call back into the watcher.
    if (connected) {
        // A connection outranks a close read in the same call; both would post the same trigger,
        // so one post is enough.
        deviceConnected();
    } else if (released) {
        announce("device", m_center);
    }
}

bool CaptureDeviceWatcher::readCloseEvents() {
    bool released = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t length = read(m_inotify, buffer, sizeof buffer);
        if (length <= 0) return released;
        for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            // Records vary in length: a header plus len bytes of name. The offset moves before the
            // checks, so a skipped event cannot stall the loop.
            offset += ssize_t(sizeof(inotify_event) + event->len);
            const auto watch = m_watches.find(event->wd);
            if (watch == m_watches.end()) continue;
            if (event->mask & IN_IGNORED) {
                m_watches.erase(watch);  // the node went away
            } else if ((event->mask & closeEvents) && !OwnCloses::shared().consume(watch->second)) {
                // Reading goes on after the first foreign close, so that our own closes later in
                // the queue still use up their notes.
                released = true;
            }
        }
    }
}

void CaptureDeviceWatcher::runEvents() {
    for (;;) {
        pollfd fds[3];
        nfds_t count = 0;
        {
            std::lock_guard guard(m_lock);
            // The wake descriptor must stay at index 0, where the exit check looks; the other two
            // are present only if they were opened.
            fds[count++] = {m_wake, POLLIN, 0};
            if (m_inotify >= 0) fds[count++] = {m_inotify, POLLIN, 0};
            if (m_monitor) fds[count++] = {udev_monitor_get_fd(m_monitor), POLLIN, 0};
        }
        // After an interrupted wait revents is still 0, so the loop carries on; any other error
        // ends the thread.
        if (poll(fds, count, -1) < 0 && errno != EINTR) return;
        if (fds[0].revents) return;
        processPendingEvents();
    }
}

void CaptureDeviceWatcher::scanProcesses() {
    std::lock_guard scan(m_scanLock);
    std::map<pid_t, Known> current;
    ProcessTable::forEach(m_options.procRoot, [&](const ProcessTable::Process& process) {
        const auto known = m_known.find(process.pid);
        // A pid alone is not an identity, as the kernel reuses them; the same pid under a new name
        // starts again at one scan.
        if (known != m_known.end() && known->second.name == process.name) {
            Known seen = known->second;
            ++seen.scans;
            current.emplace(process.pid, seen);
        } else {
            const bool host = ResolumeDetector::looksLikeHost(process.name) ||
                              ResolumeDetector::looksLikeHost(process.program);
            current.emplace(process.pid, Known{process.name, host, 1});
        }
        return true;
    });
    bool hostQuit = false;
    bool appQuit = false;
    for (const auto& [pid, known] : m_known) {
        const auto now = current.find(pid);
        // A count above 1 means the entry was carried over by this scan. If pid 700 now has
        // another name its count is 1, so the old process is treated as gone.
        if (now != current.end() && now->second.scans > 1) continue;  // still the same process
        if (known.host) {
            hostQuit = true;
        } else if (known.scans >= 2) {
            // A process seen by one scan and missing from the next has a count of 1 and passes
            // silently; one seen by two scans and then missing is announced.
            appQuit = true;
        }
    }
    m_known = std::move(current);
    if (hostQuit) {
        announceQuit("resolumeQuit");
    } else if (appQuit) {
        announceQuit("appQuit");
    }
}

void CaptureDeviceWatcher::announceQuit(std::string_view trigger) {
    announce(trigger, m_center);
    // The late delays all count from now, not from each other. Each task owns a copy of the
    // trigger, since the view may not outlive this call, and does nothing once the watcher is
    // gone.
    const std::weak_ptr<CaptureDeviceWatcher> weakSelf = weak_from_this();
    for (double delay : lateAnnouncements) {
        m_options.queue->asyncAfter(delay, [weakSelf, word = std::string(trigger)] {
            if (const auto self = weakSelf.lock()) announce(word, self->m_center);
        });
    }
}

}  // namespace veltrin
