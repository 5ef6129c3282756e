#include "matte/MatteSolver.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "MatteSolverScene.h"
#include "base/Parallel.h"

using namespace veltrin;
using namespace veltrin::test;

TEST(MatteSolver, RefusesMasksItCannotGridAndLeavesThemAlone) {
    struct Case {
        int width, height;
        PixelFormat format;
    };
    for (const Case& c : {Case{8, 9, PixelFormat::oneComponent8}, Case{9, 8, PixelFormat::oneComponent8},
                          Case{16, 16, PixelFormat::bgra}, Case{16, 16, PixelFormat::oneComponent32Float}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << fourCCString(c.format));
        MatteSolver solver;
        auto mask = PixelBuffer::create(c.width, c.height, c.format);
        mask->fill(200);
        auto frame = PixelBuffer::create(c.width, c.height, PixelFormat::bgra);
        {
            std::lock_guard guard(solver.requestLock);
            solver.captureRequested = true;
        }
        const auto out = solver.solve(*mask, frame.get());
        EXPECT_EQ(out.guide, nullptr);
        EXPECT_EQ(out.plate, nullptr);
        EXPECT_EQ(mask->row(c.height - 1)[0], 200);
        EXPECT_TRUE(figures(solver).pending);  // a refused mask never spends the request
    }
}

TEST(MatteSolver, SmallestMaskUsesNarrowLastCells) {
    // 9×9: cells of 4, 4 and 1 pixels. Only the last pixel column is person: its one-pixel
    // cells are full cores, and the guide counts the clamped neighbourhood.
    MatteSolver solver;
    auto mask = PixelBuffer::create(9, 9, PixelFormat::oneComponent8);
    for (int y = 0; y < 9; ++y) mask->row(y)[8] = 255;
    const auto out = solver.solve(*mask, nullptr);
    ASSERT_NE(out.guide, nullptr);
    EXPECT_EQ(out.guide->format(), PixelFormat::twoComponent8);
    ASSERT_EQ(out.guide->width(), 3);
    ASSERT_EQ(out.guide->height(), 3);
    for (int cy = 0; cy < 3; ++cy) {
        EXPECT_EQ(keepAt(out, 0, cy), 85);
        EXPECT_EQ(keepAt(out, 1, cy), 170);
        EXPECT_EQ(keepAt(out, 2, cy), 255);
        for (int cx = 0; cx < 3; ++cx) EXPECT_EQ(solidAt(out, cx, cy), 0);
    }
}

TEST(MatteSolver, GuideDensitiesCountKeepCellsInTheClampedNeighbourhood) {
    // One core cell makes a 3×3 keep block around it; the guide is the 3×3 box count / 9.
    // A cell is core from mean alpha 0.7 on; when at least one cell in 500 reaches 0.45, from
    // 0.85 of the largest mean on (if that is lower). A lone cell that is no core keeps nothing.
    struct Case {
        int coreX, coreY;
        std::vector<std::array<int, 3>> keep;  // cx, cy, expected density
        uint8_t alpha = 255;
        int grid = 7;
        uint8_t brightest = 0;  // alpha of a cell in the far corner
    };
    const Case cases[] = {
        {3, 3, {{3, 3, 255}, {2, 3, 170}, {2, 2, 113}, {1, 3, 85}, {1, 1, 28}, {0, 3, 0}, {5, 5, 28}, {6, 6, 0}}},
        {0, 0, {{0, 0, 255}, {1, 0, 170}, {1, 1, 113}, {2, 0, 85}, {2, 2, 28}, {3, 0, 0}}},
        {3, 3, {{3, 3, 0}}, 178, 23},                    // mean 0.698 alone on 529 cells
        {3, 3, {{3, 3, 255}}, 179, 23},                  // 0.702
        {3, 3, {{3, 3, 255}}, 178, 22},                  // 484 cells: lowered to 0.85 × 0.698
        {3, 3, {{3, 3, 0}}, 114, 7},                     // largest mean 0.447: not lowered
        {3, 3, {{3, 3, 255}}, 115, 7},                   // 0.451
        {3, 3, {{3, 3, 0}}, 173, 7, 204},                // 0.678 under 0.85 × 0.8
        {3, 3, {{3, 3, 255}}, 174, 7, 204},              // 0.682
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "core at " << c.coreX << "," << c.coreY << ", alpha " << int(c.alpha)
                                        << " on " << c.grid << " × " << c.grid);
        MatteSolver solver;
        Scene scene(c.grid, c.grid);
        scene.alpha({c.coreX, c.coreY, c.coreX + 1, c.coreY + 1}, c.alpha);
        if (c.brightest != 0) scene.alpha({c.grid - 1, c.grid - 1, c.grid, c.grid}, c.brightest);
        const auto out = scene.solve(solver);
        for (const auto& [cx, cy, value] : c.keep) EXPECT_EQ(keepAt(out, cx, cy), value) << cx << "," << cy;
        for (int cy = 0; cy < 7; ++cy) {
            for (int cx = 0; cx < 7; ++cx) EXPECT_EQ(solidAt(out, cx, cy), 0);  // one cell erodes away
        }
    }
}

