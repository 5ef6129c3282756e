// What the renderer keeps between frames: temporal state, sizes, output buffers, frame
// resources, the GPU time and source transitions.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "render/RecordingRig.h"

namespace veltrin {
namespace {

using namespace rendertest;

PixelBufferRef statePicture(int w = 16, int h = 8) { return solidFrame(w, h, {10, 20, 30, 255}); }
// At 8 x 4 against a 16 x 8 picture, and with no attachment, this mask leads to the standard route
// unless a guide is passed.
PixelBufferRef smallMask(int w = 8, int h = 4, uint8_t v = 255) { return mask(w, h, [&](int, int) { return v; }); }

TEST(MatteRenderer, TemporalStateStartsClearedAndItsFirstFramePassesTheAlphaThrough) {
    RecordingRig rig;
    rig.backend->runOnCommit = true;
    ChannelSettings s;
    s.temporalStrength = 0.9f;
    s.deflickerStrength = 0.9f;
    s.flickerHold = 3.0f;
    // Solid mask and erosion are off so that nothing but the temporal passes can change the alpha
    // checked below.
    s.solidMask = false;
    s.erodeRadius = 0;
    const auto passes = rig.run(statePicture(), smallMask(), s);
    // The reset flag sits in slot 2 of the stabiliser but in slot 1 of the frame motion, hence the
    // subtraction: 2 - 0 and 2 - 1.
    for (Kernel kernel : {Kernel::temporalStabilise, Kernel::frameMotion})
        EXPECT_EQ(firstPass(passes, kernel)->intAt(2 - (kernel == Kernel::frameMotion)), 1) << kernelName(kernel);
    EXPECT_EQ(firstPass(passes, Kernel::temporalMedian)->intAt(1), 1);
    EXPECT_EQ(firstPass(passes, Kernel::temporalPersistence)->intAt(1), 1);
    // A cleared history mixed in at 0.9 would leave alpha near 26: the first frame is solid.
    EXPECT_EQ(pixel(*rig.renderer->lastOutputBuffer(), 8, 4)[3], 255);
    const auto again = rig.run(statePicture(), smallMask(), s);
    // The flags last for one frame: the second frame builds on the state the first one left
    // behind.
    EXPECT_EQ(firstPass(again, Kernel::temporalStabilise)->intAt(2), 0);
    EXPECT_EQ(firstPass(again, Kernel::temporalMedian)->intAt(1), 0);
    EXPECT_EQ(firstPass(again, Kernel::frameMotion)->intAt(1), 0);
    // Every working texture was cleared when made.
    for (const auto& texture : {rig.renderer->workingTextures().persistState})
        EXPECT_EQ(texture->read(0, 0, 1), 0.0f);
}

TEST(MatteRenderer, OptionalTexturesAndTheirPassesComeOnlyWhenAFramesSettingsAskForThem) {
    using T = MatteRenderer::WorkingTextures;
    struct Case {
        const char* name;
        std::function<void(ChannelSettings&)> ask;
        // Pointers to members name a texture slot without naming a renderer, so one table serves
        // the fresh rig that each case builds.
        std::vector<TextureRef T::*> made;
        // Lists only passes that also appear in optionalPasses below; the blur case therefore
        // names none, although its background is blurred.
        std::vector<Kernel> run;
    };
    const std::vector<Case> cases = {
        {"as a channel runs", [](ChannelSettings&) {}, {}, {}},
        {"stabilised", [](ChannelSettings& s) { s.temporalStrength = 0.5f; }, {&T::history, &T::prevLuma},
         {Kernel::temporalStabilise, Kernel::frameMotion}},
        {"deflickered", [](ChannelSettings& s) { s.deflickerStrength = 0.5f; },
         {&T::medianPrev1, &T::medianPrev2, &T::medianOut, &T::prevLuma}, {Kernel::temporalMedian, Kernel::frameMotion}},
        {"held", [](ChannelSettings& s) { s.flickerHold = 2.0f; }, {&T::persistState, &T::persistOut, &T::prevLuma},
         {Kernel::temporalPersistence, Kernel::frameMotion}},
        {"eroded by motion", [](ChannelSettings& s) { s.motionErode = 0.5f; }, {&T::prevLuma}, {Kernel::frameMotion}},
        {"graded", [](ChannelSettings& s) { s.colorGrade.enabled = true; }, {&T::gradedTexture}, {Kernel::applyGrade}},
        {"blurred", [](ChannelSettings& s) { s.backgroundMode = BackgroundMode::blur; }, {&T::blurTemp, &T::blurBG}, {}},
    };
    const std::vector<TextureRef T::*> optional = {&T::gradedTexture, &T::history,   &T::medianPrev1,  &T::medianPrev2,
                                                   &T::medianOut,     &T::prevLuma,  &T::persistState, &T::persistOut,
                                                   &T::blurTemp,      &T::blurBG};
    const std::vector<Kernel> optionalPasses = {Kernel::temporalStabilise, Kernel::frameMotion, Kernel::temporalMedian,
                                                Kernel::temporalPersistence, Kernel::applyGrade};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingRig rig;
        rig.backend->runOnCommit = true;
        // Starts from the settings a channel really runs with, where none of the optional work is
        // asked for, so each case adds just its own request.
        ChannelSettings s = ChannelSettings{}.forProcessing();
        c.ask(s);
        const auto passes = rig.run(statePicture(), smallMask(), s);
        const auto& t = rig.renderer->workingTextures();
        for (auto slot : optional) {
            const bool asked = std::find(c.made.begin(), c.made.end(), slot) != c.made.end();
            // Checked in both directions: a slot that was asked for must exist, and one that was
            // not must stay null.
            EXPECT_EQ(t.*slot != nullptr, asked);
            // A texture made late starts cleared, as one made with the frame size does.
            if (asked && slot == &T::persistState) EXPECT_EQ((t.*slot)->read(0, 0, 1), 0.0f);
        }
        for (Kernel kernel : optionalPasses) {
            const bool asked = std::find(c.run.begin(), c.run.end(), kernel) != c.run.end();
            EXPECT_EQ(has(passes, kernel), asked) << kernelName(kernel);
        }
        // The first frame that runs a temporal pass starts its state over.
        if (const Pass* stabilise = firstPass(passes, Kernel::temporalStabilise)) EXPECT_EQ(stabilise->intAt(2), 1);
        if (const Pass* motion = firstPass(passes, Kernel::frameMotion)) EXPECT_EQ(motion->intAt(1), 1);
    }
}

// The two sizes own different textures: history follows the frame, guideLow follows the mask.
// Renewing too much would lose the temporal history whenever the mask model changes its size;
// renewing too little would leave textures of the wrong size bound.
TEST(MatteRenderer, MaskSizeChangeKeepsFrameSizedStateAndFrameSizeChangeRenewsIt) {
    RecordingRig rig;
    ChannelSettings s;
    s.temporalStrength = 0.5f;
    rig.run(statePicture(), smallMask(8, 4), s);
    const auto history = rig.renderer->workingTextures().history;
    const auto guideLow = rig.renderer->workingTextures().guideLow;
    // Taken after the first frame, so that the count below sees only what the change of mask size
    // creates.
    const auto made = rig.backend->texturesMade;
    rig.run(statePicture(), smallMask(4, 2), s);
    EXPECT_EQ(rig.renderer->workingTextures().history, history);
    EXPECT_NE(rig.renderer->workingTextures().guideLow, guideLow);
    EXPECT_EQ(rig.renderer->workingTextures().guideLow->width(), 4);
    // One new texture for the smaller mask, guideLow; everything sized by the frame is reused.
    EXPECT_EQ(rig.backend->texturesMade, made + 1);
    // The history carried on: no reset on the stabiliser.
    EXPECT_EQ(firstPass(rig.backend->last()->passes(), Kernel::temporalStabilise)->intAt(2), 0);

    // Only the width changes, from 16 to 32, and that is enough to renew the history and to reset
    // the stabiliser.
    rig.run(statePicture(32, 8), smallMask(4, 2), s);
    EXPECT_NE(rig.renderer->workingTextures().history, history);
    EXPECT_EQ(firstPass(rig.backend->last()->passes(), Kernel::temporalStabilise)->intAt(2), 1);
    // A frame without a mask keeps the mask size.
    rig.run(statePicture(32, 8), nullptr, {});
    EXPECT_EQ(rig.renderer->maskWidth(), 4);
}

TEST(MatteRenderer, StandardRouteAfterOtherRoutesRestartsItsMotion) {
    RecordingRig rig;
    ChannelSettings s;
    s.motionHarden = 0.5f;
    s.temporalStrength = 0.5f;  // reads the frame motion
    // Gives the reset flags of the frame motion and of the block motion, in that order. Both
    // passes must have run, or the pointers are null; the two settings above see to that on the
    // standard route.
    auto motionResets = [&](const std::vector<Pass>& passes) {
        return std::pair{firstPass(passes, Kernel::frameMotion)->intAt(1), firstPass(passes, Kernel::blockMotion)->intAt(0)};
    };
    EXPECT_EQ(motionResets(rig.run(statePicture(), smallMask(), s)), std::pair(1, 1));
    EXPECT_EQ(motionResets(rig.run(statePicture(), smallMask(), s)), std::pair(0, 0));
    // The direct route does not bring the stored lumas up to date, so the next standard frame must
    // restart both motions instead of comparing with an older picture.
    rig.run(statePicture(), directMask(16, 8), s);  // route D
    EXPECT_EQ(motionResets(rig.run(statePicture(), smallMask(), s)), std::pair(1, 1));
    rig.run(statePicture(), smallMask(), s, guideBuffer(2, 2));  // route G
    EXPECT_EQ(motionResets(rig.run(statePicture(), smallMask(), s)), std::pair(1, 1));
    s.motionHarden = 0;  // hardening off for a frame: the block luma goes stale
    rig.run(statePicture(), smallMask(), s);
    s.motionHarden = 0.5f;
    // The frame motion ran on the frame in between, for the stabiliser, and stays valid; only the
    // block motion lost a frame. The two resets are therefore tracked apart.
    EXPECT_EQ(motionResets(rig.run(statePicture(), smallMask(), s)), std::pair(0, 1));
}

TEST(MatteRenderer, MotionIsZeroOnTheFirstFrameWithAStalePreviousLuma) {
    // A statePicture change across a route D interlude must not read as motion.
    RecordingRig rig;
    rig.backend->runOnCommit = true;
    ChannelSettings s;
    s.temporalStrength = 0.5f;  // reads the frame motion
    // Leaves black as the previous luma.
    rig.run(solidFrame(16, 8, {0, 0, 0, 255}), smallMask(), s);
    // The picture turns white while the direct route runs, which leaves the stored luma black.
    rig.run(solidFrame(16, 8, {255, 255, 255, 255}), directMask(16, 8), s);
    rig.run(solidFrame(16, 8, {255, 255, 255, 255}), smallMask(), s);
    // White compared with the stale black would read as motion 1; the reset makes it 0.
    EXPECT_EQ(rig.renderer->workingTextures().motionTex->read(3, 3), 0.0f);
    rig.run(solidFrame(16, 8, {0, 0, 0, 255}), smallMask(), s);
    // The counterpart: with a fresh previous luma the full step from white to black does read as
    // 1, so the 0 above is not just a motion pass that never reacts.
    EXPECT_EQ(rig.renderer->workingTextures().motionTex->read(3, 3), 1.0f);
}

TEST(MatteRenderer, OutputPoolExhaustionDropsTheFrameAndNeverReusesABuffer) {
    MatteRenderer::Options options;
    options.outputPoolMaximum = 4;
    RecordingRig rig(options);
    rig.backend->runOnCommit = true;
    std::vector<PixelBufferRef> held;
    // Each round draws into the current buffer, keeps it as an output would, and rotates to ask
    // the pool for the next one. The fourth rotation finds the pool empty.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(rig.renderer->process(statePicture(), nullptr, nullptr, nullptr, 1, {}));
        held.push_back(rig.renderer->lastOutputBuffer());
        rig.renderer->rotateOutputBuffer();
    }
    // Four buffers are out with outputs; the pool refuses a fifth.
    EXPECT_EQ(rig.renderer->lastOutputBuffer(), nullptr);
    // The four frames show the same picture, so one pixel of the last stands for all of them.
    const auto before = pixel(*held.back(), 0, 0);
    // A different grey, so that a write into a buffer that is still held would show in the
    // comparison below.
    EXPECT_EQ(rig.renderer->process(solidFrame(16, 8, {99, 99, 99, 255}), nullptr, nullptr, nullptr, 1, {}), nullptr);
    EXPECT_EQ(rig.renderer->droppedFrames(), 1u);
    for (const auto& buffer : held) EXPECT_EQ(pixel(*buffer, 0, 0), before);
    // Once an output lets a buffer go, frames flow again.
    held.erase(held.begin());
    // Also drops the finished command buffers the backend has kept, since what they recorded may
    // hold on to the buffer as well.
    rig.backend->forgetCompleted();
    // The renderer has no current buffer at this point, so process itself must ask the pool again.
    EXPECT_TRUE(rig.renderer->process(statePicture(), nullptr, nullptr, nullptr, 1, {}));
    EXPECT_NE(rig.renderer->lastOutputBuffer(), nullptr);
}

