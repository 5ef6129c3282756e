/*
 * Checks the step that turns a coarse grid of four coefficient planes and a BGRA frame into an
 * 8-bit alpha mask of the frame's size. A test builds a frame and a grid, passes both to run with
 * a gate and its flag, and compares the mask's bytes with values worked out here or by
 * expectedAlpha. The early tests pin the colour sum, the interpolation and the gate. The later
 * ones pin that nothing carries over between calls, how non-finite and huge coefficients end up,
 * that the wide paths agree with the plain one, and that ill-fitting arguments are refused.
 */
#include "matte/VeltrinApply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "matte/support/VeltrinTestSupport.h"

namespace veltrin {
namespace {

using test::expectedAlpha;
using test::frameOf;
using test::pattern;
using test::Pixel;

/// Four planes holding the same coefficients in every cell.
std::vector<float> constantGrid(int width, int height, std::array<float, 4> c) {
    // The planes lie one after another, each row by row, so cell (x, y) of plane p sits at (p *
    // height + y) * width + x.
    std::vector<float> grid;
    for (float value : c) grid.insert(grid.end(), size_t(width) * height, value);
    return grid;
}

// With the same coefficients in every cell, interpolation has nothing to change, so each alpha
// byte depends on its pixel's colour alone and can be compared exactly, whatever the ratio of
// frame to grid.
TEST(VeltrinApply, ConstantGridGivesTheColourModelExactlyAtAnySize) {
    struct Case {
        int frameWidth, frameHeight, gridWidth, gridHeight;
        std::array<float, 4> c;
    };
    const Case cases[] = {
        {7, 5, 12, 10, {0.25f, 0.5f, 0.125f, 0.0625f}},   // grid finer than the frame
        {33, 19, 4, 3, {0.5f, 0.25f, 0.25f, 0.0f}},        // odd frame, coarse grid
        {16, 9, 1, 1, {-0.5f, 0.0f, 1.0f, 0.25f}},         // one cell; negative sums clamp to 0
        {10, 40, 3, 7, {2.0f, 2.0f, 0.0f, 0.5f}},          // sums far above 255 clamp to 255
    };
    VeltrinApply apply;
    for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << t.frameWidth << "x" << t.frameHeight << " on " << t.gridWidth << "x"
                                        << t.gridHeight);
        auto frame = frameOf(t.frameWidth, t.frameHeight, pattern);
        auto mask = PixelBuffer::create(t.frameWidth, t.frameHeight, PixelFormat::oneComponent8);
        // A pixel that run skipped would keep 77 and so differ from nearly every expected value,
        // instead of passing by chance as a leftover 0 could.
        mask->fill(77);
        ASSERT_TRUE(apply.run(*frame, constantGrid(t.gridWidth, t.gridHeight, t.c), t.gridWidth, t.gridHeight, {},
                              false, *mask));
        for (int y = 0; y < t.frameHeight; ++y) {
            for (int x = 0; x < t.frameWidth; ++x) {
                ASSERT_EQ(mask->row(y)[x], expectedAlpha(pattern(x, y), t.c)) << "at " << x << "," << y;
            }
        }
    }
}

