/*
 * Covers the reading of picture headers and the still image decoder that relies on it. Small
 * helpers build files byte by byte or have ffmpeg make them, so that a header can announce any
 * size without the pixels to match. PictureHeader::read takes the bytes and gives either a format
 * and size or a problem; decodeStillImage takes a path and gives either a buffer or a reason. The
 * decoder also remembers a refused file, which one case checks by swapping the content behind
 * unchanged file times. ffmpeg has to be on the path for these tests.
 */
#include "video/StillImageDecoder.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "base/FileIO.h"
#include "support/BoundedChild.h"
#include "support/TempDir.h"
#include "video/PictureHeader.h"

using namespace veltrin;

namespace {

// Takes numbers so that zero bytes can be written, which would end an ordinary string literal.
std::string bytes(std::initializer_list<int> values) {
    std::string text;
    for (int value : values) text.push_back(char(value));
    return text;
}

// Lowest byte first: 38 in two bytes is 26 00 in hex. A negative size goes in as its 32-bit
// pattern, so -22 becomes EA FF FF FF.
std::string littleEndian(uint64_t value, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text.push_back(char((value >> (8 * i)) & 0xFF));
    return text;
}

// Highest byte first, so 38 in two bytes is 00 26 in hex.
std::string bigEndian(uint64_t value, int count) {
    std::string text;
    for (int i = count - 1; i >= 0; --i) text.push_back(char((value >> (8 * i)) & 0xFF));
    return text;
}

/// A picture made by ffmpeg, as its bytes.
std::string encoded(const test::TempDir& folder, const std::string& name, const std::string& size = "38x22") {
    const auto file = folder.path() / name;
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i 'color=c=white:s=" + size +
                                "' -frames:v 1 '" + file.string() + "'";
    // Thrown rather than reported as a failed expectation, because without the file there would be
    // no bytes to return. The extension of the name decides which format ffmpeg writes.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("ffmpeg could not make " + name);
    return *readFile(file);
}

/// A TIFF header and one directory giving the picture's width and height (and nothing to
/// decode): classic or BigTIFF, either byte order, sizes as SHORT, LONG or LONG8.
std::string tiff(bool little, bool big, int type, uint64_t width, uint64_t height) {
    const auto number = [&](uint64_t value, int count) { return little ? littleEndian(value, count) : bigEndian(value, count); };
    // Type 3 is SHORT, 4 is LONG, and the rest are taken as the 8-byte LONG8.
    const int valueBytes = type == 3 ? 2 : type == 4 ? 4 : 8;
    const int slotBytes = big ? 8 : 4;
    // An entry is tag, type, a count of one and the value, filled up with zeros to the slot. LONG8
    // needs `big`: in a classic file the padding would be 4 - 8, which as a size_t is far too long
    // for a string.
    const auto entry = [&](int tag, uint64_t value) {
        return number(uint64_t(tag), 2) + number(uint64_t(type), 2) + number(1, slotBytes) + number(value, valueBytes) +
               std::string(size_t(slotBytes - valueBytes), '\0');
    };
    std::string file = little ? "II" : "MM";
    if (big) {
        // BigTIFF has the number 43, then its offset size of 8, a zero, and the directory's
        // position, 16, right after this header. The entry count that follows takes 8 bytes.
        file += number(43, 2) + number(8, 2) + number(0, 2) + number(16, 8);
        file += number(2, 8);
    } else {
        // Classic TIFF has the number 42 and the directory at byte 8; its entry count takes 2
        // bytes.
        file += number(42, 2) + number(8, 4);
        file += number(2, 2);
    }
    // Tags 256 and 257 are the width and the height. The zeros added after them also serve as the
    // offset of the next directory, which ends the chain.
    file += entry(256, width) + entry(257, height);
    return file + std::string(16, '\0');
}

/// `jpeg` with 128 kB of application data before its frame header, which announces
/// `width` × `height`.
std::string withLateFrameHeader(std::string jpeg, int width, int height) {
    // Walks the segments from just after the two-byte start marker. The bound keeps the marker and
    // length of a segment inside the string.
    for (size_t at = 2; at + 4 <= jpeg.size();) {
        const auto marker = uint8_t(jpeg[at + 1]);
        // C0 is a baseline frame header and C2 a progressive one. Marker, length and sample
        // precision take 5 bytes, after which come the height and then the width, each in two
        // bytes.
        if (marker == 0xC0 || marker == 0xC2) {
            jpeg.replace(at + 5, 4, bigEndian(uint64_t(height), 2) + bigEndian(uint64_t(width), 2));
            break;
        }
        // A segment's length counts its own two bytes but not the marker's two, hence the added 2.
        at += 2 + size_t(uint8_t(jpeg[at + 2])) * 256 + uint8_t(jpeg[at + 3]);
    }
    // The length FFFF is the largest a segment can have: 65535 less its own 2 bytes leaves 65533
    // of filler. Two such segments take 131074 bytes, and they go in right after the start marker,
    // where a reader has to skip them.
    const std::string application = bytes({0xFF, 0xEF, 0xFF, 0xFF}) + std::string(65533, 'x');
    return jpeg.substr(0, 2) + application + application + jpeg.substr(2);
}

}  // namespace

