/*
 * Crashes a forked child with five signals in turn and checks, from the parent, the single report
 * file that each child leaves. Each case gets its own redirected folder tree, so the count of
 * reports starts from zero. The parent then compares the signal, time, thread and backtrace parts
 * of the text with what it knows itself. A second test checks that install returns false when its
 * folder cannot be created.
 */
#include "diagnostics/CrashHandler.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <regex>

#include "base/FileIO.h"
#include "support/TempDir.h"

using namespace veltrin;
namespace fs = std::filesystem;

namespace {

void badStore() {
    // volatile keeps the compiler from dropping the store, and address 16 lies in the first page,
    // which is normally unmapped, so the write faults.
    volatile int* nowhere = reinterpret_cast<int*>(uintptr_t(16));
    *nowhere = 1;
}
void abortNow() { std::abort(); }
void raiseBus() { std::raise(SIGBUS); }
void raiseFpe() { std::raise(SIGFPE); }
void raiseIll() { std::raise(SIGILL); }

std::vector<fs::path> filesIn(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) files.push_back(entry.path());
    return files;
}

}  // namespace

// The crash happens in a forked child (a death test); the parent reads the report it left.
TEST(CrashHandler, ChildThatCrashesLeavesAReportAndDiesOfItsSignal) {
    // The fast style forks without starting the test program again, so the child keeps the
    // redirected paths and the current case.
    GTEST_FLAG_SET(death_test_style, "fast");
    const struct {
        const char* name;
        int signal;
        void (*crash)();
    } cases[] = {
        {"SIGSEGV", SIGSEGV, badStore}, {"SIGABRT", SIGABRT, abortNow}, {"SIGBUS", SIGBUS, raiseBus},
        {"SIGFPE", SIGFPE, raiseFpe},   {"SIGILL", SIGILL, raiseIll},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::PathsRedirect paths;
        const fs::path folder = paths.root() / "state" / "Veltrin" / "DiagnosticReports";
        EXPECT_EQ(CrashHandler::reportsFolder(), folder);
        const time_t before = time(nullptr);

        // Exit code 3 means install failed and 4 means the crash call returned; both fail the
        // check, which accepts only death by the case's signal.
        EXPECT_EXIT(
            {
                if (!CrashHandler::install()) std::_Exit(3);
                c.crash();
                std::_Exit(4);
            },
            testing::KilledBySignal(c.signal), "");

        const auto reports = filesIn(folder);
        ASSERT_EQ(reports.size(), 1u);
        const std::string name = reports[0].filename().string();
        EXPECT_TRUE(std::regex_match(name, std::regex(R"(Veltrin-\d+-\d+\.crash)"))) << name;

        const std::string report = readFile(reports[0]).value_or("");
        EXPECT_NE(report.find("Signal: " + std::to_string(c.signal) + " (" + c.name + ")\n"), std::string::npos)
            << report;
        // This name hides the C function, hence ::time further down.
        std::smatch time;
        ASSERT_TRUE(std::regex_search(report, time, std::regex(R"(Time: (.*) UTC \((\d+)\))")))
            << report;
        const time_t crashed = time_t(std::stoll(time[2]));
        EXPECT_GE(crashed, before);
        EXPECT_LE(crashed, ::time(nullptr));
        tm utc{};
        gmtime_r(&crashed, &utc);
        char date[32];
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &utc);
        EXPECT_EQ(time[1], date);
        EXPECT_TRUE(std::regex_search(report, std::regex(R"(\nThread: \d+ )"))) << report;
        const size_t backtrace = report.find("Backtrace:\n");
        ASSERT_NE(backtrace, std::string::npos) << report;
        // The heading is 11 characters long, so this asks for at least two more after it.
        EXPECT_GT(report.size(), backtrace + 12) << "at least one frame follows";
    }
}

TEST(CrashHandler, InstallFailsWhenTheFolderCannotBeMade) {
    test::TempDir dir;
    // A regular file stands where a parent folder is needed, so creating the folder must fail.
    const fs::path blocker = dir.path() / "file";
    ASSERT_TRUE(writeFileAtomically(blocker, "x"));
    EXPECT_FALSE(CrashHandler::install(blocker / "DiagnosticReports"));
}
