// The three-way fusion, driven through PersonAssist::fuse(into, vision, veltrin, guide).
// Segmentation masks are given at the cell grid's size, so no resampling enters a result.
#include "matte/AssistFusion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "matte/PersonAssist.h"
#include "matte/support/AssistTestSupport.h"

using namespace veltrin;
using veltrin::test::keepRow;
using veltrin::test::makeGuide;
using veltrin::test::makeMask;
using veltrin::test::QuietAssistEnvironment;
using veltrin::test::rowOf;
using veltrin::test::uniformMask;

namespace {

uint8_t filled(const PersonAssist& assist, int e) {
    return uint8_t(std::min(assist.tables().fill[size_t(e)] * 255.0f + 0.5f, 255.0f));
}

}  // namespace

TEST(AssistFusion, ChamferGivesThreePerStepAndFourPerDiagonal) {
    const int gw = 11;
    const int gh = 7;
    std::mt19937 random(7);
    for (int seeds : {1, 2, 5}) {
        std::vector<std::pair<int, int>> points;
        std::vector<uint16_t> grid(size_t(gw * gh), AssistFusion::noDistance);
        for (int s = 0; s < seeds; ++s) {
            const int x = int(random() % gw);
            const int y = int(random() % gh);
            points.emplace_back(x, y);
            grid[size_t(y * gw + x)] = 0;
        }
        AssistFusion::chamfer(grid.data(), gw, gh);
        for (int y = 0; y < gh; ++y) {
            for (int x = 0; x < gw; ++x) {
                int expected = AssistFusion::noDistance;
                for (auto [px, py] : points) {
                    const int dx = std::abs(x - px);
                    const int dy = std::abs(y - py);
                    expected = std::min(expected, 4 * std::min(dx, dy) + 3 * (std::max(dx, dy) - std::min(dx, dy)));
                }
                EXPECT_EQ(grid[size_t(y * gw + x)], expected) << seeds << " seeds, cell " << x << "," << y;
            }
        }
    }
    std::vector<uint16_t> empty(12, AssistFusion::noDistance);
    AssistFusion::chamfer(empty.data(), 4, 3);
    EXPECT_EQ(empty, std::vector<uint16_t>(12, AssistFusion::noDistance));
}

TEST(AssistFusion, FarLimitIsSixPercentOfTheWidthInChamferUnits) {
    const std::vector<std::pair<int, int>> cases = {{1280, 58}, {1920, 86}, {400, 18}, {9, 0}, {0, 0}};
    for (auto [width, limit] : cases) EXPECT_EQ(AssistFusion::farLimit(width), limit) << width;
}

TEST(AssistFusion, UnsuitableInputsAreRefusedWithAlphaUntouched) {
    QuietAssistEnvironment quiet;
    PersonAssist assist(PersonAssist::Mode::fused, nullptr);
    struct Case {
        const char* name;
        PixelBufferRef alpha;
        PixelBufferRef veltrin;
    };
    const std::vector<Case> cases = {
        {"alpha 8 wide", uniformMask(8, 9, 77), uniformMask(8, 9, 255)},
        {"alpha 9 x 8", uniformMask(9, 8, 77), uniformMask(9, 8, 255)},
        {"own engine float", uniformMask(9, 9, 77), PixelBuffer::create(9, 9, PixelFormat::oneComponent32Float)},
        {"no own engine", uniformMask(9, 9, 77), nullptr},
        {"no alpha", nullptr, uniformMask(9, 9, 255)},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(assist.fuse(c.alpha, uniformMask(3, 3, 255), c.veltrin, nullptr)) << c.name;
        if (c.alpha) {
            EXPECT_EQ(rowOf(*c.alpha, 0), std::vector<uint8_t>(size_t(c.alpha->width()), 77)) << c.name;
        }
    }
    // A segmentation mask of the wrong kind counts as none: it fills nothing.
    auto floatVision = PixelBuffer::create(3, 3, PixelFormat::oneComponent32Float);
    for (int y = 0; y < 3; ++y) std::fill_n(floatVision->rowAs<float>(y), 3, 1.0f);
    auto alpha = uniformMask(9, 9, 0);
    EXPECT_TRUE(assist.fuse(alpha, floatVision, uniformMask(9, 9, 40), nullptr));
    for (int y = 0; y < 9; ++y) EXPECT_EQ(rowOf(*alpha, y), std::vector<uint8_t>(9, 40)) << y;
}

