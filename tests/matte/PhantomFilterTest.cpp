#include "matte/PhantomFilter.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/PixelBuffer.h"

using namespace veltrin;

namespace {

constexpr uint8_t kUntouched = 7;

/// Sets the process-wide fixed frame interval for one scope.
struct FixedInterval {
    explicit FixedInterval(double seconds) { PhantomFilter::setFixedFrameInterval(seconds); }
    ~FixedInterval() { PhantomFilter::setFixedFrameInterval(std::nullopt); }
};

/// A cell grid that tests paint regions on (inclusive boxes).
struct PhantomGrid {
    int width = 64;
    int height = 64;
    std::vector<uint8_t> alpha = std::vector<uint8_t>(size_t(width * height), 0);

    PhantomGrid& box(int x0, int y0, int x1, int y1, uint8_t value = 255) {
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) alpha[size_t(y * width + x)] = value;
        return *this;
    }
};

/// Quad luma for a 64 × 64 grid: 128 × 128 quads, painted per cell.
struct Quads {
    int width = 64;
    int height = 64;
    std::vector<float> values = std::vector<float>(size_t(4 * width * height), 0.5f);

    Quads& cells(int x0, int y0, int x1, int y1, float value) {
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                for (int q = 0; q < 4; ++q)
                    values[size_t((2 * y + q / 2) * 2 * width + 2 * x + q % 2)] = value;
        return *this;
    }
};

/// One filter driven frame by frame on a manual clock, as the grid path's engine does.
struct PhantomRig {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(100.0);
    PhantomFilter filter{clock};
    std::vector<uint8_t> gate;
    double step = 1.0 / 60.0;

    explicit PhantomRig(bool antiFlicker = true, std::optional<PhantomFilter::Zone> zone = std::nullopt) {
        filter.configure(antiFlicker, zone);
    }

    int run(const PhantomGrid& grid, const Quads* quads = nullptr, const std::vector<float>* luma = nullptr) {
        clock->advance(step);
        gate.assign(grid.alpha.size(), kUntouched);
        const int result = filter.process(grid.alpha, grid.width, grid.height, grid.width,
                                          luma ? std::span<const float>(*luma) : std::span<const float>(),
                                          quads ? std::span<const float>(quads->values) : std::span<const float>(),
                                          gate);
        filter.finishFrame();
        return result;
    }

    uint8_t at(int x, int y) const { return gate[size_t(y * 64 + x)]; }
};

/// The person every scene starts with: a tall block standing on the lower border.
PhantomGrid person() { return PhantomGrid().box(2, 20, 11, 63); }

}  // namespace

TEST(PhantomFilter, DoesNothingWhenInactiveOrGivenAGridUnderFiveCells) {
    struct Case {
        const char* name;
        bool antiFlicker;
        int width, height;
        size_t gateSize;
    };
    const Case cases[] = {
        {"anti-flicker off, no zone", false, 64, 64, 64 * 64},
        {"four columns", true, 4, 64, 4 * 64},
        {"four rows", true, 64, 4, 64 * 4},
        {"gate smaller than the grid", true, 64, 64, 64 * 63},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto filter = PhantomFilter(std::make_shared<ManualClock>());
        filter.configure(c.antiFlicker, std::nullopt);
        std::vector<uint8_t> alpha(size_t(c.width * c.height), 255);
        std::vector<uint8_t> gate(c.gateSize, kUntouched);
        EXPECT_EQ(filter.process(alpha, c.width, c.height, c.width, {}, {}, gate), -1);
        EXPECT_EQ(gate, std::vector<uint8_t>(c.gateSize, kUntouched));
    }

    // The mask path as well.
    auto filter = PhantomFilter(std::make_shared<ManualClock>());
    filter.configure(false, std::nullopt);
    auto mask = PixelBuffer::create(64, 64, PixelFormat::oneComponent8);
    auto frame = PixelBuffer::create(64, 64, PixelFormat::bgra);
    mask->fill(200);
    filter.prepare(*frame, 64, 64, 8);
    EXPECT_EQ(filter.apply(*mask, nullptr, frame.get(), 8), -1);
    filter.configure(true, std::nullopt);
    EXPECT_EQ(filter.apply(*mask, nullptr, frame.get(), 16), -1) << "4 × 4 cells";
    EXPECT_EQ(filter.apply(*frame, nullptr, nullptr, 8), -1) << "a BGRA buffer is no mask";
    EXPECT_EQ(filter.apply(*mask, nullptr, frame.get(), 0), -1);
    EXPECT_EQ(mask->row(10)[10], 200);
}

