#pragma once
// What the process was asked to do. The four test modes are recognised by whole-word
// arguments, checked in a fixed order: the first one present wins, whatever its position.

#include <string>
#include <vector>

namespace veltrin {

enum class LaunchMode { application, selfTest, matteTest, recordCam, keyTest };

struct LaunchRequest {
    LaunchMode mode = LaunchMode::application;
    std::vector<std::string> arguments;  ///< every argument after the program name
};

LaunchRequest parseCommandLine(const std::vector<std::string>& arguments);

/// The switch that selects a mode ("--selftest", …); empty for the application.
const char* switchName(LaunchMode mode);

}  // namespace veltrin
