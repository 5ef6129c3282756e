#include "matte/AppleBackground.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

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
    const cv::Mat picture =
        cv::imdecode(std::vector<uchar>(bytes->begin(), bytes->end()), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(picture.type(), CV_8UC3);  // RGB, no alpha
    EXPECT_EQ(picture.cols, 1920);
    EXPECT_EQ(picture.rows, 1080);
    cv::Mat notGreen;
    cv::inRange(picture, cv::Scalar(0, 255, 0), cv::Scalar(0, 255, 0), notGreen);
    EXPECT_EQ(cv::countNonZero(notGreen), 1920 * 1080);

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
    const std::string cutShort[] = {"", std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR and then nothing"};
    for (const std::string& content : cutShort) {
        ASSERT_TRUE(writeFileAtomically(location, content));
        ASSERT_EQ(AppleBackground::ensureKeyImage(), location);
        const auto rewritten = readFile(location);
        ASSERT_TRUE(rewritten);
        EXPECT_GT(rewritten->size(), 100u);
        EXPECT_EQ(rewritten->substr(rewritten->size() - 8, 4), "IEND");
    }

    // The folder cannot be made (a file stands in its place): nothing, and no file anywhere.
    fs::remove_all(location.parent_path());
    ASSERT_TRUE(writeFileAtomically(location.parent_path(), "in the way"));
    EXPECT_FALSE(AppleBackground::ensureKeyImage());
    EXPECT_EQ(folderEntries(Paths::picturesFolder()), std::vector<fs::path>{"Veltrin"});
}

TEST(AppleBackground, ReadsTheKeyColourOnlyFromThreeNumbers) {
    auto mask = PixelBuffer::create(4, 4, PixelFormat::oneComponent8);
    EXPECT_FALSE(AppleBackground::keyColor(*mask));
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
