// An installed copy (`cmake --install` into a fresh prefix) finds everything it needs from
// there: the person model, the shaders, its docs, its desktop entry and icon; and keys a
// frame with what a new channel runs, the segmenter on the installed model.

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "support/TestClips.h"

namespace fs = std::filesystem;
using veltrin::test::ScopedEnvironment;
using veltrin::test::TempDir;

namespace {

std::string contents(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool runningInCI() {
    const char* ci = std::getenv("CI");
    return ci && *ci && std::string(ci) != "0" && std::string(ci) != "false";
}

}  // namespace

TEST(InstalledCopy, KeysAFrameWithTheModelAndShadersOfItsPrefix) {
    const fs::path build(VELTRIN_BINARY_DIR);
    if (!fs::exists(build / "share/veltrin/Models/selfie_segmentation.onnx")) {
        if (runningInCI()) FAIL() << "the person model is missing: scripts/setup must fetch it in CI";
        GTEST_SKIP() << "the person model is missing (run scripts/setup)";
    }
    TempDir prefix;
    TempDir work;
    ASSERT_EQ(run("'" VELTRIN_CMAKE_COMMAND "' --install '" + build.string() + "' --prefix '" + prefix.path().string() +
                  "' > '" + (work.path() / "install.log").string() + "' 2>&1"),
              0)
        << contents(work.path() / "install.log");

    const fs::path share = prefix.path() / "share";
    EXPECT_TRUE(fs::is_regular_file(share / "veltrin/Models/selfie_segmentation.onnx"));
    EXPECT_TRUE(fs::is_regular_file(share / "veltrin/shaders/common.glsl"));
    EXPECT_TRUE(fs::is_regular_file(share / "veltrin/doc/README.md"));
    EXPECT_TRUE(fs::is_regular_file(share / "icons/hicolor/scalable/apps/veltrin.svg"));
    const std::string desktop = contents(share / "applications/veltrin.desktop");
    EXPECT_NE(desktop.find("\nExec=veltrin %f\n"), std::string::npos) << desktop;
    EXPECT_NE(desktop.find("\nIcon=veltrin\n"), std::string::npos) << desktop;

    // Nothing of the build tree or the user's folders: a home of its own, no resources
    // override, no engine choice.
    const fs::path home = work.path() / "home";
    fs::create_directories(home);
    ScopedEnvironment homeVariable("HOME", home.c_str());
    ScopedEnvironment config("XDG_CONFIG_HOME", nullptr);
    ScopedEnvironment state("XDG_STATE_HOME", nullptr);
    ScopedEnvironment resources("VELTRIN_RESOURCES", nullptr);
    ScopedEnvironment engine("VELTRIN_ENGINE", nullptr);
    const fs::path clip = veltrin::test::makeClip(work.path(), "clip", {.frames = 2});
    const fs::path out = work.path() / "out";
    EXPECT_EQ(run("'" + (prefix.path() / "bin/veltrin").string() + "' --mattetest '" + clip.string() + "' '" +
                  out.string() + "' 1 > '" + (work.path() / "run.log").string() + "' 2>&1"),
              0)
        << contents(work.path() / "run.log");
    const std::string report = contents(out / "report.txt");
    EXPECT_NE(report.find(" → Selfie Segmentation\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\nKhung: 1 "), std::string::npos) << report;
    EXPECT_EQ(report.substr(report.size() >= 3 ? report.size() - 3 : 0), "OK\n") << report;
}
