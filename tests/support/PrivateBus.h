#pragma once
// Tests that need a D-Bus session bus run themselves again under dbus-run-session: a private
// bus that ends with the run, so no desktop bus is assumed or touched.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace veltrin::test {

/// Set in the environment of the run under the private bus.
inline constexpr const char* insidePrivateBus = "VELTRIN_TEST_INSIDE_PRIVATE_BUS";

/// Runs the current test again under dbus-run-session; true when it passed there.
inline bool rerunUnderPrivateBus() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::error_code error;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        setenv(insidePrivateBus, "1", 1);
        execlp("dbus-run-session", "dbus-run-session", "--", self.c_str(), filter.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace veltrin::test
