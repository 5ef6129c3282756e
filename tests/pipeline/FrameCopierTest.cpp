#include "pipeline/FrameCopier.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

using namespace veltrin;

namespace {
PixelBufferRef pattern(int width, int height, PixelFormat format) {
    auto buffer = PixelBuffer::create(width, height, format);
    for (size_t plane = 0; plane < buffer->planeCount(); ++plane) {
        for (int y = 0; y < buffer->planeHeight(plane); ++y) {
            uint8_t* row = buffer->row(y, plane);
            for (size_t x = 0; x < buffer->bytesPerRow(plane); ++x) row[x] = uint8_t(x * 7 + y * 13 + plane * 101);
        }
    }
    return buffer;
}

bool samePicture(const PixelBuffer& a, const PixelBuffer& b) {
    if (a.width() != b.width() || a.height() != b.height() || a.format() != b.format()) return false;
    for (size_t plane = 0; plane < a.planeCount(); ++plane) {
        const size_t rowBytes = size_t(a.planeWidth(plane)) * a.bytesPerElement(plane);
        for (int y = 0; y < a.planeHeight(plane); ++y) {
            if (std::memcmp(a.row(y, plane), b.row(y, plane), rowBytes) != 0) return false;
        }
    }
    return true;
}
}  // namespace

TEST(FrameCopier, BandsFromEightMebibytes) {
    EXPECT_EQ(FrameCopier::bandsFor(1080, 7680), 1);  // 8,294,400 bytes
    EXPECT_EQ(FrameCopier::bandsFor(2160, 15360), 4);
    EXPECT_EQ(FrameCopier::bandsFor(1, 8u << 20), 4);
}

TEST(FrameCopier, CopiesPackedAndBiPlanarPicturesAtEverySize) {
    FrameCopier copier;
    for (const auto& [w, h, format] : {std::tuple{64, 48, PixelFormat::bgra}, {3840, 2160, PixelFormat::bgra},
                                       {64, 48, PixelFormat::nv12}, {30, 20, PixelFormat::bgra}}) {
        const auto source = pattern(w, h, format);
        const auto copy = copier.copy(*source);
        ASSERT_TRUE(copy);
        EXPECT_NE(copy, source);
        EXPECT_TRUE(samePicture(*source, *copy)) << w << "x" << h;
    }
}

TEST(FrameCopier, DifferentStridesCopyTheShorterRow) {
    for (int bands : {1, 4}) {
        std::vector<uint8_t> source(16 * 8), destination(12 * 8, 0xEE);
        std::iota(source.begin(), source.end(), 0);
        FrameCopier::copyPlane(source.data(), 16, destination.data(), 12, 8, bands);
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 12; ++x) EXPECT_EQ(destination[y * 12 + x], source[y * 16 + x]);
        }
        std::vector<uint8_t> wide(20 * 8, 0xEE);
        FrameCopier::copyPlane(source.data(), 16, wide.data(), 20, 8, bands);
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 16; ++x) EXPECT_EQ(wide[y * 20 + x], source[y * 16 + x]);
            for (int x = 16; x < 20; ++x) EXPECT_EQ(wide[y * 20 + x], 0xEE);  // padding untouched
        }
    }
}

TEST(FrameCopier, PoolStopsAtSixteenAndCountsRefusals) {
    FrameCopier copier;
    const auto source = pattern(32, 16, PixelFormat::bgra);
    std::vector<PixelBufferRef> held;
    for (size_t i = 0; i < FrameCopier::maximumBuffers; ++i) held.push_back(copier.copy(*source));
    EXPECT_TRUE(std::all_of(held.begin(), held.end(), [](const auto& b) { return b != nullptr; }));
    EXPECT_EQ(copier.copy(*source), nullptr);
    EXPECT_EQ(copier.refusedCount(), 1u);
    held.pop_back();
    EXPECT_NE(copier.copy(*source), nullptr);
    EXPECT_EQ(copier.refusedCount(), 1u);
}
