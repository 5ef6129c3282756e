#include "base/FileIO.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/TempDir.h"

using namespace veltrin;
namespace fs = std::filesystem;

TEST(FileIO, AtomicWriteReplacesTheFileAndLeavesNoTemporary) {
    test::TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    ASSERT_TRUE(writeFileAtomically(file, "old"));
    ASSERT_TRUE(writeFileAtomically(file, "new"));
    EXPECT_EQ(readFile(file), "new");
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(FileIO, FailedAtomicWriteKeepsTheOldFileWhole) {
    if (geteuid() == 0) {
        // root ignores folder permissions: fail the write by making the target a folder instead
        test::TempDir dir;
        const fs::path target = dir.path() / "busy";
        fs::create_directory(target);
        fs::path inner = target / "keep.txt";
        ASSERT_TRUE(writeFileAtomically(inner, "precious"));
        std::string error;
        EXPECT_FALSE(writeFileAtomically(target, "replacement", &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(readFile(inner), "precious");
        size_t entries = 0;
        for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
        EXPECT_EQ(entries, 1u) << "the temporary file was removed";
        return;
    }
    test::TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    ASSERT_TRUE(writeFileAtomically(file, "precious"));
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    std::string error;
    EXPECT_FALSE(writeFileAtomically(file, "replacement", &error));
    EXPECT_FALSE(error.empty());
    fs::permissions(dir.path(), fs::perms::owner_all);
    EXPECT_EQ(readFile(file), "precious");
}

TEST(FileIO, MissingFolderAndMissingFileAreReportedNotThrown) {
    test::TempDir dir;
    std::string error;
    EXPECT_FALSE(writeFileAtomically(dir.path() / "no" / "such" / "file", "x", &error));
    EXPECT_NE(error.find("temporary"), std::string::npos);
    EXPECT_FALSE(readFile(dir.path() / "absent", &error));
    EXPECT_TRUE(ensureDirectory(dir.path() / "a" / "b"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b"));
}

TEST(FileIO, OnlyRegularFilesAreReadAndNeverWaitedFor) {
    test::TempDir dir;
    const fs::path fifo = dir.path() / "settings.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string error;
    EXPECT_FALSE(readFile(fifo, &error)) << "a FIFO without writer would block an ordinary read";
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    EXPECT_FALSE(readFile("/dev/zero", &error)) << "a device never ends";
    const fs::path link = dir.path() / "link.json";
    fs::create_symlink("/dev/zero", link);
    EXPECT_FALSE(readFile(link));
    EXPECT_FALSE(readFile(dir.path(), &error));

    const fs::path file = dir.path() / "report.ips";
    ASSERT_TRUE(writeFileAtomically(file, "0123456789"));
    EXPECT_EQ(readFile(file, nullptr, 10), "0123456789");
    EXPECT_FALSE(readFile(file, &error, 9)) << "larger than the bound";
}

TEST(FileIO, AtomicWriteTakesEveryNameTheFolderTakes) {
    test::TempDir dir;
    for (size_t length : {size_t(243), size_t(244), size_t(255)}) {
        const fs::path file = dir.path() / std::string(length, 'n');
        std::string error;
        EXPECT_TRUE(writeFileAtomically(file, "data", &error)) << length << ": " << error;
        EXPECT_EQ(readFile(file), "data") << length;
    }
}