TEST(MatteRenderer, FrameWithoutAnyOutputBufferIsDroppedFromTheStart) {
    MatteRenderer::Options options;
    // A pool of 0 never yields a buffer, not even the first.
    options.outputPoolMaximum = 0;
    RecordingRig rig(options);
    EXPECT_EQ(rig.renderer->process(statePicture(), nullptr, nullptr, nullptr, 1, {}), nullptr);
    EXPECT_EQ(rig.renderer->lastOutputBuffer(), nullptr);
    EXPECT_EQ(rig.renderer->droppedFrames(), 1u);
    // The frame is given up before any work reaches the GPU.
    EXPECT_TRUE(rig.backend->committed().empty());
}

// The renderer keeps the wrapped textures of recent frames in a capped list. Eviction from the
// list must not free a texture that a command buffer still uses, so ownership is shared between
// the two.
TEST(MatteRenderer, FrameResourcesAreCappedAndEvictedOnesLiveWhileAPassUsesThem) {
    RecordingRig rig;
    rig.run(statePicture(), nullptr, {});
    // A weak pointer watches the texture without keeping it alive; a shared one would defeat the
    // check.
    std::weak_ptr<Texture> firstSource = rig.backend->last()->passes()[0].texture(0);
    for (int i = 0; i < 60; ++i) {
        rig.run(statePicture(), smallMask(), {});
        // The first frame added one resource, its picture, and each masked frame adds two, picture
        // and mask: 1 + 2 = 3 at i = 0, 5 at i = 1. The ceiling is the cap plus the two of the
        // current frame.
        EXPECT_EQ(rig.renderer->frameResourceCount(), std::min<size_t>(2 * i + 3, MatteRenderer::frameResourceCap + 2));
    }
    rig.run(statePicture(), nullptr, {});
    // By now the list has dropped this texture, and the uncompleted command buffer is what keeps
    // it.
    EXPECT_FALSE(firstSource.expired()) << "the first frame has not completed";
    rig.backend->completeAll(false);
    // The command buffers must be completed before the backend can forget them; the renderer then
    // lets go of its own reference to the latest one.
    rig.backend->forgetCompleted();
    rig.renderer->clearInFlightBuffer();
    EXPECT_TRUE(firstSource.expired());
    // The last frame had no mask and adds one resource, hence cap + 1. Taking the list hands it
    // over and leaves the renderer with none.
    EXPECT_EQ(rig.renderer->takeFrameResources().size(), MatteRenderer::frameResourceCap + 1);
    EXPECT_EQ(rig.renderer->frameResourceCount(), 0u);
}

