/*
 * Checks pixel buffers first on their own, for layout, attachments and refused sizes, then as lent
 * out by a pool. The pool hands out shared pointers and a buffer goes back when its last strong
 * holder lets go, so the tests steer the pool by resetting pointers and read the effect from
 * stats(). Later tests drop the pool, the buffer and weak references in varying orders, and lend
 * from several threads at once. Forced allocation failures are set through a static call rather
 * than per pool, so the last test clears them before it ends.
 */
#include "base/PixelBufferPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace veltrin;

TEST(PixelBuffer, RowsAre64ByteAlignedWithStride) {
    // 33 one-byte pixels need 33 bytes; the stride rounds that up to the next multiple of 64, so
    // row 1 starts 64 bytes after row 0.
    auto mask = PixelBuffer::create(33, 7, PixelFormat::oneComponent8);
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->bytesPerRow(), 64u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(mask->data()) % 64, 0u);
    EXPECT_EQ(mask->row(1) - mask->row(0), 64);

    // 1920 pixels of 4 bytes make 7680 bytes, already 120 times 64, so no padding is added.
    auto frame = PixelBuffer::create(1920, 1080, PixelFormat::bgra);
    EXPECT_EQ(frame->bytesPerRow(), 7680u);
    EXPECT_EQ(fourCCString(frame->format()), "BGRA");

    // The second plane halves both sides and rounds up: 5 x 3 becomes 3 x 2, so an odd last column
    // and row still have chroma samples.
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
    // The key is present but holds floats, so reading it as a bool gives false rather than a
    // conversion.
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

    // Keeps only the address for the later comparison; a shared pointer here would hold the buffer
    // out of the pool.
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
    // Two other buffers are free as well, yet the one just returned is lent again.
    auto again = pool.acquire();
    EXPECT_EQ(again.get(), first);
    EXPECT_FALSE(again->attachment("Veltrin.directAlpha")) << "recycled buffers come back clean";
    EXPECT_EQ(pool.stats().allocated, 3u);
}

TEST(PixelBufferPool, GrowsOnDemandUntilItsMaximumThenRefuses) {
    // Minimum 1, maximum 2: the second acquire() has to allocate, and the third finds no slot and
    // returns null.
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
    // Row 15, byte 31 is the last pixel byte of a 16 x 16 image at 2 bytes per pixel, so the check
    // reaches the far end of the memory.
    EXPECT_EQ(survivor->row(15)[31], 7);
    survivor.reset();  // freed, not returned: ASan would flag a use after free
}

TEST(PixelBufferPool, WeakReferencesExpireWhenTheBufferReturnsEvenIfLentAgain) {
    // With one buffer at most, each lend reuses the same object, so a weak reference from an
    // earlier lend would show up if it came alive again.
    PixelBufferPool pool(8, 8, PixelFormat::bgra, 1, 1);
    std::vector<std::weak_ptr<PixelBuffer>> earlier;  // kept past each return, as a prefetch does
    const PixelBuffer* only = nullptr;
    for (int lend = 0; lend < 3; ++lend) {
        auto buffer = pool.acquire();
        ASSERT_TRUE(buffer) << "a weak reference must not keep the buffer out of the pool";
        if (!only) only = buffer.get();
        EXPECT_EQ(buffer.get(), only);
        for (const auto& weak : earlier) {
            EXPECT_TRUE(weak.expired()) << "lend " << lend;
        }
        earlier.push_back(buffer);
        EXPECT_EQ(earlier.back().lock(), buffer);
    }
    EXPECT_EQ(pool.stats().inUse, 0u);
    EXPECT_EQ(pool.stats().allocated, 1u);
}

TEST(PixelBufferPool, PoolBufferAndWeakReferenceMayBeDroppedInAnyOrder) {
    // Whichever goes last frees what is left: the sanitizers flag a leak or a use after free.
    const std::vector<std::string> orders{"pbw", "pwb", "bpw", "bwp", "wpb", "wbp"};
    for (const std::string& order : orders) {
        SCOPED_TRACE(order);
        auto pool = std::make_unique<PixelBufferPool>(16, 4, PixelFormat::oneComponent8, 1);
        std::shared_ptr<PixelBuffer> buffer = pool->acquire();
        ASSERT_TRUE(buffer);
        std::weak_ptr<PixelBuffer> weak = buffer;
        for (char step : order) {
            if (step == 'p') pool.reset();
            if (step == 'b') buffer.reset();
            if (step == 'w') weak.reset();
            if (buffer) buffer->fill(3);
            if (pool) {
                EXPECT_EQ(pool->stats().inUse, buffer ? 1u : 0u);
            }
        }
    }
}

TEST(PixelBufferPool, ThreadsLendingAtOnceNeverShareABuffer) {
    constexpr size_t maximum = 3;
    // Four threads compete for at most three buffers and none exist at the start, so growth, reuse
    // and refusal can all happen under contention.
    PixelBufferPool pool(4, 4, PixelFormat::oneComponent8, 0, maximum);
    std::atomic<int> lent{0};
    std::atomic<int> shared{0};
    std::vector<std::thread> threads;
    for (int t = 1; t <= 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                auto buffer = pool.acquire();
                if (!buffer) continue;
                lent++;
                std::weak_ptr<PixelBuffer> weak = buffer;
                buffer->fill(uint8_t(t));
                std::this_thread::yield();
                // Each thread fills with its own number, 1 to 4; a different value in the last
                // byte means another thread held the same buffer.
                if (buffer->row(3)[3] != t) shared++;
                if (i % 2) buffer.reset();  // the weak reference goes last on every other lend
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(shared.load(), 0);
    EXPECT_GT(lent.load(), 0);
    const auto stats = pool.stats();
    EXPECT_EQ(stats.inUse, 0u);
    EXPECT_LE(stats.allocated, maximum);
    // Each of the 8000 attempts must be counted exactly once, as lent or as refused.
    EXPECT_EQ(size_t(lent.load()) + stats.refused, 4u * 2000u);
}

TEST(PixelBufferPool, MemoryRunningOutGivesNullAndCostsNoSlot) {
    PixelBuffer::failAllocationsForTesting(1);
    EXPECT_FALSE(PixelBuffer::create(8, 8, PixelFormat::bgra));
    EXPECT_TRUE(PixelBuffer::create(8, 8, PixelFormat::bgra));

    // A minimum of 0 leaves nothing allocated up front, so the forced failure below hits acquire()
    // itself.
    PixelBufferPool pool(8, 8, PixelFormat::bgra, 0, 2);
    PixelBuffer::failAllocationsForTesting(1);
    EXPECT_FALSE(pool.acquire());
    EXPECT_EQ(pool.stats().allocated, 0u);
    auto a = pool.acquire();
    auto b = pool.acquire();
    EXPECT_TRUE(a && b) << "the failed allocation gave its slot back";
    PixelBuffer::failAllocationsForTesting(0);
}
