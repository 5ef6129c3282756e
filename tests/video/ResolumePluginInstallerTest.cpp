/*
 * Runs the installer on redirected folders and compares the bytes on disk with the status, count
 * and error it reports. Tests put a plugin in the carried folder, then call install, or
 * installIfMissing, which reports through a callback and is waited for with a latch. A target that
 * fails must not keep the other from being served.
 */
#include "video/ResolumePluginInstaller.h"

#include <gtest/gtest.h>

#include <latch>

#include "base/FileIO.h"
#include "base/Paths.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using veltrin::ensureDirectory;
using veltrin::Paths;
using veltrin::readFile;
using veltrin::writeFileAtomically;
namespace fs = std::filesystem;
namespace test = veltrin::test;

namespace {
const std::string plugin = "VeltrinAdjust.so";
}  // namespace

// The fixture carries the type's name, so the suite is named after it; inside, the
// installer itself is `Subject`.
class ResolumePluginInstaller : public testing::Test {
protected:
    using Subject = veltrin::ResolumePluginInstaller;

    // Must stay above the folder members: members are initialised in order of declaration, and
    // those ask Paths for their locations.
    test::PathsRedirect paths;
    test::LogCapture log;
    fs::path documents = Paths::documentsFolder();
    fs::path carried = Paths::resourcesFolder() / "plugins";
    fs::path first = documents / "Resolume" / "Extra Effects";
    fs::path second = documents / "Resolume Arena" / "Extra Effects";

    void carry(const std::string& bytes) {
        ASSERT_TRUE(ensureDirectory(carried));
        ASSERT_TRUE(writeFileAtomically(carried / plugin, bytes));
    }
    static std::string contents(const fs::path& file) { return readFile(file).value_or("<missing>"); }
};

TEST_F(ResolumePluginInstaller, TargetsAreTheTwoHostFoldersAndAvenueOnlyWhenItExists) {
    EXPECT_EQ(Subject::targetFolders(), (std::vector<fs::path>{first, second}));
    // The application folder alone is enough to add this target, at the end of the list; its Extra
    // Effects folder need not exist.
    ASSERT_TRUE(ensureDirectory(documents / "Resolume Avenue"));
    EXPECT_EQ(Subject::targetFolders().back(), documents / "Resolume Avenue" / "Extra Effects");
}

TEST_F(ResolumePluginInstaller, WithoutTheCarriedFolderNothingIsCopiedAndTheStartUpCheckDoesNothing) {
    const auto result = Subject::install();
    EXPECT_EQ(result.copied, 0);
    ASSERT_TRUE(result.error);
    EXPECT_NE(result.error->find("plugins/VeltrinAdjust.so"), std::string::npos);
    EXPECT_FALSE(Subject::status().embedded);

    // The callback has to run even when there is nothing to install, or the wait below would never
    // return.
    std::latch done(1);
    Subject::installIfMissing([&] { done.count_down(); });
    done.wait();
    EXPECT_FALSE(fs::exists(first));
}

TEST_F(ResolumePluginInstaller, InstallsEverywhereAndReplacesOnlyOutdatedCopies) {
    carry("v1");
    EXPECT_TRUE(Subject::status().missingSomewhere);
    std::latch installed(1);
    Subject::installIfMissing([&] { installed.count_down(); });
    installed.wait();
    EXPECT_EQ(contents(first / plugin), "v1");
    EXPECT_EQ(contents(second / plugin), "v1");
    const auto status = Subject::status();
    EXPECT_FALSE(status.missingSomewhere);
    EXPECT_EQ(status.installedIn.size(), 2u);
    EXPECT_FALSE(Subject::outdatedSomewhere());

    // Both copies still exist, so nothing is missing; they are outdated because the carried bytes
    // now differ, and install replaces both.
    carry("v2, longer");
    EXPECT_TRUE(Subject::outdatedSomewhere());
    const auto result = Subject::install();
    EXPECT_EQ(result.copied, 2);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(contents(first / plugin), "v2, longer");
    EXPECT_FALSE(Subject::outdatedSomewhere());
}

TEST_F(ResolumePluginInstaller, AFolderThatCannotBeMadeIsReportedWhileTheOthersAreInstalled) {
    carry("v1");
    ASSERT_TRUE(ensureDirectory(documents));
    // A plain file here keeps the first target folder from being created, while Resolume Arena
    // beside it is unaffected: one copy, one error.
    ASSERT_TRUE(writeFileAtomically(documents / "Resolume", "a file where a folder belongs"));
    const auto result = Subject::install();
    EXPECT_EQ(result.copied, 1);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->rfind(first.string() + ": ", 0), 0u) << *result.error;
    EXPECT_EQ(contents(second / plugin), "v1");
}

TEST_F(ResolumePluginInstaller, ALinkInTheWayIsReplacedNeverFollowedAndAnUnreplaceableItemStaysWhole) {
    carry("new");
    ASSERT_TRUE(ensureDirectory(first));
    const fs::path elsewhere = paths.root() / "elsewhere.so";
    ASSERT_TRUE(writeFileAtomically(elsewhere, "not ours"));
    // Writing through this link would change elsewhere.so, so the checks below want the link gone
    // and the file it pointed to unchanged.
    fs::create_symlink(elsewhere, first / plugin);
    // An item the copy cannot be renamed over: the old one must survive the failed copy.
    ASSERT_TRUE(ensureDirectory(second / plugin / "old contents"));

    const auto result = Subject::install();
    EXPECT_EQ(result.copied, 1);
    EXPECT_TRUE(result.error);
    EXPECT_FALSE(fs::is_symlink(first / plugin));
    EXPECT_EQ(contents(first / plugin), "new");
    EXPECT_EQ(contents(elsewhere), "not ours");
    EXPECT_TRUE(fs::is_directory(second / plugin / "old contents"));
    for (const auto& entry : fs::directory_iterator(second)) {
        EXPECT_EQ(entry.path().filename(), plugin) << "a temporary copy was left behind";
    }
}

TEST_F(ResolumePluginInstaller, RevealOpensTheFirstExistingTargetFolder) {
    std::vector<fs::path> opened;
    Subject::setOpenerForTesting([&](const fs::path& folder) { opened.push_back(folder); });
    // No target folder exists yet, and the first is opened all the same. It is not created by
    // this, as the next call passes over it to the second.
    Subject::revealInFinder();
    ASSERT_TRUE(ensureDirectory(second));
    Subject::revealInFinder();
    // Removes the opener before the vector it captures by reference goes out of scope.
    Subject::setOpenerForTesting({});
    EXPECT_EQ(opened, (std::vector<fs::path>{first, second}));
}
