/*
 * Checks the pictures the benchmark leaves as evidence, by writing them into a temporary folder
 * and reading them back, and the error figure that compares a keyed picture with its camera frame.
 * Small flat pictures from bgra() and filled() make the expected bytes easy to work out by hand.
 * Greymaps are compared byte by byte; composites are JPEG files and get a small tolerance. Input a
 * writer cannot use must leave no file, so several checks look for absence.
 */
#include "testmodes/FrameDumps.h"

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include "base/FileIO.h"
#include "matte/PictureCodecs.h"
#include "support/TempDir.h"

using namespace veltrin;
using veltrin::test::TempDir;

namespace {

PixelBufferRef filled(int width, int height, PixelFormat format, uint8_t value) {
    auto buffer = PixelBuffer::create(width, height, format);
    buffer->fill(value);
    return buffer;
}

/// BGRA picture with every pixel (b, g, r, a).
PixelBufferRef bgra(int width, int height, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
    // Colours are given as stored, without premultiplying, so a test can also build pixels whose
    // colour exceeds their alpha. Rows are reached through row(y), which assumes nothing about
    // padding between them.
    auto buffer = PixelBuffer::create(width, height, PixelFormat::bgra);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = buffer->row(y) + 4 * x;
            p[0] = b, p[1] = g, p[2] = r, p[3] = a;
        }
    }
    return buffer;
}

// OpenCV takes the row first, this helper x first. The three channels come in the order blue,
// green, red, as in bgra().
cv::Vec3b pixelAt(const cv::Mat& picture, int x, int y) { return picture.at<cv::Vec3b>(y, x); }

}  // namespace

TEST(FrameDumps, PGMsAreReducedToAtMost480ColumnsAndNeverToNoRow) {
    struct Case { int width, height; std::string header; };
    // The height follows the width by integer division: 1080 · 480 / 1920 = 270. For 2000×3 it is
    // 3 · 480 / 2000 = 0, which is raised to 1. A picture narrower than 480 is not enlarged.
    const Case cases[] = {
        {1920, 1080, "P5\n480 270\n255\n"},
        {320, 240, "P5\n320 240\n255\n"},
        {1000, 1, "P5\n480 1\n255\n"},
        {2000, 3, "P5\n480 1\n255\n"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        auto mask = PixelBuffer::create(c.width, c.height, PixelFormat::oneComponent8);
        for (int y = 0; y < c.height; ++y) {
            // Neighbours differ in both directions, so a sample taken one column or one row off
            // shows up.
            for (int x = 0; x < c.width; ++x) mask->row(y)[x] = uint8_t(x + 7 * y);
        }
        const auto file = dir.path() / "m.pgm";
        MatteBench::writeMaskPGM(*mask, file);
        const auto data = readFile(file);
        ASSERT_TRUE(data);
        // The pixel offsets below start right after the header, so a header of another length must
        // end the test here.
        ASSERT_EQ(data->substr(0, c.header.size()), c.header);
        const int w = std::min(c.width, 480);
        const int h = std::max(1, c.height * w / c.width);
        ASSERT_EQ(data->size(), c.header.size() + size_t(w * h)) << c.width;
        // Nearest sample at the centre of each output cell.
        for (int y : {0, h - 1}) {
            // For 2000×3 reduced to one row this gives (0 + 1) / 1 = 1, the middle row.
            const int sy = std::min((y * c.height + c.height / 2) / h, c.height - 1);
            for (int x : {0, 1, w / 2, w - 1}) {
                // At 1920 columns the first output pixel reads column (0 + 960) / 480 = 2, inside
                // its cell of four, not column 0.
                const int sx = std::min((x * c.width + c.width / 2) / w, c.width - 1);
                EXPECT_EQ(uint8_t((*data)[c.header.size() + size_t(y * w + x)]), mask->row(sy)[sx]);
            }
        }
    }
}

// The 8×4 picture must give 32 bytes of 200; any of the colours 1, 2 or 3 would mean that the
// wrong byte was read.
TEST(FrameDumps, AlphaDumpReadsTheFourthByteAndEachWriterOnlyItsFormat) {
    TempDir dir;
    const auto keyed = bgra(8, 4, 1, 2, 3, 200);
    MatteBench::writeAlphaPGM(*keyed, dir.path() / "a.pgm");
    EXPECT_EQ(readFile(dir.path() / "a.pgm"), "P5\n8 4\n255\n" + std::string(32, char(200)));

    // A picture of the other format, or a folder that does not exist, leaves nothing behind: the
    // writer does not create the missing folder either.
    MatteBench::writeMaskPGM(*keyed, dir.path() / "wrong1.pgm");
    MatteBench::writeAlphaPGM(*filled(8, 4, PixelFormat::oneComponent8, 9), dir.path() / "wrong2.pgm");
    MatteBench::writeMaskPGM(*filled(8, 4, PixelFormat::oneComponent8, 9), dir.path() / "no" / "folder.pgm");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "wrong1.pgm"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "wrong2.pgm"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "no"));
}

