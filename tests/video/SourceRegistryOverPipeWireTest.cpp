// Our own frame-sharing outputs, published through the real PipeWire backend to a private
// daemon the test starts, carry the application's name and are never offered as sources,
// while another program's picture is.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "support/TempDir.h"
#include "video/SourceRegistry.h"
#include "video/SyphonOutput.h"
#include "video/framesharing/PipeWireDaemon.h"
#include "video/framesharing/SYBSyphon.h"

namespace veltrin {
namespace {

using test::PipeWireDaemon;

TEST(SourceRegistryOverPipeWire, LeavesOutOurOwnOutputsAndListsOtherPrograms) {
    test::PathsRedirect paths;
    std::filesystem::create_directories(paths.root() / "resources" / "lib");
    std::filesystem::copy_file(VELTRIN_FRAMESHARING_MODULE, paths.root() / "resources" / "lib" / SYBSyphon::libraryFileName);
    SYBSyphon::resetForTesting();
    PipeWireDaemon daemon(PipeWireDaemon::SessionManager::none);
    ASSERT_TRUE(daemon.ready());
    ASSERT_TRUE(SYBSyphon::loadFramework()) << SYBSyphon::lastError().value_or("");

    SyphonOutput output;
    output.start("Veltrin 1");
    ASSERT_TRUE(output.isRunning());
    // Another program's picture: a test pattern the daemon itself runs, named for a mixer.
    ASSERT_EQ(std::system("timeout 20 pw-cli create-node adapter '{ factory.name = videotestsrc node.name = mixer-main "
                          "node.description = Main media.class = Video/Source application.name = Mixer "
                          "object.linger = true }' >/dev/null 2>&1"),
              0);

    const auto servers = SYBSyphon::serverList();
    const auto ours = std::find_if(servers.begin(), servers.end(), [](const auto& s) { return s.name == "Veltrin 1"; });
    ASSERT_NE(ours, servers.end());
    EXPECT_EQ(ours->appName, "Veltrin");

    std::vector<std::string> offered;
    for (const SourceDescriptor& source : SourceRegistry::discoverSyphon()) offered.push_back(source.displayName);
    EXPECT_EQ(offered, std::vector<std::string>{"Mixer — Main"});

    output.stop();
    SYBSyphon::resetForTesting();
}

}  // namespace
}  // namespace veltrin
