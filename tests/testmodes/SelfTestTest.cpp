#include "testmodes/SelfTest.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/TempDir.h"
#include "video/framesharing/SYBSyphon.h"

using namespace veltrin;
namespace fs = std::filesystem;

namespace {

struct Outcome {
    std::string text;
    int exitCode = -1;
};

// The self test ends its process, so it runs in a child whose standard output is a pipe:
// what comes back is exactly what a caller reading the pipe sees, in order.
struct Machine {
    bool frameSharing = false;  ///< the backend sits in the resources' "lib" folder
    bool ndi = false;           ///< the test runtime is where NDI_RUNTIME_DIR_V6 points
    bool models = false;        ///< every model file in <resources>/Models
};

Outcome runSelfTest(const Machine& machine) {
    test::TempDir root;
    const fs::path resources = root.path() / "resources";
    fs::create_directories(resources);
    if (machine.frameSharing) {
        fs::create_directories(resources / "lib");
        fs::copy_file(VELTRIN_FRAMESHARING_MODULE, resources / "lib" / SYBSyphon::libraryFileName);
    }
    if (machine.models) {
        fs::create_directories(resources / "Models");
        for (const char* name : {"rvm1080", "veltrin", "veltrin-mid", "veltrin-hd"})
            std::ofstream(resources / "Models" / (std::string(name) + ".onnx")) << "model";
    }
    const fs::path emptyFolder = root.path() / "no-ndi";
    fs::create_directories(emptyFolder);

    int channel[2];
    if (pipe(channel) != 0) return {};
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        dup2(channel[1], STDOUT_FILENO);
        close(channel[1]);
        Paths::setRootForTesting(root.path());
        SYBSyphon::resetForTesting();
        const std::string ndiFolder = machine.ndi ? std::string(VELTRIN_FAKE_NDI_DIR) + "/whole" : emptyFolder.string();
        setenv("NDI_RUNTIME_DIR_V6", ndiFolder.c_str(), 1);
        unsetenv("NDI_RUNTIME_DIR_V5");
        SelfTest::runAndExit();
    }
    close(channel[1]);
    Outcome outcome;
    char buffer[4096];
    for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;) outcome.text.append(buffer, size_t(n));
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

}  // namespace

TEST(SelfTest, EverythingPresentPrintsSixOkLinesAndExitsZero) {
    const Outcome outcome = runSelfTest({true, true, true});
    EXPECT_EQ(outcome.exitCode, 0);
    const std::string ndiPath = std::string(VELTRIN_FAKE_NDI_DIR) + "/whole/libndi.so.6";
    EXPECT_NE(outcome.text.find("SYPHON OK /"), std::string::npos) << outcome.text;
    EXPECT_NE(outcome.text.find("/resources/lib/libveltrin-framesharing.so\nNDI OK " + ndiPath +
                                "\nRVM OK\nVELTRIN veltrin OK\nVELTRIN veltrin-mid OK\nVELTRIN veltrin-hd OK\n"),
              std::string::npos)
        << outcome.text;
    EXPECT_EQ(outcome.text.rfind("SYPHON OK ", 0), 0u);
}

TEST(SelfTest, MissingRuntimesAndModelsAreEachReportedButOnlyFrameSharingSetsTheCode) {
    struct Row {
        Machine machine;
        int exitCode;
        std::string expected;
    };
    const std::string missingModels =
        "RVM FAIL model chưa được đóng gói\nVELTRIN veltrin FAIL thiếu trong app\n"
        "VELTRIN veltrin-mid FAIL thiếu trong app\nVELTRIN veltrin-hd FAIL thiếu trong app\n";
    const Row rows[] = {
        // No NDI runtime: its line says why; frame sharing alone decides the code.
        {{true, false, true}, 0, "NDI FAIL "},
        // A resources folder without Models.
        {{true, true, false}, 0, missingModels},
        // Nothing at all: frame sharing fails first, and the process says so with 1.
        {{false, false, false}, 1,
         "SYPHON FAIL không tìm thấy libveltrin-framesharing.so\nNDI FAIL "},
    };
    for (const Row& row : rows) {
        const Outcome outcome = runSelfTest(row.machine);
        EXPECT_EQ(outcome.exitCode, row.exitCode) << outcome.text;
        EXPECT_NE(outcome.text.find(row.expected), std::string::npos) << outcome.text;
        // Always six lines, in order, whatever failed.
        EXPECT_EQ(std::count(outcome.text.begin(), outcome.text.end(), '\n'), 6) << outcome.text;
        if (!row.machine.ndi) {
            const auto line = outcome.text.find("NDI FAIL ");
            EXPECT_NE(outcome.text.substr(line, outcome.text.find('\n', line) - line), "NDI FAIL ");
        }
    }
}
