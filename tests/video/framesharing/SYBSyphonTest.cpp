/*
 * Checks how the frame-sharing backend is looked up in two folders, which error text a failed
 * lookup leaves, and how a backend's directory entries become servers and clients. The load result
 * is kept for the whole process and a failed attempt is not repeated, so a test fills the folders
 * before its first loadFramework() and the fixture resets the state around each test. Directory
 * and client behaviour runs against an in-process fake table instead of a library file.
 */
#include "video/framesharing/SYBSyphon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "i18n/Localization.h"
#include "support/TempDir.h"
#include "video/BuildFeatures.h"
#include "video/framesharing/FakeFrameSharing.h"
#include "video/framesharing/SYBClient.h"

using namespace veltrin;
namespace fs = std::filesystem;

namespace {

// Goes through the same string lookup as the rest of the expected text, so the comparisons don't
// depend on one interface language.
std::string detailLead() { return Localization::shared().string("Chia sẻ khung hình (PipeWire)") + ": "; }

class SYBSyphonTest : public testing::Test {
protected:
    // An attempt made earlier in the process would otherwise count as this test's own, and its
    // loadFramework() would return the old result.
    void SetUp() override { SYBSyphon::resetForTesting(); }
    void TearDown() override {
        // The table that may point into the fake is dropped first, then the fake itself is
        // cleared.
        SYBSyphon::resetForTesting();
        test::FakeFrameSharing::shared().reset();
    }

    fs::path privateFolder() const { return m_paths.root() / "resources" / "lib"; }
    fs::path userFolder() const { return m_paths.root() / "home" / ".local" / "lib" / "veltrin"; }

    // The copy always gets the file name the loader looks for, whatever the module was called.
    // Overwriting matters where a working backend replaces garbage already placed at the same
    // path.
    static fs::path place(const fs::path& folder, const fs::path& module) {
        fs::create_directories(folder);
        const fs::path target = folder / SYBSyphon::libraryFileName;
        fs::copy_file(module, target, fs::copy_options::overwrite_existing);
        return target;
    }
    static fs::path placeGarbage(const fs::path& folder) {
        fs::create_directories(folder);
        const fs::path target = folder / SYBSyphon::libraryFileName;
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the path is returned.
        std::ofstream(target) << "not a library";
        return target;
    }

    test::PathsRedirect m_paths;
};

}  // namespace

TEST_F(SYBSyphonTest, NothingInstalled) {
    EXPECT_EQ(BuildFeatures::syphonDetail(), detailLead() + Localization::shared().string("chưa có"));  // before any attempt
    EXPECT_FALSE(SYBSyphon::loadFramework());
    EXPECT_EQ(SYBSyphon::lastError(), "không tìm thấy libveltrin-framesharing.so");
    EXPECT_FALSE(SYBSyphon::loadedPath());
    EXPECT_TRUE(SYBSyphon::serverList().empty());
    EXPECT_FALSE(SYBClient::create("1"));
    // lastError() holds the untranslated text, while the detail line shows it after localization.
    EXPECT_EQ(BuildFeatures::syphonDetail(), detailLead() + Localization::shared().string("không tìm thấy libveltrin-framesharing.so"));
}

TEST_F(SYBSyphonTest, BackendOnlyInTheUsersFolderLoadsFromThere) {
    const fs::path path = place(userFolder(), VELTRIN_FRAMESHARING_MODULE);
    EXPECT_TRUE(SYBSyphon::loadFramework());
    EXPECT_EQ(SYBSyphon::loadedPath(), path.string());
    EXPECT_FALSE(SYBSyphon::lastError());
    EXPECT_EQ(BuildFeatures::syphonDetail(), detailLead() + path.string());
}

TEST_F(SYBSyphonTest, OldBackendInThePrivateFolderIsNamedInTheError) {
    const fs::path path = place(privateFolder(), VELTRIN_OLD_FRAMESHARING_MODULE);
    EXPECT_FALSE(SYBSyphon::loadFramework());
    EXPECT_EQ(SYBSyphon::lastError(), path.string() + ": bản cũ, không có vfs_backend_v1 (cần giao diện bản 1+)");
}

TEST_F(SYBSyphonTest, TwoFailingCandidatesAreJoinedInOrderAndNotRetried) {
    const fs::path broken = placeGarbage(privateFolder());
    const fs::path old = place(userFolder(), VELTRIN_OLD_FRAMESHARING_MODULE);
    EXPECT_FALSE(SYBSyphon::loadFramework());
    const std::string error = SYBSyphon::lastError().value_or("");
    // rfind with position 0 is a starts-with check: the note must open with the private folder's
    // path. The reason after it is left open.
    EXPECT_EQ(error.rfind(broken.string() + ": ", 0), 0u) << error;
    const auto bar = error.find(" | ");
    ASSERT_NE(bar, std::string::npos);
    // Skips the three characters of the separator, so the second note is compared whole, to its
    // end.
    EXPECT_EQ(error.substr(bar + 3), old.string() + ": bản cũ, không có vfs_backend_v1 (cần giao diện bản 1+)");

    // A working backend installed afterwards is not seen until the next start.
    place(privateFolder(), VELTRIN_FRAMESHARING_MODULE);
    EXPECT_FALSE(SYBSyphon::loadFramework());
    EXPECT_EQ(SYBSyphon::lastError(), error);
}

TEST_F(SYBSyphonTest, DirectoryEntries) {
    auto& fake = test::FakeFrameSharing::shared();
    fake.reset();
    // Only the entry without an id and the one whose name holds 0xff, a byte that never occurs in
    // UTF-8, are dropped. Empty names are accepted, so u1 and u2 remain, in that order.
    fake.directory = {{"u1", "", ""}, {"", "NoId", "App"}, {"u2", "Main", "Mixer"}, {"u3", "Bad\xff", "App"}};
    SYBSyphon::installForTesting(test::FakeFrameSharing::table());
    const auto list = SYBSyphon::serverList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].uuid, "u1");
    EXPECT_EQ(list[0].name, "");
    EXPECT_EQ(list[0].appName, "");
    EXPECT_EQ(list[1].uuid, "u2");
    EXPECT_EQ(list[1].appName, "Mixer");
    EXPECT_EQ(SYBSyphon::loadedPath(), SYBSyphon::preloadedPath);

    EXPECT_FALSE(SYBClient::create("gone"));  // not listed: no backend client is made
    EXPECT_EQ(fake.clientsCreated, 0);
    auto client = SYBClient::create("u2");
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->isValid());
    client->stop();
    EXPECT_FALSE(client->isValid());
    EXPECT_FALSE(client->withNewFrame([](const vfs_frame&) {}));
}

TEST_F(SYBSyphonTest, ReadersSeeTheLoadWholeOrNotAtAll) {
    placeGarbage(privateFolder());
    place(userFolder(), VELTRIN_OLD_FRAMESHARING_MODULE);
    std::atomic<bool> done{false};
    // Only the reader thread writes this vector, and the test reads it after join(), so it needs
    // no lock.
    std::vector<std::string> seen;
    std::thread reader([&] {
        while (!done.load()) {
            if (auto error = SYBSyphon::lastError()) seen.push_back(*error);
        }
    });
    EXPECT_FALSE(SYBSyphon::loadFramework());
    done = true;
    reader.join();
    const std::string final = SYBSyphon::lastError().value_or("");
    // The final text joins the notes of both candidates, so a reader that caught just the first
    // note would differ here.
    for (const std::string& error : seen) ASSERT_EQ(error, final);  // never half a list of notes
}