TEST(MatteSolver, StillPersonKeepsTheSameGuideFrameAfterFrame) {
    MatteSolver solver;
    Scene scene(12, 10);
    scene.alpha({4, 3, 8, 7}, 255).colour({4, 3, 8, 7}, shirtRed);
    std::vector<uint8_t> first;
    for (int frame = 0; frame < 5; ++frame) {
        const auto out = scene.solve(solver);
        ASSERT_NE(out.guide, nullptr);
        EXPECT_EQ(out.plate, nullptr);
        std::vector<uint8_t> guide;
        for (int cy = 0; cy < 10; ++cy) guide.insert(guide.end(), out.guide->row(cy), out.guide->row(cy) + 24);
        if (frame == 0) {
            first = guide;
            // keep: the person grown by a cell; solid: the person shrunk by a cell.
            EXPECT_EQ(keepAt(out, 5, 4), 255);
            EXPECT_EQ(keepAt(out, 3, 2), 113);
            EXPECT_EQ(keepAt(out, 2, 4), 85);
            EXPECT_EQ(keepAt(out, 1, 4), 0);
            EXPECT_EQ(solidAt(out, 5, 4), 113);
            EXPECT_EQ(solidAt(out, 4, 4), 56);
            EXPECT_EQ(solidAt(out, 3, 4), 0);
        } else {
            EXPECT_EQ(guide, first) << "frame " << frame;
        }
        // Without a plate the mask is returned as the model gave it.
        EXPECT_EQ(scene.solved->row(13)[17], 255);
        EXPECT_EQ(scene.solved->row(2)[2], 0);
    }
    EXPECT_TRUE(solver.hasPrevious());
}

TEST(MatteSolver, FastMotionKeepsTheGhostOutOfTheGuideForSixFrames) {
    // The person jumps three cells right; the model leaves a faint ghost where it was.
    // Followed as a trail, the ghost stays out of the guide for six frames, then joins the
    // person. After a history reset there is nothing to follow: the ghost joins at once.
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "history reset before the jump" : "continuous history");
        MatteSolver solver;
        Scene before(16, 8);
        before.alpha({2, 2, 6, 6}, 255).colour({2, 2, 6, 6}, shirtRed);
        before.solve(solver);

        Scene after(16, 8);
        after.alpha({5, 2, 9, 6}, 255).colour({5, 2, 9, 6}, shirtRed).alpha({2, 2, 5, 6}, 77);
        if (reset) {
            solver.resetHistory();
            EXPECT_FALSE(solver.hasPrevious());
        }
        std::vector<int> ghostKeep;
        for (int frame = 0; frame < 8; ++frame) {
            const auto out = after.solve(solver);
            ghostKeep.push_back(keepAt(out, 3, 3));
            EXPECT_EQ(keepAt(out, 6, 3), 255);  // the person itself is always kept
        }
        const std::vector<int> expected =
            reset ? std::vector<int>(8, 255) : std::vector<int>{0, 0, 0, 0, 0, 0, 255, 255};
        EXPECT_EQ(ghostKeep, expected);
    }
}

TEST(MatteSolver, FrameWithoutImageMakesAGuideButStartsHistoryOver) {
    MatteSolver solver;
    Scene scene(10, 8);
    scene.alpha({3, 3, 6, 6}, 255).colour({3, 3, 6, 6}, shirtRed);
    scene.solve(solver);
    EXPECT_TRUE(solver.hasPrevious());

    const auto out = scene.solveWith(solver, nullptr);
    ASSERT_NE(out.guide, nullptr);
    EXPECT_EQ(keepAt(out, 4, 4), 255);
    EXPECT_EQ(out.plate, nullptr);
    EXPECT_FALSE(solver.hasPrevious());

    scene.solve(solver);
    EXPECT_TRUE(solver.hasPrevious());
}