TEST(PhantomFilter, KeepsOnlyZonesWideTallAndAboveTheLowerEdge) {
    using Zone = PhantomFilter::Zone;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        Zone zone;
        bool kept;
    };
    const Case cases[] = {
        {{0.25f, 0.25f, 0.75f, 0.75f}, true},
        {{0.0f, 0.25f, 0.02f, 0.75f}, false},       // exactly 0.02 wide
        {{0.25f, 0.0f, 0.75f, 0.02f}, false},       // exactly 0.02 tall
        {{0.25f, 0.25f, 0.28125f, 0.75f}, true},    // 1/32 wide
        {{0.25f, 0.25f, 0.75f, 0.97f}, false},      // reaches the lower edge
        {{0.25f, 0.25f, 0.75f, 0.96875f}, true},
        {{0.75f, 0.25f, 0.25f, 0.75f}, false},      // left and right swapped
        {{nan, 0.25f, 0.75f, 0.75f}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.zone.left << " " << c.zone.top << " " << c.zone.right << " "
                                        << c.zone.bottom);
        PhantomRig rig(false, c.zone);
        EXPECT_EQ(rig.filter.configuration().zone.has_value(), c.kept);
        // With anti-flicker off the zone alone decides whether the filter runs.
        EXPECT_EQ(rig.run(person()) >= 0, c.kept);
    }
}

TEST(PhantomFilter, ClampsEdgesFromOutsideThePictureBeforeKeepingAZone) {
    using Zone = PhantomFilter::Zone;
    struct Case {
        Zone given;
        std::optional<Zone> stored;
    };
    const Case cases[] = {
        {{-0.01f, -0.5f, 0.75f, 0.75f}, Zone{0.0f, 0.0f, 0.75f, 0.75f}},
        {{0.25f, 0.25f, 1.01f, 0.75f}, Zone{0.25f, 0.25f, 1.0f, 0.75f}},
        {{0.25f, 0.25f, 0.75f, 1.01f}, std::nullopt},   // clamped to the bottom: reaches the lower edge
        {{1.2f, 0.25f, 1.5f, 0.75f}, std::nullopt},     // both at the right border: no width left
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.given.left << " " << c.given.top << " " << c.given.right << " "
                                        << c.given.bottom);
        PhantomRig rig(false, c.given);
        EXPECT_EQ(rig.filter.configuration().zone, c.stored);
    }
    EXPECT_EQ((Zone{0.8f, 0.9f, 0.5f, 0.4f}.clamped()), (Zone{0.5f, 0.4f, 0.5f, 0.4f}));  // order restored
}