TEST(AssistFusion, OwnEngineMaskIsSampledBilinearlyAtPixelCentres) {
    QuietAssistEnvironment quiet;
    PersonAssist assist(PersonAssist::Mode::fused, nullptr);

    // A quarter-size mask: column x reads source columns ⌊(x + 0.5) / 4 − 0.5⌋ and the next.
    const uint8_t columns[] = {0, 40, 80, 120};
    auto alpha = uniformMask(16, 16, 0);
    auto guide = makeGuide(4, 4, 50, 7);
    ASSERT_TRUE(assist.fuse(alpha, nullptr, makeMask(4, 4, [&](int x, int) { return columns[x]; }), guide));
    const std::vector<uint8_t> expected = {0, 0, 5, 15, 25, 35, 45, 55, 65, 75, 85, 95, 105, 115, 120, 120};
    for (int y = 0; y < 16; ++y) EXPECT_EQ(rowOf(*alpha, y), expected) << y;
    // Keep rises to 3 × the largest fill of the cell (15, 55, 95, 120), never falls.
    for (int y = 0; y < 4; ++y) {
        EXPECT_EQ(keepRow(*guide, y), (std::vector<uint8_t>{50, 165, 255, 255}));
        for (int x = 0; x < 4; ++x) EXPECT_EQ(guide->row(y)[2 * x + 1], 7);
    }

    // Equal sizes read every pixel itself.
    auto own = makeMask(16, 16, [](int x, int y) { return uint8_t((x * 37 + y * 11) % 256); });
    alpha = uniformMask(16, 16, 0);
    ASSERT_TRUE(assist.fuse(alpha, nullptr, own, nullptr));
    for (int y = 0; y < 16; ++y) EXPECT_EQ(rowOf(*alpha, y), rowOf(*own, y)) << y;
}

TEST(AssistFusion, AlphaFarFromEvidenceSurvivesOnlyWhereItIsConfident) {
    QuietAssistEnvironment quiet;
    // Cells read the alpha at their centres (4i + 2, 4j + 2), which stay 0 here, so no
    // cell sees evidence and the off-centre pixels fade along the strong gate.
    PersonAssist assist(PersonAssist::Mode::fused, nullptr);
    struct Case {
        int x, y;
        uint8_t alpha, expected;
    };
    const std::vector<Case> cases = {
        {0, 0, 127, 0}, {1, 0, 130, 0}, {0, 1, 150, 31}, {3, 3, 180, 138}, {4, 4, 202, 202}, {5, 5, 204, 204},
        {8, 8, 255, 255},
    };
    auto alpha = uniformMask(16, 16, 0);
    for (const auto& c : cases) alpha->row(c.y)[c.x] = c.alpha;
    ASSERT_TRUE(assist.fuse(alpha, nullptr, uniformMask(16, 16, 0), nullptr));
    for (const auto& c : cases) EXPECT_EQ(alpha->row(c.y)[c.x], c.expected) << int(c.alpha);

    // Evidence (here RVM's own confident alpha at a cell centre) reaches six cells each way:
    // within them the same pixel keeps its alpha.
    struct Reach {
        int evidenceCell;
        uint8_t expected;
    };
    for (const Reach& r : {Reach{6, 150}, Reach{7, 31}}) {
        PersonAssist fresh(PersonAssist::Mode::fused, nullptr);
        auto wide = uniformMask(64, 16, 0);
        wide->row(1)[0] = 150;
        wide->row(2)[4 * r.evidenceCell + 2] = 255;
        ASSERT_TRUE(fresh.fuse(wide, nullptr, uniformMask(64, 16, 0), nullptr));
        EXPECT_EQ(wide->row(1)[0], r.expected) << "evidence " << r.evidenceCell << " cells away";
    }
}

TEST(AssistFusion, NineByNineAlphaHasThreeByThreeCellsWithTheLastCentreClamped) {
    QuietAssistEnvironment quiet;
    // Alpha 100 everywhere but one confident pixel. At (8, 8), the clamped centre of the last
    // cell, it is evidence for the whole grid; at (7, 7) it is no cell's centre.
    struct Case {
        int at;
        uint8_t elsewhere;
    };
    for (const auto& c : {Case{8, 100}, Case{7, 0}}) {
        PersonAssist assist(PersonAssist::Mode::fused, nullptr);
        auto alpha = uniformMask(9, 9, 100);
        alpha->row(c.at)[c.at] = 255;
        ASSERT_TRUE(assist.fuse(alpha, nullptr, uniformMask(9, 9, 0), nullptr));
        for (int y = 0; y < 9; ++y) {
            for (int x = 0; x < 9; ++x) {
                EXPECT_EQ(alpha->row(y)[x], x == c.at && y == c.at ? 255 : c.elsewhere) << c.at << ": " << x << "," << y;
            }
        }
    }
}

