#include "base/PixelBufferPool.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace veltrin;

TEST(PixelBuffer, RowsAre64ByteAlignedWithStride) {
    auto mask = PixelBuffer::create(33, 7, PixelFormat::oneComponent8);
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->bytesPerRow(), 64u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(mask->data()) % 64, 0u);
    EXPECT_EQ(mask->row(1) - mask->row(0), 64);

    auto frame = PixelBuffer::create(1920, 1080, PixelFormat::bgra);
    EXPECT_EQ(frame->bytesPerRow(), 7680u);
    EXPECT_EQ(fourCCString(frame->format()), "BGRA");

    auto nv12 = PixelBuffer::create(5, 3, PixelFormat::nv12);
    ASSERT_EQ(nv12->planeCount(), 2u);
    EXPECT_EQ(nv12->planeWidth(1), 3);
    EXPECT_EQ(nv12->planeHeight(1), 2);

    EXPECT_FALSE(PixelBuffer::create(0, 10, PixelFormat::bgra));
    EXPECT_FALSE(PixelBuffer::create(10, -1, PixelFormat::bgra));
}

TEST(PixelBuffer, AttachmentsAreKeyedAndCopied) {
    auto a = PixelBuffer::create(4, 4, PixelFormat::oneComponent8);
    auto b = PixelBuffer::create(4, 4, PixelFormat::oneComponent8);
    a->setAttachment("Veltrin.directAlpha", true);
    a->setAttachment("Veltrin.keyColor", std::vector<float>{0.f, 1.f, 0.f});
    EXPECT_TRUE(a->boolAttachment("Veltrin.directAlpha"));
    EXPECT_FALSE(a->boolAttachment("Veltrin.keyColor"));
    EXPECT_FALSE(b->attachment("Veltrin.directAlpha"));
    b->copyAttachments(*a);
    EXPECT_TRUE(b->boolAttachment("Veltrin.directAlpha"));
    b->removeAttachment("Veltrin.directAlpha");
    EXPECT_FALSE(b->boolAttachment("Veltrin.directAlpha"));
}

TEST(PixelBufferPool, AllocatesTheMinimumUpFrontAndRecyclesTheSameObject) {
    PixelBufferPool pool(64, 32, PixelFormat::oneComponent8, 3);
    EXPECT_EQ(pool.stats().allocated, 3u);

    PixelBuffer* first = nullptr;
    {
        auto buffer = pool.acquire();
        ASSERT_TRUE(buffer);
        first = buffer.get();
        buffer->setAttachment("Veltrin.directAlpha", true);
        auto second = buffer;  // two holders: returns only after both let go
        buffer.reset();
        EXPECT_EQ(pool.stats().inUse, 1u);
    }
    EXPECT_EQ(pool.stats().inUse, 0u);
    auto again = pool.acquire();
    EXPECT_EQ(again.get(), first);
    EXPECT_FALSE(again->attachment("Veltrin.directAlpha")) << "recycled buffers come back clean";
    EXPECT_EQ(pool.stats().allocated, 3u);
}

TEST(PixelBufferPool, GrowsOnDemandUntilItsMaximumThenRefuses) {
    PixelBufferPool pool(8, 8, PixelFormat::bgra, 1, 2);
    auto a = pool.acquire();
    auto b = pool.acquire();
    auto c = pool.acquire();
    EXPECT_TRUE(a && b);
    EXPECT_FALSE(c);
    EXPECT_EQ(pool.stats().refused, 1u);
    EXPECT_EQ(pool.stats().maxInUse, 2u);
    a.reset();
    EXPECT_TRUE(pool.acquire());
}

TEST(PixelBufferPool, BuffersMayOutliveTheirPool) {
    std::shared_ptr<PixelBuffer> survivor;
    {
        PixelBufferPool pool(16, 16, PixelFormat::twoComponent8, 2);
        survivor = pool.acquire();
    }
    ASSERT_TRUE(survivor);
    survivor->fill(7);
    EXPECT_EQ(survivor->row(15)[31], 7);
    survivor.reset();  // freed, not returned: ASan would flag a use after free
}

TEST(PixelBufferPool, MemoryRunningOutGivesNullAndCostsNoSlot) {
    PixelBuffer::failAllocationsForTesting(1);
    EXPECT_FALSE(PixelBuffer::create(8, 8, PixelFormat::bgra));
    EXPECT_TRUE(PixelBuffer::create(8, 8, PixelFormat::bgra));

    PixelBufferPool pool(8, 8, PixelFormat::bgra, 0, 2);
    PixelBuffer::failAllocationsForTesting(1);
    EXPECT_FALSE(pool.acquire());
    EXPECT_EQ(pool.stats().allocated, 0u);
    auto a = pool.acquire();
    auto b = pool.acquire();
    EXPECT_TRUE(a && b) << "the failed allocation gave its slot back";
    PixelBuffer::failAllocationsForTesting(0);
}