TEST(VeltrinApply, CoefficientsAreInterpolatedBetweenCellCentresAlongEachAxis) {
    // c3 ramps from 0 to 1 across the grid in one direction: the mask must follow the ramp
    // between the outer cell centres and stay flat beyond them, and not move in the other
    // direction (a swapped axis or a wrong plane shows at once).
    const int gridWidth = 8, gridHeight = 6, frameWidth = 40, frameHeight = 90;
    // A black frame cancels the three colour terms, which leaves c3 as the whole alpha.
    auto frame = frameOf(frameWidth, frameHeight, [](int, int) { return Pixel{0, 0, 0}; });
    VeltrinApply apply;
    for (bool horizontal : {true, false}) {
        SCOPED_TRACE(horizontal ? "ramp across columns" : "ramp across rows");
        std::vector<float> grid(4 * size_t(gridWidth) * gridHeight, 0.0f);
        const int cells = horizontal ? gridWidth : gridHeight;
        for (int y = 0; y < gridHeight; ++y) {
            for (int x = 0; x < gridWidth; ++x) {
                // Plane 3 starts 3 * gridHeight rows into the grid: at 18 * 8 = 144 for this 8 x 6
                // grid. The other planes stay zero.
                grid[size_t(3 * gridHeight + y) * gridWidth + x] = float(horizontal ? x : y) / float(cells - 1);
            }
        }
        auto mask = PixelBuffer::create(frameWidth, frameHeight, PixelFormat::oneComponent8);
        ASSERT_TRUE(apply.run(*frame, grid, gridWidth, gridHeight, {}, false, *mask));
        const int pixels = horizontal ? frameWidth : frameHeight;
        for (int y = 0; y < frameHeight; ++y) {
            for (int x = 0; x < frameWidth; ++x) {
                const int along = horizontal ? x : y;
                // Maps the pixel's centre to cell units, where cell centres are whole numbers,
                // then to 0 … 1. Across 40 columns and 8 cells, pixel 20 gives 20.5 * 8 / 40 - 0.5
                // = 3.6, or 3.6 / 7 = 0.514, about 131. Pixel 0 gives -0.4 and pixel 39 gives 7.4,
                // which clamp to 0 and 7: the flat ends of the ramp.
                const double position =
                    std::clamp((along + 0.5) * cells / pixels - 0.5, 0.0, double(cells - 1)) / (cells - 1);
                // One step of tolerance leaves room for rounding in the interpolation and in the
                // conversion to a byte.
                ASSERT_NEAR(mask->row(y)[x], position * 255.0, 1.0) << "at " << x << "," << y;
            }
        }
    }
}

TEST(VeltrinApply, GateScalesAlphaOnlyWhenFlagged) {
    const int gridWidth = 4, gridHeight = 4, size = 32;
    // c3 = 1 alone makes alpha 255 for any colour, so whatever differs from 255 in the gated mask
    // comes from the gate.
    const std::array<float, 4> c{0.0f, 0.0f, 0.0f, 1.0f};
    auto frame = frameOf(size, size, pattern);
    // Left half of the grid closed, right half open.
    std::vector<uint8_t> gate(size_t(gridWidth) * gridHeight, 255);
    // Each cell covers 8 pixels, so columns 0 and 1 close pixels 0 to 15. Pixel 8 lies between two
    // closed centres and must be 0. Pixel 16 is at 16.5 / 8 - 0.5 = 1.56, between closed column 1
    // and open column 2, and must fall strictly between 0 and 255.
    for (int y = 0; y < gridHeight; ++y) gate[size_t(y) * gridWidth] = gate[size_t(y) * gridWidth + 1] = 0;

    VeltrinApply apply;
    auto gated = PixelBuffer::create(size, size, PixelFormat::oneComponent8);
    ASSERT_TRUE(apply.run(*frame, constantGrid(gridWidth, gridHeight, c), gridWidth, gridHeight, gate, true, *gated));
    for (int y = 0; y < size; ++y) {
        EXPECT_EQ(gated->row(y)[0], 0);
        EXPECT_EQ(gated->row(y)[size / 4], 0);       // inside the closed cells
        EXPECT_EQ(gated->row(y)[size - 1], 255);     // inside the open cells
        EXPECT_GT(gated->row(y)[size / 2], 0);       // the edge fades between cell centres…
        EXPECT_LT(gated->row(y)[size / 2], 255);     // …rather than stepping
    }

    auto ungated = PixelBuffer::create(size, size, PixelFormat::oneComponent8);
    // The same half-closed gate goes in with the flag off, so a mask of 255 throughout shows that
    // the flag decides, not the presence of a gate.
    ASSERT_TRUE(apply.run(*frame, constantGrid(gridWidth, gridHeight, c), gridWidth, gridHeight, gate, false, *ungated));
    // An all-open gate changes nothing, even when flagged.
    std::vector<uint8_t> open(gate.size(), 255);
    auto openGated = PixelBuffer::create(size, size, PixelFormat::oneComponent8);
    ASSERT_TRUE(apply.run(*frame, constantGrid(gridWidth, gridHeight, c), gridWidth, gridHeight, open, true, *openGated));
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            ASSERT_EQ(ungated->row(y)[x], 255);
            ASSERT_EQ(openGated->row(y)[x], 255);
        }
    }
}