TEST(PhantomFilter, FirstFrameKeepsRegionsBySizeAndDropsThoseOnTheScreen) {
    // Zone cells: 32..56 across, 8..48 down; one cell of slack left, right and top, two below.
    const PhantomFilter::Zone zone{0.5f, 0.125f, 0.875f, 0.75f};
    struct Case {
        const char* name;
        int x0, y0, x1, y1;
        bool kept;
    };
    const Case cases[] = {
        {"four cells far away", 40, 2, 41, 3, true},
        {"three cells", 40, 2, 42, 2, false},
        {"fills the zone box with its slack", 31, 7, 57, 49, false},
        {"sticks out left", 30, 10, 40, 20, true},
        {"sticks out at the top", 40, 6, 50, 20, true},
        {"sticks out right", 40, 10, 58, 20, true},
        {"reaches below the bottom slack", 40, 30, 50, 50, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PhantomRig rig(true, zone);
        const int result = rig.run(person().box(c.x0, c.y0, c.x1, c.y1));
        EXPECT_EQ(result, c.kept ? 0 : 1);
        EXPECT_EQ(rig.at(c.x0, c.y0), c.kept ? kUntouched : 0);
        if (!c.kept) {
            EXPECT_EQ(rig.at(5, 40), 255) << "the person stays";
        }
    }
}

TEST(PhantomFilter, JudgesBySizeAloneUntilSomethingWasKept) {
    PhantomRig rig;
    EXPECT_EQ(rig.run(PhantomGrid()), 0) << "empty stage";
    EXPECT_EQ(rig.run(PhantomGrid().box(40, 5, 40, 5)), 1) << "one cell";
    EXPECT_EQ(rig.run(PhantomGrid().box(40, 5, 42, 7)), 0) << "9 new cells, far from anything shown";
    EXPECT_EQ(rig.run(PhantomGrid().box(40, 5, 42, 7).box(20, 5, 22, 7)), 1) << "after that, only by the usual rules";
}

TEST(PhantomFilter, GateClosesAroundDroppedCellsAndStaysOpenNextToKeptOnes) {
    PhantomRig rig;
    // Two single cells, too small for a first frame: one with two empty cells between it and
    // the person's edge (x = 11), one far away.
    // A kept block four cells right of the far one keeps its neighbours open.
    const int result = rig.run(person().box(14, 30, 14, 30).box(40, 30, 40, 30).box(44, 28, 45, 32));
    ASSERT_EQ(result, 2);

    const std::vector<int> nearRow = {255, 255, 0, 0, 0, 0, 128, 255, 255};  // x = 11 ... 19
    for (int i = 0; i < int(nearRow.size()); ++i) EXPECT_EQ(rig.at(11 + i, 30), nearRow[size_t(i)]) << "x " << 11 + i;
    const std::vector<int> farRow = {255, 128, 0, 0, 0, 0, 0, 255, 255};  // x = 36 ... 44
    for (int i = 0; i < int(farRow.size()); ++i) EXPECT_EQ(rig.at(36 + i, 30), farRow[size_t(i)]) << "x " << 36 + i;
    EXPECT_EQ(rig.at(40, 27), 128);
    EXPECT_EQ(rig.at(40, 26), 255);
    EXPECT_EQ(rig.at(41, 31), 0) << "diagonal neighbour";
    for (int y = 20; y < 64; ++y) EXPECT_EQ(rig.at(2, y), 255);

    // Nothing dropped: the gate is left alone.
    EXPECT_EQ(rig.run(person()), 0);
    EXPECT_EQ(rig.at(40, 30), kUntouched);
}

TEST(PhantomFilter, RegionFarFromThePersonIsKeptOnceItLasts100Milliseconds) {
    // Measured intervals outside 4 ms ... 250 ms count as 1/60 s.
    struct Case {
        double step;
        int sightingsUntilKept;
    };
    const Case cases[] = {{0.2, 2},  {0.24, 2},  {0.26, 7}, {0.05, 3}, {0.0499, 4},
                          {1.0 / 60.0, 7}, {0.3, 7}, {0.003, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "step " << c.step);
        PhantomRig rig;
        rig.step = c.step;
        ASSERT_EQ(rig.run(person()), 0);
        int sightings = 0;
        int result = 1;
        while (result != 0 && sightings < 20) {
            ++sightings;
            result = rig.run(person().box(40, 5, 42, 7));  // 9 cells: above the minimum, under "big"
            if (result == 1) {
                EXPECT_EQ(rig.at(41, 6), 0);
            }
        }
        EXPECT_EQ(sightings, c.sightingsUntilKept);
        EXPECT_EQ(rig.run(person().box(40, 5, 42, 7)), 0) << "mostly shown last frame: kept";
    }
}

TEST(PhantomFilter, RegionGrowingFastIsANewRegion) {
    PhantomRig rig;
    rig.run(person());
    for (int i = 0; i < 6; ++i) rig.run(person().box(40, 5, 41, 6));  // 4 cells, dropped until 0.1 s
    EXPECT_EQ(rig.run(person().box(40, 5, 41, 6)), 0);
    // Less than 80 % of it was shown last frame; it keeps its age only while it at most
    // doubles in size.
    EXPECT_EQ(rig.run(person().box(40, 5, 43, 6)), 0) << "8 cells after 4";
    EXPECT_EQ(rig.run(person().box(40, 5, 45, 7)), 1) << "18 cells after 8: a new region";
}

TEST(PhantomFilter, HistoryRestartsAfterAPauseAResetOrASceneCut) {
    // A 9-cell region popping up far from the person is dropped, unless the filter has just
    // started over (then regions are kept by size alone).
    struct Case {
        const char* name;
        bool fixedInterval;
        std::function<void(PhantomRig&)> beforeThirdFrame;
        float thirdLuma;
        bool kept;
    };
    const Case cases[] = {
        {"nothing", false, [](PhantomRig&) {}, 0.2f, false},
        {"0.4 s pause", false, [](PhantomRig& r) { r.clock->advance(0.4); }, 0.2f, false},
        {"frames 0.49 s apart", false, [](PhantomRig& r) { r.clock->advance(0.49 - r.step); }, 0.2f, false},
        {"frames 0.51 s apart", false, [](PhantomRig& r) { r.clock->advance(0.51 - r.step); }, 0.2f, true},
        {"0.6 s pause", false, [](PhantomRig& r) { r.clock->advance(0.6); }, 0.2f, true},
        {"1 s pause with a fixed interval", true, [](PhantomRig& r) { r.clock->advance(1.0); }, 0.2f, false},
        {"reset request", false, [](PhantomRig& r) { r.filter.requestReset(); }, 0.2f, true},
        {"scene cut", false, [](PhantomRig&) {}, 0.5f, true},
        {"small luma change", false, [](PhantomRig&) {}, 0.3f, false},
        {"luma change just under a cut", false, [](PhantomRig&) {}, 0.31f, false},
        {"luma change just over a cut", false, [](PhantomRig&) {}, 0.33f, true},
        {"reset consumed by a 4-row grid", false,
         [](PhantomRig& r) {
             r.filter.requestReset();
             std::vector<uint8_t> alpha(64 * 4, 255), gate(64 * 4);
             EXPECT_EQ(r.filter.process(alpha, 64, 4, 64, {}, {}, gate), -1);
         },
         0.2f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<FixedInterval> fixed;
        if (c.fixedInterval) fixed.emplace(1.0 / 60.0);
        PhantomRig rig;
        const std::vector<float> luma(576, 0.2f);
        rig.run(person(), nullptr, &luma);
        rig.run(person(), nullptr, &luma);
        c.beforeThirdFrame(rig);
        const std::vector<float> thirdLuma(576, c.thirdLuma);
        EXPECT_EQ(rig.run(person().box(40, 5, 42, 7), nullptr, &thirdLuma), c.kept ? 0 : 1);
    }
}

TEST(PhantomFilter, FixedIntervalMakesRunsIndependentOfTheirPace) {
    // A person walking right, a blinking patch beside them and a patch far away; motion input.
    auto runAt = [](double pace) {
        PhantomRig rig;
        rig.step = pace;
        std::vector<std::vector<uint8_t>> out;
        for (int f = 0; f < 40; ++f) {
            const int x = 2 + f / 2;
            PhantomGrid grid = PhantomGrid().box(x, 20, x + 9, 63);
            Quads quads;
            quads.cells(x, 20, x + 9, 63, 0.8f);
            if (f % 3 != 0) {
                grid.box(x + 10, 30, x + 13, 30);
                quads.cells(x + 10, 30, x + 13, 30, 0.9f);
            }
            if (f % 4 < 2) grid.box(50, 5, 52, 7);
            const int result = rig.run(grid, &quads);
            out.push_back({uint8_t(result)});
            if (result > 0) out.back().insert(out.back().end(), rig.gate.begin(), rig.gate.end());
        }
        return out;
    };
    std::vector<std::vector<uint8_t>> fast, slow;
    {
        FixedInterval fixed(1.0 / 60.0);
        fast = runAt(0.001);
        slow = runAt(0.7);
    }
    EXPECT_EQ(fast, slow);
    EXPECT_NE(runAt(0.7), fast) << "measured, 0.7 s apart, every frame would restart the history";
}

TEST(PhantomFilter, ScreenZoneDropsRegionsThatNoKeptRegionAnchored) {
    const PhantomFilter::Zone zone{0.5f, 0.125f, 0.875f, 0.75f};  // cells 32..56 × 8..48

    {
        SCOPED_TRACE("a patch on the screen, steady or blinking");
        PhantomRig rig(true, zone);
        rig.run(person());
        for (int f = 0; f < 30; ++f) {
            PhantomGrid grid = person().box(44, 12, 47, 15);
            if (f % 2) grid.box(36, 20, 38, 21);
            EXPECT_EQ(rig.run(grid), f % 2 ? 2 : 1) << "frame " << f;
        }
    }
    {
        SCOPED_TRACE("the same steady patch off the screen is kept after 0.1 s");
        PhantomRig rig(true, zone);
        rig.run(person());
        int result = 1;
        for (int f = 0; f < 7; ++f) result = rig.run(person().box(20, 12, 23, 15));
        EXPECT_EQ(result, 0);
    }

    // A region kept off the screen that moves onto it keeps its cells anchored for 0.6 s;
    // one no larger than the anchor limit (16 cells here) renews its anchors on the screen.
    struct Case {
        int wide;   // cells to a row
        int cells;
        bool keptAfterASecond;
    };
    for (const Case& c : {Case{3, 9, true}, Case{6, 36, false}, Case{6, 16, true}, Case{6, 17, false}}) {
        SCOPED_TRACE(testing::Message() << c.cells << "-cell region walking onto the screen");
        auto region = [&](int x) {
            PhantomGrid grid = person();
            for (int k = 0; k < c.cells; ++k) grid.box(x + k % c.wide, 20 + k / c.wide, x + k % c.wide, 20 + k / c.wide);
            return grid;
        };
        PhantomRig rig(true, zone);
        rig.step = 0.07;
        int x = 22;
        for (int f = 0; f < 3; ++f) EXPECT_EQ(rig.run(region(x)), 0);
        while (x < 34) {
            x += 1;
            EXPECT_EQ(rig.run(region(x)), 0) << "x " << x;
        }
        // Standing still on the screen. The big one's anchors were last renewed at x = 30, its
        // last frame off the screen, 0.28 s before it stopped: they hold for 4 more frames
        // (0.56 s) and have run out in the fifth (0.63 s).
        const PhantomGrid standing = region(x);
        for (int f = 0; f < 4; ++f) EXPECT_EQ(rig.run(standing), 0) << "frame " << f;
        EXPECT_EQ(rig.run(standing), c.keptAfterASecond ? 0 : 1) << "frame 4";
        int result = 0;
        for (int f = 0; f < 9; ++f) result = rig.run(standing);
        EXPECT_EQ(result, c.keptAfterASecond ? 0 : 1);
    }
}

TEST(PhantomFilter, PoppingUpBigRegionIsKeptWhenMovingInFromTheBorderOrNearThePerson) {
    struct Case {
        const char* name;
        int x0;
        bool moving;
        bool kept;
        int cells = 36;  // filled six to a row from (x0, 30)
        float change = 0.4f;  // quad luma change of a moving region
        int personFrames = 2;  // frames of 1/60 s that show the person first
        double gone = 0;  // then the person is gone for so long (frames of 0.05 s), or stays
    };
    // Big is 0.5 % of the 4096-cell grid: 20 cells. A quad moves when its luma changes by more
    // than 0.03. Cells once shown stay recent for 0.5 s, for 5 s once shown for 0.3 s.
    const Case cases[] = {
        {"at the border, moving", 58, true, true},
        {"at the border, still", 58, false, false},
        {"in the middle, moving", 40, true, false},
        {"two cells from the person, moving", 13, true, true},
        {"two cells from the person, still", 13, false, false},
        {"at the border, moving, 19 cells: not big", 58, true, false, 19},
        {"at the border, moving, 20 cells: big", 58, true, true, 20},
        {"at the border, luma change 0.025: still", 58, true, false, 36, 0.025f},
        {"at the border, luma change 0.035: moving", 58, true, true, 36, 0.035f},
        {"where the person was 0.45 s ago, moving", 13, true, true, 36, 0.4f, 2, 0.45},
        {"where the person was 0.55 s ago, moving", 13, true, false, 36, 0.4f, 2, 0.55},
        {"where a person shown 0.35 s was 4.9 s ago, moving", 13, true, true, 36, 0.4f, 22, 4.9},
        {"where a person shown 0.35 s was 5.1 s ago, moving", 13, true, false, 36, 0.4f, 22, 5.1},
        {"where a person shown 0.25 s was 1 s ago, moving", 13, true, false, 36, 0.4f, 16, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PhantomRig rig;
        Quads quads;
        for (int f = 0; f < c.personFrames; ++f) rig.run(person(), &quads);
        if (c.gone > 0) {
            rig.step = 0.05;
            for (int f = 1; f < int(std::lround(c.gone / rig.step)); ++f) rig.run(PhantomGrid(), &quads);
        }
        Quads next;
        if (c.moving) next.cells(c.x0, 30, c.x0 + 5, 35, 0.5f + c.change);
        // Young and not shown before.
        PhantomGrid grid = c.gone > 0 ? PhantomGrid() : person();
        for (int k = 0; k < c.cells; ++k) grid.box(c.x0 + k % 6, 30 + k / 6, c.x0 + k % 6, 30 + k / 6);
        EXPECT_EQ(rig.run(grid, &next), c.kept ? 0 : 1);
    }
}

TEST(PhantomFilter, ChangeOverHalfOfEveryRowIsLightNotMotion) {
    // Each quad row's median change is taken out first. When exactly half of the sampled
    // quads of every row brighten, the median is the brighter change: there the picture only
    // changed its light, and the unchanged half counts as moving.
    struct Case {
        const char* name;
        int x0;
        bool kept;
    };
    for (const Case& c : {Case{"in the brightened half", 58, false}, Case{"in the unchanged half", 0, true}}) {
        SCOPED_TRACE(c.name);
        PhantomRig rig;
        const PhantomGrid scene = PhantomGrid().box(26, 20, 31, 63);
        Quads quads;
        rig.run(scene, &quads);
        rig.run(scene, &quads);
        quads.cells(32, 0, 63, 63, 0.7f);  // quads 64 ... 127 of every row
        // A big region popping up at the border is kept only when it moves.
        EXPECT_EQ(rig.run(PhantomGrid(scene).box(c.x0, 30, c.x0 + 5, 35), &quads), c.kept ? 0 : 1);
    }
}

TEST(PhantomFilter, PersonWalkingAcrossIsNeverCut) {
    PhantomRig rig;
    for (int f = 0; f < 48; ++f) {
        Quads quads;
        quads.cells(f, 20, f + 9, 63, 0.8f);
        EXPECT_EQ(rig.run(PhantomGrid().box(f, 20, f + 9, 63), &quads), 0) << "frame " << f;
    }
}

TEST(PhantomFilter, NewStillCellsReachableFromTheBorderAreDropped) {
    // A four-cell arm appears on the person's right edge (x = 12 ... 15) in frame `arrival`;
    // or a cell at (6, 25) fills a gap in the person: a hole, or the bottom of a notch (column
    // 6 from the person's top, y = 20, down to 25) that is open to the top only.
    enum class Shape { arm, hole, notch };
    struct Case {
        const char* name;
        std::function<bool(int frame)> armPresent;
        Shape shape;
        float light;            // picture luma
        bool textured;          // dark but with a cell-to-cell pattern
        bool motionInput;
        double step;
        int lastFrame;
        int lastResult;
    };
    constexpr int arrival = 20;
    constexpr double frame = 1.0 / 60.0;
    auto from = [](int first) { return [first](int f) { return f >= first; }; };
    const Case cases[] = {
        {"new arm", from(arrival), Shape::arm, 0.5f, false, true, frame, arrival, 1},
        {"arm after 0.3 s", from(arrival), Shape::arm, 0.5f, false, true, frame, arrival + 18, 0},
        {"hole filling in", from(arrival), Shape::hole, 0.5f, false, true, frame, arrival, 0},
        {"notch filling in at its bottom", from(arrival), Shape::notch, 0.5f, false, true, frame, arrival, 1},
        {"dark flat picture", from(arrival), Shape::arm, 0.05f, false, true, frame, arrival, 0},
        {"dark textured picture", from(arrival), Shape::arm, 0.02f, true, true, frame, arrival, 1},
        {"no motion input", from(arrival), Shape::arm, 0.5f, false, false, frame, arrival, 0},
        // Shown for 10 s (frames of 0.25 s) the arm is established: one blink later it still
        // counts as such, but blinking again and again it is dropped all the same.
        {"established arm blinking once", [](int f) { return f >= arrival && f != 60; }, Shape::arm, 0.5f, false,
         true, 0.25, 61, 0},
        {"established arm blinking on", [](int f) { return f >= arrival && f != 60 && f != 62; }, Shape::arm, 0.5f,
         false, true, 0.25, 63, 1},
        // It stays established for 5 s after it was last shown.
        {"established arm back 4.75 s after it went", [](int f) { return f >= arrival && (f < 60 || f >= 78); },
         Shape::arm, 0.5f, false, true, 0.25, 78, 0},
        {"established arm back 5.25 s after it went", [](int f) { return f >= arrival && (f < 60 || f >= 80); },
         Shape::arm, 0.5f, false, true, 0.25, 80, 1},
        // Blinks fade from the count with a time constant of 1.5 s: a second blink counts with
        // the first up to 3.73 s after it.
        {"established arm blinking again 3.5 s later", [](int f) { return f >= arrival && f != 60 && f != 74; },
         Shape::arm, 0.5f, false, true, 0.25, 75, 1},
        {"established arm blinking again 3.75 s later", [](int f) { return f >= arrival && f != 60 && f != 75; },
         Shape::arm, 0.5f, false, true, 0.25, 76, 0},
        // A blinking arm that stays is dropped until it has stayed for 0.6 s.
        {"blinking arm back for 0.5 s", [](int f) { return f >= arrival && f != 60 && f != 62; }, Shape::arm, 0.5f,
         false, true, 0.1, 68, 1},
        {"blinking arm back for 0.7 s", [](int f) { return f >= arrival && f != 60 && f != 62; }, Shape::arm, 0.5f,
         false, true, 0.1, 70, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PhantomRig rig;
        rig.step = c.step;
        Quads quads;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                quads.cells(x, y, x, y, c.textured && (x + y) % 2 ? c.light + 0.06f : c.light);  // 0.02 / 0.08
        int result = -2;
        for (int f = 0; f <= c.lastFrame; ++f) {
            PhantomGrid grid = person();
            if (c.shape == Shape::hole) {
                if (f < arrival) grid.box(6, 25, 6, 25, 0);
            } else if (c.shape == Shape::notch) {
                grid.box(6, 20, 6, f < arrival ? 25 : 24, 0);
            } else if (c.armPresent(f)) {
                grid.box(12, 40, 15, 40);
            }
            result = rig.run(grid, c.motionInput ? &quads : nullptr);
        }
        EXPECT_EQ(result, c.lastResult);
        if (c.lastResult == 1 && c.shape == Shape::arm) {
            EXPECT_EQ(rig.at(15, 40), 0) << "arm tip";
            EXPECT_EQ(rig.at(5, 40), 255) << "person";
        }
    }
}

// ---- mask path ---------------------------------------------------------------------------

namespace {

PixelBufferRef maskWith(int width, int height, const std::vector<std::array<int, 4>>& boxes) {
    auto mask = PixelBuffer::create(width, height, PixelFormat::oneComponent8);
    for (const auto& b : boxes)
        for (int y = b[1]; y <= std::min(b[3], height - 1); ++y)
            std::memset(mask->row(y) + b[0], 255, size_t(std::min(b[2], width - 1) - b[0] + 1));
    return mask;
}

PixelBufferRef grayFrame(int width, int height, const std::function<uint8_t(int x, int y)>& value) {
    auto frame = PixelBuffer::create(width, height, PixelFormat::bgra);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = frame->row(y);
        for (int x = 0; x < width; ++x) {
            const uint8_t v = value(x, y);
            row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = v;
            row[4 * x + 3] = 255;
        }
    }
    return frame;
}

}  // namespace

TEST(PhantomFilter, MaskPathClearsADroppedSpotInMaskAndGuide) {
    // A 16 × 12 cell grid; the last column and row of cells may be partial.
    struct Case {
        int cell, trimX, trimY;
    };
    for (const Case& c : {Case{8, 0, 0}, Case{8, 4, 6}, Case{6, 0, 0}, Case{6, 1, 5}}) {
        const int cell = c.cell, width = 16 * cell - c.trimX, height = 12 * cell - c.trimY;
        SCOPED_TRACE(testing::Message() << width << " × " << height << ", cells of " << cell);
        auto centre = [&](int cellIndex) { return cellIndex * cell + cell / 2; };
        PhantomFilter filter(std::make_shared<ManualClock>());
        // Person: cells 0..5 × 2..11; spot: cell (13, 3), too small for a first frame; a faint
        // haze (40, below presence) everywhere else shows the gate's ramp.
        auto mask = maskWith(width, height, {{0, 2 * cell, 6 * cell - 1, height - 1},
                                             {13 * cell, 3 * cell, 14 * cell - 1, 4 * cell - 1}});
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (mask->row(y)[x] == 0) mask->row(y)[x] = 40;
        auto guide = PixelBuffer::create(width / 4, height / 4, PixelFormat::twoComponent8);
        guide->fill(200);
        ASSERT_EQ(filter.apply(*mask, guide.get(), nullptr, cell), 1);
        for (int y = 3 * cell; y < 4 * cell; ++y)
            for (int x = 13 * cell; x < 14 * cell; ++x) ASSERT_EQ(mask->row(y)[x], 0) << x << "," << y;
        for (int y = 2 * cell; y < height; ++y)
            for (int x = 0; x < 6 * cell; ++x) ASSERT_EQ(mask->row(y)[x], 255) << x << "," << y;
        // Straight below the spot, at cell centres: closed two cells down (but for the blend
        // towards the next cell), half open three down, open four down.
        const int x = centre(13);
        EXPECT_LE(mask->row(centre(5))[x], 2);
        EXPECT_GT(mask->row(centre(6))[x], 0);
        EXPECT_LT(mask->row(centre(6))[x], 40);
        EXPECT_EQ(mask->row(centre(7))[x], 40);
        EXPECT_EQ(mask->row(centre(0))[centre(7)], 40) << "far from the spot";
        // Each guide pixel takes the gate of the cell it falls in (first guide pixel of a cell).
        auto guideAt = [&](int cx, int cy) {
            return guide->row((cy * guide->height() + 11) / 12) + 2 * ((cx * guide->width() + 15) / 16);
        };
        EXPECT_EQ(guideAt(13, 3)[0], 0) << "guide over the spot";
        EXPECT_EQ(guideAt(13, 3)[1], 0);
        EXPECT_EQ(guideAt(13, 6)[0], 100) << "guide three cells below the spot: gate 128";
        EXPECT_EQ(guideAt(2, 8)[0], 200) << "guide over the person";
    }
}

TEST(PhantomFilter, PreparedFrameGivesTheSameMasksAsSamplingInApply) {
    // Person walking right over a lit background, with a patch blinking beside them.
    const int width = 160, height = 120, cell = 8;
    PhantomFilter prepared(std::make_shared<ManualClock>());
    PhantomFilter sampled(std::make_shared<ManualClock>());
    int removals = 0;
    for (int f = 0; f < 30; ++f) {
        const int x = 8 + 2 * f;
        std::vector<std::array<int, 4>> boxes = {{x, 24, x + 39, 119}};
        if (f >= 10 && f % 3 != 0) boxes.push_back({x + 40, 56, x + 71, 63});
        auto frame = grayFrame(width, height, [&](int px, int py) -> uint8_t {
            return px >= x && px < x + 40 && py >= 24 ? 220 : 90;
        });
        if (f == 15) {  // the prepared frame then becomes the motion reference
            prepared.requestReset();
            sampled.requestReset();
        }
        auto maskA = maskWith(width, height, boxes);
        auto maskB = maskWith(width, height, boxes);
        prepared.prepare(*frame, width, height, cell);
        const int a = prepared.apply(*maskA, nullptr, nullptr, cell);
        const int b = sampled.apply(*maskB, nullptr, frame.get(), cell);
        ASSERT_EQ(a, b) << "frame " << f;
        for (int y = 0; y < height; ++y)
            ASSERT_EQ(std::memcmp(maskA->row(y), maskB->row(y), size_t(width)), 0) << "frame " << f << " row " << y;
        removals += std::max(a, 0);
    }
    EXPECT_GT(removals, 0) << "the blinking patch must have been cut somewhere";
}

// ---- frame sampling ----------------------------------------------------------------------

TEST(PhantomFilter, LumaSignatureReadsTheCentreOfEachBand) {
    // 32 × 18 bands of 3 × 3 pixels, each of its own gray.
    auto band = [](int x, int y) { return uint8_t(((y / 3) * 32 + x / 3) % 251); };
    auto frame = grayFrame(96, 54, band);
    const auto bytes = std::span<const uint8_t>(frame->data(), frame->bytesPerRow() * 54);
    const auto signature = PhantomFilter::lumaSignature(bytes, 96, 54, frame->bytesPerRow());
    ASSERT_EQ(signature.size(), 576u);
    for (int i = 0; i < 18; ++i)
        for (int j = 0; j < 32; ++j)
            EXPECT_NEAR(signature[size_t(i * 32 + j)], band(3 * j, 3 * i) / 255.0f, 1e-5f) << i << "," << j;

    EXPECT_EQ(PhantomFilter::lumaSignature(bytes, 0, 54, frame->bytesPerRow()), std::vector<float>(576, 0.0f));
    EXPECT_EQ(PhantomFilter::lumaSignature(bytes.first(100), 96, 54, frame->bytesPerRow()),
              std::vector<float>(576, 0.0f))
        << "buffer too small for the stated size";
}

TEST(PhantomFilter, QuadLumaAveragesEachQuadOnTheCallingThreadOrInBands) {
    struct Case {
        int width, height, gw, gh;
        bool blocks;  // each quad is a constant block; else the whole frame is one gray
    };
    const Case cases[] = {
        {40, 40, 10, 10, true},        // 2 × 2 pixels per quad, on the calling thread
        {1920, 1080, 240, 135, true},  // 4 × 4 pixels per quad, in bands
        {640, 360, 20, 10, true},      // 16 × 18 pixels per quad: sparse samples
        {37, 23, 5, 5, false},         // uneven quads
        {3, 2, 5, 5, false},           // more quads than pixels
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " × " << c.height);
        const int qw = 2 * c.gw, qh = 2 * c.gh;
        auto quadValue = [&](int x, int y) {
            if (!c.blocks) return uint8_t(77);
            return uint8_t(((x * qw / c.width) * 7 + (y * qh / c.height) * 13) % 256);
        };
        auto frame = grayFrame(c.width, c.height, quadValue);
        const auto bytes = std::span<const uint8_t>(frame->data(), frame->bytesPerRow() * size_t(c.height));
        std::vector<float> quads(size_t(qw * qh), -1.0f);
        PhantomFilter::quadLuma(bytes, c.width, c.height, frame->bytesPerRow(), c.gw, c.gh, quads);
        for (int a = 0; a < qh; ++a) {
            for (int b = 0; b < qw; ++b) {
                const int x = c.blocks ? b * c.width / qw : 0, y = c.blocks ? a * c.height / qh : 0;
                ASSERT_NEAR(quads[size_t(a * qw + b)], quadValue(x, y) / 255.0f, 1e-5f) << a << "," << b;
            }
        }
        // Colour: each channel by its own weight.
        auto colour = PixelBuffer::create(c.width, c.height, PixelFormat::bgra);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) std::memcpy(colour->row(y) + 4 * x, "\x0A\x14\xC8\xFF", 4);
        PhantomFilter::quadLuma(std::span<const uint8_t>(colour->data(), colour->bytesPerRow() * size_t(c.height)),
                                c.width, c.height, colour->bytesPerRow(), c.gw, c.gh, quads);
        EXPECT_NEAR(quads[0], (0.114f * 10 + 0.587f * 20 + 0.299f * 200) / 255.0f, 1e-5f);
        EXPECT_NEAR(quads.back(), quads[0], 1e-6f);

        std::vector<float> tooSmall(size_t(qw * qh - 1), -1.0f);
        PhantomFilter::quadLuma(bytes, c.width, c.height, frame->bytesPerRow(), c.gw, c.gh, tooSmall);
        EXPECT_EQ(tooSmall, std::vector<float>(tooSmall.size(), -1.0f));
    }
}

TEST(PhantomFilter, QuadLumaReadsThreeSpreadPixelsOfEachQuadRowAndColumn) {
    // Every pixel differs and every channel counts, so a quad's value pins which of its pixels
    // were read: rows and columns y0 + ⌊d·(2k + 1) / 6⌋ for blocks of d ≥ 3 pixels.
    struct Case {
        int width, height, gw, gh;
    };
    const Case cases[] = {
        {1920, 1080, 240, 135},  // 4 × 4 pixels per quad
        {1928, 40, 241, 5},      // 4 pixels wide, a quad count that is no multiple of four
        {60, 30, 5, 5},          // 6 × 3 pixels per quad
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " × " << c.height);
        auto frame = PixelBuffer::create(c.width, c.height, PixelFormat::bgra);
        auto channel = [](int x, int y, int k) { return uint8_t((x * 37 + y * 91 + k * 53 + (x * y) % 29) & 255); };
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                for (int k = 0; k < 4; ++k) frame->row(y)[4 * x + k] = channel(x, y, k);
        const int qw = 2 * c.gw, qh = 2 * c.gh;
        std::vector<float> quads(size_t(qw * qh), -1.0f);
        PhantomFilter::quadLuma(std::span<const uint8_t>(frame->data(), frame->bytesPerRow() * size_t(c.height)),
                                c.width, c.height, frame->bytesPerRow(), c.gw, c.gh, quads);
        auto samples = [](int a, int size, int count) {
            const int p0 = a * size / count, d = (a + 1) * size / count - p0;
            std::vector<int> at;
            for (int k = 0; k < 3; ++k) at.push_back(p0 + d * (2 * k + 1) / 6);
            return at;
        };
        for (int a = 0; a < qh; ++a) {
            for (int b = 0; b < qw; ++b) {
                double sum = 0;
                for (int y : samples(a, c.height, qh))
                    for (int x : samples(b, c.width, qw))
                        sum += 0.114 * channel(x, y, 0) + 0.587 * channel(x, y, 1) + 0.299 * channel(x, y, 2);
                ASSERT_NEAR(quads[size_t(a * qw + b)], sum / (9 * 255.0), 1e-5) << a << "," << b;
            }
        }
    }
}
