/*
 * Runs a table of argument lists through parseCommandLine and checks the launch mode each one
 * selects, including lists that hold two mode words at once.
 */
#include "app/CommandLine.h"

#include <gtest/gtest.h>

using namespace veltrin;

TEST(CommandLine, FirstTestModeInFixedOrderWinsWhateverItsPosition) {
    struct Case { std::vector<std::string> args; LaunchMode mode; };
    const Case cases[] = {
        {{}, LaunchMode::application},
        {{"--selftest"}, LaunchMode::selfTest},
        {{"--keytest", "--selftest"}, LaunchMode::selfTest},
        {{"--mattetest", "clip.mov", "--recordcam"}, LaunchMode::matteTest},
        {{"--recordcam", "--keytest"}, LaunchMode::recordCam},
        {{"--keytest", "3"}, LaunchMode::keyTest},
        {{"--selftest=1", "-selftest", "selftest"}, LaunchMode::application},  // whole words only
    };
    for (const auto& c : cases) {
        const auto request = parseCommandLine(c.args);
        EXPECT_EQ(request.mode, c.mode);
        // The list comes back whole, with the mode word and any unrecognised words still in it.
        EXPECT_EQ(request.arguments, c.args);
    }
}
