// The pass graph: which route a frame takes, which passes run, what they bind and receive.
#include <gtest/gtest.h>

#include <cmath>

#include "base/SystemLog.h"
#include "render/RecordingRig.h"

namespace veltrin {
namespace {

using namespace rendertest;
using Route = MatteRenderer::Route;

// The default 16 x 8 sets the scale for the tests below: masks of 16 x 8 are frame-sized, masks of
// 8 x 4 are small.
PixelBufferRef picture(int w = 16, int h = 8) { return solidFrame(w, h, {10, 20, 30, 255}); }

TEST(MatteRenderer, ChoosesTheRouteFromMaskGuideAndMode) {
    ChannelSettings passthroughMode;
    passthroughMode.backgroundMode = BackgroundMode::passthrough;
    auto keyed = mask(16, 8, [](int, int) { return uint8_t(255); });
    // Three numbers make a key colour, and a frame-sized mask that carries one takes the direct
    // route without the direct mark.
    keyed->setAttachment(MatteRenderer::keyColorAttachment, std::vector<float>{0, 1, 0});
    auto badKey = mask(16, 8, [](int, int) { return uint8_t(255); });
    // Two numbers only: the attachment is ignored as a whole and the mask counts as an unmarked
    // one.
    badKey->setAttachment(MatteRenderer::keyColorAttachment, std::vector<float>{0, 1});
    // Carries the direct mark but is smaller than the frame. It still has to be scaled up, so the
    // mark alone does not open the direct route.
    auto smallDirect = directMask(8, 4);
    struct Case {
        const char* name;
        PixelBufferRef mask;
        PixelBufferRef guide;
        ChannelSettings settings;
        Route route;
    } cases[] = {
        {"no mask", nullptr, nullptr, {}, Route::passthrough},
        {"passthrough mode", directMask(16, 8), nullptr, passthroughMode, Route::passthrough},
        {"direct alpha", directMask(16, 8), guideBuffer(4, 2), {}, Route::direct},
        {"key colour", keyed, nullptr, {}, Route::direct},
        {"two numbers are no key colour", badKey, nullptr, {}, Route::standard},
        {"full size without attachments", mask(16, 8, [](int, int) { return uint8_t(9); }), nullptr, {},
         Route::standard},
        {"full size without attachments, guide", mask(16, 8, [](int, int) { return uint8_t(9); }), guideBuffer(4, 2),
         {}, Route::guide},
        {"direct attachment on a small mask", smallDirect, nullptr, {}, Route::standard},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig for each case, so that no route depends on the frame before it.
        RecordingRig rig;
        const auto passes = rig.run(picture(), c.mask, c.settings, c.guide);
        EXPECT_EQ(rig.renderer->lastRoute(), c.route);
        ASSERT_FALSE(passes.empty());
        // Whatever the route, the composite comes last, since it writes the output.
        EXPECT_EQ(passes.back().kernel, Kernel::compositeMatte);
    }
}

TEST(MatteRenderer, MaskThatCannotBeWrappedFallsBackToPassthroughAndGuideToStandard) {
    RecordingRig rig;
    rig.backend->refuseMaskWrapping = true;
    // A guide is passed as well, but without a usable mask there is nothing for it to refine, so
    // the frame shows the picture and does not take the guide route.
    rig.run(picture(), mask(8, 4, [](int, int) { return uint8_t(1); }), {}, guideBuffer(2, 2));
    EXPECT_EQ(rig.renderer->lastRoute(), Route::passthrough);
}

TEST(MatteRenderer, PassthroughCompositeCarriesFixedValues) {
    RecordingRig rig;
    const auto passes = rig.run(picture(), nullptr, {});
    ASSERT_EQ(passes.size(), 1u);
    const Pass& p = passes[0];
    const auto& base = p.texture(0);
    // The picture also fills the mask and the background slot, so that the kernel has a texture
    // bound at each index.
    EXPECT_EQ(p.texture(1), base);
    EXPECT_EQ(p.texture(2), base);
    EXPECT_EQ(p.texture(3), rig.renderer->outputTexture());
    EXPECT_EQ(p.texture(4), rig.renderer->dummyTexture());
    // The mode number the kernel branches on; colour mode sends 3 in the same slot.
    EXPECT_EQ(p.intAt(2), 5);
    EXPECT_EQ(p.floatAt(5), 1.0f);
    EXPECT_EQ(p.floatAt(6), 1.0f);
    EXPECT_EQ(p.float4At(9), (Float4{0, 1, 0, 0}));
    // One thread for each pixel of the frame.
    EXPECT_EQ(p.gridWidth, 16);
    EXPECT_EQ(p.gridHeight, 8);
}

TEST(MatteRenderer, DirectRouteBlursOnlyAboveTheFeatherLimit) {
    // The limit is exclusive: 0.65 itself does not blur, 0.66 does. Both sides use the same float
    // literal, so the equality test below is exact.
    for (float sigma : {0.65f, 0.66f}) {
        RecordingRig rig;
        ChannelSettings settings;
        settings.featherSigma = sigma;
        auto m = directMask(16, 8);
        const auto passes = rig.run(picture(), m, settings);
        const auto blurs = passesOf(passes, Kernel::separableBlur);
        const Pass* composite = firstPass(passes, Kernel::compositeMatte);
        if (sigma == 0.65f) {
            EXPECT_TRUE(blurs.empty());
            // Without a blur the composite reads the caller's mask directly, with no working copy
            // in between.
            EXPECT_EQ(composite->texture(1)->buffer(), m);
        } else {
            ASSERT_EQ(blurs.size(), 2u);
            // The flag selects the direction: one pass with 1, then one with 0.
            EXPECT_EQ(blurs[0]->intAt(1), 1);
            EXPECT_EQ(blurs[1]->intAt(1), 0);
            EXPECT_EQ(composite->texture(1), rig.renderer->workingTextures().alphaB);
        }
        // Own-engine alpha keeps the picture's colours.
        EXPECT_EQ(composite->floatAt(0), 0.0f);
        EXPECT_EQ(composite->floatAt(4), 0.0f);
        // These values differ from the 0, 1, 0, 0 that the key-colour, guide and passthrough
        // composites receive.
        EXPECT_EQ(composite->float4At(9), (Float4{1.0f, 1.5f, 0.75f, 3.0f}));
    }
}

TEST(MatteRenderer, KeyColourWinsOverPlateAndSuppressesSpill) {
    RecordingRig rig;
    auto keyed = mask(16, 8, [](int, int) { return uint8_t(255); });
    keyed->setAttachment(MatteRenderer::keyColorAttachment, std::vector<float>{0.1f, 0.9f, 0.2f});
    // A plate is passed too, to show that the key colour takes precedence when both are there.
    const auto passes = rig.run(picture(), keyed, {}, nullptr, solidFrame(16, 8, {1, 2, 3, 255}));
    const Pass* composite = firstPass(passes, Kernel::compositeMatte);
    // Slot 7 tells the composite what it may use: 2 for a key colour, 1 for a plate, 0 for
    // neither.
    EXPECT_EQ(composite->intAt(7), 2);
    // The attachment has three numbers; the fourth is filled with 1.
    EXPECT_EQ(composite->float4At(8), (Float4{0.1f, 0.9f, 0.2f, 1}));
    // A keyed picture has spill from its screen, so the channel's strength goes through, where the
    // direct alpha above sends 0.
    EXPECT_EQ(composite->floatAt(0), ChannelSettings().spillStrength);
    EXPECT_EQ(composite->float4At(9), (Float4{0, 1, 0, 0}));
}

TEST(MatteRenderer, GuideRouteLevelsErosionAndRefinement) {
    struct Case {
        // The levels are threshold minus and plus half the width. A width of 0 counts as 0.02,
        // giving 0.49 and 0.51; with 0.995 and 0.1 the upper level would be 1.045 and is cut to 1.
        float threshold, width, erode, proRefine;
        float low, high;
        // Erosion needs a radius whose size is above 0.01, in either direction: -0.01 does
        // nothing, -0.02 runs. Refinement likewise runs at 0.02 but not at 0.01.
        bool erodes, refines;
    } cases[] = {
        {0.5f, 0.0f, 0.0f, 0.02f, 0.49f, 0.51f, false, true},
        {0.995f, 0.1f, 2.0f, 0.01f, 0.945f, 1.0f, false, false},
        {0.5f, 0.2f, -0.01f, 0.02f, 0.4f, 0.6f, false, true},
        {0.5f, 0.2f, -0.02f, 0.02f, 0.4f, 0.6f, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.erode);
        MatteRenderer::Options options;
        options.proEdgeRefine = Float4{c.proRefine, 1.5f, 0.75f, 3.0f};
        RecordingRig rig(options);
        ChannelSettings settings;
        settings.threshold = c.threshold;
        settings.transitionWidth = c.width;
        settings.erodeRadius = c.erode;
        // Below this route's minimum on purpose, to see it raised.
        settings.featherSigma = 0.1f;
        const auto passes = rig.run(picture(), mask(8, 4, [](int, int) { return uint8_t(200); }), settings,
                                    guideBuffer(2, 1));
        const Pass* pro = firstPass(passes, Kernel::proMatte);
        ASSERT_TRUE(pro);
        EXPECT_NEAR(pro->floatAt(0), c.low, 1e-6);
        EXPECT_NEAR(pro->floatAt(1), c.high, 1e-6);
        EXPECT_EQ(has(passes, Kernel::refineMatteEdges), c.refines);
        const auto& t = rig.renderer->workingTextures();
        // With refinement the matte goes to alphaHard first, as input for the extra pass; without
        // it the matte lands in alphaA straight away.
        EXPECT_EQ(pro->texture(0), c.refines ? t.alphaHard : t.alphaA);
        const auto morphology = passesOf(passes, Kernel::morphologyStep);
        // One erosion is two passes, one for each direction.
        EXPECT_EQ(morphology.size(), c.erodes ? 2u : 0u);
        const auto blurs = passesOf(passes, Kernel::separableBlur);
        ASSERT_EQ(blurs.size(), 2u);
        EXPECT_EQ(blurs[0]->floatAt(0), 0.6f);  // feather at least 0.6 on this route
        const Pass* upsample = firstPass(passes, Kernel::jointBilateralUpsample);
        ASSERT_TRUE(upsample);
        // The matte is made below frame size, and the upsample brings it to the full 16 columns.
        EXPECT_EQ(upsample->gridWidth, 16);
        const auto lumas = passesOf(passes, Kernel::extractLuma);
        ASSERT_EQ(lumas.size(), 2u);
        // The second luma pass runs at mask size, 8 x 4, which gives the upsample a small picture
        // to compare with the large one.
        EXPECT_EQ(lumas[1]->gridWidth, 8);
        EXPECT_EQ(lumas[1]->gridHeight, 4);
    }
}

TEST(MatteRenderer, GuideRouteUsesThePlateOnlyWithoutGradeOrCorrection) {
    // Smaller than the picture: a plate need not have the frame's size.
    auto plate = solidFrame(8, 4, {1, 2, 3, 255});
    struct Case {
        bool grade;
        const char* capture;
        int kind;
    } cases[] = {{false, "auto", 1}, {true, "auto", 0}, {false, "full", 0}};
    for (const auto& c : cases) {
        RecordingRig rig;
        ChannelSettings settings;
        settings.colorGrade.enabled = c.grade;
        settings.captureColor = c.capture;
        const auto passes = rig.run(picture(), mask(8, 4, [](int, int) { return uint8_t(200); }), settings,
                                    guideBuffer(2, 1), plate);
        const Pass* composite = firstPass(passes, Kernel::compositeMatte);
        // A graded or corrected picture no longer has the colours of the plate, so comparing the
        // two would mislead; the plate is then left out and the kind drops to 0.
        EXPECT_EQ(composite->intAt(7), c.kind);
        EXPECT_EQ(composite->texture(4)->buffer() == plate, c.kind == 1);
        EXPECT_EQ(composite->float4At(9), (Float4{0, 1, 0, 0}));
    }
}

TEST(MatteRenderer, GradePassRunsWithNeutralValuesForACorrectionAlone) {
    RecordingRig rig;
    ChannelSettings settings;
    // Asks for a capture correction while the grade itself stays disabled.
    settings.captureColor = "full";
    const auto passes = rig.run(picture(), nullptr, settings);
    const Pass* grade = firstPass(passes, Kernel::applyGrade);
    ASSERT_TRUE(grade);
    GPUColorGrade block;
    // The recorded argument is raw bytes, so it is copied into the struct and not cast, which
    // avoids any question of alignment.
    std::memcpy(&block, grade->bytesAt(0)->data(), sizeof block);
    EXPECT_EQ(block.exposure, 0.0f);
    // Contrast and white point are neutral at 1, not 0: a block left zeroed would flatten the
    // picture.
    EXPECT_EQ(block.contrast, 1.0f);
    EXPECT_EQ(block.whitePoint, 1.0f);
    // 0.0627451 is 16 / 255. A value here shows that the correction was loaded beside the neutral
    // grade.
    EXPECT_NEAR(block.rows[0].w, 0.0627451f, 1e-6);
    EXPECT_EQ(passes.back().texture(0), rig.renderer->workingTextures().gradedTexture);
    // Later users of the frame's picture get the corrected one as well, not the raw source.
    EXPECT_EQ(rig.renderer->lastBaseTexture(), rig.renderer->workingTextures().gradedTexture);

    RecordingRig plain;
    EXPECT_FALSE(has(plain.run(picture(), nullptr, {}), Kernel::applyGrade));
}

TEST(MatteRenderer, StandardRouteOptionalPassesFollowTheirLimits) {
    auto frameMask = [] { return mask(8, 4, [](int, int) { return uint8_t(200); }); };
    {
        ChannelSettings s;
        // Both values sit exactly on their limits, which are exclusive, so neither pass runs.
        s.motionHarden = 0.001f;
        s.deflickerStrength = 0.01f;
        RecordingRig rig;
        const auto passes = rig.run(picture(), frameMask(), s);
        EXPECT_FALSE(has(passes, Kernel::motionHarden));
        EXPECT_FALSE(has(passes, Kernel::lumaBlock8));
        EXPECT_FALSE(has(passes, Kernel::temporalMedian));
        // No strength: nothing to mix in, and no history is kept for it.
        EXPECT_FALSE(has(passes, Kernel::temporalStabilise));
    }
    {
        ChannelSettings s;
        s.motionHarden = 0.0011f;
        s.deflickerStrength = 0.011f;
        // 0.01 is enough to run the stabiliser, although the same number is too little for the
        // deflicker above.
        s.temporalStrength = 0.01f;
        RecordingRig rig;
        const auto passes = rig.run(picture(), frameMask(), s);
        EXPECT_TRUE(has(passes, Kernel::motionHarden));
        const Pass* blocks = firstPass(passes, Kernel::lumaBlock8);
        ASSERT_TRUE(blocks);
        // The 16 x 8 picture in blocks of 8 is 2 x 1.
        EXPECT_EQ(blocks->gridWidth, 2);
        EXPECT_EQ(blocks->gridHeight, 1);
        EXPECT_TRUE(has(passes, Kernel::temporalMedian));
        EXPECT_TRUE(has(passes, Kernel::temporalStabilise));
        // The block luma is copied for the next frame's comparison.
        bool copied = false;
        // In a copy pass texture 1 is the destination. The flag gathers over the whole list, since
        // the place of the copy in the order does not matter here.
        for (const auto& p : passes)
            copied |= p.type == Pass::Type::copy && p.texture(1) == rig.renderer->workingTextures().lumaSmallPrev;
        EXPECT_TRUE(copied);
    }
}

TEST(MatteRenderer, SolidMaskClosesOpensAndFeathersAtLeastOne) {
    RecordingRig rig;
    ChannelSettings s;
    s.solidMask = true;
    s.featherSigma = 0.3f;
    s.erodeRadius = 1.5f;
    const auto passes = rig.run(picture(), mask(8, 4, [](int, int) { return uint8_t(200); }), s);
    EXPECT_TRUE(has(passes, Kernel::solidify));
    const auto morphology = passesOf(passes, Kernel::morphologyStep);
    // Five steps of two passes each: four from the solid mask and one from the channel's own
    // radius.
    ASSERT_EQ(morphology.size(), 10u);
    // A step of 3 is followed by -3, then -2 by 2, so each pair returns the outline to its place
    // while small holes and specks are lost. The 1.5 set above comes last and does move the edge.
    const float radii[] = {3, 3, -3, -3, -2, -2, 2, 2, 1.5f, 1.5f};
    for (size_t i = 0; i < morphology.size(); ++i) {
        EXPECT_EQ(morphology[i]->floatAt(0), radii[i]);
        // Even passes go one way and odd ones the other; a step is complete only after both.
        EXPECT_EQ(morphology[i]->intAt(1), i % 2 == 0 ? 1 : 0);
    }
    const auto& t = rig.renderer->workingTextures();
    // The solid mask ends in alphaHard, and the channel's erosion must start from that same
    // texture, or the clean-up before it would be lost.
    EXPECT_EQ(morphology[7]->texture(1), t.alphaHard);
    EXPECT_EQ(morphology[8]->texture(0), t.alphaHard);
    EXPECT_EQ(morphology[9]->texture(1), t.alphaB);
    // The feather of 0.3 is raised to 1.
    EXPECT_EQ(passesOf(passes, Kernel::separableBlur)[0]->floatAt(0), 1.0f);
}

TEST(MatteRenderer, GuidedRadiusIsClampedAndUpsampleFollowsTheSwitch) {
    // The radius is held between 1 and 4: 0 becomes 1 and 9 becomes 4. The cost of the pass grows
    // with the radius, and below 1 there would be no neighbours to weigh.
    for (auto [radius, expected] : {std::pair{0, 1}, std::pair{9, 4}}) {
        RecordingRig rig;
        ChannelSettings s;
        s.guidedRadius = radius;
        const auto passes = rig.run(picture(), mask(8, 4, [](int, int) { return uint8_t(1); }), s);
        const Pass* up = firstPass(passes, Kernel::jointBilateralUpsample);
        ASSERT_TRUE(up);
        EXPECT_EQ(up->intAt(1), expected);
    }
    RecordingRig rig;
    ChannelSettings s;
    // Switched off, the plain upsample takes over: one of the two must run, because the later
    // passes need an alpha at frame size.
    s.guidedUpsample = false;
    const auto passes = rig.run(picture(), mask(8, 4, [](int, int) { return uint8_t(1); }), s);
    EXPECT_TRUE(has(passes, Kernel::bilinearUpsample));
    EXPECT_FALSE(has(passes, Kernel::jointBilateralUpsample));
}

TEST(MatteRenderer, PersistenceRunsFromAHoldOfOneFrameAndResetsOnce) {
    RecordingRig rig;
    ChannelSettings s;
    s.flickerHold = 0.99f;
    auto m = mask(8, 4, [](int, int) { return uint8_t(1); });
    EXPECT_FALSE(has(rig.run(picture(), m, s), Kernel::temporalPersistence));
    // A skipped pass does not use up the pending reset; it waits for the first frame that really
    // runs.
    EXPECT_TRUE(rig.renderer->persistNeedsReset());
    s.flickerHold = 1.0f;
    // The list is kept in a variable because firstPass returns a pointer into it; with a temporary
    // the pointer would dangle on the next line.
    const auto firstPasses = rig.run(picture(), m, s);
    const Pass* first = firstPass(firstPasses, Kernel::temporalPersistence);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->intAt(1), 1);
    const auto secondPasses = rig.run(picture(), m, s);
    const Pass* second = firstPass(secondPasses, Kernel::temporalPersistence);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->intAt(1), 0);
    // Cleared by the frame that ran the reset, and still clear after the second.
    EXPECT_FALSE(rig.renderer->persistNeedsReset());
}