TEST(AssistFusion, SegmentationFillsAPersonTheOwnEngineMisses) {
    QuietAssistEnvironment quiet;
    // 40 × 40 pixels, 10 × 10 cells; the segmentation sees cells 2…7 in both directions,
    // eroded to 3…6. RVM sees nothing.
    auto vision = makeMask(10, 10, [](int x, int y) { return x >= 2 && x <= 7 && y >= 2 && y <= 7 ? 255 : 0; });
    PersonAssist assist(PersonAssist::Mode::fused, nullptr);
    auto alpha = uniformMask(40, 40, 0);
    ASSERT_TRUE(assist.fuse(alpha, vision, uniformMask(40, 40, 0), nullptr));
    EXPECT_EQ(alpha->row(20)[20], 255);  // deep inside
    EXPECT_EQ(alpha->row(2)[2], 0);       // outside
    // Column 12 samples the eroded grid between cell 2 (0) and cell 3 (255) at 0.625.
    EXPECT_EQ(alpha->row(20)[12], filled(assist, 159));
    EXPECT_EQ(alpha->row(20)[12], 214);

    // Beside it, segmentation under the person level (127) takes the fill of the eroded grid
    // up to two cells out from the blob (cell 9), not three (cell 10).
    auto soft = makeMask(20, 10, [](int x, int y) { return x >= 2 && x <= 7 && y >= 2 && y <= 7 ? 255 : x >= 8 ? 127 : 0; });
    alpha = uniformMask(80, 40, 0);
    ASSERT_TRUE(assist.fuse(alpha, soft, uniformMask(80, 40, 0), nullptr));
    EXPECT_EQ(alpha->row(20)[37], filled(assist, 127));
    EXPECT_GT(alpha->row(20)[37], 0);
    EXPECT_EQ(alpha->row(20)[41], 0);

    // With the own engine's person two cells away the blob touches it and fills nothing.
    auto own = makeMask(40, 40, [](int x, int) { return x < 8 ? 255 : 0; });
    alpha = uniformMask(40, 40, 0);
    ASSERT_TRUE(assist.fuse(alpha, vision, own, nullptr));
    EXPECT_EQ(alpha->row(20)[20], 0);
    EXPECT_EQ(alpha->row(20)[4], 255);
}

TEST(AssistFusion, NearBlobsNeedRVMSupportAndTouchingBlobsAreNeverFilled) {
    QuietAssistEnvironment quiet;
    // 400 × 40 pixels: 100 × 10 cells, far limit 18 chamfer units (6 cells). The own
    // engine's person covers cell columns 0…9; a segmentation blob covers columns k…k + 9
    // and rows 2…7. RVM alpha r everywhere. Inside an accepted blob the fill gives 255;
    // otherwise the gated RVM alpha (the blob is evidence nearby) stays r.
    struct Case {
        int k;
        uint8_t rvm;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {12, 200, false},  // 9 units away: touching
        {13, 38, false},   // 12 units: near, RVM mean 38 / 255 < 15 %
        {13, 39, true},    // RVM mean 39 / 255 ≥ 15 %
        {14, 0, false},    // 15 units, no RVM support
        {15, 0, true},     // 18 units: far
        {40, 0, true},
    };
    auto own = makeMask(400, 40, [](int x, int) { return x < 40 ? 255 : 0; });
    for (const auto& c : cases) {
        PersonAssist assist(PersonAssist::Mode::fused, nullptr);
        auto vision = makeMask(100, 10, [&](int x, int y) {
            return x >= c.k && x <= c.k + 9 && y >= 2 && y <= 7 ? 255 : 0;
        });
        auto alpha = uniformMask(400, 40, c.rvm);
        ASSERT_TRUE(assist.fuse(alpha, vision, own, nullptr));
        const int probe = 4 * (c.k + 5);
        EXPECT_EQ(alpha->row(20)[probe], c.accepted ? 255 : c.rvm) << "k " << c.k << ", rvm " << int(c.rvm);
        EXPECT_EQ(alpha->row(20)[10], 255);  // the own engine's person always stays
    }
}