TEST(MatteSolver, FillsEnclosedHolesUpToTheObjectLimit) {
    // A 20×20 grid allows holes of trunc(0.03 × 400) = 12 cells. The hole cells fade to
    // alpha 115 (mean 0.45) while the frame shows background there, so they are followed as
    // a trail and not taken as person; filling them makes them part of the solid guide.
    struct Case {
        const char* name;
        CellRect person;
        std::vector<CellRect> hole;
        bool filled;
        uint8_t holeAlpha = 115;
        int grid = 20;
        int keep = 0;  // the keep density at the checked cell: its neighbours outside a small hole
    };
    // A hole of at most 0.15 % of the grid (5 cells on 60 × 60) is filled from mean 0.15 on.
    const Case cases[] = {
        {"12 enclosed cells", {2, 2, 18, 18}, {{8, 8, 12, 11}}, true},
        {"13 enclosed cells", {2, 2, 18, 18}, {{8, 8, 12, 11}, {8, 11, 9, 12}}, false},
        {"12 cells open to the border", {2, 0, 18, 18}, {{8, 0, 12, 3}}, false},
        {"12 enclosed cells just under mean 0.45", {2, 2, 18, 18}, {{8, 8, 12, 11}}, false, 114},
        {"tiny hole at mean 0.15", {2, 2, 58, 58}, {{28, 28, 30, 30}}, true, 39, 60, 141},
        {"tiny hole just under mean 0.15", {2, 2, 58, 58}, {{28, 28, 30, 30}}, false, 38, 60, 141},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MatteSolver solver;
        Scene whole(c.grid, c.grid);
        whole.alpha(c.person, 255).colour(c.person, shirtRed);
        whole.solve(solver);

        Scene holed(c.grid, c.grid);
        holed.alpha(c.person, 255).colour(c.person, shirtRed);
        for (const CellRect& r : c.hole) holed.alpha(r, c.holeAlpha).colour(r, backgroundGrey);
        const auto out = holed.solve(solver);
        const CellRect& h = c.hole.front();
        const int cx = h.x0 + 1;
        const int cy = h.y0 + 1;
        EXPECT_EQ(keepAt(out, cx, cy), c.keep);  // a trail is never kept
        EXPECT_EQ(solidAt(out, cx, cy), c.filled ? 255 : 0);
    }
}

TEST(MatteSolver, HoleTouchingOpenBackgroundOnlyAtACornerIsStillEnclosed) {
    // A channel of background runs down from above the person into it; a 3×3 hole below
    // it meets the channel at a corner or along an edge. Background joins only up, down
    // and sideways, so only the edge contact opens the hole to the outside.
    struct Case {
        const char* name;
        int channelEnd;
        bool filled;
    };
    for (const Case& c : {Case{"corner", 8, true}, Case{"edge", 9, false}}) {
        SCOPED_TRACE(c.name);
        const CellRect person{2, 2, 18, 18};
        const CellRect channel{9, 2, 10, c.channelEnd};
        const CellRect hole{10, 8, 13, 11};
        MatteSolver solver;
        Scene whole(20, 20);
        whole.alpha(person, 255).colour(person, shirtRed);
        whole.solve(solver);

        Scene holed(20, 20);
        holed.alpha(person, 255).colour(person, shirtRed);
        holed.alpha(channel, 0).colour(channel, backgroundGrey);
        holed.alpha(hole, 115).colour(hole, backgroundGrey);
        const auto out = holed.solve(solver);
        EXPECT_EQ(solidAt(out, 11, 9), c.filled ? 226 : 0);
        EXPECT_EQ(solidAt(out, 12, 10), c.filled ? 255 : 0);
    }
}

TEST(MatteSolver, MakePoolKeepsTheMinimumCount) {
    auto pool = MatteSolver::makePool(30, 20, PixelFormat::twoComponent8);
    ASSERT_NE(pool, nullptr);
    EXPECT_GE(pool->stats().allocated, MatteSolver::poolMinimumCount);
    EXPECT_EQ(pool->format(), PixelFormat::twoComponent8);
    EXPECT_EQ(MatteSolver::makePool(0, 20, PixelFormat::bgra), nullptr);
    EXPECT_EQ(MatteSolver::makePool(30, -1, PixelFormat::bgra), nullptr);
}