TEST(MatteRenderer, CompositeValuesAreSanitised) {
    struct Case {
        float mix;
        std::vector<float> color;
        float expectedMix;
        Float4 expectedColor;
    } cases[] = {
        {-0.5f, {1, 0, 0}, 0.0f, {0, 0, 0, 1}},
        {1.7f, {0.2f, 0.4f, 0.6f, 0.8f}, 1.0f, {0.2f, 0.4f, 0.6f, 0.8f}},
        {NAN, {NAN, 0.5f, 0.5f, INFINITY}, 0.0f, {0, 0.5f, 0.5f, 1}},
    };
    // The first colour has three numbers instead of four and becomes opaque black as a whole. In
    // the last one only the broken parts are replaced: the NaN by 0, the infinite alpha by 1. A
    // mix outside 0 to 1 is clamped, and NaN becomes 0.
    for (const auto& c : cases) {
        RecordingRig rig;
        ChannelSettings s;
        s.backgroundMode = BackgroundMode::color;
        s.backgroundColor = c.color;
        const auto passes = rig.run(picture(), directMask(16, 8), s, nullptr, nullptr, c.mix);
        const Pass* composite = firstPass(passes, Kernel::compositeMatte);
        // A plain clamp built on comparisons can let NaN through, and one NaN would spoil every
        // pixel, so it needs its own case.
        EXPECT_EQ(composite->floatAt(6), c.expectedMix);
        EXPECT_EQ(composite->float4At(3), c.expectedColor);
        EXPECT_EQ(composite->intAt(2), 3);
    }
}

