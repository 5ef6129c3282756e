/*
 * Checks how a person segmentation corrects an alpha mask and how the segmentations are produced
 * in the background. The fusion tests call fuse directly with small hand-made masks and compare
 * bytes. The job tests hand frames to start, with a scripted segmenter behind a queue that stands
 * still until runUntilIdle drains it, then read the jobs and the calls the script recorded. One
 * test uses the default options instead, to see a real thread. Settings come from environment
 * variables, which the tests set before they build the assist.
 */
#include "matte/PersonAssist.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "base/FileIO.h"
#include "matte/support/AssistTestSupport.h"
#include "matte/support/FakePersonSegmenter.h"
#include "support/TempDir.h"

using namespace veltrin;
using veltrin::test::FakePersonSegmenter;
using veltrin::test::keepRow;
using veltrin::test::makeGuide;
using veltrin::test::makeMask;
using veltrin::test::QuietAssistEnvironment;
using veltrin::test::rowOf;
using veltrin::test::ScopedEnvironment;
using veltrin::test::uniformMask;

namespace {

using Mode = PersonAssist::Mode;

// Script and clock are shared with the assist, so a test can queue results, move time and read the
// recorded calls while the assist is alive or after it is gone. The quiet environment is the first
// member and is in place before make can build anything. With manual threading a started job waits
// for runUntilIdle, which makes order and timing repeatable.
struct ManualSetup {
    QuietAssistEnvironment quiet;
    std::shared_ptr<FakePersonSegmenter::Script> script = std::make_shared<FakePersonSegmenter::Script>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(100.0);

