/*
 * These tests build folders of made-up process entries and device files, start a watcher on them
 * and compare the trigger strings its notifications carry. Time is a manual clock and work sits on
 * a manual queue, so a process test changes the folder and then advances one second to let a scan
 * see it. Device tests open and close a file, then have the watcher read its pending events. The
 * last test instead lets the watcher's own thread do that and waits in real time.
 */
#include "video/CaptureDeviceWatcher.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "video/ResolumeDetector.h"

// The fixture carries the watcher's name (the suite is named after the type).
using veltrin::ManualClock;
using veltrin::Notification;
using veltrin::NotificationCenter;
using veltrin::SerialQueue;
using veltrin::test::TempDir;
namespace ResolumeDetector = veltrin::ResolumeDetector;
using Watcher = veltrin::CaptureDeviceWatcher;

namespace {

class CaptureDeviceWatcher : public ::testing::Test {
protected:
    CaptureDeviceWatcher() {
        // The lock is needed because the watcher's event thread can post while the test thread
        // reads the list. A notification without a trigger is kept as "?", so it still upsets the
        // exact comparisons.
        center.addObserver(Watcher::mayBeFree, [this](const Notification& notification) {
            std::lock_guard guard(m_lock);
            m_triggers.push_back(notification.string("trigger").value_or("?"));
        });
    }

    std::shared_ptr<Watcher> makeWatcher(const std::filesystem::path& procRoot) {
        // With neither thread nor monitor, device news arrives when a test calls
        // processPendingEvents() or deviceConnected(), which keeps the order of triggers fixed.
        Watcher::Options options{clock, queue, &center, procRoot, devices.path(), Watcher::EventThread::none,
                                 Watcher::DeviceMonitor::none};
        return Watcher::create(options);
    }

    std::vector<std::string> triggers() {
        std::lock_guard guard(m_lock);
        return m_triggers;
    }
    size_t count(const std::string& trigger) {
        const auto all = triggers();
        return size_t(std::count(all.begin(), all.end(), trigger));
    }

    // Moving the clock makes timers due; running the manual queue afterwards carries out their
    // work on the calling thread, so results can be checked on return.
    void advance(double seconds) {
        clock->advance(seconds);
        queue->runUntilIdle();
    }

    // Mirrors the layout of /proc: comm ends in a newline, while cmdline ends its argument with a
    // NUL byte.
    static void addProcess(const std::filesystem::path& procRoot, int pid, const std::string& comm) {
        const auto folder = procRoot / std::to_string(pid);
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "comm") << comm << "\n";
        std::ofstream(folder / "cmdline", std::ios::binary) << comm << '\0';
    }

    // Closing is the event under test; a read-only open leaves the contents alone. A failed
    // assertion returns from this helper, not from the calling test.
    static void touch(const std::filesystem::path& path) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        close(fd);
    }

    TempDir devices;
    NotificationCenter center;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(0);
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("test.watcher", clock, SerialQueue::Threading::manual);

private:
    std::mutex m_lock;
    std::vector<std::string> m_triggers;
};

}  // namespace

TEST_F(CaptureDeviceWatcher, AQuitIsAnnouncedAtOnceAndAfterHalfOneAndAHalfAndThreeSeconds) {
    TempDir proc;
    addProcess(proc.path(), 100, "vlc");
    addProcess(proc.path(), 200, "sh");
    const auto watcher = makeWatcher(proc.path());
    watcher->start();
    advance(1);  // both lived through two scans now

    std::filesystem::remove_all(proc.path() / "100");
    // The scan at 2 s notices the quit. Repeats follow at 2.5, 3.5 and 5 s, which the steps of
    // 0.5, 0.5 + 0.5 and 1.5 reach in turn.
    advance(1);
    EXPECT_EQ(triggers(), std::vector<std::string>{"appQuit"});
    advance(0.5);
    EXPECT_EQ(count("appQuit"), 2u);
    advance(0.5);  // the next scan finds nothing new
    EXPECT_EQ(count("appQuit"), 2u);
    advance(0.5);
    EXPECT_EQ(count("appQuit"), 3u);
    advance(1.5);
    EXPECT_EQ(triggers(), std::vector<std::string>(4, "appQuit"));
    advance(10);
    EXPECT_EQ(triggers().size(), 4u);
}

