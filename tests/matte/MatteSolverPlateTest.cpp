// The clean plate: capture, coverage, exposure gain, keying of the mask, refresh and forgetting.

#include "matte/MatteSolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "MatteSolverScene.h"

using namespace veltrin;
using namespace veltrin::test;

namespace {

Bgr plateAt(const MatteSolver::Output& out, int x, int y) {
    const uint8_t* p = out.plate->row(y) + 4 * x;
    return {p[0], p[1], p[2]};
}

int plateAlphaAt(const MatteSolver::Output& out, int x, int y) { return out.plate->row(y)[4 * x + 3]; }

void expectColour(Bgr actual, Bgr expected) {
    EXPECT_NEAR(actual.b, expected.b, 1);
    EXPECT_NEAR(actual.g, expected.g, 1);
    EXPECT_NEAR(actual.r, expected.r, 1);
}

void requestCapture(MatteSolver& solver) {
    std::lock_guard guard(solver.requestLock);
    solver.captureRequested = true;
}

/// Cells that a capture with a person present learns: more than 4 cells from every core cell
/// and more than 3 from every cell with some alpha (distance in whole cells, either axis).
std::vector<bool> farCells(int cellsW, int cellsH, CellRect core, CellRect soft) {
    auto distance = [](int cx, int cy, CellRect r) {
        const int dx = std::max({r.x0 - cx, cx - (r.x1 - 1), 0});
        const int dy = std::max({r.y0 - cy, cy - (r.y1 - 1), 0});
        return std::max(dx, dy);
    };
    std::vector<bool> learned;
    for (int cy = 0; cy < cellsH; ++cy) {
        for (int cx = 0; cx < cellsW; ++cx) {
            learned.push_back(distance(cx, cy, core) > 4 && distance(cx, cy, soft) > 3);
        }
    }
    return learned;
}

float share(const std::vector<bool>& cells) {
    return float(std::count(cells.begin(), cells.end(), true)) / float(cells.size());
}

}  // namespace

TEST(MatteSolver, CaptureOfAnEmptySceneLearnsEveryCell) {
    MatteSolver solver;
    Scene scene(12, 10);
    scene.alpha({5, 5, 6, 6}, 255);  // one solid cell of 120: still an empty scene

    // Before any capture nothing of the plate shows and the mask is left alone.
    auto out = scene.solve(solver);
    EXPECT_EQ(out.plate, nullptr);
    EXPECT_EQ(figures(solver).coverage, 0.0f);
    EXPECT_EQ(scene.solved->row(21)[21], 255);

    out = scene.capture(solver);
    EXPECT_FALSE(figures(solver).pending);
    EXPECT_EQ(out.plate, nullptr);  // the capture frame's own figures come before the capture
    EXPECT_EQ(figures(solver).coverage, 0.0f);

    out = scene.solve(solver);
    ASSERT_NE(out.plate, nullptr);
    EXPECT_EQ(out.plate->format(), PixelFormat::bgra);
    EXPECT_EQ(out.plate->width(), 48);
    EXPECT_EQ(out.plate->height(), 40);
    EXPECT_FLOAT_EQ(figures(solver).coverage, 1.0f);
    EXPECT_FLOAT_EQ(figures(solver).trusted, 1.0f);
    for (auto [x, y] : {std::pair{0, 0}, std::pair{21, 21}, std::pair{47, 39}}) {
        expectColour(plateAt(out, x, y), backgroundGrey);
        EXPECT_EQ(plateAlphaAt(out, x, y), 255);
    }

    // A history reset keeps the plate.
    solver.resetHistory();
    scene.solve(solver);
    EXPECT_FLOAT_EQ(figures(solver).coverage, 1.0f);
}