TEST(VeltrinApply, ANewGridIsReadEvenWhenTheSizesStayTheSame) {
    // The kernel keeps spread grid rows per band; a call must never reuse the last call's.
    const int size = 48;
    auto frame = frameOf(size, size, pattern);
    auto mask = PixelBuffer::create(size, size, PixelFormat::oneComponent8);
    // One instance serves all three calls, since a fresh one per call could not show rows kept
    // from the call before.
    VeltrinApply apply;
    // The alphas before rounding are 63.75, 191.25 and 0, far enough apart that a stale row cannot
    // pass for the new one.
    for (float c3 : {0.25f, 0.75f, 0.0f}) {
        ASSERT_TRUE(apply.run(*frame, constantGrid(6, 6, {0, 0, 0, c3}), 6, 6, {}, false, *mask));
        for (int y = 0; y < size; ++y) {
            // The default pixel is enough here: the three colour coefficients are zero, so the
            // colour does not enter the sum.
            for (int x = 0; x < size; ++x) ASSERT_EQ(mask->row(y)[x], expectedAlpha({}, {0, 0, 0, c3}));
        }
    }
}

TEST(VeltrinApply, NonFiniteCoefficientsCountAsZeroAndHugeOnesSaturate) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::array<float, 4> c;
        uint8_t expected;
    };
    // Only the non-finite coefficient is dropped, not the whole pixel: with NaN in c0 the
    // remaining 0.5 still gives 127.5, rounded to 128. Positive infinity therefore ends at 0,
    // while the finite 1e30 stays in the sum and clamps to 255.
    const Case cases[] = {
        {{nan, 0, 0, 0.5f}, 128},
        {{0, 0, 0, -inf}, 0},
        {{0, 0, 0, inf}, 0},
        {{0, 0, 0, 1e30f}, 255},
        {{0, 0, 0, -1e30f}, 0},
    };
    // 13 wide: one block of 8 pixels on the wide path and 5 on the narrow one.
    auto frame = frameOf(13, 4, pattern);
    auto mask = PixelBuffer::create(13, 4, PixelFormat::oneComponent8);
    VeltrinApply apply;
    for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << t.c[0] << " " << t.c[3]);
        // 200 is none of the expected values, so a pixel left unwritten fails in every case.
        mask->fill(200);
        ASSERT_TRUE(apply.run(*frame, constantGrid(2, 2, t.c), 2, 2, {}, false, *mask));
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 13; ++x) ASSERT_EQ(mask->row(y)[x], t.expected) << "at " << x << "," << y;
        }
    }
}