TEST(PictureHeader, ReadsTheFormatAndSizeOfEveryAcceptedFormatByContent) {
    test::TempDir folder;
    // Each picture is 38x22, so one pair of checks fits them all, and unequal sides would show a
    // swapped width and height. The top-down bitmap stores its height as -22, which has to be read
    // as 22.
    const struct {
        std::string name;
        std::string content;
        PictureHeader::Format format;
    } cases[] = {
        {"png", encoded(folder, "a.png"), PictureHeader::Format::png},
        {"jpeg", encoded(folder, "a.jpg"), PictureHeader::Format::jpeg},
        {"bmp", encoded(folder, "a.bmp"), PictureHeader::Format::bmp},
        {"tiff", encoded(folder, "a.tiff"), PictureHeader::Format::tiff},
        {"webp", encoded(folder, "a.webp"), PictureHeader::Format::webp},
        {"gif", encoded(folder, "a.gif"), PictureHeader::Format::gif},
        {"jpeg, late frame header", withLateFrameHeader(encoded(folder, "b.jpg"), 38, 22), PictureHeader::Format::jpeg},
        {"tiff, big-endian SHORT", tiff(false, false, 3, 38, 22), PictureHeader::Format::tiff},
        {"BigTIFF, LONG8", tiff(true, true, 16, 38, 22), PictureHeader::Format::tiff},
        {"bmp core header", "BM" + std::string(12, '\0') + littleEndian(12, 4) + littleEndian(38, 2) + littleEndian(22, 2),
         PictureHeader::Format::bmp},
        {"bmp top-down", "BM" + std::string(12, '\0') + littleEndian(40, 4) + littleEndian(38, 4) + littleEndian(uint32_t(-22), 4),
         PictureHeader::Format::bmp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PictureHeader header = PictureHeader::read(c.content);
        EXPECT_EQ(header.problem, "");
        EXPECT_EQ(header.format, c.format);
        EXPECT_EQ(header.width, 38);
        EXPECT_EQ(header.height, 22);
    }
    // For this family the format is checked and not the size: the bytes hold a file type box and
    // nothing that gives dimensions.
    EXPECT_EQ(PictureHeader::read(bytes({0, 0, 0, 24}) + "ftypheic" + std::string(12, '\0')).format,
              PictureHeader::Format::heif);
}

TEST(PictureHeader, HeadersCutShortOrPointingOutsideTheFileGiveAProblem) {
    const std::string png = bytes({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0});
    std::string farDirectory = tiff(true, false, 4, 37, 23);
    // Bytes 4 to 7 hold the directory's position, now close to 4 GB in a file of 50 bytes. Adding
    // to it in 32 bits could wrap round, so the check has to allow for that.
    farDirectory.replace(4, 4, littleEndian(0xFFFFFFF0u, 4));
    std::string manyEntries = tiff(true, false, 4, 37, 23);
    // Bytes 8 and 9 hold the entry count. It claims 65535 entries where two are present.
    manyEntries.replace(8, 2, littleEndian(0xFFFF, 2));
    std::string countedSize = tiff(true, false, 4, 37, 23);
    // Byte 14 is the count of the width entry: 8 of header, 2 of entry count, 2 of tag, 2 of type.
    countedSize.replace(14, 4, littleEndian(2, 4));  // two widths: an offset, not a value
    const std::string cases[] = {
        "",
        "P6\n4 4\n255\n",                                                  // a format nobody asked for
        png,                                                               // IHDR cut short
        bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x10, 0x00, 'J'}),                  // a segment longer than the file
        bytes({0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9}),           // picture data before a frame header
        bytes({0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x04, 0x08, 0x01}),           // a frame header too short to hold a size
        farDirectory, manyEntries, countedSize,
        tiff(true, false, 4, 37, 23).substr(0, 12),                        // directory cut short
        "BM" + std::string(12, '\0') + littleEndian(40, 4) + littleEndian(uint32_t(-37), 4) + littleEndian(23, 4),
        "RIFF" + littleEndian(20, 4) + "WEBPVP8Q" + std::string(10, '\0'),
    };
    for (const auto& c : cases) {
        const PictureHeader header = PictureHeader::read(c);
        EXPECT_NE(header.problem, "") << testing::PrintToString(c);
        // A header with a problem must not give a width either, even where part of the size could
        // be read.
        EXPECT_EQ(header.width, 0);
    }
}

