/*
 * Checks how the green key picture is created, kept and replaced on disk, and how a key colour is
 * read back from a mask's attachment. The first test takes the written PNG apart by hand, down to
 * single pixels, with zlib only for checksums and inflating. The other file tests plant content at
 * the picture's path and look at what ensureKeyImage leaves there. Every test that touches the
 * disk creates its PathsRedirect before asking for a path and keeps it until the end.
 */
#include "matte/AppleBackground.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <zlib.h>

#include "base/FileIO.h"
#include "base/Paths.h"
#include "support/TempDir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;

ino_t inodeOf(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Needs four bytes from `at` on; callers check the length first. The uint8_t casts stop bytes of
// 0x80 and above from being sign-extended: 00 00 07 80 gives 1920.
uint32_t bigEndian(const std::string& bytes, size_t at) {
    return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
           uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
}

struct Chunk {
    std::string type, data;
};

/// The chunks of a PNG file, each checked against its CRC; empty when the file is not one.
std::vector<Chunk> pngChunks(const std::string& png) {
    std::vector<Chunk> chunks;
    // compare clamps to the string's end, so input shorter than eight bytes is simply unequal and
    // does not throw.
    if (png.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0) return {};
    // Twelve bytes is the smallest chunk: length, type and CRC of four bytes each, with no data.
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t length = bigEndian(png, at);
        // Must come before the CRC, which reads as many bytes as the file's own length field
        // claims.
        if (at + 12 + length > png.size()) return {};
        const auto* typeAndData = reinterpret_cast<const Bytef*>(png.data() + at + 4);
        // A chunk's CRC covers its type and data but not its length field, hence length + 4.
        if (crc32(crc32(0, nullptr, 0), typeAndData, length + 4) != bigEndian(png, at + 8 + length)) return {};
        chunks.push_back({png.substr(at + 4, 4), png.substr(at + 8, length)});
        at += 12 + length;
    }
    return chunks;
}

// Iteration order is unspecified, so exact comparisons suit folders with a single entry. A missing
// folder throws.
std::vector<fs::path> folderEntries(const fs::path& folder) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path().filename());
    return entries;
}

TEST(AppleBackground, WritesTheGreenPictureOnce) {
    test::PathsRedirect paths;
    const auto location = AppleBackground::ensureKeyImage();
    ASSERT_TRUE(location);
    EXPECT_EQ(*location, Paths::picturesFolder() / "Veltrin" / "Veltrin-nen-xanh.png");

    const auto bytes = readFile(*location);
    ASSERT_TRUE(bytes);
    const auto chunks = pngChunks(*bytes);
    // Stops the test before the indexing below, also when pngChunks gave up and returned nothing.
    // Exactly one IDAT means chunks[2] holds the whole zlib stream.
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[0].type, "IHDR");
    EXPECT_EQ(bigEndian(chunks[0].data, 0), 1920u);
    EXPECT_EQ(bigEndian(chunks[0].data, 4), 1080u);
    EXPECT_EQ(chunks[0].data.substr(8), std::string("\x08\x02\0\0\0", 5));  // 8-bit RGB, no alpha
    EXPECT_EQ(chunks[1].type, "sRGB");
    EXPECT_EQ(chunks[2].type, "IDAT");
    EXPECT_EQ(chunks[3].type, "IEND");
    // Each row is a filter byte plus 5760 colour bytes, 6,221,880 in all. The 0x7f fill is no
    // accepted filter, so a row left unwritten could not pass.
    std::string rows(1080 * (1 + 3 * 1920), '\x7f');
    uLongf size = rows.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(rows.data()), &size,
                         reinterpret_cast<const Bytef*>(chunks[2].data.data()), chunks[2].data.size()),
              Z_OK);
    // uncompress also returns Z_OK for a stream that ends early; only the size it reports back
    // shows that.
    ASSERT_EQ(size, rows.size());
    // Undo the row filters (none, or "up": add the byte above), then every pixel is green.
    const size_t rowSize = 1 + 3 * 1920;
    // The row above the first counts as all zeros in PNG filtering.
    std::vector<uint8_t> above(rowSize - 1, 0), pixels(rowSize - 1);
    for (size_t y = 0; y < 1080; ++y) {
        const uint8_t filter = uint8_t(rows[y * rowSize]);
        ASSERT_TRUE(filter == 0 || filter == 2) << "row " << y;
        for (size_t i = 0; i < pixels.size(); ++i) {
            // Sums wrap modulo 256. A green row under another one, filtered with "up", stores 0
            // and decodes as 0 + 255 = 255.
            pixels[i] = uint8_t(uint8_t(rows[y * rowSize + 1 + i]) + (filter == 2 ? above[i] : 0));
        }
        for (size_t x = 0; x < 1920; ++x) {
            ASSERT_EQ(pixels[3 * x], 0);
            ASSERT_EQ(pixels[3 * x + 1], 255);
            ASSERT_EQ(pixels[3 * x + 2], 0);
        }
        // The next row builds on the decoded bytes, not on the filtered ones.
        above = pixels;
    }

    // A rewrite would produce the same bytes, so content cannot reveal it; a new file moved into
    // place has another inode.
    const ino_t written = inodeOf(*location);
    EXPECT_EQ(AppleBackground::ensureKeyImage(), location);
    EXPECT_EQ(inodeOf(*location), written);  // not written again
    EXPECT_EQ(folderEntries(location->parent_path()), std::vector<fs::path>{"Veltrin-nen-xanh.png"});
}