    std::unique_ptr<PersonAssist> make(Mode mode = Mode::fused) {
        return std::make_unique<PersonAssist>(mode, FakePersonSegmenter::factory(script),
                                              PersonAssist::Options{clock, SerialQueue::Threading::manual});
    }
};

// The error keeps its default, so this counts as a success; a test that wants a failure sets the
// error on the result afterwards.
Segmentation personMask(PixelBufferRef mask) {
    Segmentation result;
    result.personMask = std::move(mask);
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Mode and tables

TEST(PersonAssist, ModeRawValuesAreExactAndCaseSensitive) {
    const std::vector<std::pair<std::string, std::optional<Mode>>> cases = {
        {"rvm", Mode::rvm},  {"vision", Mode::vision}, {"fused", Mode::fused}, {"RVM", std::nullopt},
        {"Fused", std::nullopt}, {"fused ", std::nullopt}, {"", std::nullopt}, {"auto", std::nullopt},
    };
    for (const auto& [raw, mode] : cases) {
        EXPECT_EQ(PersonAssist::modeFromRawValue(raw), mode) << raw;
        if (mode) {
            EXPECT_EQ(PersonAssist::rawValue(*mode), raw);
        }
    }
}

TEST(PersonAssist, TablesHaveTheirSmoothstepEdges) {
    // The fill numbers fit a smoothstep from 0.4 to 0.7 of 255, that is from 102 to 178.5. At 128
    // the position is t = 26 / 76.5 = 0.34, and t² · (3 − 2t) gives 0.268. The first whole byte
    // past the upper edge is 179, where the run of ones starts.
    const auto t = PersonAssist::Tables::make();
    for (int i = 0; i <= 102; ++i) EXPECT_EQ(t.fill[size_t(i)], 0.0f) << i;
    for (int i = 179; i <= 255; ++i) EXPECT_EQ(t.fill[size_t(i)], 1.0f) << i;
    EXPECT_NEAR(t.fill[128], 0.268f, 0.001f);
    for (int i = 0; i <= 7; ++i) EXPECT_EQ(t.gateNear[size_t(i)], 0.0f) << i;
    for (int i = 64; i <= 255; ++i) EXPECT_EQ(t.gateNear[size_t(i)], 1.0f) << i;
    for (int i = 0; i <= 127; ++i) EXPECT_EQ(t.gateStrong[size_t(i)], 0.0f) << i;
    for (int i = 204; i <= 255; ++i) EXPECT_EQ(t.gateStrong[size_t(i)], 1.0f) << i;
    // This table is gateStrong scaled to bytes and rounded, so its flat ends are wider: gateStrong
    // leaves 0 after 127, but up to 129 the product is still below half a step. At 150 the gate is
    // about 0.2086, and 0.2086 · 255 rounds to 53.
    for (int i = 0; i <= 129; ++i) EXPECT_EQ(t.strongBytes[size_t(i)], 0) << i;
    EXPECT_EQ(t.strongBytes[150], 53);
    EXPECT_EQ(t.strongBytes[202], 254);
    for (int i = 203; i <= 255; ++i) EXPECT_EQ(t.strongBytes[size_t(i)], 255) << i;
    // No table may step down, or a more confident input would get a weaker result than its
    // neighbour.
    for (size_t i = 1; i < 256; ++i) {
        EXPECT_GE(t.fill[i], t.fill[i - 1]);
        EXPECT_GE(t.gateNear[i], t.gateNear[i - 1]);
        EXPECT_GE(t.gateStrong[i], t.gateStrong[i - 1]);
    }
}

// ---------------------------------------------------------------------------------------
// Segmentation fusion

TEST(PersonAssist, FusedModeWithoutAnyPersonKeepsOnlyConfidentAlpha) {
    QuietAssistEnvironment quiet;
    // Segmentation empty everywhere: a becomes a × gateStrong[a], rounded.
    const std::vector<std::pair<uint8_t, uint8_t>> cases = {
        {0, 0}, {100, 0}, {129, 0}, {130, 0}, {150, 31}, {180, 138}, {202, 202}, {203, 203}, {255, 255},
    };
    // One column per case. The table must keep at least nine entries, as its length is also the
    // mask width and a width of 8 is refused. For alpha 150 the gate 0.2086 leaves 31.3, stored as
    // 31; for 180 it is about 0.766 and leaves 138. Mode rvm gives the same bytes when it is
    // handed a segmentation.
    for (Mode mode : {Mode::fused, Mode::rvm}) {
        PersonAssist assist(mode, nullptr);
        auto alpha = makeMask(int(cases.size()), 9, [&](int x, int) { return cases[size_t(x)].first; });
        ASSERT_TRUE(assist.fuse(alpha, uniformMask(int(cases.size()), 9, 0), nullptr));
        for (size_t i = 0; i < cases.size(); ++i) {
            EXPECT_EQ(alpha->row(4)[i], cases[i].second) << "alpha " << int(cases[i].first);
        }
    }
}

TEST(PersonAssist, FusedModeFillsInsideTheErodedPersonAndGatesWithinTheNearWindow) {
    QuietAssistEnvironment quiet;
    PersonAssist assist(Mode::fused, nullptr);
    const int width = 64;

    // A person five columns wide: its 5 × 5 erosion keeps columns 0…2, where alpha 0 becomes 255.
    auto alpha = uniformMask(width, 9, 0);
    // Erosion looks two pixels to each side, so column 2 still sees column 4 inside the person
    // while column 3 reaches column 5 outside it. The image border does not erode, which is why
    // column 0 and the rows 0 and 8 are filled too. Alpha starts at 0, so whatever appears comes
    // from the fill.
    ASSERT_TRUE(assist.fuse(alpha, makeMask(width, 9, [](int x, int) { return x < 5 ? 255 : 0; }), nullptr));
    for (int y : {0, 4, 8}) {
        for (int x = 0; x < width; ++x) EXPECT_EQ(alpha->row(y)[x], x <= 2 ? 255 : 0) << x << "," << y;
    }

    // A one-column person: uncertain alpha 100 lives within 24 columns of it and dies beyond.
    alpha = uniformMask(width, 9, 100);
    // A person one column wide vanishes in the erosion, so nothing is filled and the gates act
    // alone. Within 24 columns the near gate for 255 is 1 and alpha 100 stays; farther out the
    // strong gate for 100 is 0 and removes it.
    ASSERT_TRUE(assist.fuse(alpha, makeMask(width, 9, [](int x, int) { return x == 0 ? 255 : 0; }), nullptr));
    for (int x = 0; x < width; ++x) EXPECT_EQ(alpha->row(4)[x], x <= 24 ? 100 : 0) << x;
}

TEST(PersonAssist, VisionModeReplacesAlphaBySegmentation) {
    QuietAssistEnvironment quiet;
    PersonAssist assist(Mode::vision, nullptr);
    // The pattern differs along both axes, so shifted or swapped rows would show. Near the far
    // corner it wraps: 12 · 19 + 10 · 7 = 298 is stored as 42.
    auto vision = makeMask(13, 11, [](int x, int y) { return uint8_t(x * 19 + y * 7); });
    auto alpha = uniformMask(13, 11, 200);
    ASSERT_TRUE(assist.fuse(alpha, vision, nullptr));
    for (int y = 0; y < 11; ++y) EXPECT_EQ(rowOf(*alpha, y), rowOf(*vision, y)) << y;

    // A mask of another size is resampled to the alpha's; a uniform one stays uniform.
    for (auto [width, height] : {std::pair{4, 3}, std::pair{40, 30}}) {
        alpha = uniformMask(20, 15, 0);
        ASSERT_TRUE(assist.fuse(alpha, uniformMask(width, height, 255), nullptr));
        for (int y = 0; y < 15; ++y) EXPECT_EQ(rowOf(*alpha, y), std::vector<uint8_t>(20, 255)) << y;
    }
}

TEST(PersonAssist, UnsuitableInputsAreRefusedWithAlphaUntouched) {
    QuietAssistEnvironment quiet;
    auto filled = [](int width, int height, PixelFormat format) {
        auto buffer = PixelBuffer::create(width, height, format);
        // The value 77 is the marker: the rows are compared with it afterwards to show that a
        // refused call wrote nothing.
        buffer->fill(77);
        return buffer;
    };
    const auto mask = PixelFormat::oneComponent8;
    struct Case {
        const char* name;
        PixelBufferRef alpha;
        PixelBufferRef vision;
    };
    for (Mode mode : {Mode::fused, Mode::vision}) {
        // Both sides of the alpha must exceed 8. The buffers are created anew for each mode, so a
        // write in one mode cannot hide in the other.
        const std::vector<Case> cases = {
            {"alpha 8 wide", filled(8, 20, mask), uniformMask(8, 20, 255)},
            {"alpha 8 high", filled(20, 8, mask), uniformMask(20, 8, 255)},
            {"alpha two-component", filled(20, 20, PixelFormat::twoComponent8), uniformMask(20, 20, 255)},
            {"vision float", filled(20, 20, mask), PixelBuffer::create(20, 20, PixelFormat::oneComponent32Float)},
            {"no vision", filled(20, 20, mask), nullptr},
            {"no alpha", nullptr, uniformMask(20, 20, 255)},
        };
        for (const auto& c : cases) {
            PersonAssist assist(mode, nullptr);
            EXPECT_FALSE(assist.fuse(c.alpha, c.vision, nullptr)) << c.name;
            if (!c.alpha) continue;
            // Counts bytes and not pixels, as the two-component alpha has two bytes per pixel;
            // padding at the end of a row stays out of the comparison.
            const size_t rowBytes = size_t(c.alpha->width()) * c.alpha->bytesPerElement();
            for (int y = 0; y < c.alpha->height(); ++y) {
                EXPECT_EQ(std::vector<uint8_t>(c.alpha->row(y), c.alpha->row(y) + rowBytes),
                          std::vector<uint8_t>(rowBytes, 77))
                    << c.name;
            }
        }
    }
}

TEST(PersonAssist, GuideKeepRisesToThreeTimesTheLargestFillOfEachCell) {
    QuietAssistEnvironment quiet;
    // Mode vision: the fill is the segmentation itself. 16 × 16 pixels over 4 × 4 cells.
    PersonAssist assist(Mode::vision, nullptr);
    auto vision = uniformMask(16, 16, 0);
    // Writes straight into the segmentation, which in this mode reaches the guide unchanged, so
    // each expected keep can be read off one pixel.
    auto put = [&](int x, int y, uint8_t v) { vision->row(y)[x] = v; };
    put(3, 3, 20);   // cell (0, 0): its far corner counts
    put(0, 0, 5);
    put(4, 0, 85);   // cell (0, 1)
    put(11, 2, 84);  // cell (0, 2)
    put(1, 5, 20);   // cell (1, 0), whose keep is already higher
    auto guide = makeGuide(4, 4, 0, 9);
    guide->row(0)[2 * 3] = 100;  // cell (0, 3): nothing seen, keeps its value
    guide->row(1)[0] = 200;
    // Cell (0, 0) takes its largest value, 20, not 5, and gets 60. The values 85 and 84 give 255
    // and 252, so 85 just reaches the top. In cell (1, 0) the new 60 is below the old 200 and is
    // dropped, because the keep may rise but not fall.
    ASSERT_TRUE(assist.fuse(uniformMask(16, 16, 0), vision, guide));
    EXPECT_EQ(keepRow(*guide, 0), (std::vector<uint8_t>{60, 255, 252, 100}));
    EXPECT_EQ(keepRow(*guide, 1), (std::vector<uint8_t>{200, 0, 0, 0}));
    for (int y = 0; y < 4; ++y) {
        // Each guide cell has two bytes, with the keep first. The second one must come through the
        // fusion unchanged.
        for (int x = 0; x < 4; ++x) EXPECT_EQ(guide->row(y)[2 * x + 1], 9);
    }

    // Cells that cover no pixel are left alone: 20 × 3 cells over 16 × 16 pixels are 1 × 6.
    auto wide = makeGuide(20, 3, 1, 0);
    // Sixteen pixels over 3 rows round up to 6 per cell, so the last row covers the 4 that remain.
    // Across, the pixels run out after 16 cells: those get 3 · 30 = 90 and the last four keep
    // their 1.
    ASSERT_TRUE(assist.fuse(uniformMask(16, 16, 0), uniformMask(16, 16, 30), wide));
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 20; ++x) EXPECT_EQ(wide->row(y)[2 * x], x < 16 ? 90 : 1) << x << "," << y;
    }
}

