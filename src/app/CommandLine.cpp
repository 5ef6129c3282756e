/*
 * One table serves both parsing, from switch to mode, and naming, from mode to switch, so the two
 * directions agree.
 */
#include "app/CommandLine.h"

#include <algorithm>
#include <array>
#include <utility>

namespace veltrin {

namespace {
// Row order is the priority: "--keytest --selftest" gives selfTest. Keep the count equal to the
// rows; a spare entry would hand std::find a null word.
constexpr std::array<std::pair<const char*, LaunchMode>, 4> kModes{{
    {"--selftest", LaunchMode::selfTest},
    {"--mattetest", LaunchMode::matteTest},
    {"--recordcam", LaunchMode::recordCam},
    {"--keytest", LaunchMode::keyTest},
}};
}  // namespace

LaunchRequest parseCommandLine(const std::vector<std::string>& arguments) {
    LaunchRequest request;
    request.arguments = arguments;
    for (const auto& [word, mode] : kModes) {
        if (std::find(arguments.begin(), arguments.end(), word) != arguments.end()) {
            request.mode = mode;
            break;
        }
    }
    return request;
}

const char* switchName(LaunchMode mode) {
    for (const auto& [word, m] : kModes) {
        if (m == mode) return word;
    }
    // LaunchMode::application has no row, so it ends here.
    return "";
}

}  // namespace veltrin
