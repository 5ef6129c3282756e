// The application process itself: a start stopped just before its start-up ends is ended by
// a signal, and the next start shows whether the boot marker stayed. SIGTERM and SIGINT end it
// as a quit does (the next start is normal); SIGKILL and a crash leave the marker (the next
// start runs in safe mode). A show given on the command line runs headless when asked.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string_view>

#include "app/HeadlessApp.h"
#include "base/SerialQueue.h"
#include "channel/AppState.h"
#include "channel/HIDKeyMonitor.h"
#include "settings/ShowDocument.h"
#include "support/TempDir.h"

namespace veltrin {
namespace {

class HeadlessAppTest : public ::testing::Test {
protected:
    /// Starts the application; returns once it stopped itself before the end of its start-up
    /// (or, with `hook` "abort", crashed there).
    pid_t startStopped(const std::filesystem::path& logFile, const char* hook = "1", const char* show = nullptr) {
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            const std::string root = home.path().string();
            setenv("HOME", root.c_str(), 1);
            setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
            setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
            setenv("XDG_DOCUMENTS_DIR", (root + "/Documents").c_str(), 1);
            setenv("VELTRIN_RENDER_BACKEND", "cpu", 1);
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/veltrin-no-bus", 1);
            setenv("VELTRIN_TEST_STOP_BEFORE_BOOT_END", hook, 1);
            if (show) {
                // Asked for by name, with a display named (one that cannot be reached).
                setenv("VELTRIN_HEADLESS", "1", 1);
                setenv("DISPLAY", ":987", 1);
            } else {
                unsetenv("DISPLAY");
            }
            if (!freopen(logFile.c_str(), "w", stderr)) _exit(126);
            execl(VELTRIN_EXECUTABLE, VELTRIN_EXECUTABLE, show, nullptr);
            _exit(127);
        }
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, WUNTRACED), child);
        if (std::string_view(hook) == "abort") {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << read(logFile);
        } else {
            EXPECT_TRUE(WIFSTOPPED(status)) << read(logFile);
        }
        return child;
    }

    static int end(pid_t child, int signal) {
        kill(child, signal);
        kill(child, SIGCONT);
        int status = 0;
        waitpid(child, &status, 0);
        return status;
    }

    static std::string read(const std::filesystem::path& file) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    /// The first start-up line of a run's log.
    static std::string firstLine(const std::filesystem::path& file) {
        std::istringstream lines(read(file));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("Veltrin: [1/5]", 0) == 0) return line;
        }
        return {};
    }

    test::TempDir home;
};

TEST_F(HeadlessAppTest, QuitSignalsEndLikeAQuitWhileKillsAndCrashesLeaveSafeMode) {
    struct Case {
        int signal;
        bool safeModeNext;
    };
    // SIGABRT stands for a crash of the start-up itself.
    for (const Case c : {Case{SIGTERM, false}, Case{SIGINT, false}, Case{SIGKILL, true}, Case{SIGABRT, true}}) {
        SCOPED_TRACE(strsignal(c.signal));
        const auto firstLog = home.path() / "first.log";
        if (c.signal == SIGABRT) {
            startStopped(firstLog, "abort");
        } else {
            const int status = end(startStopped(firstLog), c.signal);
            if (c.safeModeNext) {
                EXPECT_TRUE(WIFSIGNALED(status)) << read(firstLog);
            } else {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read(firstLog);
            }
        }

        const auto secondLog = home.path() / "second.log";
        const pid_t second = startStopped(secondLog);
        const std::string line = firstLine(secondLog);
        if (c.safeModeNext) {
            EXPECT_GT(line.size(), std::string("Veltrin: [1/5] bắt đầu khởi động").size()) << line;
            EXPECT_NE(read(secondLog).find("[4/5] chế độ an toàn"), std::string::npos);
        } else {
            EXPECT_EQ(line, "Veltrin: [1/5] bắt đầu khởi động");
        }
        const int secondStatus = end(second, SIGTERM);
        EXPECT_TRUE(WIFEXITED(secondStatus) && WEXITSTATUS(secondStatus) == 0) << read(secondLog);
    }
}

TEST_F(HeadlessAppTest, RunsTheChannelsOfTheShowGivenOnTheCommandLine) {
    AppSettings show;
    show.setCountersCurrent();
    show.channels = {ChannelSettings::makeDefault(1), ChannelSettings::makeDefault(2)};
    const auto url = home.path() / "Show.veltrin";
    ShowDocument::save(show, url);
    const auto log = home.path() / "show.log";
    const int status = end(startStopped(log, "1", url.c_str()), SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read(log);
    EXPECT_NE(read(log).find("mở show " + url.string()), std::string::npos) << read(log);
    EXPECT_NE(read(log).find("[4/5] đã dựng 2 kênh"), std::string::npos) << read(log);
}

// The hotkeys take the keyboard monitor's presses on the application's main queue; a monitor
// left on a queue of its own would hand them over on another thread.
TEST(HeadlessApp, TheKeyboardMonitorSharesTheApplicationsMainQueue) {
    test::PathsRedirect paths;
    setenv("VELTRIN_RENDER_BACKEND", "cpu", 1);  // no GL driver loaded for a question about queues
    auto mainQueue = std::make_shared<SerialQueue>("test.main");
    const std::shared_ptr<AppState> state = startApplication(mainQueue);
    EXPECT_EQ(HIDKeyMonitor::sharedMainQueue(), mainQueue);
    endApplication(mainQueue, *state, "test");
}

}  // namespace
}  // namespace veltrin
