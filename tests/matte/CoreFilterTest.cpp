#include "matte/CoreFilter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "matte/HalfFloat.h"

namespace veltrin {
namespace {

constexpr uint16_t zero = 0x0000;
constexpr uint16_t point2 = 0x3266;  // 0.2
constexpr uint16_t quarter = 0x3400;
constexpr uint16_t half = 0x3800;
constexpr uint16_t point9 = 0x3B33;  // 0.9

/// The filter as written down: mark seeds, grow through a first-in first-out queue over
/// the 3 × 3 neighbourhood, clear what stayed unmarked.
void referenceFilter(std::vector<uint16_t>& matte, int width, int height, int stride) {
    auto atLeast = [](uint16_t v, uint16_t t) { return !(v & 0x8000) && v >= t; };
    std::vector<uint8_t> marks(size_t(width) * height, 0);
    std::deque<int> queue;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (atLeast(matte[size_t(y) * stride + x], CoreFilter::seedThreshold)) {
                marks[size_t(y) * width + x] = 1;
                queue.push_back(y * width + x);
            }
        }
    }
    while (!queue.empty()) {
        const int at = queue.front();
        queue.pop_front();
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                const int x = at % width + dx, y = at / width + dy;
                if (x < 0 || y < 0 || x >= width || y >= height || marks[size_t(y) * width + x]) continue;
                if (!atLeast(matte[size_t(y) * stride + x], CoreFilter::growThreshold)) continue;
                marks[size_t(y) * width + x] = 1;
                queue.push_back(y * width + x);
            }
        }
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint16_t& v = matte[size_t(y) * stride + x];
            if (!marks[size_t(y) * width + x] && atLeast(v, CoreFilter::growThreshold)) v = 0;
        }
    }
}

TEST(CoreFilter, KeepsOnlyWhatTouchesASeed) {
    struct Case {
        const char* name;
        int width;
        std::vector<uint16_t> matte, expected;
    };
    const uint16_t nan = 0x7E00, infinity = 0x7C00, negativeZero = 0x8000, negativeOne = 0xBC00;
    const Case cases[] = {
        {"no seed: everything of 0.25 or more goes, less stays", 4,
         {half, quarter, point2, 0x33FF, point9 - 0x100, half, zero, 0x0001},
         {zero, zero, point2, 0x33FF, zero, zero, zero, 0x0001}},
        // The first blob of 0.5 touches the 0.9 diagonally; the second lies beyond a 0.2.
        {"a diagonal touch joins, a 0.2 gap separates", 5,
         {point9, zero, zero, point2, half,
          zero, half, half, point2, half},
         {point9, zero, zero, point2, zero,
          zero, half, half, point2, zero}},
        {"the seed threshold is the pattern 0x3A66", 3,
         {0x3A66, half, zero, 0x3A65, half, zero},
         {0x3A66, half, zero, 0x3A65, half, zero}},
        {"just under the seed threshold alone is cleared", 3,
         {0x3A65, half, zero},
         {zero, zero, zero}},
        {"infinity and NaN count as above both, negatives below", 4,
         {infinity, half, negativeOne, half, nan, quarter, negativeZero, 0xFC00},
         {infinity, half, negativeOne, zero, nan, quarter, negativeZero, 0xFC00}},
        {"a winding path keeps its far end", 5,
         {point9, half, half, half, half,
          zero, zero, zero, zero, half,
          half, half, half, half, half},
         {point9, half, half, half, half,
          zero, zero, zero, zero, half,
          half, half, half, half, half}},
    };
    // Long stretches, which the scan crosses eight pixels at a time: a seed in the middle of
    // a run, and a loose run after a long gap.
    std::vector<uint16_t> longRow(8, half), longExpected;
    longRow.insert(longRow.end(), 8, point9);
    longRow.insert(longRow.end(), 9, half);
    longRow.insert(longRow.end(), 17, zero);
    longRow.insert(longRow.end(), 10, half);
    longExpected = longRow;
    std::fill(longExpected.end() - 10, longExpected.end(), zero);
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.push_back({"a seed inside a long run", int(longRow.size()), longRow, longExpected});
    CoreFilter filter;
    for (const auto& c : all) {
        SCOPED_TRACE(c.name);
        auto matte = c.matte;
        const int height = int(matte.size()) / c.width;
        ASSERT_TRUE(filter.apply(matte.data(), c.width, height, c.width));
        EXPECT_EQ(matte, c.expected);
        auto reference = c.matte;
        referenceFilter(reference, c.width, height, c.width);
        EXPECT_EQ(reference, c.expected);
    }
}