TEST(MatteSolver, CaptureWithAPersonLearnsFarCellsAndCoverageGrowsWithTheNext) {
    constexpr int cellsW = 24;
    constexpr int cellsH = 12;
    MatteSolver solver;

    // The core is the nearer above and below, the soft part to the right: both distances show.
    const CellRect core1{3, 5, 7, 7};
    const CellRect soft1{7, 5, 9, 7};
    Scene left(cellsW, cellsH);
    left.alpha(core1, 255).colour(core1, shirtRed).alpha(soft1, 40);
    left.capture(solver);
    left.solve(solver);
    const std::vector<bool> learned1 = farCells(cellsW, cellsH, core1, soft1);
    EXPECT_FLOAT_EQ(figures(solver).coverage, share(learned1));
    EXPECT_FLOAT_EQ(figures(solver).trusted, share(learned1));

    const CellRect core2{16, 3, 20, 10};
    const CellRect soft2{20, 3, 21, 10};
    Scene right(cellsW, cellsH);
    right.alpha(core2, 255).colour(core2, shirtRed).alpha(soft2, 40);
    right.capture(solver);
    const auto out = right.solve(solver);
    const std::vector<bool> learned2 = farCells(cellsW, cellsH, core2, soft2);
    std::vector<bool> both;
    for (size_t i = 0; i < learned1.size(); ++i) both.push_back(learned1[i] || learned2[i]);
    EXPECT_GT(share(both), share(learned1));
    EXPECT_FLOAT_EQ(figures(solver).coverage, share(both));

    // The picture marks the usable cells in its alpha.
    ASSERT_NE(out.plate, nullptr);
    for (int cy = 0; cy < cellsH; ++cy) {
        for (int cx = 0; cx < cellsW; ++cx) {
            EXPECT_EQ(plateAlphaAt(out, 4 * cx + 1, 4 * cy + 2), both[size_t(cy * cellsW + cx)] ? 255 : 0);
        }
    }
}