// Headers that announce pictures too large to hold are refused before anything is decoded,
// wherever in the file the size is and whatever the file is named. The decoding runs in a
// child held under 1 GB, which a decoder that trusts such a file passes at once.
TEST(StillImageDecoder, PicturesAboveTheCapAreRefusedFromTheirHeaderAtOnce) {
    test::TempDir folder;
    const std::string png = bytes({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                   0, 0, 0x75, 0x30, 0, 0, 0x75, 0x30, 8, 6, 0, 0, 0});  // 30000 x 30000
    const std::string jpeg = bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0, 0, 0xFF, 0xC0, 0, 11, 8, 0x4E, 0x20, 0x4E, 0x20,
                                    3, 0, 0, 0, 0, 0, 0});  // 20000 x 20000 after an APP0 segment
    std::string bmp = bytes({'B', 'M'});
    bmp += std::string(16, '\0');
    // Both sizes are little-endian 32-bit numbers: 30 75 00 00 is 30000, and D0 8A FF FF is
    // -30000, the sign marking rows stored from the top.
    bmp += bytes({0x30, 0x75, 0, 0, 0xD0, 0x8A, 0xFF, 0xFF, 1, 0, 32, 0});  // 30000 wide, 30000 top-down
    std::string bigTiff = tiff(true, false, 4, 16000, 16000);
    bigTiff += std::string(1 << 20, '\0');  // a megabyte of "pixels"
    // The limit holds for each side, so 9000x100 is refused although it has few pixels. The
    // extended WebP header stores each side less one, so 8999 stands for 9000. The TIFF named .png
    // shows that the content decides and not the extension.
    const struct {
        const char* name;
        std::string content;
        const char* size;
    } cases[] = {
        {"huge.png", png, "30000x30000"},
        {"huge.jpg", jpeg, "20000x20000"},
        {"huge.bmp", bmp, "30000x30000"},
        // A real picture whose frame header follows 128 kB of application data.
        {"late.jpg", withLateFrameHeader(encoded(folder, "small.jpg", "64x64"), 30000, 30000), "30000x30000"},
        {"huge.tiff", bigTiff, "16000x16000"},
        {"huge-be.tif", tiff(false, false, 3, 9000, 100), "9000x100"},
        {"huge-big.tif", tiff(true, true, 16, 100, 9000), "100x9000"},
        {"tiff-named.png", tiff(true, false, 4, 16000, 16000), "16000x16000"},
        {"wide.gif", "GIF89a" + littleEndian(9000, 2) + littleEndian(10, 2) + std::string(8, '\0'), "9000x10"},
        {"huge.webp", "RIFF" + littleEndian(30, 4) + "WEBPVP8X" + littleEndian(10, 4) + std::string(4, '\0') +
                          littleEndian(8999, 3) + littleEndian(8999, 3), "9000x9000"},
    };
    // Each stream is a temporary, closed at the end of its statement, so the files are complete
    // before the child starts.
    for (const auto& c : cases) std::ofstream(folder.path() / c.name, std::ios::binary) << c.content;
    const test::ChildOutcome outcome = test::runBoundedChild(
        [&] {
            // Failures are gathered as text, because an expectation failing in the child process
            // would not be counted in this one. The empty string means that all went well.
            std::string problems;
            for (const auto& c : cases) {
                const StillImage image = decodeStillImage(folder.path() / c.name);
                const std::string expected = std::string("picture of ") + c.size + " above 8192x8192";
                // Comparing the whole reason shows that the size came from the header and that the
                // cap caused the refusal, not some later decoding error.
                if (image.buffer || image.reason != expected) problems += std::string(c.name) + ": " + image.reason + "\n";
            }
            return problems;
        },
        int64_t(1) << 30, 30.0);
    EXPECT_TRUE(outcome.finished) << outcome.killedWhy();
    EXPECT_EQ(outcome.problems, "");
}