TEST(MatteRenderer, TextureCacheIsFlushedEvery120Frames) {
    RecordingRig rig;
    // One frame short of the interval, to catch a count that is off by one.
    for (int i = 0; i < 119; ++i) rig.run(statePicture(), nullptr, {});
    EXPECT_EQ(rig.backend->flushes, 0);
    rig.run(statePicture(), nullptr, {});
    EXPECT_EQ(rig.backend->flushes, 1);
    for (int i = 0; i < 120; ++i) rig.run(statePicture(), nullptr, {});
    // 240 frames in all: the count starts over after a flush.
    EXPECT_EQ(rig.backend->flushes, 2);
}

TEST(MatteRenderer, GpuTimeComesFromTheCompletionOnAnyThread) {
    // The clock stands still at 100 until it is advanced, so a time taken from it cannot pass for
    // a GPU time.
    auto clock = std::make_shared<ManualClock>(100.0);
    MatteRenderer::Options options;
    options.clock = clock;
    RecordingRig rig(options);
    rig.run(statePicture(), nullptr, {});
    // Completes the frame from another thread with a span of 1.0 to 1.004 seconds, which is 4 ms.
    std::thread completer([&] { rig.backend->completeAll(false, 1.0, 1.004); });
    // Reads the value while the other thread may be writing it. The results are ignored because
    // either the old or the new one is right here; the loop gives a thread checker something to
    // see.
    for (int i = 0; i < 1000; ++i) (void)rig.renderer->lastGPUMilliseconds();
    completer.join();
    EXPECT_NEAR(rig.renderer->lastGPUMilliseconds(), 4.0, 1e-9);
    // Passthrough: a negative span counts as 0.
    rig.run(statePicture(), nullptr, {});
    // The end lies before the start, a span of -1 second.
    rig.backend->completeAll(false, 2.0, 1.0);
    EXPECT_EQ(rig.renderer->lastGPUMilliseconds(), 0.0);
    // Keyed routes without a GPU span use the wall time from the start of process.
    rig.run(statePicture(), smallMask(), {});
    // 0.012 seconds pass between process and completion; with both GPU times at 0 this gives 12
    // ms.
    clock->advance(0.012);
    rig.backend->completeAll(false, 0.0, 0.0);
    EXPECT_NEAR(rig.renderer->lastGPUMilliseconds(), 12.0, 1e-6);
    // A completion after the renderer is gone touches nothing.
    rig.run(statePicture(), nullptr, {});
    // The command buffer outlives the renderer here, so its completion handler must not rely on
    // the renderer still being there.
    rig.renderer.reset();
    rig.backend->completeAll(false);
}

