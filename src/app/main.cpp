#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/HeadlessApp.h"
#include "app/WindowApp.h"
#include "base/SystemLog.h"
#include "diagnostics/CrashHandler.h"
#include "diagnostics/CrashReportCollector.h"
#include "diagnostics/DiagnosticsLog.h"
#include "matte/OpenCvLoops.h"
#include "testmodes/AppleKeyTest.h"
#include "testmodes/MatteBench.h"
#include "testmodes/RecordCam.h"
#include "testmodes/SelfTest.h"

using namespace veltrin;

int main(int argc, char** argv) {
    // First, so that a crash anywhere later leaves a report for the next start to collect.
    CrashHandler::install();
    CrashReportCollector::shared().collectAndNotify();
    OpenCvLoops::install();

    std::vector<std::string> arguments(argv + 1, argv + argc);
    const LaunchRequest request = parseCommandLine(arguments);
    switch (request.mode) {
        case LaunchMode::selfTest: SelfTest::runAndExit();
        case LaunchMode::matteTest: MatteBench::runAndExit(request.arguments);
        case LaunchMode::recordCam: RecordCam::runAndExit(request.arguments);
        case LaunchMode::keyTest: AppleKeyTest::runAndExit(request.arguments);
        case LaunchMode::application: break;
    }
    // "veltrin SHOW.veltrin" runs that show's channels, with the window (as a desktop's "open
    // with" asks) or without it.
    std::optional<std::filesystem::path> show;
    for (const std::string& argument : request.arguments)
        if (!argument.empty() && argument[0] != '-') show = argument;
    // Without a display (or with VELTRIN_HEADLESS=1) the channels run headless until
    // SIGTERM/SIGINT.
    const char* headless = std::getenv("VELTRIN_HEADLESS");
    if (headless && std::string(headless) == "1") {
        SystemLog::write("VELTRIN_HEADLESS=1: chạy không cửa sổ");
        return runHeadless(show);
    }
    if (!displayAvailable()) {
        SystemLog::write("không có màn hình: chạy không cửa sổ (cửa sổ cần DISPLAY hoặc WAYLAND_DISPLAY)");
        return runHeadless(show);
    }
    return runWindow(argc, argv, show);
}
