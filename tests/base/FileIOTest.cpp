/*
 * Exercises the file helpers on real files in a temporary folder: atomic writes, bounded reads and
 * copies that keep holes. Each test makes its own TempDir, calls a helper, then checks both the
 * result and what is left on disk, since a failed call must leave existing data whole. Failures
 * come back as a false or empty result, with a text in the optional error argument. The sparse
 * copy test relies on two local helpers, one laying out data between holes and one counting
 * allocated blocks.
 */
#include "base/FileIO.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "support/TempDir.h"

using namespace veltrin;
namespace fs = std::filesystem;

TEST(FileIO, AtomicWriteReplacesTheFileAndLeavesNoTemporary) {
    test::TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    ASSERT_TRUE(writeFileAtomically(file, "old"));
    ASSERT_TRUE(writeFileAtomically(file, "new"));
    EXPECT_EQ(readFile(file), "new");
    // A temporary left beside the target would make this count 2.
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(FileIO, FailedAtomicWriteKeepsTheOldFileWhole) {
    if (geteuid() == 0) {
        // root ignores folder permissions: fail the write by making the target a folder instead
        test::TempDir dir;
        const fs::path target = dir.path() / "busy";
        // A folder cannot be replaced by a regular file, so this write fails even for root.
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
    // Without write permission on the folder no new entry can be created in it, although the file
    // already there stays writable itself.
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    std::string error;
    EXPECT_FALSE(writeFileAtomically(file, "replacement", &error));
    EXPECT_FALSE(error.empty());
    // Write permission must be back before anything in the folder can be deleted again.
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
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here,
    // so a reader that waited would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string error;
    EXPECT_FALSE(readFile(fifo, &error)) << "a FIFO without writer would block an ordinary read";
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    EXPECT_FALSE(readFile("/dev/zero", &error)) << "a device never ends";
    const fs::path link = dir.path() / "link.json";
    // The link itself is harmless to inspect; the refusal has to depend on the type of what it
    // points to.
    fs::create_symlink("/dev/zero", link);
    EXPECT_FALSE(readFile(link));
    EXPECT_FALSE(readFile(dir.path(), &error));

    const fs::path file = dir.path() / "report.ips";
    ASSERT_TRUE(writeFileAtomically(file, "0123456789"));
    // The bound is inclusive: ten bytes pass with a limit of 10 and are refused with 9.
    EXPECT_EQ(readFile(file, nullptr, 10), "0123456789");
    EXPECT_FALSE(readFile(file, &error, 9)) << "larger than the bound";
}

TEST(FileIO, AtomicWriteTakesEveryNameTheFolderTakes) {
    test::TempDir dir;
    // 255 bytes is the longest name common Linux file systems accept, so a temporary named by
    // adding a suffix to such a target name would not fit.
    for (size_t length : {size_t(243), size_t(244), size_t(255)}) {
        const fs::path file = dir.path() / std::string(length, 'n');
        std::string error;
        EXPECT_TRUE(writeFileAtomically(file, "data", &error)) << length << ": " << error;
        EXPECT_EQ(readFile(file), "data") << length;
    }
}

namespace {

// A file of `size` bytes holding `pieces` at their offsets and holes everywhere else.
void writeSparse(const fs::path& file, off_t size, const std::vector<std::pair<off_t, std::string>>& pieces) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    ASSERT_GE(fd, 0);
    // Extending an empty file sets its size without writing data, so ranges no later pwrite
    // touches stay holes where the file system supports them.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    for (const auto& [offset, bytes] : pieces) {
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), ssize_t(bytes.size()));
    }
    ::close(fd);
}

// Returns the space taken on disk in units of 512 bytes, which for a file with holes is less than
// its size suggests, or -1 if stat fails.
blkcnt_t allocatedBlocks(const fs::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? info.st_blocks : -1;
}

}  // namespace

TEST(FileIO, SparseCopyKeepsHolesAndBytes) {
    test::TempDir dir;
    constexpr off_t mib = 1 << 20;
    const std::string block(70000, 'x');  // longer than one read buffer, not block-aligned
    struct Case {
        const char* name;
        off_t size;
        std::vector<std::pair<off_t, std::string>> pieces;
    };
    const Case cases[] = {
        {"empty", 0, {}},
        {"all hole", 16 * mib, {}},
        {"data at both ends and inside", 16 * mib, {{0, "head"}, {5 * mib + 3, block}, {16 * mib - 4, "tail"}}},
        {"no hole", 3 * off_t(block.size()), {{0, block}, {off_t(block.size()), block}, {2 * off_t(block.size()), block}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path from = dir.path() / (std::string(c.name) + ".mov");
        const fs::path to = dir.path() / (std::string(c.name) + "-copy.mov");
        writeSparse(from, c.size, c.pieces);
        std::string error;
        ASSERT_TRUE(copyFileSparse(from, to, &error)) << error;
        // Holes read as zeros, so comparing the full contents also shows that skipped ranges kept
        // their place and length.
        EXPECT_EQ(readFile(to), readFile(from));
        EXPECT_EQ(fs::status(to).permissions(), fs::status(from).permissions());
        // A file system without holes allocates the source in full too; then so may the copy.
        EXPECT_LE(allocatedBlocks(to), allocatedBlocks(from) + 64) << "a copy fills no holes";
    }
    // This file holds no data at all, so more than 64 blocks (32 KiB) means its holes were
    // allocated and the last check would mean nothing.
    if (allocatedBlocks(dir.path() / "all hole.mov") > 64) GTEST_SKIP() << "this file system keeps no holes";
    // The limit is 2 MiB, or 4096 blocks, while the 16 MiB file written in full would take 32768;
    // its real data is only about 70 KB.
    EXPECT_LT(allocatedBlocks(dir.path() / "data at both ends and inside-copy.mov"), 2 * mib / 512);
}

TEST(FileIO, SparseCopyRefusesAnExistingTargetAndNonFiles) {
    test::TempDir dir;
    const fs::path file = dir.path() / "clip.mov";
    const fs::path taken = dir.path() / "taken.mov";
    ASSERT_TRUE(writeFileAtomically(file, "clip"));
    ASSERT_TRUE(writeFileAtomically(taken, "keep"));
    std::string error;
    EXPECT_FALSE(copyFileSparse(file, taken, &error));
    // errno has to survive the return of copyFileSparse, and is read before another file call can
    // change it.
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(readFile(taken), "keep");
    EXPECT_FALSE(copyFileSparse(dir.path(), dir.path() / "folder-copy", &error));
    // A refused source must not leave an empty target behind.
    EXPECT_FALSE(fs::exists(dir.path() / "folder-copy"));
    EXPECT_FALSE(copyFileSparse(dir.path() / "missing.mov", dir.path() / "missing-copy", &error));
    EXPECT_FALSE(fs::exists(dir.path() / "missing-copy"));
}
