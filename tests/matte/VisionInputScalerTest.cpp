/*
 * Checks how frames are shrunk so that their longer side fits a limit, keeping the proportions and
 * giving even sides. Each size is tested twice, through the static targetSize and through the
 * buffer that scaled returns. The scaler keeps a pool between calls, so the tests also look at
 * when that pool exists and what size it has.
 */
#include "matte/VisionInputScaler.h"

#include <gtest/gtest.h>

namespace veltrin {
namespace {

PixelBufferRef colouredFrame(int width, int height) {
    auto frame = PixelBuffer::create(width, height, PixelFormat::bgra);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* pixel = frame->row(y) + 4 * x;
            pixel[0] = 10, pixel[1] = 20, pixel[2] = 30, pixel[3] = 255;
        }
    }
    return frame;
}

TEST(VisionInputScaler, scalesToTheLongSideWithEvenSidesOfAtLeastTwo) {
    struct Case {
        int width, height, longSide, expectedWidth, expectedHeight;
    };
    // For 1000 × 337 at 512 the short side is 337 · 0.512 = 172.5, which becomes the even 172. For
    // 4000 × 2 it would be 0.26 and is held at 2. The last case is portrait, so the height is the
    // side that is limited.
    const Case cases[] = {
        {1280, 720, 1024, 1024, 576}, {1920, 1080, 1280, 1280, 720}, {1000, 337, 512, 512, 172},
        {4000, 2, 512, 512, 2},       {720, 1280, 512, 288, 512},
    };
    // One scaler serves every case, so its pool has to change size between them.
    VisionInputScaler scaler;
    for (const Case& c : cases) {
        EXPECT_EQ(VisionInputScaler::targetSize(c.width, c.height, c.longSide),
                  std::make_pair(c.expectedWidth, c.expectedHeight))
            << c.width << "x" << c.height;
        auto frame = colouredFrame(c.width, c.height);
        auto scaled = scaler.scaled(frame, c.longSide);
        ASSERT_TRUE(scaled);
        EXPECT_NE(scaled, frame);
        EXPECT_EQ(scaled->width(), c.expectedWidth);
        EXPECT_EQ(scaled->height(), c.expectedHeight);
        EXPECT_EQ(scaled->row(scaled->height() - 1)[4 * (scaled->width() - 1) + 2], 30);
        // The pool follows the working size.
        EXPECT_EQ(scaler.poolWidth(), c.expectedWidth);
        EXPECT_EQ(scaler.pool()->height(), c.expectedHeight);
    }
}

TEST(VisionInputScaler, usesAFrameNoLargerThanTheLongSideAsItIs) {
    VisionInputScaler scaler;
    auto frame = colouredFrame(1280, 720);
    EXPECT_EQ(scaler.scaled(frame, 1280), frame);
    EXPECT_EQ(scaler.scaled(frame, 1920), frame);
    // The limit is inclusive: at 1280 and above the same buffer comes back, and no pool is
    // created.
    EXPECT_EQ(scaler.pool(), nullptr);
}

TEST(VisionInputScaler, givesNothingForFramesItCannotRead) {
    VisionInputScaler scaler;
    EXPECT_FALSE(scaler.scaled(nullptr, 512));
    EXPECT_FALSE(scaler.scaled(PixelBuffer::create(1280, 720, PixelFormat::oneComponent8), 512));
    EXPECT_FALSE(scaler.scaled(colouredFrame(1280, 720), 0));
}

}  // namespace
}  // namespace veltrin