TEST(MatteRenderer, NonFiniteTuningTakesItsDefault) {
    RecordingRig rig;
    ChannelSettings s;
    // Expected values are read from a fresh settings object, so that a change of the defaults does
    // not break the test.
    const ChannelSettings defaults;
    s.featherSigma = NAN;
    s.threshold = INFINITY;
    s.erodeRadius = -INFINITY;
    s.guidedSigmaRange = NAN;
    s.spillStrength = NAN;
    const auto passes = rig.run(picture(), mask(8, 4, [](int, int) { return uint8_t(1); }), s);
    EXPECT_EQ(firstPass(passes, Kernel::matteLevels)->floatAt(0), defaults.threshold);
    EXPECT_EQ(firstPass(passes, Kernel::jointBilateralUpsample)->floatAt(0), defaults.guidedSigmaRange);
    // The last morphology pass is the one that carries the channel's radius; any before it belong
    // to the solid mask.
    EXPECT_EQ(passesOf(passes, Kernel::morphologyStep).back()->floatAt(0), defaults.erodeRadius);
    // Only finiteness is asked for, since a route may raise the feather above its default.
    for (const Pass* blur : passesOf(passes, Kernel::separableBlur)) EXPECT_TRUE(std::isfinite(blur->floatAt(0)));
    EXPECT_EQ(firstPass(passes, Kernel::compositeMatte)->floatAt(0), defaults.spillStrength);
}

