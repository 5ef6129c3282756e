/*
 * Pins down the byte-level results of the mask operations: conversion and scaling, cropping, point
 * sampling, small-region removal, and the union gated by detail blobs. Helpers build a mask from a
 * function of x and y, run one operation, and compare pixels with a second function or with bytes
 * saved beforehand. The region tests think in 4 × 4 pixel cells, so they paint whole cells and
 * count 16 pixels for each. Log output goes through one replaceable sink, which a capture object
 * holds for the length of a test.
 */
#include "matte/MaskOps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/SystemLog.h"

namespace veltrin {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Fills through row(y) rather than one running pointer, because a row in memory may be longer than
// the visible width.
PixelBufferRef makeMask(int width, int height, const std::function<uint8_t(int, int)>& value) {
    auto mask = PixelBuffer::create(width, height, PixelFormat::oneComponent8);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) mask->row(y)[x] = value(x, y);
    return mask;
}

// Same filling order as the byte version, but rows are addressed as floats; values outside 0 to 1,
// NaN and infinities are stored as given so that conversion can be tested on them.
PixelBufferRef makeFloatMask(int width, int height, const std::function<float(int, int)>& value) {
    auto mask = PixelBuffer::create(width, height, PixelFormat::oneComponent32Float);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) mask->rowAs<float>(y)[x] = value(x, y);
    return mask;
}

