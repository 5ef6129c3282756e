#include "video/StillImageDecoder.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/TempDir.h"

using namespace veltrin;

namespace {

std::string bytes(std::initializer_list<int> values) {
    std::string text;
    for (int value : values) text.push_back(char(value));
    return text;
}

}  // namespace

// Headers that announce pictures too large to hold are refused before anything is decoded.
TEST(StillImageDecoder, PicturesAboveTheCapAreRefusedFromTheirHeader) {
    test::TempDir folder;
    const std::string png = bytes({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                   0, 0, 0x75, 0x30, 0, 0, 0x75, 0x30, 8, 6, 0, 0, 0});  // 30000 x 30000
    const std::string jpeg = bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 0, 0, 0xFF, 0xC0, 0, 11, 8, 0x4E, 0x20, 0x4E, 0x20,
                                    3, 0, 0, 0, 0, 0, 0});  // 20000 x 20000 after an APP0 segment
    std::string bmp = bytes({'B', 'M'});
    bmp += std::string(16, '\0');
    bmp += bytes({0x30, 0x75, 0, 0, 0xD0, 0x8A, 0xFF, 0xFF, 1, 0, 32, 0});  // 30000 wide, 30000 top-down
    const struct {
        const char* name;
        std::string content;
    } cases[] = {{"huge.png", png}, {"huge.jpg", jpeg}, {"huge.bmp", bmp}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = folder.path() / c.name;
        std::ofstream(file, std::ios::binary) << c.content;
        const StillImage image = decodeStillImage(file);
        EXPECT_EQ(image.buffer, nullptr);
        EXPECT_NE(image.reason.find("above 8192x8192"), std::string::npos) << image.reason;
    }
}

TEST(StillImageDecoder, WhatIsNotAPictureIsRefusedWithAReason) {
    test::TempDir folder;
    std::ofstream(folder.path() / "empty.png");
    std::ofstream(folder.path() / "text.heic") << "not a picture";
    std::ofstream(folder.path() / "text.gif") << "not a picture";
    for (const char* name : {"empty.png", "text.heic", "text.gif", "missing.jpg"}) {
        SCOPED_TRACE(name);
        const StillImage image = decodeStillImage(folder.path() / name);
        EXPECT_EQ(image.buffer, nullptr);
        EXPECT_FALSE(image.reason.empty());
    }
    EXPECT_EQ(decodeStillImage(folder.path()).reason, "not a regular file");
}