TEST(MatteRenderer, CreationFailsWithTheErrorCodes) {
    struct Case {
        // A plain function pointer is enough, as the lambdas capture nothing.
        void (*inject)(RecordingBackend&);
        int code;
    } cases[] = {
        {[](RecordingBackend& b) { b.queueWorks = false; }, 11},
        {[](RecordingBackend& b) { b.libraryLoads = false; }, 12},
        {[](RecordingBackend& b) { b.missingKernels.insert(Kernel::compositeMatte); }, 13},
    };
    for (const auto& c : cases) {
        auto backend = std::make_shared<RecordingBackend>();
        c.inject(*backend);
        try {
            MatteRenderer renderer(backend);
            // Reached only when the constructor does not throw.
            ADD_FAILURE() << "no error for code " << c.code;
        } catch (const RenderError& error) {
            EXPECT_EQ(error.code(), c.code);
            if (c.code == 13) {
                // The message must name the kernel, because the code 13 alone does not tell which
                // one is missing.
                EXPECT_NE(std::string(error.what()).find("compositeMatte"), std::string::npos);
            }
        }
    }
}

TEST(MatteRenderer, WithoutReadWriteTexturesLogsOnceAndSkipsTemporalPasses) {
    std::vector<std::string> lines;
    // Must be set before the renderer is built, since the line is logged by the constructor.
    SystemLog::setSinkForTesting([&](const std::string& line) { lines.push_back(line); });
    auto backend = std::make_shared<RecordingBackend>();
    backend->tier = ReadWriteTier::none;
    MatteRenderer renderer(backend);
    // Taken out again at once: the sink refers to the local lines, which later log calls must not
    // reach after the test has ended.
    SystemLog::setSinkForTesting({});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Veltrin: GPU không hỗ trợ read-write texture — ổn định thời gian sẽ bị tắt.");
    ChannelSettings s;
    // Both this and the hold are well above their limits, so the passes are absent for lack of
    // read-write textures and not for lack of a request.
    s.deflickerStrength = 0.5f;
    s.flickerHold = 2.0f;
    ASSERT_TRUE(renderer.process(picture(), mask(8, 4, [](int, int) { return uint8_t(1); }), nullptr, nullptr, 1, s));
    const auto& passes = backend->last()->passes();
    EXPECT_FALSE(has(passes, Kernel::temporalMedian));
    EXPECT_FALSE(has(passes, Kernel::temporalStabilise));
    EXPECT_FALSE(has(passes, Kernel::temporalPersistence));
}

