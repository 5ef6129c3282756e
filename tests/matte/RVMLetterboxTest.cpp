/*
 * Checks the way of a frame into the model and back with values worked out by hand. `fit` gives
 * the picture area, `fill` writes the frame into that area of the input tensor, and `cutMatte`
 * takes the same area out of the model's answer, so both need the same rectangle. `fit`, `gamma`
 * and `cutMatte` keep nothing between calls, while `fill` counts frames and smooths the exposure
 * in its object, so a test that depends on exposure starts with a new letterbox.
 */
#include "matte/RVMLetterbox.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "matte/support/AssistTestSupport.h"
#include "matte/support/VeltrinTestSupport.h"

namespace veltrin {
namespace {

using Rect = RVMLetterbox::Rect;
using test::frameOf;
using test::Pixel;

// Equal channels give a mean luminance of value / 255, whatever weights the channels have.
PixelBufferRef uniform(int width, int height, uint8_t value) {
    return frameOf(width, height, [value](int, int) { return Pixel{value, value, value}; });
}

TEST(RVMLetterbox, FitsTheFrameWithCentredBars) {
    struct Case {
        int fw, fh, mw, mh;
        std::optional<Rect> rect;
    };
    // The smaller of the two scales wins: for 1440 × 1080 that is 720 / 1080, which gives 960 ×
    // 720 and bars of (1280 − 960) / 2 = 160. Sizes are rounded but offsets are cut off, so 437.5
    // becomes 437.
    const Case cases[] = {
        {1920, 1080, 1280, 720, Rect{0, 0, 1280, 720}},
        {1440, 1080, 1280, 720, Rect{160, 0, 960, 720}},
        {1280, 720, 1280, 720, Rect{0, 0, 1280, 720}},
        {1080, 1920, 1280, 720, Rect{437, 0, 405, 720}},  // 1080 × 0.375 = 405, (1280 − 405) / 2 = 437.5
        {0, 720, 1280, 720, std::nullopt},
        {1280, 0, 1280, 720, std::nullopt},
        {1000000, 1, 1280, 720, std::nullopt},  // 0.00128 rounds to no row at all
        {1, 1000000, 1280, 720, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RVMLetterbox::fit(c.fw, c.fh, c.mw, c.mh), c.rect) << c.fw << "x" << c.fh;
    }
    // 2560 × 1 on 1280 × 720: s = 0.5, the row is 0.5 high and rounds away from zero to 1.
    EXPECT_EQ(RVMLetterbox::fit(2560, 1, 1280, 720), (Rect{0, 359, 1280, 1}));
    // 2561 × 1: 0.4998 rounds to 0: nothing to show.
    EXPECT_EQ(RVMLetterbox::fit(2561, 1, 1280, 720), std::nullopt);
}

TEST(RVMLetterbox, GammaLandsTheMeanOnTheBand) {
    struct Case {
        double mean, gamma;
    };
    // Outside the band 0.22 … 0.72 gamma is log(edge) / log(mean): log 0.22 / log 0.10 = 0.6576
    // and log 0.72 / log 0.80 = 1.4722. The result is held within 0.5 … 1.8; a mean of 0.90 would
    // give about 3.1. Zero has no usable logarithm and gets the lower limit.
    for (const Case& c : {Case{0.10, 0.6576}, Case{0.05, 0.5054}, Case{0.80, 1.4722}, Case{0.90, 1.8},
                          Case{0.50, 1.0}, Case{0.22, 1.0}, Case{0.72, 1.0}, Case{0.0, 0.5}}) {
        EXPECT_NEAR(RVMLetterbox::gamma(c.mean), c.gamma, 5e-5) << c.mean;
    }
}

TEST(RVMLetterbox, ProbeRunsEveryTenthFrameAndSmooths) {
    RVMLetterbox letterbox;
    Tensor src;
    const Rect whole{0, 0, 32, 18};
    // Mean 0.10 luminance: 25.5 → use 26 / 255 ≈ 0.102.
    const auto dark = uniform(32, 18, 26);
    const auto grey = uniform(32, 18, 128);
    ASSERT_TRUE(letterbox.fill(*dark, 32, 18, whole, src));
    const double first = RVMLetterbox::gamma(26.0 / 255.0);
    EXPECT_NEAR(letterbox.exposureGamma(), first, 1e-9);  // frame 1 sets it directly
    for (int frame = 2; frame <= 10; ++frame) {
        ASSERT_TRUE(letterbox.fill(*grey, 32, 18, whole, src));
        EXPECT_NEAR(letterbox.exposureGamma(), first, 1e-9) << frame;  // not probed
    }
    ASSERT_TRUE(letterbox.fill(*grey, 32, 18, whole, src));  // frame 11: 30 % new, 70 % old
    // The grey frame's mean of 0.502 lies inside the band, so its own gamma is 1. With a first
    // value of about 0.663 the smoothed one is 0.3 + 0.7 · 0.663 = 0.764.
    EXPECT_NEAR(letterbox.exposureGamma(), 0.3 * 1.0 + 0.7 * first, 1e-9);
    EXPECT_EQ(letterbox.exposureFrames(), 11);
    // The picture went through the gamma table: 128 maps to round((128/255)^g · 255).
    const double g = letterbox.exposureGamma();
    const float expected = float(std::round(std::pow(128.0 / 255.0, g) * 255.0)) / 255.0f;
    EXPECT_FLOAT_EQ(src.values[0], expected);
}

TEST(RVMLetterbox, WritesRGBPlanesWithBlackBars) {
    RVMLetterbox letterbox;
    Tensor src;
    // 24 × 18 on 32 × 18: four black columns each side. Mid-grey overall keeps gamma at 1.
    const auto frame = frameOf(24, 18, [](int x, int) {
        return x == 0 ? Pixel{10, 20, 200} : Pixel{128, 128, 128};
    });
    const auto rect = RVMLetterbox::fit(24, 18, 32, 18);
    ASSERT_EQ(rect, (Rect{4, 0, 24, 18}));
    ASSERT_TRUE(letterbox.fill(*frame, 32, 18, *rect, src));
    EXPECT_EQ(src.shape, (std::vector<int64_t>{1, 3, 18, 32}));
    EXPECT_DOUBLE_EQ(letterbox.exposureGamma(), 1.0);
    const size_t plane = 32 * 18;
    for (int y = 0; y < 18; ++y) {
        // The outermost and innermost column of each bar; a picture shifted by one column would
        // reach 3 or 28.
        for (int x : {0, 3, 28, 31}) {
            for (int p = 0; p < 3; ++p) EXPECT_EQ(src.values[p * plane + y * 32 + x], 0.0f);
        }
        EXPECT_FLOAT_EQ(src.values[0 * plane + y * 32 + 4], 200 / 255.0f);  // R
        EXPECT_FLOAT_EQ(src.values[1 * plane + y * 32 + 4], 20 / 255.0f);   // G
        EXPECT_FLOAT_EQ(src.values[2 * plane + y * 32 + 4], 10 / 255.0f);   // B
        EXPECT_FLOAT_EQ(src.values[0 * plane + y * 32 + 5], 128 / 255.0f);
    }
    // Only BGRA frames are read.
    const auto mask = PixelBuffer::create(24, 18, PixelFormat::oneComponent8);
    EXPECT_FALSE(letterbox.fill(*mask, 32, 18, *rect, src));
}

TEST(RVMLetterbox, CutsThePictureAreaOutOfTheMatte) {
    Tensor pha;
    pha.shape = {1, 1, 4, 8};
    pha.values.assign(32, 0.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Row 1, columns 2 … 5 hold the picture area.
    const float area[] = {0.5f, nan, inf, -inf};
    // 0.5 · 255 = 127.5 rounds to 128. The three values that are not finite become 0, positive
    // infinity included.
    for (int x = 0; x < 4; ++x) pha.values[1 * 8 + 2 + x] = area[x];
    // If the cut began one column too early, this would show up as 255 in the first mask pixel.
    pha.values[1 * 8 + 1] = 1.0f;  // outside

    const auto mask = PixelBuffer::create(4, 1, PixelFormat::oneComponent8);
    ASSERT_TRUE(RVMLetterbox::cutMatte(pha, 8, 4, Rect{2, 1, 4, 1}, *mask));
    EXPECT_EQ(test::rowOf(*mask, 0), (std::vector<uint8_t>{128, 0, 0, 0}));

    // A matte of another size than the model's is refused.
    EXPECT_FALSE(RVMLetterbox::cutMatte(pha, 16, 4, Rect{2, 1, 4, 1}, *mask));
}

}  // namespace
}  // namespace veltrin
