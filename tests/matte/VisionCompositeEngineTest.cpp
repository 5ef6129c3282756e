#include "matte/VisionCompositeEngine.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/SystemLog.h"
#include "i18n/Localization.h"
#include "support/AssistTestSupport.h"
#include "support/FakePersonSegmenter.h"
#include "support/PersonModelSupport.h"

namespace veltrin {
namespace {

using test::FakeInstanceMasks;
using test::FakePersonSegmenter;
using test::makeMask;

/// A mask with 255 inside the box [x0, x1) × [y0, y1), 0 elsewhere.
PixelBufferRef boxMask(int width, int height, int x0, int y0, int x1, int y1) {
    return makeMask(width, height, [=](int x, int y) { return uint8_t(x >= x0 && x < x1 && y >= y0 && y < y1 ? 255 : 0); });
}

double compositeOnFraction(const PixelBuffer& mask, int x0, int y0, int x1, int y1) {
    size_t on = 0, all = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x, ++all) on += mask.row(y)[x] >= 128;
    }
    return double(on) / double(all);
}

struct CompositeRig {
    std::shared_ptr<FakePersonSegmenter::Script> script = std::make_shared<FakePersonSegmenter::Script>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::vector<std::string> log;
    std::unique_ptr<VisionCompositeEngine> engine;

    CompositeRig() {
        SystemLog::setSinkForTesting([this](const std::string& line) { log.push_back(line); });
        engine = std::make_unique<VisionCompositeEngine>(
            VisionCompositeEngine::Options{FakePersonSegmenter::factory(script), clock});
    }
    ~CompositeRig() { SystemLog::setSinkForTesting({}); }

    /// Every segmentation takes `milliseconds` on the manual clock.
    void segmentationTakes(double milliseconds) {
        script->setOnSegment([clock = clock, milliseconds] { clock->advance(milliseconds / 1000.0); });
    }
};

PixelBufferRef frame(int width, int height) { return PixelBuffer::create(width, height, PixelFormat::bgra); }

TEST(VisionCompositeEngine, copiesThePersonMaskAtTheWorkingSizeAndTimesTheFrame) {
    CompositeRig rig;
    rig.segmentationTakes(12.0);
    Segmentation found;
    found.personMask = boxMask(640, 360, 200, 100, 400, 300);  // half the working size
    rig.script->setFallback(found);
    auto result = rig.engine->makeMatte(frame(1920, 1080));
    ASSERT_TRUE(result);
    const auto calls = rig.script->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].width, 1280);  // the frame at the starting long side
    EXPECT_EQ(calls[0].height, 720);
    EXPECT_TRUE(calls[0].request.person);
    EXPECT_EQ(calls[0].request.instances, InstanceSubject::foreground);
    EXPECT_EQ(calls[0].request.resolveLongSide, 1280);  // the working long side is what the views resolve
    ASSERT_EQ(result->mask->width(), 1280);
    ASSERT_EQ(result->mask->height(), 720);
    EXPECT_EQ(result->mask->format(), PixelFormat::oneComponent8);
    EXPECT_GE(compositeOnFraction(*result->mask, 420, 220, 780, 580), 0.99);
    EXPECT_EQ(compositeOnFraction(*result->mask, 0, 0, 380, 720), 0.0);
    EXPECT_DOUBLE_EQ(result->inferenceMilliseconds, 12.0);
    EXPECT_FALSE(result->guide);
    EXPECT_FALSE(result->plate);
    EXPECT_EQ(rig.engine->displayName(), Localization::shared().string("Tự động — mọi người + vật cầm"));
    EXPECT_TRUE(rig.log.empty());
}

TEST(VisionCompositeEngine, findingNobodyGivesAnAllZeroMaskNotNothing) {
    CompositeRig rig;
    auto result = rig.engine->makeMatte(frame(1280, 720));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->mask->width(), 1280);
    EXPECT_EQ(compositeOnFraction(*result->mask, 0, 0, 1280, 720), 0.0);
    // A 1280 × 720 frame at 1280 is segmented as it is, without a copy.
    EXPECT_EQ(rig.script->calls().at(0).width, 1280);
}

