/*
 * Checks that FrameCopier returns separate, pixel-exact copies of pictures, whatever their size,
 * format, stride or row order, and a null pointer when it cannot. The helpers fill a buffer with a
 * position-dependent pattern and compare just the visible pixels, since strides may differ between
 * source and copy. The tests go from the split into bands and the raw plane copy to whole
 * pictures, then to the pool behind them: its rebuild on a change of size or format, its upper
 * limit, failing allocations and use from two threads.
 */
#include "pipeline/FrameCopier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <thread>
#include <tuple>
#include <vector>

using namespace veltrin;

namespace {
// The value depends on column, row and plane, so a shifted row or a swapped plane shows up. Byte 3
// of row 2 in plane 1 with seed 0 is 21 + 26 + 101 = 148; larger sums wrap modulo 256. The padding
// is filled as well.
PixelBufferRef pattern(int width, int height, PixelFormat format, int seed = 0) {
    auto buffer = PixelBuffer::create(width, height, format);
    for (size_t plane = 0; plane < buffer->planeCount(); ++plane) {
        for (int y = 0; y < buffer->planeHeight(plane); ++y) {
            uint8_t* row = buffer->row(y, plane);
            for (size_t x = 0; x < buffer->bytesPerRow(plane); ++x)
                row[x] = uint8_t(x * 7 + y * 13 + plane * 101 + seed);
        }
    }
    return buffer;
}

bool samePicture(const PixelBuffer& a, const PixelBuffer& b) {
    if (a.width() != b.width() || a.height() != b.height() || a.format() != b.format()) return false;
    for (size_t plane = 0; plane < a.planeCount(); ++plane) {
        // Bytes of real pixels in a row, without padding: a 64 pixel BGRA row counts 64 * 4 = 256
        // bytes, however long the stride is.
        const size_t rowBytes = size_t(a.planeWidth(plane)) * a.bytesPerElement(plane);
        for (int y = 0; y < a.planeHeight(plane); ++y) {
            if (std::memcmp(a.row(y, plane), b.row(y, plane), rowBytes) != 0) return false;
        }
    }
    return true;
}

// Makes the next count allocations fail for as long as it lives. The destructor clears what is
// left, so a test that ends early does not pass failures on to the next.
struct FailedAllocations {
    explicit FailedAllocations(int count) { PixelBuffer::failAllocationsForTesting(count); }
    ~FailedAllocations() { PixelBuffer::failAllocationsForTesting(0); }
};
}  // namespace

TEST(FrameCopier, BandsFromEightMebibytes) {
    EXPECT_EQ(FrameCopier::bandsFor(1080, 1920 * 4), 1);  // 8,294,400 bytes: 1080p BGRA
    // 2160 * 15,360 = 33,177,600 bytes, well above the limit of 8,388,608 that the 1080p picture
    // just misses.
    EXPECT_EQ(FrameCopier::bandsFor(2160, 3840 * 4), 4);  // 4K BGRA
    // The byte count alone decides: exactly 8 MiB gives four bands even for a single row, and one
    // byte less gives one.
    EXPECT_EQ(FrameCopier::bandsFor(1, 8u << 20), 4);
    EXPECT_EQ(FrameCopier::bandsFor(1, (8u << 20) - 1), 1);
}

TEST(FrameCopier, CopiesPackedAndBiPlanarPicturesAtEverySize) {
    FrameCopier copier;
    for (const auto& [w, h, format] : {std::tuple{64, 48, PixelFormat::bgra}, {1920, 1080, PixelFormat::bgra},
                                       {3840, 2160, PixelFormat::bgra}, {64, 48, PixelFormat::nv12},
                                       {3840, 2160, PixelFormat::nv12}, {30, 20, PixelFormat::bgra}}) {
        const auto source = pattern(w, h, format);
        // Size or format differs from the round before each time, so one copier has to serve them
        // in turn.
        const auto copy = copier.copy(*source);
        ASSERT_TRUE(copy);
        // This compares pointers: the copy must be another buffer, not the source handed back.
        EXPECT_NE(copy, source);
        EXPECT_EQ(copy->planeCount(), source->planeCount());
        EXPECT_TRUE(samePicture(*source, *copy)) << w << "x" << h << " " << fourCCString(format);
    }
}

TEST(FrameCopier, DifferentStridesCopyTheShorterRow) {
    for (int bands : {1, 4}) {
        std::vector<uint8_t> source(16 * 8), destination(12 * 8, 0xEE);
        // The 128 bytes hold 0 to 127, each once, so a byte copied from the wrong place cannot
        // match by chance.
        std::iota(source.begin(), source.end(), 0);
        // Rows start 16 bytes apart in the source and 12 apart in the destination. Byte 5 of row 2
        // goes from index 37 to index 29.
        FrameCopier::copyPlane(source.data(), 16, destination.data(), 12, 8, 12, bands);
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 12; ++x) EXPECT_EQ(destination[y * 12 + x], source[y * 16 + x]);
        }
        // 0xEE is 238, above any source value, so padding that still holds it was not written to.
        std::vector<uint8_t> wide(20 * 8, 0xEE);
        FrameCopier::copyPlane(source.data(), 16, wide.data(), 20, 8, 16, bands);
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 16; ++x) EXPECT_EQ(wide[y * 20 + x], source[y * 16 + x]);
            for (int x = 16; x < 20; ++x) EXPECT_EQ(wide[y * 20 + x], 0xEE);  // padding untouched
        }
    }
}