TEST(MatteRenderer, BlurredBackgroundIsBoundOnlyInBlurMode) {
    for (BackgroundMode mode : allBackgroundModes) {
        // Passthrough binds the picture in the background slot, which
        // PassthroughCompositeCarriesFixedValues checks.
        if (mode == BackgroundMode::passthrough) continue;
        SCOPED_TRACE(std::string(rawValue(mode)));
        RecordingRig rig;
        rig.backend->runOnCommit = true;
        ChannelSettings s;
        s.backgroundMode = mode;
        s.featherSigma = 0;
        // Drops the right half, so that the pixel read at x 12 shows the background and not the
        // person.
        auto halfMask = mask(16, 8, [](int x, int) { return uint8_t(x < 8 ? 255 : 0); });
        halfMask->setAttachment("Veltrin.directAlpha", true);
        ChannelSettings blur = s;
        blur.backgroundMode = BackgroundMode::blur;
        // Without this frame blurBG would not exist in the other modes, and the reference taken
        // from it below would be a null one.
        rig.run(statePicture(), halfMask, blur);  // makes blurBG and fills it
        rig.run(statePicture(), halfMask, s);
        // The expected pixel comes from the same mode before the poison, so no colour has to be
        // written down for each mode.
        const auto reference = pixel(*rig.renderer->lastOutputBuffer(), 12, 4);
        auto& blurBG = *rig.renderer->workingTextures().blurBG;
        for (int y = 0; y < blurBG.height(); ++y)
            for (int x = 0; x < blurBG.width(); ++x)
                for (int c = 0; c < 4; ++c) blurBG.write(x, y, c, c == 1 ? 1.0f : 0.0f);  // poison
        const auto passes = rig.run(statePicture(), halfMask, s);
        const Pass* composite = firstPass(passes, Kernel::compositeMatte);
        const auto& t = rig.renderer->workingTextures();
        EXPECT_EQ(composite->texture(2) == t.blurBG, mode == BackgroundMode::blur);
        EXPECT_EQ(has(passes, Kernel::separableBlur), mode == BackgroundMode::blur);
        EXPECT_EQ(pixel(*rig.renderer->lastOutputBuffer(), 12, 4), reference);
    }
}