// Blobs of every shape, rows wider than the picture, the filter reused across sizes: the
// result must be the written-down filter's, byte for byte, and the padding untouched.
TEST(CoreFilter, AgreesWithTheWrittenDownFilter) {
    std::mt19937 random(11);
    CoreFilter filter;
    const uint16_t levels[] = {zero, point2, quarter, half, half, half, 0x3A00, 0x3A66, point9, 0x8001};
    for (const auto& [width, height] : std::vector<std::pair<int, int>>{{61, 47}, {1, 30}, {30, 1}, {200, 150}, {301, 90}, {61, 47}}) {
        SCOPED_TRACE(testing::Message() << width << "x" << height);
        const int stride = width + 5;
        std::vector<uint16_t> matte(size_t(stride) * height, 0x1234);
        // Cells of one level with single-pixel speckle, so groups of many shapes form; wide
        // cells give the long stretches the scan crosses eight pixels at a time.
        const int cell = width >= 200 ? 19 : 4;
        std::uniform_int_distribution<int> pick(0, int(std::size(levels)) - 1);
        std::vector<uint16_t> cells(size_t(width / cell + 1) * (height / cell + 1));
        for (auto& level : cells) level = levels[size_t(pick(random))];
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const uint16_t level = cells[size_t(y / cell) * (width / cell + 1) + x / cell];
                matte[size_t(y) * stride + x] = random() % 23 == 0 ? levels[size_t(pick(random))] : level;
            }
        }
        auto expected = matte;
        referenceFilter(expected, width, height, stride);
        ASSERT_TRUE(filter.apply(matte.data(), width, height, stride));
        EXPECT_EQ(matte, expected);
    }
}

TEST(CoreFilter, RefusesAShortRowStrideAndEmptySizes) {
    CoreFilter filter;
    std::vector<uint16_t> matte{half, half, half, half, half, half};
    const auto original = matte;
    EXPECT_FALSE(filter.apply(matte.data(), 3, 2, 2));  // rows would overlap
    EXPECT_FALSE(filter.apply(matte.data(), 0, 2, 3));
    EXPECT_FALSE(filter.apply(matte.data(), 3, 0, 3));
    EXPECT_FALSE(filter.apply(matte.data(), -3, 2, 3));
    EXPECT_FALSE(filter.apply(nullptr, 3, 2, 3));
    EXPECT_EQ(matte, original);
    EXPECT_TRUE(filter.apply(matte.data(), 3, 2, 3));
    EXPECT_EQ(matte, std::vector<uint16_t>(6, zero));
}

TEST(HalfFloat, RoundsHalvesUpAndKeepsTheSpecialValues) {
    const float smallest = 5.9604644775390625e-8f;  // 2^-24
    const std::pair<float, uint16_t> cases[] = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {0.5f, 0x3800},
        {0.8f, 0x3A66},
        {1.0f + 1.0f / 2048.0f, 0x3C01},          // exactly between 1 and its next half: up
        {-(1.0f + 1.0f / 2048.0f), 0xBC01},       // and up in magnitude when negative
        {1.0f + 1.0f / 4096.0f, 0x3C00},          // below the middle: down
        {65504.0f, 0x7BFF},
        {65519.0f, 0x7BFF},
        {65520.0f, 0x7C00},                       // rounds past the largest half: infinity
        {1e10f, 0x7C00},
        {-1e10f, 0xFC00},
        {smallest, 0x0001},
        {1.5f * smallest, 0x0002},                // subnormal halves round up too
        {0.75f * smallest, 0x0000},               // below the smallest subnormal: zero
        {-0.75f * smallest, 0x8000},
        {6.103515625e-05f, 0x0400},               // smallest normal
        {6.103e-05f, 0x0400},                     // a subnormal that rounds up into it
    };
    for (const auto& [value, pattern] : cases) {
        EXPECT_EQ(halfFromFloat(value), pattern) << value;
    }
    const uint16_t nan = halfFromFloat(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(nan & 0x7E00, 0x7E00);
    EXPECT_EQ(halfFromFloat(std::numeric_limits<float>::signaling_NaN()) & 0x7E00, 0x7E00);
    EXPECT_EQ(halfFromFloat(std::numeric_limits<float>::infinity()), 0x7C00);
    for (uint32_t pattern = 0; pattern < 0x7C00; ++pattern) {
        ASSERT_EQ(halfFromFloat(floatFromHalf(uint16_t(pattern))), pattern);
    }
}

}  // namespace
}  // namespace veltrin