TEST(VisionCompositeEngine, keepsHeldObjectsThatTouchThePersonAndDropsOthers) {
    CompositeRig rig;
    Segmentation found;
    found.personMask = boxMask(1280, 720, 400, 100, 600, 700);
    // Instance 1 is a bag held beside the person; instance 2 a chair far away.
    auto bag = boxMask(1280, 720, 600, 300, 625, 400);
    auto chair = boxMask(1280, 720, 1000, 300, 1200, 600);
    found.instances = std::make_shared<FakeInstanceMasks>(std::map<int, PixelBufferRef>{{1, bag}, {2, chair}},
                                                          std::map<int, PixelBufferRef>{{1, bag}, {2, chair}});
    rig.script->setFallback(found);
    auto result = rig.engine->makeMatte(frame(1280, 720));
    ASSERT_TRUE(result);
    EXPECT_GE(compositeOnFraction(*result->mask, 602, 310, 622, 390), 0.99);
    EXPECT_EQ(compositeOnFraction(*result->mask, 1000, 300, 1200, 600), 0.0);
    // Within 8 pixels (two cells) of the bag the person gives way to it, one cell further not.
    EXPECT_EQ(compositeOnFraction(*result->mask, 592, 310, 600, 390), 0.0);
    EXPECT_EQ(compositeOnFraction(*result->mask, 588, 310, 592, 390), 1.0);
    EXPECT_EQ(VisionCompositeEngine::instancesTouchingPeople(*found.instances, *found.personMask), (std::set<int>{1}));
}

TEST(VisionCompositeEngine, segmentsInBalancedQualityAndDropsTinyStrayRegions) {
    // 1280 × 720 has 57,600 cells of 4 × 4: a person region under 0.02 % of them (11 cells)
    // is a stray; 11 cells stay.
    for (const auto& [cells, kept] : {std::pair{10, false}, std::pair{11, true}}) {
        CompositeRig rig;
        Segmentation found;
        found.personMask = makeMask(1280, 720, [cells = cells](int x, int y) {
            const bool person = x >= 400 && x < 600 && y >= 100;
            const bool stray = x >= 1000 && x < 1000 + 4 * cells && y >= 100 && y < 104;
            return uint8_t(person || stray ? 255 : 0);
        });
        rig.script->setFallback(found);
        auto result = rig.engine->makeMatte(frame(1280, 720));
        ASSERT_TRUE(result);
        EXPECT_EQ(compositeOnFraction(*result->mask, 1000, 100, 1000 + 4 * cells, 104), kept ? 1.0 : 0.0) << cells;
        EXPECT_EQ(rig.script->calls().at(0).quality, SegmentationQuality::balanced);
    }
}

TEST(VisionCompositeEngine, takesInstancesWithAtLeastHalfTheirCellsNearAPerson) {
    // On a 96-cell grid of a 960-pixel mask every cell is 10 pixels: the person covers
    // columns 0-9, so the near band reaches column 11.
    auto person = boxMask(960, 960, 0, 0, 100, 960);
    struct Case {
        const char* what;
        int x0, x1;
        bool taken;
    };
    const Case cases[] = {
        {"entirely more than two cells away", 130, 300, false},
        {"half inside the band", 100, 140, true},
        {"just under half inside the band", 100, 150, false},
    };
    for (const Case& c : cases) {
        auto own = boxMask(960, 960, c.x0, 0, c.x1, 960);
        FakeInstanceMasks instances({{5, own}}, {{5, own}});
        EXPECT_EQ(VisionCompositeEngine::instancesTouchingPeople(instances, *person).count(5), c.taken ? 1u : 0u)
            << c.what;
    }
    // A person mask that cannot be read takes nothing.
    auto unreadable = PixelBuffer::create(960, 960, PixelFormat::bgra);
    FakeInstanceMasks instances({{5, person}}, {{5, person}});
    EXPECT_TRUE(VisionCompositeEngine::instancesTouchingPeople(instances, *unreadable).empty());
}

TEST(VisionCompositeEngine, failuresGiveNoResultAndOneLogLineNeverACrash) {
    CompositeRig rig;
    const std::string name = rig.engine->backendName();
    Segmentation failed;
    failed.error = "boom";
    rig.script->push(failed);
    EXPECT_FALSE(rig.engine->makeMatte(frame(1280, 720)));
    ASSERT_EQ(rig.log.size(), 1u);
    EXPECT_EQ(rig.log[0], "Veltrin: " + name + " tự động lỗi: boom");

    // Masks whose size the picture cannot have given them: another shape, or larger.
    for (auto wrong : {boxMask(300, 10, 0, 0, 10, 10), boxMask(1600, 900, 0, 0, 10, 10)}) {
        Segmentation odd;
        odd.personMask = wrong;
        rig.script->push(odd);
        EXPECT_FALSE(rig.engine->makeMatte(frame(1280, 720)));
    }
    EXPECT_EQ(rig.log.size(), 3u);

    // A mask of a format the copy cannot read counts as no person (the copy logs why).
    Segmentation unreadable;
    unreadable.personMask = PixelBuffer::create(1280, 720, PixelFormat::twoComponent8);
    unreadable.personMask->fill(255);
    rig.script->push(unreadable);
    auto zero = rig.engine->makeMatte(frame(1280, 720));
    ASSERT_TRUE(zero);
    EXPECT_EQ(compositeOnFraction(*zero->mask, 0, 0, 1280, 720), 0.0);
    EXPECT_EQ(rig.log.size(), 4u);

    // A segmenter that throws.
    rig.script->setOnSegment([] { throw std::runtime_error("thrown"); });
    EXPECT_FALSE(rig.engine->makeMatte(frame(1280, 720)));
    ASSERT_EQ(rig.log.size(), 5u);
    EXPECT_EQ(rig.log[4], "Veltrin: " + name + " tự động lỗi: thrown");

    // The next frame tries again.
    rig.script->setOnSegment({});
    EXPECT_TRUE(rig.engine->makeMatte(frame(1280, 720)));
}

