/*
 * Checks how the host is recognised, first from a bare name or path and then from a process table.
 * The table is built in a temporary folder with one numbered folder per process, in the manner of
 * /proc, so the result does not depend on what runs on the machine.
 */
#include "video/ResolumeDetector.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/TempDir.h"

using namespace veltrin;

namespace {

void addProcess(const std::filesystem::path& procRoot, int pid, const std::string& comm, const std::string& cmdline) {
    const auto folder = procRoot / std::to_string(pid);
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "comm") << comm << "\n";
    std::ofstream(folder / "cmdline", std::ios::binary) << cmdline;
}

}  // namespace

TEST(ResolumeDetector, NamesThatLookLikeTheHost) {
    const struct {
        const char* name;
        bool host;
    } rows[] = {
        {"Arena", true},          {"ARENA", true},
        {"Resolume Avenue 7", true}, {"Arena Manager", false},
        {"Avenue Player", false}, {"AVENUE", true},
        {"/opt/resolume/bin/arena", true}, {"C:\\Program Files\\Resolume Arena\\Arena.exe", true},
        {"/usr/bin/arenad", false}, {"", false},
    };
    for (const auto& row : rows) EXPECT_EQ(ResolumeDetector::looksLikeHost(row.name), row.host) << row.name;
}

TEST(ResolumeDetector, ReadsNameAndProgramOfEveryProcess) {
    test::TempDir proc;
    std::filesystem::create_directories(proc.path() / "self");
    // The explicit length keeps the zero bytes that end each argument: 10 + 1 + 6 + 1 = 18.
    // Without it the string would stop at the first zero.
    addProcess(proc.path(), 1, "systemd", std::string("/sbin/init\0splash\0", 18));
    addProcess(proc.path(), 2, "kthreadd", "");  // a kernel thread has no command line
    addProcess(proc.path(), 40, "Arena Manager", std::string("/usr/bin/arena-manager\0", 23));
    std::filesystem::create_directories(proc.path() / "41");  // vanished while read
    EXPECT_FALSE(ResolumeDetector::isRunning(proc.path()));

    // The comm name says nothing of the host, so only the command line can turn the answer from
    // false to true.
    addProcess(proc.path(), 77, "wine-preloader", std::string("C:\\Resolume Avenue\\Avenue.exe\0", 31));
    EXPECT_TRUE(ResolumeDetector::isRunning(proc.path()));
    EXPECT_FALSE(ResolumeDetector::isRunning(proc.path() / "missing"));
}
