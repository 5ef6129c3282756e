#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/HeadlessApp.h"
#include "base/SystemLog.h"
#include "diagnostics/CrashHandler.h"
#include "diagnostics/CrashReportCollector.h"
#include "diagnostics/DiagnosticsLog.h"
#include "testmodes/MatteBench.h"

using namespace veltrin;

int main(int argc, char** argv) {
    // First, so that a crash anywhere later leaves a report for the next start to collect.
    CrashHandler::install();
    CrashReportCollector::shared().collectAndNotify();

    std::vector<std::string> arguments(argv + 1, argv + argc);
    const LaunchRequest request = parseCommandLine(arguments);
    if (request.mode == LaunchMode::matteTest) MatteBench::runAndExit(request.arguments);
    if (request.mode != LaunchMode::application) {
        SystemLog::write(std::string(switchName(request.mode)) + ": this mode is not built yet");
        return 2;
    }
    // Until the window exists the application runs headless: the channels from the settings.
    return runHeadless();
}
