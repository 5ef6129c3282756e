#include <iostream>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "base/SystemLog.h"

using namespace veltrin;

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    const LaunchRequest request = parseCommandLine(arguments);
    if (request.mode != LaunchMode::application) {
        SystemLog::write(std::string(switchName(request.mode)) + ": this mode is not built yet");
        return 2;
    }
    SystemLog::write("[1/5] bắt đầu khởi động");
    std::cout << "Veltrin: the application window is not built yet; the core libraries are ready.\n";
    return 0;
}