TEST(MatteSolver, GuidesComeFromAPoolMadeForTheGridSize) {
    MatteSolver solver;
    Scene small(6, 5);
    small.alpha({2, 2, 3, 3}, 255);
    PixelBuffer* firstGuide = nullptr;
    {
        const auto out = small.solve(solver);
        firstGuide = out.guide.get();
    }
    // The released guide returns to the pool and is handed out again.
    EXPECT_EQ(small.solve(solver).guide.get(), firstGuide);

    Scene large(9, 7);
    large.alpha({2, 2, 3, 3}, 255);
    const auto out = large.solve(solver);
    ASSERT_NE(out.guide, nullptr);
    EXPECT_EQ(out.guide->width(), 9);
    EXPECT_EQ(out.guide->height(), 7);
}

namespace {

/// Runs the same frames through solvers `a` and `b` (b through `solveB`) and expects the same
/// guides, keyed masks, plate pictures and figures, byte for byte. The scene moves a person
/// with a hole in it across a captured background, leaving a ghost behind, so every pass has
/// work at band edges and in the odd cells at the end of a row.
void expectSameResults(MatteSolver& a, MatteSolver& b,
                       const std::function<MatteSolver::Output(Scene&, MatteSolver&)>& solveB) {
    auto solveBoth = [&](Scene& scene, bool capture) {
        if (capture) {
            for (MatteSolver* solver : {&a, &b}) {
                std::lock_guard guard(solver->requestLock);
                solver->captureRequested = true;
            }
        }
        const auto outA = scene.solve(a);
        const PixelBufferRef maskA = scene.solved;
        const auto outB = solveB(scene, b);
        ASSERT_NE(outA.guide, nullptr);
        ASSERT_NE(outB.guide, nullptr);
        for (int cy = 0; cy < outA.guide->height(); ++cy) {
            ASSERT_EQ(0, std::memcmp(outA.guide->row(cy), outB.guide->row(cy), size_t(outA.guide->width()) * 2)) << cy;
        }
        for (int y = 0; y < scene.height; ++y) {
            ASSERT_EQ(0, std::memcmp(maskA->row(y), scene.solved->row(y), size_t(scene.width))) << y;
        }
        ASSERT_EQ(outA.plate == nullptr, outB.plate == nullptr);
        if (outA.plate) {
            for (int y = 0; y < scene.height; ++y) {
                ASSERT_EQ(0, std::memcmp(outA.plate->row(y), outB.plate->row(y), size_t(scene.width) * 4)) << y;
            }
        }
        const PlateFigures fa = figures(a);
        const PlateFigures fb = figures(b);
        EXPECT_EQ(fa.coverage, fb.coverage);
        EXPECT_EQ(fa.trusted, fb.trusted);
    };

    Scene empty(61, 40);
    for (int x = 0; x < empty.width; ++x) {
        for (int y = 0; y < empty.height; ++y) empty.pixelColour(x, y, Bgr{uint8_t(60 + x / 3), uint8_t(80 + y), 120});
    }
    solveBoth(empty, true);
    for (int step = 0; step < 8; ++step) {
        Scene scene(61, 40);
        std::memcpy(scene.frame->data(), empty.frame->data(), empty.frame->bytesPerRow() * size_t(empty.height));
        const int x0 = 10 + 4 * step;
        scene.alpha({x0, 5, x0 + 14, 36}, 255).colour({x0, 5, x0 + 14, 36}, shirtRed);
        scene.alpha({x0 + 5, 12, x0 + 9, 15}, 0);  // a hole the background shows through
        scene.alpha({x0 - 4, 5, x0, 36}, 60);      // the ghost of the last position
        for (int y = 0; y < scene.height; y += 7) scene.pixelAlpha((y * 13) % scene.width, y, 200);
        solveBoth(scene, false);
    }
    EXPECT_GT(figures(a).coverage, 0.5f);  // the plate stayed in use throughout
}

}  // namespace

TEST(MatteSolver, ThreadedPassesMatchOneThread) {
    // The second solver runs inside a band, so that all its bands run one after another on
    // one thread: no band may read what another is still writing.
    MatteSolver threaded;
    MatteSolver single;
    expectSameResults(threaded, single, [](Scene& scene, MatteSolver& solver) {
        MatteSolver::Output out;
        parallelFor(2, [&](int index) {
            if (index == 0) out = scene.solve(solver);
        });
        return out;
    });
}

TEST(MatteSolver, PlainKernelsMatchWideOnes) {
    MatteSolver wide;
    MatteSolver plain;
    plain.limitToPlainKernelsForTesting();
    expectSameResults(wide, plain, [](Scene& scene, MatteSolver& solver) { return scene.solve(solver); });
}