TEST(VisionCompositeEngine, framesItCannotReadNeverReachTheSegmenter) {
    CompositeRig rig;
    EXPECT_FALSE(rig.engine->makeMatte(nullptr));
    EXPECT_FALSE(rig.engine->makeMatte(PixelBuffer::create(1280, 720, PixelFormat::oneComponent8)));
    EXPECT_TRUE(rig.script->calls().empty());
    EXPECT_TRUE(rig.log.empty());

    // Without any segmenter every frame fails with a log line.
    auto script = std::make_shared<FakePersonSegmenter::Script>();
    script->setUnavailable(true);
    VisionCompositeEngine lonely({FakePersonSegmenter::factory(script), rig.clock});
    EXPECT_FALSE(lonely.makeMatte(frame(640, 360)));
    EXPECT_EQ(rig.log.size(), 1u);
}

// Each run of eight slow frames steps the long side down one rung of the ladder; the
// working picture and its mask follow, and the segmenter is asked for that long side.
TEST(VisionCompositeEngine, slowFramesWalkTheLadderOfLongSidesAndResetKeepsTheStep) {
    CompositeRig rig;
    rig.segmentationTakes(30.0);  // within the starting 33 ms
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(rig.engine->makeMatte(frame(1920, 1080)));
    EXPECT_EQ(rig.engine->resolution().index, 2);
    EXPECT_EQ(rig.script->calls().back().width, 1280);  // 1920 × 1080 at 1280 gives 1280 × 720
    // The channel's budget counts from the next frame: now the same frames are slow.
    rig.engine->setBudgetMilliseconds(20.0);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(rig.engine->makeMatte(frame(1920, 1080)));
    rig.engine->reset();
    EXPECT_EQ(rig.engine->resolution().index, 3);
    EXPECT_EQ(rig.engine->resolution().slowStreak, 0);
    struct Step {
        int longSide, width, height;
    };
    const Step steps[] = {{1024, 1024, 576}, {768, 768, 432}, {512, 512, 288}, {512, 512, 288}};
    for (const Step& step : steps) {
        auto result = rig.engine->makeMatte(frame(1920, 1080));
        ASSERT_TRUE(result);
        const auto call = rig.script->calls().back();
        EXPECT_EQ(call.request.resolveLongSide, step.longSide);
        EXPECT_EQ(call.width, step.width);
        EXPECT_EQ(call.height, step.height);
        EXPECT_EQ(result->mask->width(), step.width);
        EXPECT_EQ(result->mask->height(), step.height);
        for (int i = 0; i < 7; ++i) ASSERT_TRUE(rig.engine->makeMatte(frame(1920, 1080)));
    }
    EXPECT_EQ(rig.log, (std::vector<std::string>{"Veltrin: " + rig.engine->displayName() + " giảm xuống 1024px để giữ tần số",
                                                 "Veltrin: " + rig.engine->displayName() + " giảm xuống 768px để giữ tần số",
                                                 "Veltrin: " + rig.engine->displayName() + " giảm xuống 512px để giữ tần số"}));
}

// A frame smaller than the working long side is used as it is, and still resolved at that
// long side: stepping the size down on slow frames means fewer views for it too.
TEST(VisionCompositeEngine, asksForTheWorkingLongSideAlsoForASmallFrame) {
    CompositeRig rig;
    rig.segmentationTakes(60.0);
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(rig.engine->makeMatte(frame(768, 576)));
    const auto calls = rig.script->calls();
    EXPECT_EQ(calls.front().width, 768);
    EXPECT_EQ(calls.front().request.resolveLongSide, 1280);
    EXPECT_EQ(calls.back().width, 768);
    EXPECT_EQ(calls.back().request.resolveLongSide, 1024);
}