TEST_F(CaptureDeviceWatcher, TheHostWinsAScanAndShortLivedProcessesAreNotApplications) {
    TempDir proc;
    const auto watcher = makeWatcher(proc.path());
    watcher->start();
    // Added after start(), so the scan at 1 s is the first to see it.
    addProcess(proc.path(), 300, "ls");
    advance(1);
    std::filesystem::remove_all(proc.path() / "300");  // seen by one scan only
    addProcess(proc.path(), 301, "Arena");
    addProcess(proc.path(), 302, "gimp");
    advance(1);
    EXPECT_TRUE(triggers().empty());

    // A second sighting makes 302 count as an application; its quit is still not announced,
    // because 301 quits in the same scan.
    advance(1);
    std::filesystem::remove_all(proc.path() / "301");
    std::filesystem::remove_all(proc.path() / "302");
    advance(1);
    EXPECT_EQ(triggers(), std::vector<std::string>{"resolumeQuit"});
    advance(3);
    EXPECT_EQ(triggers(), std::vector<std::string>(4, "resolumeQuit"));

    // A reused process number with another name is a quit and a new process.
    addProcess(proc.path(), 400, "Resolume Arena");
    // One scan is enough for the host, unlike for other processes.
    advance(1);
    std::ofstream(proc.path() / "400" / "comm") << "bash\n";
    advance(1);
    // Four from the first quit plus the immediate one of this quit; its repeats are not due yet.
    EXPECT_EQ(count("resolumeQuit"), 5u);
}

TEST_F(CaptureDeviceWatcher, ARealProcessNamedLikeTheHostIsSeenAndItsQuitAnnounced) {
    TempDir bin;
    const auto host = bin.path() / "Arena";
    std::filesystem::copy_file("/bin/sleep", host);
    std::filesystem::permissions(host, std::filesystem::perms::owner_all);
    std::string program = host.string();
    std::string seconds = "600";
    char* argv[] = {program.data(), seconds.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);

    const auto watcher = makeWatcher("/proc");
    watcher->start();
    EXPECT_TRUE(ResolumeDetector::isRunning());
    advance(1);
    // The real /proc holds other processes too, so the test counts one trigger and compares with
    // this baseline.
    const size_t before = count("resolumeQuit");

    kill(child, SIGKILL);
    int status = 0;
    // Until it is reaped, a killed child stays in /proc as a zombie with its name, and the next
    // scan could still find it.
    waitpid(child, &status, 0);
    advance(1);
    EXPECT_EQ(count("resolumeQuit"), before + 1);
    advance(3);
    EXPECT_EQ(count("resolumeQuit"), before + 4);
}

TEST_F(CaptureDeviceWatcher, StartingFromEveryChannelWatchesOnce) {
    TempDir proc;
    const auto watcher = makeWatcher(proc.path());
    std::vector<std::thread> channels;
    for (int i = 0; i < 8; ++i) channels.emplace_back([&] { watcher->start(); });
    for (auto& channel : channels) channel.join();
    // If two racing calls both got through, a second timer would be pending.
    EXPECT_EQ(queue->pendingCount(), 1u);  // one scan timer
}

TEST_F(CaptureDeviceWatcher, AnotherProgramClosingACameraIsNewsButOurOwnCloseIsNot) {
    TempDir proc;
    const auto video0 = devices.path() / "video0";
    std::ofstream(video0).put('x');
    std::ofstream(devices.path() / "media0").put('x');
    const auto watcher = makeWatcher(proc.path());
    watcher->start();

    touch(video0);
    watcher->processPendingEvents();
    EXPECT_EQ(triggers(), std::vector<std::string>{"device"});

    Watcher::noteOwnClose(video0.string());
    touch(video0);
    touch(devices.path() / "media0");
    watcher->processPendingEvents();
    // The noted close of video0 and the close of media0 both add nothing, so the count stays at
    // one.
    EXPECT_EQ(triggers().size(), 1u);

    touch(video0);  // the note was used up
    watcher->processPendingEvents();
    EXPECT_EQ(triggers().size(), 2u);

    // A connected camera is announced and watched from then on.
    const auto video1 = devices.path() / "video1";
    std::ofstream(video1).put('x');
    watcher->deviceConnected();
    EXPECT_EQ(triggers().size(), 3u);
    touch(video1);
    watcher->processPendingEvents();
    EXPECT_EQ(triggers(), std::vector<std::string>(4, "device"));
}

TEST_F(CaptureDeviceWatcher, TheEventThreadAnnouncesClosesByItself) {
    TempDir proc;
    const auto video0 = devices.path() / "video0";
    std::ofstream(video0).put('x');
    Watcher::Options options{clock, queue, &center, proc.path(), devices.path(), Watcher::EventThread::own,
                             Watcher::DeviceMonitor::udev};
    auto watcher = Watcher::create(options);
    watcher->start();
    touch(video0);
    EXPECT_TRUE(veltrin::test::waitUntil([&] { return !triggers().empty(); })) << veltrin::test::waitBoundText();
    EXPECT_EQ(triggers(), std::vector<std::string>{"device"});
    watcher.reset();  // ends the event thread
}