TEST(PersonAssist, AnUnsuitableGuideIsSkippedButTheAlphaIsFused) {
    QuietAssistEnvironment quiet;
    for (PixelFormat format : {PixelFormat::oneComponent8, PixelFormat::bgra}) {
        PersonAssist assist(Mode::vision, nullptr);
        auto guide = PixelBuffer::create(4, 4, format);
        guide->fill(3);
        auto alpha = uniformMask(16, 16, 0);
        ASSERT_TRUE(assist.fuse(alpha, uniformMask(16, 16, 200), guide));
        // A wrong guide format is not a reason to refuse the call: the alpha gets its 200 and fuse
        // still returns true.
        EXPECT_EQ(alpha->row(7)[7], 200);
        EXPECT_EQ(guide->row(0)[0], 3);
    }
}

TEST(PersonAssist, DumpsEveryFusedSegmentationAsNumberedPGM) {
    QuietAssistEnvironment quiet;
    // The redirect gives the test its own home folder, which the tilde in the variable resolves
    // to. Both must be in place before the assist is built, since the folder is already there
    // right after construction.
    test::PathsRedirect paths;
    ScopedEnvironment dump("VELTRIN_DUMP", "~/dumps");
    PersonAssist assist(Mode::fused, nullptr);
    const auto folder = paths.root() / "home" / "dumps";
    ASSERT_EQ(assist.dumpDirectory(), folder);
    EXPECT_TRUE(std::filesystem::is_directory(folder));

    auto first = makeMask(9, 9, [](int x, int y) { return uint8_t(y * 9 + x); });
    ASSERT_TRUE(assist.fuse(uniformMask(9, 9, 0), first, nullptr));
    EXPECT_FALSE(assist.fuse(uniformMask(8, 9, 0), first, nullptr));  // refused before any dump
    // The longer form takes the segmentation as it came and a second mask that has the alpha's
    // size. The dump writes the former, hence 10 × 9 and not 12 × 10. With a null there, as in the
    // next call, the fusion still works but no file is written.
    ASSERT_TRUE(assist.fuse(uniformMask(12, 10, 0), uniformMask(10, 9, 0), uniformMask(12, 10, 0), nullptr));
    ASSERT_TRUE(assist.fuse(uniformMask(12, 10, 0), nullptr, uniformMask(12, 10, 0), nullptr));

    std::string expected = "P5\n9 9\n255\n";
    for (int i = 0; i < 81; ++i) expected.push_back(char(i));
    EXPECT_EQ(readFile(folder / "v_00000.pgm"), expected);
    // The refused call used up no number, so the second accepted one gets 00001. Its body is 10 ·
    // 9 = 90 zero bytes, without row padding.
    EXPECT_EQ(readFile(folder / "v_00001.pgm"), "P5\n10 9\n255\n" + std::string(90, '\0'));
    EXPECT_FALSE(std::filesystem::exists(folder / "v_00002.pgm"));
}

