/*
 * Feeds drawn frames to a segmenter that marks what differs from a still background, then checks
 * the instance labels it hands out. One segmenter sees thirty empty frames before the blocks
 * appear, since its answer depends on the frames before. Blocks are drawn in frame pixels but
 * measured on the smaller mask, so their coordinates are scaled first. The last test builds
 * LabelledInstances directly, without a segmenter.
 */
#include "matte/BackgroundSubtractionSegmenter.h"

#include <gtest/gtest.h>

#include "i18n/Localization.h"

#include "matte/LabelledInstances.h"

namespace veltrin {
namespace {

/// A still, textured background with solid grey blocks drawn over it.
PixelBufferRef sceneFrame(const std::vector<std::array<int, 4>>& blocks) {
    auto frame = PixelBuffer::create(640, 360, PixelFormat::bgra);
    for (int y = 0; y < frame->height(); ++y) {
        uint8_t* row = frame->row(y);
        for (int x = 0; x < frame->width(); ++x) {
            // A checkerboard of 16-pixel squares alternating between 40 and 70.
            const uint8_t value = uint8_t(40 + ((x / 16 + y / 16) % 2) * 30);
            row[4 * x + 0] = value;
            row[4 * x + 1] = uint8_t(value + 10);
            row[4 * x + 2] = uint8_t(value + 20);
            row[4 * x + 3] = 255;
        }
    }
    for (const auto& [bx, by, bw, bh] : blocks) {
        for (int y = by; y < by + bh; ++y) {
            for (int x = bx; x < bx + bw; ++x) {
                uint8_t* pixel = frame->row(y) + 4 * x;
                // At least 90 levels above the background in each colour channel. Blocks are not
                // clipped, so they must lie inside the frame.
                pixel[0] = 220, pixel[1] = 200, pixel[2] = 180;
            }
        }
    }
    return frame;
}

// The end coordinates are exclusive, and the rectangle must not be empty or the division is 0 / 0.
double onFraction(const PixelBuffer& mask, int x0, int y0, int x1, int y1) {
    size_t on = 0, all = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x, ++all) on += mask.row(y)[x] >= 128;
    }
    return double(on) / double(all);
}

TEST(BackgroundSubtractionSegmenter, findsWhatMovesIntoAStillPictureAsSeparateInstances) {
    BackgroundSubtractionSegmenter segmenter;
    const SegmentationRequest request{true, InstanceSubject::foreground};
    auto empty = sceneFrame({});
    for (int i = 0; i < 30; ++i) {
        auto result = segmenter.segment(*empty, request);
        ASSERT_FALSE(result.error);
        ASSERT_TRUE(result.personMask);
        // Holds from the very first frame, when there is no earlier picture to compare with.
        EXPECT_EQ(onFraction(*result.personMask, 0, 0, result.personMask->width(), result.personMask->height()), 0.0)
            << "frame " << i;
    }
    // Two blocks walk in: both are found, apart from each other, and nothing else is.
    auto result = segmenter.segment(*sceneFrame({{100, 100, 80, 160}, {400, 60, 120, 120}}), request);
    ASSERT_FALSE(result.error);
    const PixelBuffer& mask = *result.personMask;
    EXPECT_EQ(mask.width(), 384);  // the balanced working long side
    EXPECT_EQ(mask.height(), 216);
    // Frame to mask is a factor of 0.6: 640 becomes 384 and 360 becomes 216.
    const double s = 384.0 / 640.0;
    // Measured 10 frame pixels inside the block's edges, so a slightly ragged outline does not
    // count against it.
    EXPECT_GE(onFraction(mask, int(110 * s), int(110 * s), int(170 * s), int(250 * s)), 0.95);
    EXPECT_GE(onFraction(mask, int(410 * s), int(70 * s), int(510 * s), int(170 * s)), 0.95);
    // The lower block ends at frame row 260; from row 280 down only background remains.
    EXPECT_LE(onFraction(mask, 0, int(280 * s), mask.width(), mask.height()), 0.01);
    ASSERT_TRUE(result.instances);
    EXPECT_EQ(result.instances->allInstances(), (std::set<int>{1, 2}));
    auto scaled = result.instances->scaledMask({1, 2});
    ASSERT_TRUE(scaled);
    // scaledMask answers at the frame's size, not at the 384 × 216 of the working mask.
    EXPECT_EQ(scaled->width(), 640);
    EXPECT_EQ(scaled->height(), 360);
}

TEST(BackgroundSubtractionSegmenter, refusesOtherFormatsAndNamesItsCondition) {
    BackgroundSubtractionSegmenter segmenter;
    auto gray = PixelBuffer::create(64, 64, PixelFormat::oneComponent8);
    EXPECT_TRUE(segmenter.segment(*gray, {}).error);
    // Both sides go through the same lookup, so the test does not depend on the language in use.
    EXPECT_EQ(segmenter.backendName(), Localization::shared().string("Trừ nền (chỉ với camera đứng yên)"));
}

TEST(LabelledInstances, handsOutChosenUnionsAndRefusesUnknownIndices) {
    // Labels 1 and 2 on a 4 × 2 picture of a 8 × 4 frame; label 3 is not an instance.
    LabelledInstances instances({1, 1, 0, 2, 0, 3, 0, 2}, 4, 2, {1, 2}, 8, 4);
    auto one = instances.mask({1});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->row(0)[0], 255);
    EXPECT_EQ(one->row(0)[3], 0);
    EXPECT_EQ(one->row(1)[1], 0);  // label 3 reads as background
    // An index outside the instance set gives no mask at all, not an empty one, even though label
    // 3 occurs in the picture.
    EXPECT_FALSE(instances.mask({3}));
    // One unknown index refuses the whole union, although 1 is valid.
    EXPECT_FALSE(instances.scaledMask({1, 7}));
    auto scaled = instances.scaledMask({1, 2});
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled->width(), 8);
    EXPECT_EQ(scaled->height(), 4);
    // Labels that do not fit the size make an empty set rather than reading past the end.
    LabelledInstances broken({1, 2}, 4, 2, {1, 2}, 8, 4);
    // Two labels were given where 4 × 2 needs eight.
    EXPECT_TRUE(broken.allInstances().empty());
}

}  // namespace
}  // namespace veltrin
