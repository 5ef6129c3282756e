// A redirection ending inside another must put the outer one back: a test binary redirects
// for its whole run, and a fixture that dropped to no redirection at all would send every
// later test of that binary to the user's own settings.

#include <gtest/gtest.h>

#include "base/Paths.h"
#include "support/TempDir.h"

namespace veltrin {
namespace {

TEST(PathsRedirect, PutsBackTheRedirectionInForceBefore) {
    const std::filesystem::path before = Paths::rootForTesting();
    {
        test::PathsRedirect outer;
        {
            test::PathsRedirect inner;
            EXPECT_EQ(Paths::settingsFolder().string().rfind(inner.root().string(), 0), 0u);
        }
        EXPECT_EQ(Paths::rootForTesting(), outer.root());
        EXPECT_EQ(Paths::settingsFolder().string().rfind(outer.root().string(), 0), 0u);
    }
    EXPECT_EQ(Paths::rootForTesting(), before);
}

}  // namespace
}  // namespace veltrin