// ---------------------------------------------------------------------------------------
// Segmentation jobs

TEST(PersonAssist, LargeFramesAreReducedToAtMost640OnTheLongSide) {
    struct Case {
        int width, height, expectedWidth, expectedHeight;
    };
    // The long side becomes 640 and the other follows in proportion: 1000 × 501 shrinks by 0.64,
    // and 320.64 becomes 320. For 4000 × 2 the short side would be 0.32, but it stays at 2. Frames
    // within 640 on both sides keep their size.
    const std::vector<Case> cases = {
        {1920, 1080, 640, 360}, {1000, 501, 640, 320}, {1080, 1920, 360, 640}, {641, 641, 640, 640},
        {4000, 2, 640, 2},      {640, 480, 640, 480},  {480, 640, 480, 640},
    };
    for (const auto& c : cases) {
        ManualSetup setup;
        setup.script->setFallback(personMask(uniformMask(4, 4, 255)));
        auto assist = setup.make();
        auto frame = PixelBuffer::create(c.width, c.height, PixelFormat::bgra);
        auto job = assist->start(frame);
        assist->queue().runUntilIdle();
        ASSERT_NE(job->mask(), nullptr);
        const auto calls = setup.script->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].width, c.expectedWidth) << c.width << "x" << c.height;
        EXPECT_EQ(calls[0].height, c.expectedHeight) << c.width << "x" << c.height;
        EXPECT_EQ(calls[0].format, PixelFormat::bgra);
        const bool unchanged = c.width <= 640 && c.height <= 640;
        // Compares the buffers by address: a frame that needs no reduction must reach the
        // segmenter itself, without a copy.
        EXPECT_EQ(calls[0].frame == frame.get(), unchanged) << c.width << "x" << c.height;
    }
}