// The one-lane path serves as the reference and the wider ones must match it byte for byte, with
// no tolerance. A change to the arithmetic or rounding of one path has to be made in the others
// too.
TEST(VeltrinApply, EveryWidePathGivesThePlainPathsBytes) {
    // Random colours and coefficients (with non-finite and huge ones) on sizes that leave
    // partial blocks, grids finer and coarser than the frame, gated and open.
    struct Case {
        int frameWidth, frameHeight, gridWidth, gridHeight;
    };
    // Widths such as 97 = 6 * 16 + 1 and 150 = 9 * 16 + 6 end in a partial block, while 64 fills
    // its blocks exactly. The 50 x 11 grid is finer than its 33 x 7 frame, and the 1 x 1 grid has
    // no neighbour to interpolate with.
    const Case cases[] = {
        {97, 13, 19, 5}, {64, 9, 64, 9}, {33, 7, 50, 11}, {200, 6, 7, 3}, {17, 4, 1, 1}, {150, 5, 40, 2},
    };
    // The fixed seed repeats the same generator sequence on each run, so a failure can be
    // reproduced.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coefficient(-1.5f, 1.5f);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 3e9f, -2e7f, 0.0f, -0.0f};
    for (const Case& t : cases) {
        auto frame = PixelBuffer::create(t.frameWidth, t.frameHeight, PixelFormat::bgra);
        for (int y = 0; y < t.frameHeight; ++y) {
            for (int x = 0; x < 4 * t.frameWidth; ++x) frame->row(y)[x] = uint8_t(random());
        }
        const size_t cells = size_t(t.gridWidth) * t.gridHeight;
        std::vector<float> grid(4 * cells);
        // About one value in forty is a special one, which mixes them among ordinary neighbours
        // instead of filling whole blocks with them.
        for (float& value : grid) value = random() % 40 == 0 ? specials[random() % 7] : coefficient(random);
        std::vector<uint8_t> gate(cells);
        // Fully open cells are made common, at least a third, so that open stretches occur beside
        // partly closed ones.
        for (uint8_t& value : gate) value = random() % 3 == 0 ? 255 : uint8_t(random());

        for (bool gated : {false, true}) {
            SCOPED_TRACE(testing::Message() << t.frameWidth << "x" << t.frameHeight << " on " << t.gridWidth << "x"
                                            << t.gridHeight << (gated ? " gated" : " open"));
            VeltrinApply plain;
            plain.limitLanesForTesting(VeltrinApply::Lanes::one);
            auto expected = PixelBuffer::create(t.frameWidth, t.frameHeight, PixelFormat::oneComponent8);
            ASSERT_TRUE(plain.run(*frame, grid, t.gridWidth, t.gridHeight, gate, gated, *expected));
            for (auto lanes : {VeltrinApply::Lanes::eight, VeltrinApply::Lanes::sixteen}) {
                // The comparison relies on Lanes being ordered from narrow to wide. Where only one
                // lane is available, both widths are skipped and the test passes without comparing
                // anything.
                if (lanes > VeltrinApply::widestLanes()) continue;  // not on this processor
                SCOPED_TRACE(testing::Message() << int(lanes) << " lanes");
                VeltrinApply wide;
                wide.limitLanesForTesting(lanes);
                auto mask = PixelBuffer::create(t.frameWidth, t.frameHeight, PixelFormat::oneComponent8);
                ASSERT_TRUE(wide.run(*frame, grid, t.gridWidth, t.gridHeight, gate, gated, *mask));
                for (int y = 0; y < t.frameHeight; ++y) {
                    for (int x = 0; x < t.frameWidth; ++x) {
                        ASSERT_EQ(mask->row(y)[x], expected->row(y)[x]) << "at " << x << "," << y;
                    }
                }
            }
        }
    }
}

// A refused call returns false before it writes, so the caller's mask keeps its earlier content.
TEST(VeltrinApply, RefusesBuffersAndSpansThatDoNotFitAndLeavesTheMask) {
    auto frame = frameOf(8, 6, pattern);
    auto gray = PixelBuffer::create(8, 6, PixelFormat::oneComponent8);
    auto mask = PixelBuffer::create(8, 6, PixelFormat::oneComponent8);
    auto smallMask = PixelBuffer::create(8, 5, PixelFormat::oneComponent8);
    auto floatMask = PixelBuffer::create(8, 6, PixelFormat::oneComponent32Float);
    // A 3 x 2 grid needs 4 * 3 * 2 = 24 floats and 6 gate bytes, so the 23 floats and the 5 gate
    // bytes used below are each short by exactly one.
    const auto grid = constantGrid(3, 2, {0, 0, 0, 1});
    const std::vector<uint8_t> shortGate(5, 255);
    VeltrinApply apply;
    mask->fill(9);
    EXPECT_FALSE(apply.run(*gray, grid, 3, 2, {}, false, *mask));                        // frame not BGRA
    EXPECT_FALSE(apply.run(*frame, grid, 3, 2, {}, false, *floatMask));                  // mask not 'L008'
    EXPECT_FALSE(apply.run(*frame, grid, 3, 2, {}, false, *smallMask));                  // sizes differ
    EXPECT_FALSE(apply.run(*frame, grid, 0, 2, {}, false, *mask));                       // empty grid
    EXPECT_FALSE(apply.run(*frame, std::span(grid).first(23), 3, 2, {}, false, *mask));  // short grid
    EXPECT_FALSE(apply.run(*frame, grid, 3, 2, shortGate, true, *mask));                 // short gate
    EXPECT_EQ(mask->row(0)[0], 9);
    EXPECT_EQ(smallMask->row(0)[0], 0);
    // Without the flag the gate is not read, so its size does not matter.
    EXPECT_TRUE(apply.run(*frame, grid, 3, 2, shortGate, false, *mask));
    // The last pixel of the last row shows that the accepted call wrote through to the end of the
    // mask that still held 9.
    EXPECT_EQ(mask->row(5)[7], 255);
}

}  // namespace
}  // namespace veltrin