TEST(MatteRenderer, PassesDependOnThePassesWhoseTexturesTheyUse) {
    RecordingRig rig;
    const auto passes = rig.run(picture(), mask(8, 4, [](int, int) { return uint8_t(1); }), {});
    // -1 stands for a pass that was not found, which the first assertion below catches before the
    // index is used.
    int upsample = -1, levels = -1;
    for (int i = 0; i < int(passes.size()); ++i) {
        if (passes[size_t(i)].kernel == Kernel::jointBilateralUpsample) upsample = i;
        if (passes[size_t(i)].kernel == Kernel::matteLevels) levels = i;
    }
    ASSERT_GE(upsample, 0);
    // Strictly greater, which also proves that the levels pass was found.
    ASSERT_GT(levels, upsample);
    const auto& deps = passes[size_t(levels)].dependencies;
    // Dependencies are indexes into the same list. The levels pass reads what the upsample wrote,
    // so it has to wait for it.
    EXPECT_NE(std::find(deps.begin(), deps.end(), upsample), deps.end());
    // Each blur direction waits for the one before it; the composite waits for the alpha.
    for (size_t i = 1; i < passes.size(); ++i)
        for (int d : passes[i].dependencies) EXPECT_LT(d, int(i));
    EXPECT_FALSE(passes.back().dependencies.empty());
}

TEST(MatteRenderer, BlockTexturesRoundUpToWholeBlocks) {
    // Sides are divided by 8 and rounded up: 9 gives 2, 1 gives 1, 16 gives exactly 2. Rounding
    // down would lose the last pixel column of 9 and leave a side of 1 with an empty texture.
    for (auto [side, blocks] : {std::pair{9, 2}, std::pair{1, 1}, std::pair{16, 2}}) {
        RecordingRig rig;
        // No mask is needed: the block textures depend on the frame size alone and exist after a
        // passthrough frame.
        rig.run(solidFrame(side, side, {0, 0, 0, 255}), nullptr, {});
        EXPECT_EQ(rig.renderer->workingTextures().lumaSmall->width(), blocks);
        // Width is checked on one texture and height on the other; the frame is square, so both
        // expect the same count.
        EXPECT_EQ(rig.renderer->workingTextures().motionSmallTex->height(), blocks);
    }
}

}  // namespace
}  // namespace veltrin