TEST(PersonAssist, JobsRunInOrderAndReportMaskAndTime) {
    ManualSetup setup;
    // Time moves by 12 ms inside each segmentation, so a job's time covers its own run. Measured
    // from the start of the queue, the later jobs would show 24, 36 and 48.
    setup.script->setOnSegment([clock = setup.clock] { clock->advance(0.012); });
    auto floatMask = PixelBuffer::create(6, 1, PixelFormat::oneComponent32Float);
    // Covers rounding and the values a byte cannot hold: 0.5 · 255 = 127.5 becomes 128, NaN and -1
    // become 0, and 2 becomes 255.
    const float values[] = {0.0f, 0.5f, 1.0f, std::numeric_limits<float>::quiet_NaN(), -1.0f, 2.0f};
    std::copy(std::begin(values), std::end(values), floatMask->rowAs<float>(0));
    setup.script->push(personMask(uniformMask(5, 5, 255)));
    setup.script->push(personMask(floatMask));
    // This result carries a mask as well as an error. The error has to win, so the job ends
    // without a mask.
    Segmentation failed = personMask(uniformMask(5, 5, 255));
    failed.error = "no person segmentation";
    setup.script->push(failed);
    setup.script->push(Segmentation{});
    auto assist = setup.make();

    std::vector<PersonAssist::JobRef> jobs;
    // Each frame has its own width, which lets the recorded calls show that the jobs ran in the
    // order they were started.
    for (int width : {100, 101, 102, 103}) jobs.push_back(assist->start(PixelBuffer::create(width, 50, PixelFormat::bgra)));
    EXPECT_FALSE(jobs[0]->isFinished());
    EXPECT_EQ(assist->queue().label(), "com.ordwell.veltrin.vision");
    assist->queue().runUntilIdle();

    const auto calls = setup.script->calls();
    ASSERT_EQ(calls.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(calls[i].width, 100 + int(i));
        EXPECT_TRUE(calls[i].request.person);
        EXPECT_FALSE(calls[i].request.instances.has_value());
        EXPECT_NEAR(jobs[i]->milliseconds(), 12.0, 1e-6);
    }
    EXPECT_EQ(jobs[0]->mask()->format(), PixelFormat::oneComponent8);
    ASSERT_NE(jobs[1]->mask(), nullptr);
    EXPECT_EQ(jobs[1]->mask()->format(), PixelFormat::oneComponent8);
    EXPECT_EQ(rowOf(*jobs[1]->mask(), 0), (std::vector<uint8_t>{0, 128, 255, 0, 0, 255}));
    EXPECT_EQ(jobs[2]->mask(), nullptr);  // failed
    EXPECT_EQ(jobs[3]->mask(), nullptr);  // no result
}

