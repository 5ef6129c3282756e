/*
 * Checks that mask buffers come from a pool tied to one size, which appears with the first
 * successful request and gives way to another when the size changes. Masks already handed out must
 * outlive that change, and a refused size must leave the pool absent but usable.
 */
#include "matte/MaskBufferPool.h"

#include <gtest/gtest.h>

namespace veltrin {
namespace {

TEST(MaskBufferPool, NewSizeReplacesThePoolWhileOldMasksStayReadable) {
    MaskBufferPool masks;
    EXPECT_EQ(masks.pool(), nullptr);

    auto first = masks.make(640, 360);
    auto second = masks.make(640, 360);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->format(), PixelFormat::oneComponent8);
    EXPECT_EQ(first->width(), 640);
    EXPECT_EQ(first->height(), 360);
    const PixelBufferPool* smallPool = masks.pool();
    ASSERT_NE(smallPool, nullptr);
    EXPECT_GE(smallPool->stats().allocated, MaskBufferPool::minimumBufferCount);
    // Written before the size changes, so the last pixel read back later shows that the old
    // storage survived.
    first->fill(77);

    auto large = masks.make(1280, 720);
    ASSERT_TRUE(large);
    EXPECT_EQ(large->width(), 1280);
    EXPECT_EQ(masks.width(), 1280);
    EXPECT_EQ(masks.height(), 720);
    // The old pool is gone; its masks still belong to their holders.
    EXPECT_EQ(first->row(359)[639], 77);
    second->fill(1);
}

TEST(MaskBufferPool, SizesThatCannotBeMadeGiveNothingAndTheNextRequestTriesAgain) {
    MaskBufferPool masks;
    // The last pair has two positive sides, yet 1,048,576 columns are refused too.
    const std::pair<int, int> impossible[] = {{0, 10}, {10, 0}, {-4, 4}, {1 << 20, 2}};
    for (auto [width, height] : impossible) {
        EXPECT_EQ(masks.make(width, height), nullptr) << width << "x" << height;
        EXPECT_EQ(masks.pool(), nullptr);
    }
    auto mask = masks.make(4, 4);
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->width(), 4);
}

}  // namespace
}  // namespace veltrin