TEST(StillImageDecoder, ARefusedFileIsNotReadAgainUntilItChanges) {
    test::TempDir folder;
    const auto file = folder.path() / "swapped.png";
    const std::string good = encoded(folder, "good.png", "4x4");
    // A refused picture of exactly the good one's size.
    std::string refusedPicture = tiff(true, false, 4, 16000, 16000);
    // The TIFF takes 50 bytes and is filled up with zeros to the PNG's length. Were it the longer
    // one, the resize would cut it instead.
    ASSERT_LT(refusedPicture.size(), good.size());
    refusedPicture.resize(good.size(), '\0');
    std::ofstream(file, std::ios::binary) << refusedPicture;
    // Taken before the first decode, so that these times can be put back after the content is
    // swapped.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    StillImage image = decodeStillImage(file);
    EXPECT_EQ(image.buffer, nullptr);
    EXPECT_FALSE(image.repeated);

    // The same file (same inode, size and time) now holds a good picture: it is not read.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << good;
    // Truncating keeps the inode but moves the modification time, so both times are set back. The
    // status change time cannot be set this way, so the memory of refusals must not depend on it.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    image = decodeStillImage(file);
    EXPECT_EQ(image.buffer, nullptr);
    EXPECT_TRUE(image.repeated);
    // The remembered reason is given again in full, although the file now holds a 4x4 picture.
    EXPECT_EQ(image.reason, "picture of 16000x16000 above 8192x8192");

    // Touched: read again, and good now.
    const struct timespec later[2] = {before.st_atim, {before.st_mtim.tv_sec + 1, before.st_mtim.tv_nsec}};
    // One second later with size and inode unchanged: the modification time alone has to be enough
    // to have the file read again.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
    image = decodeStillImage(file);
    ASSERT_NE(image.buffer, nullptr) << image.reason;
    EXPECT_EQ(image.buffer->width(), 4);
    EXPECT_FALSE(image.repeated);
}

TEST(StillImageDecoder, WhatIsNotAPictureIsRefusedWithAReason) {
    test::TempDir folder;
    std::ofstream(folder.path() / "empty.png");
    std::ofstream(folder.path() / "text.heic") << "not a picture";
    std::ofstream(folder.path() / "text.gif") << "not a picture";
    // A complete 2x2 picture in a real format, but not one of those accepted; its name does not
    // help it.
    std::ofstream(folder.path() / "netpbm.png") << "P6\n2 2\n255\n" << std::string(12, '\x7f');
    // missing.jpg is left uncreated, so a path that cannot be opened has to give a reason too
    // instead of throwing.
    for (const char* name : {"empty.png", "text.heic", "text.gif", "missing.jpg", "netpbm.png"}) {
        SCOPED_TRACE(name);
        const StillImage image = decodeStillImage(folder.path() / name);
        EXPECT_EQ(image.buffer, nullptr);
        EXPECT_FALSE(image.reason.empty());
    }
    // The path here is the folder itself, which can be opened but holds no picture data.
    EXPECT_EQ(decodeStillImage(folder.path()).reason, "not a regular file");
}