TEST(PersonAssist, AJobCancelledBeforeItRunsFinishesEmptyAtOnce) {
    ManualSetup setup;
    setup.script->setFallback(personMask(uniformMask(4, 4, 255)));
    setup.script->setOnSegment([clock = setup.clock] { clock->advance(0.005); });
    auto assist = setup.make();
    auto cancelled = assist->start(PixelBuffer::create(64, 64, PixelFormat::bgra));
    auto kept = assist->start(PixelBuffer::create(32, 32, PixelFormat::bgra));
    cancelled->cancel();
    // The cancelled job is passed over without calling the segmenter: one call is recorded, of
    // width 32, and the cancelled job's time stays 0. Cancelling the finished one afterwards must
    // not take its mask away.
    assist->queue().runUntilIdle();
    kept->cancel();  // too late: it already ran

    EXPECT_TRUE(cancelled->isFinished());
    EXPECT_EQ(cancelled->mask(), nullptr);
    EXPECT_EQ(cancelled->milliseconds(), 0.0);
    ASSERT_NE(kept->mask(), nullptr);
    EXPECT_NEAR(kept->milliseconds(), 5.0, 1e-6);
    ASSERT_EQ(setup.script->calls().size(), 1u);
    EXPECT_EQ(setup.script->calls()[0].width, 32);
}

TEST(PersonAssist, JobsLeftBehindByADestroyedAssistFinishEmpty) {
    ManualSetup setup;
    setup.script->setFallback(personMask(uniformMask(4, 4, 255)));
    auto assist = setup.make();
    auto first = assist->start(PixelBuffer::create(64, 64, PixelFormat::bgra));
    auto second = assist->start(PixelBuffer::create(64, 64, PixelFormat::bgra));
    // The queue has not been drained, so both jobs are still waiting. Destroying the assist must
    // finish them without segmenting, or whoever still holds a job would wait for a result that
    // cannot come.
    assist.reset();
    EXPECT_TRUE(first->isFinished());
    EXPECT_TRUE(second->isFinished());
    EXPECT_EQ(first->mask(), nullptr);
    EXPECT_EQ(second->mask(), nullptr);
    EXPECT_TRUE(setup.script->calls().empty());
}

TEST(PersonAssist, SegmentationRunsOnTheAssistsOwnThread) {
    QuietAssistEnvironment quiet;
    auto script = std::make_shared<FakePersonSegmenter::Script>();
    script->setFallback(personMask(uniformMask(4, 4, 255)));
    PersonAssist assist(Mode::fused, FakePersonSegmenter::factory(script));
    auto job = assist.start(PixelBuffer::create(64, 64, PixelFormat::bgra));
    // There is no drain here as in the manual tests, so mask() has to wait until the worker is
    // done. The calls may be read after it for the same reason.
    ASSERT_NE(job->mask(), nullptr);
    ASSERT_EQ(script->calls().size(), 1u);
    EXPECT_NE(script->calls()[0].thread, std::this_thread::get_id());
}

TEST(PersonAssist, WithoutASegmenterJobsFinishEmpty) {
    ManualSetup setup;
    // Must be set before make. The notes keep their defaults, and both the warm-up and the job
    // have to get by without a segmenter.
    setup.script->setUnavailable(true);
    auto assist = setup.make();
    EXPECT_EQ(assist->hardwareNote(), "auto");
    EXPECT_EQ(assist->qualityText(), "balanced");
    assist->warmUp();
    auto job = assist->start(PixelBuffer::create(64, 64, PixelFormat::bgra));
    assist->queue().runUntilIdle();
    EXPECT_EQ(job->mask(), nullptr);
    EXPECT_EQ(setup.script->created(), 0);
}