TEST(MatteSolver, CaptureRequestWaitsForAFrameThatCanLearn) {
    struct Case {
        const char* name;
        bool plateEnabled;
        bool withImage;
        bool maskFormatImage;
        std::optional<MatteSolver::ImageContent> content;
    };
    const Case cases[] = {
        {"plate learning off", false, true, false, std::nullopt},
        {"no frame", true, false, false, std::nullopt},
        {"frame that is not BGRA", true, true, true, std::nullopt},
        {"content of width 0", true, true, false, MatteSolver::ImageContent{0, 40}},
        {"content of height 0", true, true, false, MatteSolver::ImageContent{40, 0}},
        {"negative content", true, true, false, MatteSolver::ImageContent{-40, 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MatteSolver solver;
        Scene scene(10, 10);
        auto wrongFormat = PixelBuffer::create(40, 40, PixelFormat::oneComponent8);
        const PixelBuffer* image = c.withImage ? (c.maskFormatImage ? wrongFormat.get() : scene.frame.get()) : nullptr;

        requestCapture(solver);
        solver.plateEnabled = c.plateEnabled;
        for (int frame = 0; frame < 3; ++frame) {
            const auto out = scene.solveWith(solver, image, {}, c.content);
            EXPECT_NE(out.guide, nullptr);
            EXPECT_EQ(out.plate, nullptr);
            EXPECT_TRUE(figures(solver).pending);
            EXPECT_EQ(figures(solver).coverage, 0.0f);
        }

        // The first frame that can learn takes the request.
        solver.plateEnabled = true;
        scene.solve(solver);
        EXPECT_FALSE(figures(solver).pending);
        scene.solve(solver);
        EXPECT_FLOAT_EQ(figures(solver).coverage, 1.0f);
    }
}

TEST(MatteSolver, PlateSamplesTheFrameThroughContentSizeAndOrigin) {
    // Mask 40×40; frame 80×80 with grey on its left half and red on its right half.
    struct Case {
        const char* name;
        MatteSolver::ImageOrigin origin;
        std::optional<MatteSolver::ImageContent> content;
        Bgr atLeft;   // plate at mask pixel (5, 5)
        Bgr atRight;  // plate at mask pixel (30, 30)
    };
    const Case cases[] = {
        {"whole frame", {0, 0}, MatteSolver::ImageContent{80, 80}, backgroundGrey, shirtRed},
        {"mask size by default", {0, 0}, std::nullopt, backgroundGrey, backgroundGrey},
        {"right half", {40, 0}, MatteSolver::ImageContent{40, 40}, shirtRed, shirtRed},
        {"negative origin counts as 0", {-7, -7}, MatteSolver::ImageContent{80, 80}, backgroundGrey, shirtRed},
        {"origin past the frame", {1000, 1000}, MatteSolver::ImageContent{80, 80}, shirtRed, shirtRed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene big(20, 20);
        big.colour({10, 0, 20, 20}, shirtRed);
        Scene scene(10, 10);
        MatteSolver solver;
        requestCapture(solver);
        scene.solveWith(solver, big.frame.get(), c.origin, c.content);
        const auto out = scene.solveWith(solver, big.frame.get(), c.origin, c.content);
        ASSERT_NE(out.plate, nullptr);
        expectColour(plateAt(out, 5, 5), c.atLeft);
        expectColour(plateAt(out, 30, 30), c.atRight);
    }
}

TEST(MatteSolver, GainFollowsABrighterSceneWhenThereAreEnoughSamples) {
    // 120 cells need 30 background samples. Cells with a little alpha are no samples, nor are
    // those within three cells of the last frame's person.
    struct Case {
        int sampleCells;
        std::vector<int> expected;  // plate picture value in the first three brighter frames
        bool person = false;        // a person in cell (0, 0): 16 cells left out, all among the first 46
    };
    const Case cases[] = {
        {120, {110, 115, 118}},
        {30, {110, 115, 118}},
        {29, {100, 100, 100}},
        {46, {110, 115, 118}, true},
        {45, {100, 100, 100}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sampleCells << " samples" << (c.person ? " around a person" : ""));
        MatteSolver solver;
        Scene dim(12, 10);
        if (c.person) dim.alpha({0, 0, 1, 1}, 255);
        dim.capture(solver);

        Scene bright(12, 10, Bgr{120, 120, 120});
        for (int i = c.sampleCells; i < 120; ++i) bright.alpha({i % 12, i / 12, i % 12 + 1, i / 12 + 1}, 20);
        if (c.person) bright.alpha({0, 0, 1, 1}, 255).colour({0, 0, 1, 1}, shirtRed);
        for (int expected : c.expected) {
            const auto out = bright.solve(solver);
            ASSERT_NE(out.plate, nullptr);
            EXPECT_NEAR(plateAt(out, 46, 38).r, expected, 1);
            EXPECT_FLOAT_EQ(figures(solver).coverage, 1.0f);
        }
    }
}

TEST(MatteSolver, KeyingClearsBackgroundAwayFromTheCoreAndSoftensShadows) {
    // Background grey 200. A person block (cells 2…4) with an arm along cell row 5 (cells
    // 5…9): the arm's top half is shirt, its bottom half background that the model still
    // marks here and there.
    const Bgr plate{200, 200, 200};
    const Bgr shadow{120, 120, 120};  // 60 % of the plate, same hue
    MatteSolver solver;
    Scene empty(16, 12, plate);
    empty.capture(solver);

    Scene person(16, 12, plate);
    person.alpha({2, 3, 5, 9}, 255).colour({2, 3, 5, 9}, shirtRed);
    for (int cx = 5; cx < 10; ++cx) {
        for (int y = 20; y < 22; ++y) {
            for (int x = 4 * cx; x < 4 * cx + 4; ++x) person.pixelAlpha(x, y, 255).pixelColour(x, y, shirtRed);
        }
        person.pixelAlpha(4 * cx, 23, 255);
    }
    person.pixelAlpha(33, 20, 0);  // shirt the model missed
    // Beside it, background that the model missed, a little off the plate: 31 and 34 levels
    // of red (0.12 and 0.13).
    for (int y = 22; y < 24; ++y) {
        for (int x = 34; x < 36; ++x) person.pixelColour(x, y, shadow);
        for (int x = 36; x < 38; ++x) person.pixelColour(x, y, Bgr{200, 200, 169});
        for (int x = 38; x < 40; ++x) person.pixelColour(x, y, Bgr{200, 200, 166});
    }
    person.solve(solver);
    const PixelBuffer& mask = *person.solved;

    EXPECT_EQ(mask.row(23)[24], 255);  // matches the plate, but within two cells of the core
    EXPECT_EQ(mask.row(23)[32], 0);    // matches the plate further out
    EXPECT_EQ(mask.row(20)[33], 255);  // clearly differs from the plate
    EXPECT_EQ(mask.row(30)[10], 255);  // the core itself
    EXPECT_LT(mask.row(22)[36], 255);  // short of full foreground
    EXPECT_EQ(mask.row(22)[38], 255);  // full foreground

    // The shadow's distance of 80/255 counts 0.35 of it, within the soft band.
    const float k = 0.35f * 80.0f / 255.0f;
    const float t = (k - MatteSolver::pixelLow) / (MatteSolver::pixelHigh - MatteSolver::pixelLow);
    EXPECT_NEAR(mask.row(22)[34], std::lround(255.0f * t * t * (3 - 2 * t)), 2);
}

TEST(MatteSolver, CaptureWhileThePlateIsInUseKeysAgainstThePlateAsItWas) {
    // A core cell with a soft arm in shirt colour reaching away from it. A capture taken on
    // this frame learns every cell (too little solid alpha for a person), so afterwards the
    // plate is the frame itself; keyed against that, the arm would match and vanish.
    const Bgr plate{200, 200, 200};
    MatteSolver solver;
    Scene empty(16, 12, plate);
    empty.capture(solver);

    Scene person(16, 12, plate);
    person.alpha({3, 5, 4, 6}, 255).colour({3, 5, 10, 6}, shirtRed);
    person.alpha({4, 5, 10, 6}, 153);
    requestCapture(solver);
    person.solve(solver);
    EXPECT_EQ(person.solved->row(21)[33], 255);  // the arm, four cells from the core: differs from the old plate

    const auto next = person.solve(solver);
    ASSERT_NE(next.plate, nullptr);
    expectColour(plateAt(next, 33, 21), shirtRed);  // the capture did take the arm into the plate
}

TEST(MatteSolver, RegionOfCapturedMatchingBackgroundIsNoPerson) {
    // A 20-cell region that the model calls person; all but a few cells match the plate.
    for (auto [matching, kept] : {std::pair{17, true}, std::pair{18, false}}) {
        SCOPED_TRACE(testing::Message() << matching << " of 20 cells match the plate");
        MatteSolver solver;
        Scene empty(12, 10);
        empty.capture(solver);

        Scene ghost(12, 10);
        ghost.alpha({4, 3, 8, 8}, 255);
        for (int i = matching; i < 20; ++i) ghost.colour({4 + i % 4, 3 + i / 4, 5 + i % 4, 4 + i / 4}, shirtRed);
        const auto out = ghost.solve(solver);
        EXPECT_EQ(keepAt(out, 5, 5), kept ? 255 : 0);
    }
}

TEST(MatteSolver, TenMismatchFramesInARowForgetThePlate) {
    // A mismatch frame: 45 % of a 200-cell background turns redder than the plate; 40 % is
    // not enough.
    struct Case {
        std::string frames;  // M = moved, G = matching
        float coverageAtEnd;
        int movedColumns = 9;  // of 20
        bool mismatch = true;
    };
    const Case cases[] = {
        {"MMMMMMMMMG", 1.0f},
        {"MMMMMMMMMMG", 0.0f},
        {"MMMMMMMMMGMMMMMMMMMG", 1.0f},
        {"MMMMMMMMMMG", 1.0f, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << ", " << c.movedColumns << " columns moved");
        MatteSolver solver;
        Scene good(20, 10);
        good.capture(solver);
        Scene moved(20, 10);
        moved.colour({0, 0, c.movedColumns, 10}, Bgr{100, 100, 200});
        for (char f : c.frames) {
            (f == 'M' ? moved : good).solve(solver);
            if (f == 'M') {
                EXPECT_EQ(figures(solver).coverage, c.mismatch ? 0.0f : 1.0f);
            }
        }
        EXPECT_FLOAT_EQ(figures(solver).coverage, c.coverageAtEnd);
    }
}

TEST(MatteSolver, BackgroundThatKeepsMovingIsLeftOutUntilItSettles) {
    // Two columns of background flicker between the plate's grey and 20 levels brighter: every
    // frame that moves (W) raises the instability of those cells and their neighbours by 1,
    // every still frame (S) lowers it by 0.1; the plate is not used from instability 6 on.
    // A frame's figures come before its own update.
    struct Case {
        std::string frames;
        float coverageAtEnd;
    };
    const Case cases[] = {
        {"WWWWWW", 1.0f},
        {"WWWWWWW", 0.75f},
        {"WWWWWWWSSSSSSSSSS", 0.75f},    // 6.1 after nine still frames
        {"WWWWWWWSSSSSSSSSSSS", 1.0f},   // 5.9 after eleven
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        MatteSolver solver;
        Scene plain(12, 10);
        plain.capture(solver);
        Scene brighter(12, 10);
        brighter.colour({0, 0, 2, 10}, Bgr{120, 120, 120});
        bool bright = false;
        for (char f : c.frames) {
            if (f == 'W') bright = !bright;
            (bright ? brighter : plain).solve(solver);
        }
        EXPECT_FLOAT_EQ(figures(solver).coverage, c.coverageAtEnd);
    }
}

TEST(MatteSolver, StillBackgroundIsRefreshedButFlickeringBackgroundIsNot) {
    // A third of the background is 10 levels brighter than the plate: close enough to match,
    // a change between the still and motion thresholds. Kept still it is slowly learned
    // once it has been still for four frames; flickering, its still count keeps dropping to 0.
    // Nor is background within four cells of the person.
    struct Case {
        const char* name;
        bool flicker;
        int personX = -1;  // a person in cell (personX, 1); the picture is read in cell (1, 1)
        bool refreshed = !flicker;
    };
    const Case cases[] = {
        {"steady", false},
        {"flickering", true},
        {"steady, four cells from a person", false, 5, false},
        {"steady, five cells from a person", false, 6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool flicker = c.flicker;
        MatteSolver solver;
        Scene(12, 10).capture(solver);
        Scene plain(12, 10);
        Scene brighter(12, 10);
        brighter.colour({0, 0, 4, 10}, Bgr{110, 110, 110});
        for (Scene* scene : {&plain, &brighter}) {
            if (c.personX >= 0) scene->alpha({c.personX, 1, c.personX + 1, 2}, 255).colour({c.personX, 1, c.personX + 1, 2}, shirtRed);
        }

        std::vector<int> picture;
        for (int frame = 0; frame < 30; ++frame) {
            const bool bright = !flicker || frame % 2 == 0;
            const auto out = (bright ? brighter : plain).solve(solver);
            ASSERT_NE(out.plate, nullptr);
            picture.push_back(plateAt(out, 5, 5).r);
            EXPECT_FLOAT_EQ(figures(solver).coverage, 1.0f);  // no motion: nothing turns unstable
        }
        EXPECT_EQ(picture[3], 100);
        EXPECT_EQ(picture[4] > 100, c.refreshed) << "first refreshed in the fourth still frame";
        if (c.refreshed) {
            EXPECT_GE(picture.back(), 105);
        } else {
            EXPECT_EQ(picture.back(), 100);
        }
    }
}

TEST(MatteSolver, OddSizesAndTinyFramesAreSampledWithinTheFrame) {
    // 41 × 37: the last cell column and row are one pixel wide, and the frame's last column
    // and row stand in for their missing right and lower neighbours.
    MatteSolver solver;
    auto mask = PixelBuffer::create(41, 37, PixelFormat::oneComponent8);
    auto frame = PixelBuffer::create(41, 37, PixelFormat::bgra);
    auto value = [](int x, int y) { return uint8_t((x * 5 + y * 3) % 256); };
    for (int y = 0; y < 37; ++y) {
        for (int x = 0; x < 41; ++x) {
            uint8_t* p = frame->row(y) + 4 * x;
            p[0] = p[1] = p[2] = value(x, y);
            p[3] = 255;
        }
    }
    requestCapture(solver);
    solver.solve(*mask, frame.get());
    const auto out = solver.solve(*mask, frame.get());
    ASSERT_NE(out.plate, nullptr);
    auto sample = [&](int x, int y) {
        const int right = std::min(x + 1, 40);
        const int down = std::min(y + 1, 36);
        const float sum = float(value(x, y) + value(right, y) + value(x, down) + value(right, down));
        return int(std::lround(sum / 4.0f));
    };
    for (auto [x, y] : {std::pair{0, 0}, std::pair{39, 35}, std::pair{40, 35}, std::pair{39, 36}, std::pair{40, 36}}) {
        EXPECT_NEAR(plateAt(out, x, y).g, sample(x, y), 1) << x << "," << y;
    }

    // A one-pixel frame stretched over the whole mask.
    auto dot = PixelBuffer::create(1, 1, PixelFormat::bgra);
    const uint8_t dotColour[4] = {30, 60, 90, 255};
    std::memcpy(dot->row(0), dotColour, sizeof dotColour);
    MatteSolver other;
    requestCapture(other);
    other.solve(*mask, dot.get(), {0, 0}, MatteSolver::ImageContent{1, 1});
    const auto stretched = other.solve(*mask, dot.get(), {0, 0}, MatteSolver::ImageContent{1, 1});
    ASSERT_NE(stretched.plate, nullptr);
    expectColour(plateAt(stretched, 40, 36), Bgr{30, 60, 90});
}

TEST(MatteSolver, ANewMaskSizeStartsWithoutAPlate) {
    MatteSolver solver;
    Scene small(10, 10);
    small.capture(solver);
    small.solve(solver);
    EXPECT_FLOAT_EQ(figures(solver).coverage, 1.0f);

    Scene wider(11, 10);
    const auto out = wider.solve(solver);
    EXPECT_EQ(out.plate, nullptr);
    EXPECT_EQ(figures(solver).coverage, 0.0f);
}