TEST(FrameDumps, CompositeShowsCameraLeftAndKeyedPictureOverTheBackgroundRight) {
    TempDir dir;
    // Each half of the composite is the 96×48 picture at half size, 48×24, so the right half
    // starts at column 48. The camera's alpha of 0 must not matter.
    const auto camera = bgra(96, 48, 40, 120, 200, 0);
    const auto file = dir.path() / "c.jpg";
    struct Case {
        PixelBufferRef keyed;
        std::optional<float> background;
        cv::Vec3b topLeftOfRight, nextCellOfRight;
        // Columns 23 and 24 of the right half: the checkerboard's 12-texel cells change
        // there, on a boundary of the encoder's 8 x 8 blocks, so both come out exact.
        cv::Vec3b secondCellEnd, thirdCellStart;
    };
    // The background is weighted by 1 − alpha and added to the colour as it stands. In the row
    // with 250 at alpha 0 over 200, the sum of 450 has to end at 255.
    const Case cases[] = {
        {bgra(96, 48, 40, 120, 200, 255), std::nullopt, {40, 120, 200}, {40, 120, 200}, {40, 120, 200}, {40, 120, 200}},  // opaque: the picture
        {bgra(96, 48, 0, 0, 0, 0), std::nullopt, {90, 90, 90}, {160, 160, 160}, {160, 160, 160}, {90, 90, 90}},  // clear: the checkerboard
        {bgra(96, 48, 0, 0, 0, 0), 0.0f, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
        {bgra(96, 48, 0, 0, 0, 0), 255.0f, {255, 255, 255}, {255, 255, 255}, {255, 255, 255}, {255, 255, 255}},
        // Not premultiplied: colour above alpha is capped, not wrapped round.
        {bgra(96, 48, 250, 250, 250, 0), 200.0f, {255, 255, 255}, {255, 255, 255}, {255, 255, 255}, {255, 255, 255}},
        // A background below black stays black.
        {bgra(96, 48, 0, 0, 0, 0), -500.0f, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        // Without this, a call that writes nothing would pass on the picture of the row before.
        std::filesystem::remove(file);
        MatteBench::writeComposite(*c.keyed, *camera, file, c.background);
        const cv::Mat picture = PictureCodecs::read(file, cv::IMREAD_COLOR);
        ASSERT_EQ(picture.cols, 96);
        ASSERT_EQ(picture.rows, 24);
        // Allows three levels per channel for JPEG loss. The pixels are widened to int first,
        // because subtracting bytes in OpenCV stops at 0 and would hide negative differences.
        auto near = [](cv::Vec3b a, cv::Vec3b b) { return cv::norm(cv::Vec3i(a) - cv::Vec3i(b), cv::NORM_INF) <= 3; };
        EXPECT_TRUE(near(pixelAt(picture, 5, 5), {40, 120, 200}));
        EXPECT_TRUE(near(pixelAt(picture, 48 + 5, 5), c.topLeftOfRight)) << pixelAt(picture, 53, 5);
        // Columns 5, 18, 23 and 24 of the right half fall in checkerboard cells 0, 1, 1 and 2,
        // hence dark, light, light, dark for a clear picture.
        EXPECT_TRUE(near(pixelAt(picture, 48 + 18, 5), c.nextCellOfRight)) << pixelAt(picture, 66, 5);
        EXPECT_TRUE(near(pixelAt(picture, 48 + 23, 5), c.secondCellEnd)) << pixelAt(picture, 71, 5);
        EXPECT_TRUE(near(pixelAt(picture, 48 + 24, 5), c.thirdCellStart)) << pixelAt(picture, 72, 5);
    }
}

// Halving 1281×721 gives 640×360, and two such halves side by side are 1280×360.
TEST(FrameDumps, CompositeDropsTheOddEdgeAndRefusesUnusablePictures) {
    TempDir dir;
    const auto odd = bgra(1281, 721, 1, 2, 3, 255);
    MatteBench::writeComposite(*odd, *odd, dir.path() / "odd.jpg");
    const cv::Mat picture = PictureCodecs::read(dir.path() / "odd.jpg", cv::IMREAD_COLOR);
    EXPECT_EQ(picture.cols, 1280);
    EXPECT_EQ(picture.rows, 360);

    // One pixel halves to zero, so neither of these can give a picture. The next two calls fail
    // for other reasons: unequal heights, and a mask in place of a keyed picture.
    const auto narrow = bgra(1, 40, 1, 2, 3, 255);
    const auto flat = bgra(40, 1, 1, 2, 3, 255);
    MatteBench::writeComposite(*narrow, *narrow, dir.path() / "narrow.jpg");
    MatteBench::writeComposite(*flat, *flat, dir.path() / "flat.jpg");
    MatteBench::writeComposite(*bgra(8, 8, 0, 0, 0, 0), *bgra(8, 10, 0, 0, 0, 0), dir.path() / "sizes.jpg");
    MatteBench::writeComposite(*filled(8, 8, PixelFormat::oneComponent8, 0), *bgra(8, 8, 0, 0, 0, 0),
                               dir.path() / "mask.jpg");
    for (const char* name : {"narrow.jpg", "flat.jpg", "sizes.jpg", "mask.jpg"}) {
        EXPECT_FALSE(std::filesystem::exists(dir.path() / name)) << name;
    }
}

// Measures how far a keyed picture laid over its own camera frame strays from it. max takes in
// solid pixels too, while edgeSum and edgeCount cover those with partial alpha.
TEST(FrameDumps, OverlayErrorComparesThePremultipliedColourWithTheCamera) {
    using E = MatteBench::OverlayError;
    const auto camera = bgra(4, 2, 200, 200, 200, 0);
    // |o − α/255·k| with k = 200, α = 128: |100 − 100.39| for the exact key, |150 − 100.39| for a wrong one.
    const double exact = std::abs(100.0 - 128.0 / 255.0 * 200.0);
    const double wrong = std::abs(150.0 - 128.0 / 255.0 * 200.0);
    struct Case { PixelBufferRef keyed; E expected; };
    // A 4×2 picture has 8 pixels, so with alpha 128 all 8 count as edge. A pixel counts by its
    // worst channel: green alone at 150 gives the full error. Pictures of unequal size give zeros,
    // not a partial comparison.
    const Case cases[] = {
        {bgra(4, 2, 200, 200, 200, 255), {0, 0, 0}},
        {bgra(4, 2, 0, 0, 0, 0), {0, 0, 0}},
        {bgra(4, 2, 100, 100, 100, 128), {exact, 8 * exact, 8}},
        {bgra(4, 2, 100, 150, 100, 128), {wrong, 8 * wrong, 8}},
        {bgra(4, 2, 0, 0, 0, 255), {200, 0, 0}},  // solid but black: counted in max only
        {bgra(4, 3, 0, 0, 0, 128), {0, 0, 0}},    // sizes differ
    };
    for (const Case& c : cases) {
        const E error = MatteBench::overlayError(*c.keyed, *camera);
        EXPECT_NEAR(error.max, c.expected.max, 1e-9);
        EXPECT_NEAR(error.edgeSum, c.expected.edgeSum, 1e-9);
        EXPECT_EQ(error.edgeCount, c.expected.edgeCount);
    }
}