// ---------------------------------------------------------------------------------------
// Environment and warm-up

TEST(PersonAssist, QualityComesFromTheEnvironmentInAnyCase) {
    const std::vector<std::tuple<std::optional<std::string>, std::optional<SegmentationQuality>, std::string>> cases = {
        {std::nullopt, std::nullopt, "balanced"},
        {"FAST", SegmentationQuality::fast, "fast"},
        {"Accurate", SegmentationQuality::accurate, "accurate"},
        {"balanced", SegmentationQuality::balanced, "balanced"},
        {"turbo", std::nullopt, "balanced"},
    };
    for (const auto& [value, forced, text] : cases) {
        ManualSetup setup;
        // Set after the quiet environment so that it holds, and before make. An unknown word such
        // as turbo forces nothing and behaves like an unset variable.
        ScopedEnvironment env("VELTRIN_VISION", value);
        EXPECT_EQ(PersonAssist::forcedQuality(), forced) << value.value_or("(unset)");
        auto assist = setup.make();
        EXPECT_EQ(assist->qualityText(), text);
        assist->start(PixelBuffer::create(16, 16, PixelFormat::bgra));
        assist->queue().runUntilIdle();
        ASSERT_EQ(setup.script->calls().size(), 1u);
        // Checks the quality that reached the segmenter, not just the text shown for it.
        EXPECT_EQ(setup.script->calls()[0].quality, forced.value_or(SegmentationQuality::balanced));
    }
}

TEST(PersonAssist, HardwareNoteSaysWhetherAnAcceleratorWasTaken) {
    struct Case {
        std::optional<std::string> ane;
        bool available;
        std::string note;
        size_t requests;
    };
    // The note reports the outcome and not the wish: unset and 1 both ask once, and the answer
    // decides between the two texts. With 0 no request is made, so an available accelerator makes
    // no difference.
    const std::vector<Case> cases = {
        {std::nullopt, true, "Neural Engine", 1}, {std::nullopt, false, "auto", 1},
        {"0", true, "auto", 0},                   {"1", true, "Neural Engine", 1},
    };
    for (const auto& c : cases) {
        ManualSetup setup;
        ScopedEnvironment env("VELTRIN_VISION_ANE", c.ane);
        setup.script->setAcceleratorAvailable(c.available);
        auto assist = setup.make();
        EXPECT_EQ(assist->hardwareNote(), c.note) << c.ane.value_or("(unset)");
        EXPECT_EQ(setup.script->acceleratorRequests().size(), c.requests);
    }
}

TEST(PersonAssist, WarmUpSegmentsABlackFrameWithASegmenterOfItsOwn) {
    ManualSetup setup;
    ScopedEnvironment ane("VELTRIN_VISION_ANE", "0");
    ScopedEnvironment quality("VELTRIN_VISION", "accurate");
    // The warm-up's segmentation fails here, which must pass without an exception: the first real
    // frame is not to depend on it.
    Segmentation failed;
    failed.error = "model not loaded";
    setup.script->setFallback(failed);
    auto assist = setup.make();
    assist->warmUp();  // on this thread: nothing is queued
    EXPECT_EQ(assist->queue().pendingCount(), 0u);
    const auto calls = setup.script->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].segmenter, 1);
    // The black frame has the size a 1920 × 1080 picture is reduced to, so the warm-up meets the
    // same dimensions as such video does later.
    EXPECT_EQ(calls[0].width, 640);
    EXPECT_EQ(calls[0].height, 360);
    EXPECT_EQ(calls[0].format, PixelFormat::bgra);
    EXPECT_TRUE(calls[0].black);
    EXPECT_EQ(calls[0].quality, SegmentationQuality::accurate);
    // The warm-up asks for the accelerator whatever the environment says.
    EXPECT_EQ(setup.script->acceleratorRequests(), std::vector<int>{1});
}