TEST(VisionCompositeEngine, aPatchFoundInOneFrameOnlyIsNotKeyedWhileAPersonStays) {
    CompositeRig rig;
    Segmentation person;
    person.personMask = boxMask(320, 180, 40, 40, 100, 160);
    Segmentation withPatch;
    withPatch.personMask = makeMask(320, 180, [](int x, int y) {
        const bool inPerson = x >= 40 && x < 100 && y >= 40 && y < 160;
        const bool inPatch = x >= 200 && x < 260 && y >= 100 && y < 140;
        return uint8_t(inPerson || inPatch ? 255 : 0);
    });
    rig.script->push(person);
    rig.script->push(withPatch);
    rig.script->push(person);
    rig.script->push(withPatch);
    for (int i = 0; i < 3; ++i) {
        auto result = rig.engine->makeMatte(frame(320, 180));
        ASSERT_TRUE(result);
        EXPECT_EQ(compositeOnFraction(*result->mask, 45, 45, 95, 155), 1.0) << "frame " << i;
        EXPECT_EQ(compositeOnFraction(*result->mask, 200, 100, 260, 140), 0.0) << "frame " << i;
    }
    // A reset starts over: the next frame stands as it is.
    rig.engine->reset();
    auto result = rig.engine->makeMatte(frame(320, 180));
    ASSERT_TRUE(result);
    EXPECT_EQ(compositeOnFraction(*result->mask, 200, 100, 260, 140), 1.0);
}

// A walker keyed in the last frame is blended where the picture says the walker is now: no
// trail on the pavement left behind, no lag at the front. Without a measured motion the
// last mask stays where it lay (both of those, for one frame).
TEST(VisionCompositeEngine, theLastMaskMovesWithThePictureBeforeItIsBlended) {
    // The person moves 20 pixels right; the motion, at half the picture's size, says every
    // place's content lay 10 of its pixels to the left.
    std::vector<float> leftByTen(size_t(160) * 90 * 2, 0.0f);
    for (size_t i = 0; i < leftByTen.size(); i += 2) leftByTen[i] = -10.0f;
    struct Case {
        const char* what;
        PictureMotion motion;
        double trail, front;  // keyed share of the place left and of the place walked on
    } cases[] = {{"moved with the picture", {160, 90, leftByTen.data()}, 0.0, 1.0},
                 {"no motion measured", {}, 1.0, 0.0}};
    for (const Case& c : cases) {
        CompositeRig rig;
        Segmentation before, after;
        before.personMask = boxMask(320, 180, 40, 40, 100, 160);
        after.personMask = boxMask(320, 180, 60, 40, 120, 160);
        after.motion = c.motion;
        rig.script->push(before);
        rig.script->push(after);
        ASSERT_TRUE(rig.engine->makeMatte(frame(320, 180)));
        auto result = rig.engine->makeMatte(frame(320, 180));
        ASSERT_TRUE(result);
        EXPECT_EQ(compositeOnFraction(*result->mask, 62, 45, 98, 155), 1.0) << c.what;
        EXPECT_EQ(compositeOnFraction(*result->mask, 42, 45, 58, 155), c.trail) << c.what;
        EXPECT_EQ(compositeOnFraction(*result->mask, 102, 45, 118, 155), c.front) << c.what;
        for (const auto& call : rig.script->calls()) EXPECT_TRUE(call.request.motion);
    }
}

// Soft edges near one half keep their side from frame to frame: a boundary pixel that
// wavers by less than the band does not flip.
TEST(VisionCompositeEngine, valuesWaveringAroundOneHalfDoNotFlipTheKey) {
    CompositeRig rig;
    const uint8_t values[] = {150, 100, 150, 100, 150};
    for (uint8_t value : values) {
        Segmentation found;
        found.personMask = makeMask(64, 64, [value](int, int) { return value; });
        rig.script->push(found);
    }
    std::vector<bool> keyed;
    for (size_t i = 0; i < std::size(values); ++i) {
        auto result = rig.engine->makeMatte(frame(64, 64));
        ASSERT_TRUE(result);
        keyed.push_back(result->mask->row(32)[32] >= 128);
    }
    EXPECT_EQ(keyed, std::vector<bool>(std::size(values), true));
}

TEST(VisionCompositeEngine, keysThePersonInAPhotographWithTheRealSegmenter) {
    VELTRIN_REQUIRE_PERSON_MODEL();
    VisionCompositeEngine engine;
    EXPECT_EQ(engine.backendName(), "Selfie Segmentation");
    auto photo = test::loadFrame(test::samplePhoto("messi5.jpg"));
    auto result = engine.makeMatte(photo);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->mask->width(), photo->width());
    EXPECT_GE(test::coveredFraction(*result->mask, {225, 140, 50, 95}, {548, 342}), 0.95);
    EXPECT_LE(test::coveredFraction(*result->mask, {0, 0, 548, 60}, {548, 342}), 0.01);
}

}  // namespace
}  // namespace veltrin
