/*
 * Checks a settings store backed by a JSON file, mostly by opening a second instance on the same
 * path, which shows what reached the disk rather than what the first one holds in memory.
 * Temporary folders keep the tests apart, and the shared store is tested under a redirected
 * settings folder.
 */
#include "base/UserDefaults.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/FileIO.h"
#include "support/TempDir.h"

using namespace veltrin;
namespace fs = std::filesystem;

TEST(UserDefaults, TypedValuesPersistAcrossInstances) {
    test::TempDir dir;
    const fs::path file = dir.path() / "defaults.json";
    {
        UserDefaults defaults(file);
        defaults.set("veltrin.language", "en");
        defaults.set("veltrin.tileWidth", 320.5);
        defaults.set("Veltrin.count", 3);
        defaults.set("Veltrin.flag", true);
    }
    UserDefaults again(file);
    EXPECT_EQ(again.string("veltrin.language"), "en");
    EXPECT_EQ(again.number("veltrin.tileWidth"), 320.5);
    EXPECT_EQ(again.integer("Veltrin.count"), 3);
    // An integer also reads as a number, but a number does not read as a string.
    EXPECT_EQ(again.number("Veltrin.count"), 3.0);
    EXPECT_EQ(again.boolean("Veltrin.flag"), true);
    EXPECT_FALSE(again.string("Veltrin.count")) << "a wrong type reads as absent";
    again.remove("Veltrin.flag");
    // A fresh instance no longer sees the key while the old one is still open, so remove() has
    // already written the file.
    EXPECT_FALSE(UserDefaults(file).contains("Veltrin.flag"));
}

TEST(UserDefaults, BrokenFileIsSetAsideNotOverwritten) {
    test::TempDir dir;
    const fs::path file = dir.path() / "defaults.json";
    ASSERT_TRUE(writeFileAtomically(file, "{not json"));
    UserDefaults defaults(file);
    EXPECT_FALSE(defaults.string("anything"));
    EXPECT_EQ(readFile(dir.path() / "defaults.broken.json"), "{not json");
    defaults.set("k", "v");
    EXPECT_EQ(UserDefaults(file).string("k"), "v");
}

TEST(UserDefaults, SharedStoreFollowsTheRedirectedSettingsFolder) {
    // Has to come before the set, or the value would go to the settings folder in force until
    // then.
    test::PathsRedirect redirect;
    UserDefaults::shared().set("Veltrin.test", "here");
    EXPECT_TRUE(fs::exists(redirect.root() / "config" / "Veltrin" / "defaults.json"));
}

TEST(UserDefaults, EveryBrokenFileKeepsACopyEvenWithinOneSecond) {
    test::TempDir dir;
    const fs::path file = dir.path() / "defaults.json";
    // All three rounds break the same file, so each copy needs a name of its own or it would
    // replace an earlier one.
    for (const std::string broken : {"{first", "{second", "{third"}) {
        ASSERT_TRUE(writeFileAtomically(file, broken));
        UserDefaults defaults(file);
        defaults.set("k", "v");  // rewrites defaults.json after setting it aside
    }
    std::vector<std::string> copies;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        if (entry.path().filename().string().ends_with(".broken.json")) copies.push_back(*readFile(entry.path()));
    }
    // Directory iteration has no specified order.
    std::sort(copies.begin(), copies.end());
    EXPECT_EQ(copies, (std::vector<std::string>{"{first", "{second", "{third"}));
}

TEST(UserDefaults, TextThatIsNotUtf8IsRefusedAloneAndLaterSetsWork) {
    test::TempDir dir;
    const fs::path file = dir.path() / "defaults.json";
    UserDefaults defaults(file);
    EXPECT_NO_THROW(defaults.set("Veltrin.lastFolder", std::string("/media/\xff\xfe")));
    // Here the key is malformed: \xc3 opens a two-byte sequence that never continues.
    EXPECT_NO_THROW(defaults.set(std::string("Veltrin.\xc3"), true));
    EXPECT_NO_THROW(defaults.set("Veltrin.language", "vi"));
    EXPECT_FALSE(defaults.contains("Veltrin.lastFolder"));
    UserDefaults again(file);
    EXPECT_EQ(again.string("Veltrin.language"), "vi");
    EXPECT_FALSE(again.contains("Veltrin.lastFolder"));
}
