#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/HeadlessApp.h"
#include "base/SystemLog.h"
#include "diagnostics/CrashHandler.h"
#include "diagnostics/CrashReportCollector.h"
#include "diagnostics/DiagnosticsLog.h"
#include "testmodes/AppleKeyTest.h"
#include "testmodes/MatteBench.h"
#include "testmodes/RecordCam.h"
#include "testmodes/SelfTest.h"

using namespace veltrin;

int main(int argc, char** argv) {
    // First, so that a crash anywhere later leaves a report for the next start to collect.
    CrashHandler::install();
    CrashReportCollector::shared().collectAndNotify();

    std::vector<std::string> arguments(argv + 1, argv + argc);
    const LaunchRequest request = parseCommandLine(arguments);
    switch (request.mode) {
        case LaunchMode::selfTest: SelfTest::runAndExit();
        case LaunchMode::matteTest: MatteBench::runAndExit(request.arguments);
        case LaunchMode::recordCam: RecordCam::runAndExit(request.arguments);
        case LaunchMode::keyTest: AppleKeyTest::runAndExit(request.arguments);
        case LaunchMode::application: break;
    }
    // Until the window exists the application runs headless: the channels from the settings.
    return runHeadless();
}
