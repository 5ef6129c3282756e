#include "video/ProcessTable.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/TempDir.h"

namespace veltrin {
namespace {

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A process folder whose files open but cannot be read (here: folders, which fail with EISDIR)
// is what a process that exits between the open and the read looks like: it counts as gone,
// and the scan goes on with the next process.
TEST(ProcessTable, UnreadableProcessFilesCountAsGone) {
    test::TempDir proc;
    const struct {
        int pid;
        bool commReadable, cmdlineReadable;
    } cases[] = {{101, false, true}, {102, true, false}, {103, true, true}};
    for (const auto& c : cases) {
        const auto folder = proc.path() / std::to_string(c.pid);
        std::filesystem::create_directories(folder);
        if (c.commReadable) writeFile(folder / "comm", "worker\n");
        else std::filesystem::create_directory(folder / "comm");
        if (c.cmdlineReadable) writeFile(folder / "cmdline", std::string("/usr/bin/worker\0-x\0", 19));
        else std::filesystem::create_directory(folder / "cmdline");
    }
    std::vector<ProcessTable::Process> seen;
    EXPECT_NO_THROW(ProcessTable::forEach(proc.path(), [&](const ProcessTable::Process& p) {
        seen.push_back(p);
        return true;
    }));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].pid, 103);
    EXPECT_EQ(seen[0].name, "worker");
    EXPECT_EQ(seen[0].program, "/usr/bin/worker");

    std::string name;
    EXPECT_FALSE(ProcessTable::readName(proc.path(), 101, name));
    EXPECT_FALSE(ProcessTable::readName(proc.path(), 999, name));
}

// The real table while short-lived children come and go: every scan finishes, this process is
// always in it, and no exception escapes.
TEST(ProcessTable, ScansTheRealTableWhileChildrenComeAndGo) {
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop.load()) {
            const pid_t child = fork();
            if (child == 0) _exit(0);
            if (child > 0) waitpid(child, nullptr, 0);
        }
    });
    int scansSeeingUs = 0;
    for (int scan = 0; scan < 40; ++scan) {
        bool sawUs = false;
        EXPECT_NO_THROW(ProcessTable::forEach("/proc", [&](const ProcessTable::Process& p) {
            if (p.pid == getpid()) sawUs = true;
            return true;
        }));
        scansSeeingUs += sawUs;
    }
    stop = true;
    churn.join();
    EXPECT_EQ(scansSeeingUs, 40);
}

}  // namespace
}  // namespace veltrin