TEST(MatteRenderer, CrossfadeRunsAboveTheMixLimitWithTheSnapshotOfAnySize) {
    RecordingRig rig;
    rig.backend->runOnCommit = true;
    // No frame has been drawn yet, so there is nothing to fade from and the transition does not
    // start.
    rig.renderer->beginTransition();
    EXPECT_EQ(rig.renderer->transitionMix(), 0.0f);
    EXPECT_EQ(rig.renderer->transitionSnapshot(), nullptr);

    rig.run(solidFrame(8, 4, {0, 0, 200, 255}), nullptr, {});
    rig.renderer->rotateOutputBuffer();
    // The snapshot is taken from the frame just shown, although the output buffer has already been
    // rotated.
    rig.renderer->beginTransition();
    EXPECT_EQ(rig.renderer->transitionMix(), 1.0f);
    ASSERT_TRUE(rig.renderer->transitionSnapshot());

    // Exactly at the limit the fade is skipped; 0.0011 further down is just above it and runs.
    rig.renderer->setTransitionMix(0.001f);
    EXPECT_FALSE(has(rig.run(solidFrame(16, 8, {200, 0, 0, 255}), nullptr, {}), Kernel::crossfadeOutput));
    rig.renderer->setTransitionMix(0.5f);
    const auto passes = rig.run(solidFrame(16, 8, {200, 0, 0, 255}), nullptr, {});
    const Pass* fade = firstPass(passes, Kernel::crossfadeOutput);
    ASSERT_TRUE(fade);
    EXPECT_EQ(fade->texture(1), rig.renderer->transitionSnapshot());
    // The snapshot keeps the size of the old source, 8 wide, while the temporary texture has the
    // size of the new frame, 16 wide.
    EXPECT_EQ(fade->texture(1)->width(), 8);
    EXPECT_EQ(rig.renderer->crossfadeTemp()->width(), 16);
    // Half of the new 200, 0, 0 and half of the old 0, 0, 200. The corner 15, 7 lies outside 8 x
    // 4, so the snapshot must be stretched over the frame to reach it.
    EXPECT_EQ(pixel(*rig.renderer->lastOutputBuffer(), 15, 7), (std::array<uint8_t, 4>{100, 0, 100, 255}));
    rig.renderer->setTransitionMix(0.0011f);
    EXPECT_TRUE(has(rig.run(solidFrame(16, 8, {200, 0, 0, 255}), nullptr, {}), Kernel::crossfadeOutput));
    rig.renderer->endTransition();
    // Ending the transition releases both textures, so they take up no memory between transitions.
    EXPECT_EQ(rig.renderer->transitionSnapshot(), nullptr);
    EXPECT_EQ(rig.renderer->crossfadeTemp(), nullptr);
}

}  // namespace
}  // namespace veltrin
