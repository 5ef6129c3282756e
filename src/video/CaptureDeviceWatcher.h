#pragma once
// Tells channels waiting for a held camera port when it is worth trying again: it posts
// mayBeFree ("Veltrin.captureDeviceMayBeFree", user info "trigger") when
//   - the VJ host quits ("resolumeQuit") or another application quits ("appQuit"): a scan of
//     the proc folder every second; each quit is announced at once and again 0.5, 1.5 and
//     3 s later, since a port is released a moment after its holder has gone;
//   - a camera is connected ("device"): a udev monitor of video4linux "add" events, which
//     also starts watching the new device node;
//   - a program closes a camera node ("device"): inotify close events on the dev folder's
//     video* nodes. Our own closes are not news: the camera code notes them first
//     (noteOwnClose), and a noted close is ignored.
//
// An application, on Linux, is a process that lived through two scans (so the shell commands
// that come and go all the time are not announced); a host-like process counts from its
// first scan. Several quits seen by one scan make one announcement series, the host's if it
// is among them; closes read in one batch make one "device".
//
// Lifecycle: start() begins watching once (later calls do nothing); there is no stop, apart
// from destroying the watcher (tests). shared() lives for the whole process.
//
// Threads: every public call is [[thread_safe]]. The scans and late announcements run on the
// injected queue at the injected clock's times; udev and inotify events are read on the
// watcher's own event thread (or, with EventThread::none, by whoever calls
// processPendingEvents()). Notifications are posted synchronously on those threads.

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>

#include "base/Clock.h"
#include "base/NotificationCenter.h"
#include "base/SerialQueue.h"

struct udev;
struct udev_monitor;

namespace veltrin {

class CaptureDeviceWatcher : public std::enable_shared_from_this<CaptureDeviceWatcher> {
public:
    static constexpr const char* mayBeFree = "Veltrin.captureDeviceMayBeFree";
    static constexpr double scanInterval = 1.0;
    /// The delays of the repeated quit announcements, after the one at once.
    static constexpr std::array<double, 3> lateAnnouncements{0.5, 1.5, 3.0};

    enum class EventThread { own, none };
    enum class DeviceMonitor { udev, none };

    struct Options {
        std::shared_ptr<Clock> clock;
        std::shared_ptr<SerialQueue> queue;  ///< scans and late announcements
        NotificationCenter* center = nullptr;  ///< null: NotificationCenter::shared(); must outlive the watcher
        std::filesystem::path procRoot = "/proc";
        std::filesystem::path deviceFolder = "/dev";
        EventThread eventThread = EventThread::own;
        DeviceMonitor deviceMonitor = DeviceMonitor::udev;
    };

    static CaptureDeviceWatcher& shared();
    static std::shared_ptr<CaptureDeviceWatcher> create(Options options);
    ~CaptureDeviceWatcher();
    CaptureDeviceWatcher(const CaptureDeviceWatcher&) = delete;
    CaptureDeviceWatcher& operator=(const CaptureDeviceWatcher&) = delete;

    void start();
    /// Watches exactly the video* nodes present now.
    void watchDevices();
    /// Posts mayBeFree with `trigger` on `center`.
    static void announce(std::string_view trigger, NotificationCenter& center = NotificationCenter::shared());

    /// Our own code is about to close `devicePath` (as the watcher names it: the dev folder
    /// and the node's name, such as "/dev/video0"); the close event that follows within a few
    /// seconds is ignored. [[thread_safe]], process-wide.
    static void noteOwnClose(const std::string& devicePath);

    /// Reads and answers the udev and inotify events waiting now; the event thread's work.
    void processPendingEvents();
    /// A camera was connected: watch it, then announce "device".
    void deviceConnected();
    /// One scan of the proc folder (the queue runs it every scanInterval).
    void scanProcesses();

private:
    struct Known {
        std::string name;
        bool host = false;
        int scans = 0;
    };

    explicit CaptureDeviceWatcher(Options options);
    void announceQuit(std::string_view trigger);
    /// Drains the inotify queue (m_lock held); true when a close of another program was read.
    bool readCloseEvents();
    void runEvents();

    const Options m_options;
    NotificationCenter& m_center;

    std::mutex m_lock;  // guards every member below
    bool m_started = false;
    int m_inotify = -1;
    int m_wake = -1;
    ::udev* m_udev = nullptr;
    ::udev_monitor* m_monitor = nullptr;
    std::map<int, std::string> m_watches;  // inotify watch -> device path
    TimerHandle m_scanTimer;
    std::thread m_eventThread;

    std::mutex m_scanLock;  // one scan at a time; guards m_known
    std::map<pid_t, Known> m_known;
};

}  // namespace veltrin