/// Every pixel of `mask` satisfies `expected(x, y)`'s value; reports the first mismatch.
::testing::AssertionResult pixelsAre(const PixelBuffer& mask, const std::function<int(int, int)>& expected) {
    for (int y = 0; y < mask.height(); ++y) {
        for (int x = 0; x < mask.width(); ++x) {
            // Kept as int: an expected value outside 0 to 255 then fails instead of wrapping round
            // to a byte that happens to match.
            const int want = expected(x, y);
            if (mask.row(y)[x] != want) {
                return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is "
                                                     << int(mask.row(y)[x]) << ", expected " << want;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Copies only the visible width of each row, so padding bytes never decide whether two masks are
// equal.
std::vector<uint8_t> bytesOf(const PixelBuffer& mask) {
    std::vector<uint8_t> bytes;
    for (int y = 0; y < mask.height(); ++y) bytes.insert(bytes.end(), mask.row(y), mask.row(y) + mask.width());
    return bytes;
}

// Collects log lines while it lives. The sink keeps a raw pointer to this object, so the object
// must stay where it was built; the destructor swaps in an empty sink before `lines` is destroyed.
// Declare it ahead of the call whose log is wanted.
class LogCapture {
public:
    LogCapture() {
        SystemLog::setSinkForTesting([this](const std::string& line) { lines.push_back(line); });
    }
    ~LogCapture() { SystemLog::setSinkForTesting({}); }
    std::vector<std::string> lines;
};

// --- copy -------------------------------------------------------------------------------

TEST(MaskOps, CopyConvertsFloatsRoundingAndClampingAtTheSameSize) {
    // 0.5 × 255 is 127.5 and must give 128, which truncation would miss. Values outside 0 to 1
    // clamp to the nearer end, infinities included, and NaN counts as background.
    const std::vector<std::pair<float, int>> cases = {
        {0.0f, 0}, {1.0f, 255}, {0.5f, 128}, {0.2f, 51}, {1.0f / 255.0f, 1}, {-0.3f, 0}, {7.0f, 255},
        {std::numeric_limits<float>::quiet_NaN(), 0}, {std::numeric_limits<float>::infinity(), 255},
        {-std::numeric_limits<float>::infinity(), 0}};
    auto source = makeFloatMask(int(cases.size()), 1, [&](int x, int) { return cases[size_t(x)].first; });
    auto destination = PixelBuffer::create(int(cases.size()), 1, PixelFormat::oneComponent8);
    ASSERT_TRUE(MaskOps::copy(*source, *destination));
    EXPECT_TRUE(pixelsAre(*destination, [&](int x, int) { return cases[size_t(x)].second; }));
}

TEST(MaskOps, CopyConvertsThenScalesAFloatMaskOfAnotherSize) {
    // Left half person, right half background: the edge lands in the middle after scaling up.
    auto source = makeFloatMask(512, 288, [](int x, int) { return x < 256 ? 1.0f : 0.0f; });
    auto destination = PixelBuffer::create(1280, 720, PixelFormat::oneComponent8);
    ASSERT_TRUE(MaskOps::copy(*source, *destination));
    // The scale is 2.5, so the edge at source column 256 lands at column 640. Columns 620 and 660
    // stand 20 pixels to either side, leaving room for the blend that scaling makes around the
    // edge.
    for (int y : {0, 359, 719}) {
        EXPECT_EQ(destination->row(y)[0], 255);
        EXPECT_EQ(destination->row(y)[620], 255);
        EXPECT_EQ(destination->row(y)[660], 0);
        EXPECT_EQ(destination->row(y)[1279], 0);
    }
}

TEST(MaskOps, CopyOfEightBitMasksKeepsBytesOrScalesUniformAreasExactly) {
    // The largest sum, 36 × 7 + 10 = 262, wraps to 6 in the cast. That is harmless, since the copy
    // is compared with the source and not with the formula.
    auto source = makeMask(37, 11, [](int x, int y) { return uint8_t(x * 7 + y); });
    auto same = PixelBuffer::create(37, 11, PixelFormat::oneComponent8);
    ASSERT_TRUE(MaskOps::copy(*source, *same));
    EXPECT_EQ(bytesOf(*same), bytesOf(*source));

    // Shrinking, enlarging, and shrinking one side while stretching the other: a flat 200 must
    // come out as 200 everywhere, with no rounding drift and no darkening at the borders.
    for (auto [width, height] : {std::pair{8, 8}, std::pair{80, 48}, std::pair{3, 100}}) {
        auto flat = makeMask(16, 12, [](int, int) { return 200; });
        auto scaled = PixelBuffer::create(width, height, PixelFormat::oneComponent8);
        ASSERT_TRUE(MaskOps::copy(*flat, *scaled));
        EXPECT_TRUE(pixelsAre(*scaled, [](int, int) { return 200; })) << width << "x" << height;
    }
}

TEST(MaskOps, CopyRefusesOtherFormatsWithALogLine) {
    LogCapture log;
    auto frame = PixelBuffer::create(8, 8, PixelFormat::bgra);
    auto destination = PixelBuffer::create(8, 8, PixelFormat::oneComponent8);
    EXPECT_FALSE(MaskOps::copy(*frame, *destination));
    EXPECT_THAT(log.lines, ::testing::ElementsAre("Veltrin: định dạng mask lạ 1111970369"));
}

// --- crop -------------------------------------------------------------------------------

struct CropCase {
    const char* name;
    // Origin x and y, then width and height, as doubles in source pixels.
    MaskOps::Rect rect;
    int x0, y0, width, height;  // the region expected, in source pixels
};

TEST(MaskOps, CropClampsAndRoundsTheRectangleIntoTheSource) {
    // 8 × 6 source whose every pixel names its position.
    auto source = makeMask(8, 6, [](int x, int y) { return uint8_t(10 * y + x); });
    // The origin is clamped first and the size is then applied from there, not intersected: x = -3
    // with width 4 gives columns 0 to 3, where an intersection would leave one. Size is rounded,
    // held to at least one pixel and cut at the far edge, so x = 6 with width 10 leaves 2 of 8
    // columns. A NaN origin becomes 0 and a NaN size becomes 1.
    const CropCase cases[] = {
        {"inside, fractions truncate the origin", {2.7, 1.2, 3.0, 2.0}, 2, 1, 3, 2},
        {"halves round away from zero", {1.0, 1.0, 2.5, 1.5}, 1, 1, 3, 2},
        {"below half rounds down", {1.0, 1.0, 2.49, 1.49}, 1, 1, 2, 1},
        {"left of and above the source", {-3.0, -2.0, 4.0, 3.0}, 0, 0, 4, 3},
        {"zero size still takes one pixel", {3.0, 2.0, 0.0, 0.0}, 3, 2, 1, 1},
        {"beyond the right and bottom edges", {6.0, 4.0, 10.0, 10.0}, 6, 4, 2, 2},
        {"origin past the last column", {20.0, 9.0, 4.0, 4.0}, 7, 5, 1, 1},
        {"negative size extends left and up", {5.0, 3.0, -3.0, -2.0}, 2, 1, 3, 2},
        {"NaN origin and size", {nan, 1.0, nan, 2.0}, 0, 1, 1, 2},
        {"infinities", {inf, -inf, inf, inf}, 7, 0, 1, 6},
        {"huge finite values", {-1e300, 1e300, 1e300, 1e300}, 0, 5, 8, 1},
    };
    for (const auto& c : cases) {
        // The destination has exactly the expected size, so nothing is scaled and each byte still
        // names its source pixel: 12 is column 2 of row 1.
        auto destination = PixelBuffer::create(c.width, c.height, PixelFormat::oneComponent8);
        ASSERT_TRUE(MaskOps::crop(*source, c.rect, *destination)) << c.name;
        EXPECT_TRUE(pixelsAre(*destination, [&](int x, int y) { return 10 * (c.y0 + y) + (c.x0 + x); }))
            << c.name;
    }
}

TEST(MaskOps, CropScalesOnlyTheRegionIntoADestinationOfAnotherSize) {
    auto source = makeMask(64, 32, [](int x, int) { return x < 32 ? 0 : 255; });
    auto destination = PixelBuffer::create(100, 70, PixelFormat::oneComponent8);
    // The region starts right at the black-to-white edge. A scaler that read even one column to
    // the left of it would mix in zeros and darken the first destination columns.
    ASSERT_TRUE(MaskOps::crop(*source, {32.0, 0.0, 32.0, 32.0}, *destination));
    EXPECT_TRUE(pixelsAre(*destination, [](int, int) { return 255; }));
}

TEST(MaskOps, CropOfAFloatMaskConvertsThenCropsTheRectangle) {
    auto source = makeFloatMask(8, 6, [](int x, int) { return x < 4 ? 0.0f : 1.0f; });
    // 4 × 6 equals the region and needs conversion alone; 16 × 9 makes the same region go through
    // scaling as well.
    for (auto [width, height] : {std::pair{4, 6}, std::pair{16, 9}}) {
        auto destination = PixelBuffer::create(width, height, PixelFormat::oneComponent8);
        ASSERT_TRUE(MaskOps::crop(*source, {4.0, 0.0, 4.0, 6.0}, *destination));
        EXPECT_TRUE(pixelsAre(*destination, [](int, int) { return 255; })) << width << "x" << height;
    }
}

TEST(MaskOps, CropOfAnotherFormatFallsBackToCopy) {
    LogCapture log;
    auto frame = PixelBuffer::create(8, 8, PixelFormat::bgra);
    auto destination = PixelBuffer::create(4, 4, PixelFormat::oneComponent8);
    EXPECT_FALSE(MaskOps::crop(*frame, {0, 0, 4, 4}, *destination));
    // One line, not two: falling back must not report the same refusal twice.
    EXPECT_EQ(log.lines.size(), 1u);
}

// --- sample -----------------------------------------------------------------------------

TEST(MaskOps, SampleClampsPositionsToTheEdges) {
    auto bytes = makeMask(4, 2, [](int x, int y) { return uint8_t(51 * x + y); });
    auto floats = makeFloatMask(4, 2, [](int x, int y) { return 0.25f * float(x) + 0.5f * float(y); });
    struct Case {
        double u, v;
        int x, y;
    };
    // With 4 columns, u = 0.49 reads column 1 and u = 0.5 column 2; u = 1.0 would lie past the end
    // and reads column 3. NaN reads the first pixel, and infinities read the edge on their side.
    const Case cases[] = {{0.0, 0.0, 0, 0}, {0.49, 0.49, 1, 0}, {0.5, 0.5, 2, 1}, {1.0, 1.0, 3, 1},
                          {-0.2, 0.0, 0, 0}, {0.0, -7.0, 0, 0}, {nan, nan, 0, 0}, {inf, inf, 3, 1},
                          {-inf, 2.0, 0, 1}, {1e300, -1e300, 3, 0}};
    for (const auto& c : cases) {
        // Bytes come back divided by 255, so the byte 51 reads as 0.2, while floats come back as
        // stored.
        EXPECT_FLOAT_EQ(MaskOps::sample(bytes->data(), bytes->bytesPerRow(), 4, 2,
                                        uint32_t(PixelFormat::oneComponent8), c.u, c.v),
                        float(51 * c.x + c.y) / 255.0f)
            << c.u << ", " << c.v;
        EXPECT_FLOAT_EQ(MaskOps::sample(floats->data(), floats->bytesPerRow(), 4, 2,
                                        uint32_t(PixelFormat::oneComponent32Float), c.u, c.v),
                        0.25f * float(c.x) + 0.5f * float(c.y))
            << c.u << ", " << c.v;
    }
    // With no data or no columns there is no pixel to clamp to, so the answer is 0, meaning
    // background.
    EXPECT_EQ(MaskOps::sample(nullptr, 0, 4, 2, uint32_t(PixelFormat::oneComponent8), 0.5, 0.5), 0.0f);
    EXPECT_EQ(MaskOps::sample(bytes->data(), bytes->bytesPerRow(), 0, 2, uint32_t(PixelFormat::oneComponent8),
                              0.5, 0.5),
              0.0f);
}

// --- removeSmallRegions ---------------------------------------------------------------------

/// Sets the 4 × 4 cells of the given cell rectangle to `value`.
void paintCells(PixelBuffer& mask, int cellX, int cellY, int cellColumns, int cellRows, uint8_t value) {
    // Cells that reach over the right or bottom edge are cut there. Nothing guards the other side,
    // so cell positions must not be negative.
    for (int y = cellY * 4; y < (cellY + cellRows) * 4 && y < mask.height(); ++y)
        for (int x = cellX * 4; x < (cellX + cellColumns) * 4 && x < mask.width(); ++x) mask.row(y)[x] = value;
}

int countNonZero(const PixelBuffer& mask) {
    int count = 0;
    for (int y = 0; y < mask.height(); ++y)
        for (int x = 0; x < mask.width(); ++x) count += mask.row(y)[x] != 0;
    return count;
}

TEST(MaskOps, RemoveSmallRegionsClearsBlobsBySizeAndSupport) {
    // 1280 × 720: 57,600 cells, so minFraction 0.001 gives 57 cells and tinyFraction 0.0002 gives 11.
    struct Case {
        const char* name;
        int cellColumns, cellRows;
        // Empty means that no support mask is passed at all, which differs from a support of 0.
        std::optional<float> support;
        bool cleared;
        uint8_t value = 255;
    };
    // Three size bands. Below 11 cells a region goes whatever its support; from 11 to 56 it goes
    // only if a support mask is given and its value is under 0.3; from 57 it stays. A support of
    // exactly 0.3 keeps the region. The 127 and 128 rows fix the level at which a cell counts as
    // on: blobs with no on cell are not regions and are left alone.
    const Case cases[] = {
        {"10 cells, below tiny", 10, 1, std::nullopt, true},
        {"10 cells just below the on level: no cell is on", 10, 1, std::nullopt, false, 127},
        {"10 cells at the on level", 10, 1, std::nullopt, true, 128},
        {"11 cells, at tiny", 11, 1, std::nullopt, false},
        {"20 cells without support", 5, 4, std::nullopt, false},
        {"20 cells, support 0.2", 5, 4, 0.2f, true},
        {"20 cells, support exactly the threshold", 5, 4, 0.3f, false},
        {"20 cells, support 0.9", 5, 4, 0.9f, false},
        {"56 cells, support 0.2", 8, 7, 0.2f, true},
        {"57 cells, support 0.2 (not small)", 19, 3, 0.2f, false},
    };
    for (const auto& c : cases) {
        auto mask = PixelBuffer::create(1280, 720, PixelFormat::oneComponent8);
        paintCells(*mask, 100, 50, c.cellColumns, c.cellRows, c.value);
        PixelBufferRef support;
        // 320 × 180 gives one float for each 4 × 4 cell of the mask. All are equal, so the
        // region's support is that value wherever the blob lies.
        if (c.support) support = makeFloatMask(320, 180, [&](int, int) { return *c.support; });
        MaskOps::removeSmallRegions(*mask, support.get(), 0.001, 0.0002, 0.3f);
        EXPECT_EQ(countNonZero(*mask), c.cleared ? 0 : c.cellColumns * c.cellRows * 16) << c.name;
    }
}

TEST(MaskOps, RemoveSmallRegionsJoinsCellsTouchingAtACorner) {
    // Two 6-cell blobs are each below tiny (11 cells); touching diagonally they are one
    // 12-cell region that stays. One cell further apart, both go.
    for (int gap : {0, 1}) {
        auto mask = PixelBuffer::create(1280, 720, PixelFormat::oneComponent8);
        paintCells(*mask, 10, 10, 3, 2, 255);
        // The first blob ends at cell (12, 11). With gap 0 this one starts at (13, 12), its
        // diagonal neighbour; with gap 1 it starts at (14, 12) and a whole column separates them.
        paintCells(*mask, 13 + gap, 12, 3, 2, 255);
        MaskOps::removeSmallRegions(*mask, nullptr, 0.001, 0.0002, 0.3f);
        EXPECT_EQ(countNonZero(*mask), gap == 0 ? 12 * 16 : 0) << "gap " << gap;
    }
}

TEST(MaskOps, RemoveSmallRegionsLeavesAMaskWithoutSmallRegionsUntouched) {
    // The bright block's borders, 20, 180 and 100, are multiples of 4, so no cell mixes bright and
    // faint pixels.
    auto mask = makeMask(200, 120, [](int x, int y) {
        if (x >= 20 && x < 180 && y >= 20 && y < 100) return uint8_t(255);
        return uint8_t((x * 7 + y * 3) % 100);  // faint everywhere else, cells stay off
    });
    const auto before = bytesOf(*mask);
    MaskOps::removeSmallRegions(*mask, nullptr, 0.001, 0.0002, 0.3f);
    EXPECT_EQ(bytesOf(*mask), before);
}

TEST(MaskOps, RemoveSmallRegionsClearsFaintPixelsOfRemovedCellsOnly) {
    auto mask = PixelBuffer::create(400, 400, PixelFormat::oneComponent8);  // 10,000 cells: tiny 2
    paintCells(*mask, 50, 50, 1, 1, 40);  // a removed cell: one strong pixel, the rest faint
    // This pixel alone turns the cell on: the cell's mean is only 50, so its brightest pixel must
    // be what counts. One cell is below the tiny count of 2, and the whole cell goes, its pixels
    // of 40 included.
    mask->row(201)[201] = 200;
    paintCells(*mask, 51, 50, 1, 1, 60);  // the off cell beside it
    MaskOps::removeSmallRegions(*mask, nullptr, 0.001, 0.0002, 0.3f);
    EXPECT_TRUE(pixelsAre(*mask, [](int x, int y) { return x >= 204 && x < 208 && y >= 200 && y < 204 ? 60 : 0; }));
}

TEST(MaskOps, RemoveSmallRegionsIgnoresOtherFormatsAndUnusableArguments) {
    auto floats = makeFloatMask(16, 16, [](int x, int y) { return x == 0 && y == 0 ? 1.0f : 0.0f; });
    // Half of 16 cells is 8, so a byte mask with this single bright cell would be cleared; the
    // float format is what keeps it.
    MaskOps::removeSmallRegions(*floats, nullptr, 0.5, 0.5, 0.3f);
    EXPECT_EQ(floats->rowAs<float>(0)[0], 1.0f);

    // NaN and huge fractions fall back to the smallest and largest counts.
    auto mask = PixelBuffer::create(64, 64, PixelFormat::oneComponent8);
    paintCells(*mask, 2, 2, 1, 1, 255);
    // The mask has 256 cells and one is on. Under the smallest count a one-cell region is not
    // small and stays; under the largest it is removed.
    MaskOps::removeSmallRegions(*mask, nullptr, nan, nan, nan);
    EXPECT_EQ(countNonZero(*mask), 16);
    MaskOps::removeSmallRegions(*mask, nullptr, 1e300, 1e300, 0.3f);
    EXPECT_EQ(countNonZero(*mask), 0);
}

// --- gatedUnion -----------------------------------------------------------------------------

TEST(MaskOps, GatedUnionTakesTheDetailNearItsBlobsAndTheMaximumElsewhere) {
    // 128 × 128 masks (32 × 32 cells) with a detail blob in cell (10, 10).
    struct Case {
        int nearRadius;
        int cellRadius;
    };
    // The pixel radius is rounded up to whole cells and is at least one: 4 gives 1, 5 gives 2, 9
    // gives 3, and zero or negative values give 1. The huge radius is held to 32 cells, which
    // reaches the entire mask from cell 10.
    const Case cases[] = {{8, 2}, {0, 1}, {-3, 1}, {1, 1}, {4, 1}, {5, 2}, {9, 3}, {1 << 30, 32}};
    for (const auto& c : cases) {
        auto person = makeMask(128, 128, [](int, int) { return 100; });
        auto detail = PixelBuffer::create(128, 128, PixelFormat::oneComponent8);
        paintCells(*detail, 10, 10, 1, 1, 255);
        detail->row(40)[41] = 90;     // inside the blob's cell: taken although smaller
        // At 120 its cell is off, so it opens no zone of its own; it wins only by being larger
        // than the person value of 100.
        detail->row(127)[127] = 120;  // far corner, an off cell: larger, so taken anywhere
        MaskOps::gatedUnion(*person, *detail, c.nearRadius);
        EXPECT_TRUE(pixelsAre(*person, [&](int x, int y) {
            // Inside the zone the detail replaces the person mask even where it is 0, which is how
            // 100 turns into 0 there. The single pixels are tested first because the cell rules
            // below would also match them.
            const bool near = std::abs(x / 4 - 10) <= c.cellRadius && std::abs(y / 4 - 10) <= c.cellRadius;
            if (x == 41 && y == 40) return 90;
            if (x == 127 && y == 127) return 120;
            if (x / 4 == 10 && y / 4 == 10) return 255;
            return near ? 0 : 100;
        })) << "nearRadius " << c.nearRadius;
    }
}

TEST(MaskOps, GatedUnionChangesNothingWithoutDetailOrWithMismatchedSizes) {
    auto person = makeMask(40, 24, [](int x, int y) { return uint8_t(x * 5 + y); });
    const auto before = bytesOf(*person);
    auto empty = PixelBuffer::create(40, 24, PixelFormat::oneComponent8);
    // An all-zero detail has no blob to open a zone, and a maximum with 0 leaves the person mask
    // as it was.
    MaskOps::gatedUnion(*person, *empty, 8);
    EXPECT_EQ(bytesOf(*person), before);
    // Only the height differs, 20 against 24, and that alone must stop the union, even with a
    // detail that is bright everywhere.
    auto other = makeMask(40, 20, [](int, int) { return 255; });
    MaskOps::gatedUnion(*person, *other, 8);
    EXPECT_EQ(bytesOf(*person), before);
}


TEST(MaskOps, ScalePlaneRefusesUnusablePlanesWithoutThrowing) {
    std::vector<uint8_t> source(4 * 4, 200);
    std::vector<uint8_t> destination(8 * 8, 0);
    struct Case {
        const char* name;
        size_t sourceStride;
        int sourceRows;
        size_t destinationStride;
        bool scaled;
    };
    // A stride may exceed its row but not fall short of it: the source row needs 4 bytes and the
    // destination row 8. The padded case reads 5 × 3 = 15 bytes, which fits the 16 available.
    const Case cases[] = {
        {"plain", 4, 4, 8, true},
        {"padded rows", 5, 3, 8, true},
        {"source stride short of its row", 3, 4, 8, false},
        {"destination stride short of its row", 4, 4, 7, false},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so a 200 left by an earlier one cannot pass for a fresh result.
        std::fill(destination.begin(), destination.end(), 0);
        bool scaled = false;
        EXPECT_NO_THROW(scaled = MaskOps::scalePlane(source.data(), c.sourceStride, 4, c.sourceRows,
                                                     destination.data(), c.destinationStride, 8, 7))
            << c.name;
        EXPECT_EQ(scaled, c.scaled) << c.name;
        if (c.scaled) {
            EXPECT_EQ(destination[0], 200) << c.name;
        }
    }
    // The sizes and strides here are all valid, so the null source is the sole reason for refusal.
    EXPECT_FALSE(MaskOps::scalePlane(nullptr, 4, 4, 4, destination.data(), 8, 8, 8));
}

}  // namespace
}  // namespace veltrin