TEST(AppleBackground, LeavesAnyFileOfTheUserAlone) {
    test::PathsRedirect paths;
    const auto location = AppleBackground::keyImageLocation();
    ASSERT_TRUE(ensureDirectory(location.parent_path()));
    // The user's own picture, whatever it is; a PNG counts as whole when it has its end.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "my own chunks" +
                            std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    for (const std::string& content : {std::string("not a picture at all"), png}) {
        ASSERT_TRUE(writeFileAtomically(location, content));
        EXPECT_EQ(AppleBackground::ensureKeyImage(), location);
        EXPECT_EQ(readFile(location), content);
    }
}

// A picture cut short (an interrupted copy) is never handed to the user as the key picture,
// and a failed write leaves nothing half-written at the path.
TEST(AppleBackground, RewritesACutShortPictureAndNeverLeavesOne) {
    test::PathsRedirect paths;
    const auto location = AppleBackground::keyImageLocation();
    ASSERT_TRUE(ensureDirectory(location.parent_path()));
    // An empty file, and one with the PNG signature but no IEND. Unlike the plain text in the test
    // above, both must be replaced.
    const std::string cutShort[] = {"", std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR and then nothing"};
    for (const std::string& content : cutShort) {
        ASSERT_TRUE(writeFileAtomically(location, content));
        ASSERT_EQ(AppleBackground::ensureKeyImage(), location);
        const auto rewritten = readFile(location);
        ASSERT_TRUE(rewritten);
        // The planted contents are 0 and 29 bytes long, so neither can pass for the rewritten
        // picture.
        EXPECT_GT(rewritten->size(), 100u);
        // The closing chunk has no data: its type sits between four length bytes and four CRC
        // bytes, eight from the end.
        EXPECT_EQ(rewritten->substr(rewritten->size() - 8, 4), "IEND");
    }

    // The folder cannot be made (a file stands in its place): nothing, and no file anywhere.
    fs::remove_all(location.parent_path());
    ASSERT_TRUE(writeFileAtomically(location.parent_path(), "in the way"));
    EXPECT_FALSE(AppleBackground::ensureKeyImage());
    // The one entry is the blocking file itself, so the failed attempt left no temporary file
    // beside it.
    EXPECT_EQ(folderEntries(Paths::picturesFolder()), std::vector<fs::path>{"Veltrin"});
}

TEST(AppleBackground, ReadsTheKeyColourOnlyFromThreeNumbers) {
    auto mask = PixelBuffer::create(4, 4, PixelFormat::oneComponent8);
    EXPECT_FALSE(AppleBackground::keyColor(*mask));
    // Lists of two, four and no floats, then a double, a string and a bool: both the type and the
    // count must match.
    const std::vector<AttachmentValue> refused{std::vector<float>{0.0f, 1.0f}, std::vector<float>{0, 1, 0, 1},
                                               std::vector<float>{}, 1.0, std::string("0,1,0"), true};
    for (const auto& value : refused) {
        mask->setAttachment(AppleBackground::keyAttachment, value);
        EXPECT_FALSE(AppleBackground::keyColor(*mask));
    }
    mask->setAttachment(AppleBackground::keyAttachment, std::vector<float>{0.1f, 0.9f, 0.2f});
    EXPECT_EQ(AppleBackground::keyColor(*mask), (KeyColor{0.1f, 0.9f, 0.2f}));
}

}  // namespace
}  // namespace veltrin