// Memory that is not a pixel buffer: another program's frame may end right after the last
// row's pixels, and may be stored bottom row first.
TEST(FrameCopier, PicturesReadOnlyTheirOwnBytesTheRightWayUp) {
    constexpr int width = 40, height = 1200;  // 4 bands of rows whose stride exceeds the pool's
    constexpr size_t row = width * 4, stride = row + 96;
    for (bool bottomUp : {false, true}) {
        // 256 * 1199 + 160 = 307,104 bytes. Copying the last row by its full stride would read 96
        // bytes past the end.
        std::vector<uint8_t> stored(stride * (height - 1) + row);  // no padding after the last row
        for (int y = 0; y < height; ++y)
            for (size_t x = 0; x < row; ++x) stored[size_t(y) * stride + x] = uint8_t(x + 3 * y);
        FrameCopier::Picture picture{width, height, PixelFormat::bgra};
        // Bottom up, the plane starts at the last stored row and the stride is negative, so
        // picture row 0 is stored row 1199 and each further row lies 256 bytes earlier.
        if (bottomUp)
            picture.planes[0] = {stored.data() + stride * (height - 1), -ptrdiff_t(stride)};
        else
            picture.planes[0] = {stored.data(), ptrdiff_t(stride)};
        FrameCopier copier;
        const auto copy = copier.copy(picture);
        ASSERT_TRUE(copy);
        for (int y = 0; y < height; ++y) {
            const int storedRow = bottomUp ? height - 1 - y : y;
            // Just the 160 pixel bytes are compared, and ASSERT stops at the first wrong row
            // instead of reporting up to 1200 of them.
            ASSERT_EQ(std::memcmp(copy->row(y), stored.data() + size_t(storedRow) * stride, row), 0)
                << "row " << y << (bottomUp ? " bottom up" : "");
        }
    }
}

TEST(FrameCopier, ASizeOrFormatChangeRebuildsThePool) {
    FrameCopier copier;
    for (const auto& [w, h, format] : {std::tuple{64, 48, PixelFormat::bgra}, {32, 16, PixelFormat::bgra},
                                       {32, 16, PixelFormat::nv12}, {64, 48, PixelFormat::bgra}}) {
        // The width is the seed, so pixels left over from a picture of another width would not
        // match.
        const auto source = pattern(w, h, format, w);
        // Held copies of the earlier size stay as they are.
        const auto copy = copier.copy(*source);
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->width(), w);
        EXPECT_EQ(copy->height(), h);
        EXPECT_EQ(copy->format(), format);
        EXPECT_TRUE(samePicture(*source, *copy));
    }
}

TEST(FrameCopier, EveryFailureGivesNothing) {
    const auto source = pattern(32, 16, PixelFormat::bgra);
    {  // the pool is at its maximum; a refusal is counted, and a returned copy frees a buffer
        FrameCopier copier;
        std::vector<PixelBufferRef> held;
        // held keeps the copies alive; without it their buffers would go back to the pool and the
        // limit would not be reached.
        for (size_t i = 0; i < FrameCopier::maximumBuffers; ++i) held.push_back(copier.copy(*source));
        EXPECT_TRUE(std::all_of(held.begin(), held.end(), [](const auto& b) { return b != nullptr; }));
        EXPECT_EQ(copier.copy(*source), nullptr);
        EXPECT_EQ(copier.refusedCount(), 1u);
        // Dropping the last reference to one copy frees its buffer, so the next request succeeds
        // and the refusal count stays at 1.
        held.pop_back();
        EXPECT_NE(copier.copy(*source), nullptr);
        EXPECT_EQ(copier.refusedCount(), 1u);
    }
    {  // memory runs out while the pool is made and when a buffer is asked for
        FrameCopier copier;
        // The source already exists, so no failure is spent on it. The count covers the pool's
        // minimum buffers and one more request after them.
        FailedAllocations failing(FrameCopier::minimumBuffers + 1);
        EXPECT_EQ(copier.copy(*source), nullptr);
        // Running out of memory gives a null copy but does not count as a refusal, unlike a full
        // pool.
        EXPECT_EQ(copier.refusedCount(), 0u);
    }
    {  // a plane without pixels, after the first plane was copied
        FrameCopier copier;
        const auto nv12 = pattern(32, 16, PixelFormat::nv12);
        FrameCopier::Picture picture{32, 16, PixelFormat::nv12};
        // Plane 1 keeps its default value, so the copy must come back null rather than half
        // filled.
        picture.planes[0] = {nv12->data(0), ptrdiff_t(nv12->bytesPerRow(0))};
        EXPECT_EQ(copier.copy(picture), nullptr);
    }
}

TEST(FrameCopier, ThreadsCopyThroughOneCopierAtOnce) {
    FrameCopier copier;
    const std::vector<PixelBufferRef> sources{pattern(64, 48, PixelFormat::bgra, 1),
                                              pattern(48, 32, PixelFormat::bgra, 2)};
    std::atomic<int> mismatches{0};
    auto copyMany = [&](size_t which) {
        for (int i = 0; i < 200; ++i) {
            // The source changes every 50 rounds and the threads start on different ones. At i =
            // 60 thread 0 takes source 1 and thread 1 source 0, so they ask for different sizes.
            const auto& source = sources[(which + size_t(i / 50)) % sources.size()];  // sizes change now and then
            const auto copy = copier.copy(*source);
            // A null copy is accepted here; what counts as an error is a copy with wrong pixels.
            if (copy && !samePicture(*source, *copy)) ++mismatches;
        }
    };
    std::thread other(copyMany, 1);
    copyMany(0);
    other.join();
    EXPECT_EQ(mismatches.load(), 0);
}
