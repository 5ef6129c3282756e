/*
 * Drives the engine with scripted models and reads the outcome from the mask, the active variant,
 * the timing text and the log. Most tests share one pattern: a rig supplies fake models and
 * options, the engine is made from them, and `rig.behaviour` is changed between calls of
 * `makeMatte` to script the next answer. The recurrent states and the variant choice live in the
 * engine, so the order of frames within a test matters. `AssistRig` adds a scripted segmenter and
 * an own engine on a second fake runtime. Environment settings have to be in place before the
 * engine is constructed.
 */
#include "matte/RVMEngine.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/PixelBufferPool.h"
#include "base/TextFormat.h"
#include "i18n/Localization.h"
#include "matte/PersonSegmenters.h"
#include "matte/VeltrinEngine.h"
#include "matte/support/FakePersonSegmenter.h"
#include "matte/support/RVMTestSupport.h"
#include "support/WaitUntil.h"

namespace veltrin {
namespace {

using test::greyFrame;
using test::RVMRig;
using Units = ComputeUnits;

/// The states the model was last fed, flattened in input order.
std::vector<float> lastStates(const test::FakeModel& model) {
    // One number stands for each state tensor, namely its first value, so {2, 2, 2, 2} means that
    // all four states come from the same step. `at` throws if the engine left a state input out,
    // which fails the test instead of shortening the result.
    std::vector<float> values;
    const TensorMap inputs = model.lastInputs();
    for (const char* name : RVMEngine::stateInputs) {
        const auto& state = inputs.at(name).values;
        values.push_back(state.front());
    }
    return values;
}

// Three frames rather than one, so the states a model returns are also fed back into it. The mask
// is expected in the size of the picture area, 48 × 36, not in the model's 64 × 36.
TEST(RVMEngine, RunsAFixtureModelEndToEnd) {
    RVMRig rig;
    RVMEngine engine(test::tinyFixtureOptions());
    EXPECT_EQ(engine.unitsLabel(), "CPU");
    // 96 × 72 on 64 × 36: 48 × 36 in the middle.
    const auto frame = test::frameOf(96, 72, test::pattern);
    for (int i = 0; i < 3; ++i) {
        auto result = engine.makeMatte(frame);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->mask->width(), 48);
        EXPECT_EQ(result->mask->height(), 36);
        EXPECT_EQ(result->mask->format(), PixelFormat::oneComponent8);
        EXPECT_TRUE(result->guide);
    }
    // `rfind(prefix, 0) == 0` checks only the beginning of the line; the measured times behind it
    // differ from run to run.
    EXPECT_EQ(engine.timingText().rfind("MobileNetV3 · CPU · RVM 36p · ", 0), 0u) << engine.timingText();
}

// Variant 0 is the 27-row model and variant 1 the 18-row one. While the fastest is preferred, even
// a 27-row frame that fits variant 0 exactly goes to variant 1.
TEST(RVMEngine, WantedVariantFollowsFrameHeightOrThePreference) {
    RVMRig rig;
    rig.add("rvm1080", 48, 27);
    rig.add("rvm720", 32, 18);
    RVMEngine engine(rig.options());
    ASSERT_EQ(engine.variants().size(), 2u);
    EXPECT_TRUE(engine.preferFastest());
    ASSERT_TRUE(engine.makeMatte(greyFrame(48, 27)));
    EXPECT_EQ(engine.activeVariant(), 1);

    engine.setPreferFastest(false);
    struct Case {
        int height, variant;
    };
    // The same engine handles all four heights, so the wanted variant is worked out anew when the
    // height changes. A frame of 40 rows, taller than both models, gets the larger one, and 12
    // rows, smaller than both, get the smaller one.
    for (const Case& c : {Case{27, 0}, Case{18, 1}, Case{12, 1}, Case{40, 0}}) {
        ASSERT_TRUE(engine.makeMatte(greyFrame(c.height * 16 / 9, c.height)));
        EXPECT_EQ(engine.activeVariant(), c.variant) << c.height;
    }
}

TEST(RVMEngine, AdaptsBetweenVariantsToTheBudget) {
    RVMRig rig;
    rig.add("rvm1080", 48, 27);
    rig.add("rvm720", 32, 18);
    RVMEngine engine(rig.options());
    engine.setPreferFastest(false);
    const auto frame = greyFrame(48, 27);
    // All three compute units get the same time, so the test does not depend on which of them the
    // engine settles on. The ASSERT leaves only the lambda when a frame fails, not the test.
    const auto run = [&](double ms, int frames) {
        rig.behaviour->milliseconds = {{Units::cpuAndNeuralEngine, ms}, {Units::cpuAndGPU, ms}, {Units::cpuOnly, ms}};
        for (int i = 0; i < frames; ++i) ASSERT_TRUE(engine.makeMatte(frame));
    };
    // A frame is slow above 1.05 times the budget: 33 · 1.05 = 34.65, so 34.6 ms never starts a
    // streak, even over 20 frames.
    run(34.6, 20);  // budget 33: at most 34.65 is not slow
    EXPECT_EQ(engine.activeVariant(), 0);
    // Stepping down takes eight slow frames in a row. Seven, one neutral frame and seven more are
    // fourteen slow frames without a full streak, so the variant stays; the single frame after
    // them is the eighth.
    run(34.7, 7);
    run(20.0, 1);  // between 16.5 and 34.65: both streaks cleared
    run(34.7, 7);
    EXPECT_EQ(engine.activeVariant(), 0);
    run(34.7, 1);
    EXPECT_EQ(engine.activeVariant(), 1);
    EXPECT_EQ(rig.logLinesContaining("RVM chuyển xuống 18p để giữ tần số"), 1u);

    // A new budget empties the averages, so fast frames step up although 27p was slow before.
    engine.setBudgetMilliseconds(100.0);
    // Fast means under half the budget, here 50 ms, and 120 such frames in a row are needed to
    // step up. 119 leave the smaller variant active and one more changes it.
    run(10.0, 119);
    EXPECT_EQ(engine.activeVariant(), 1);
    run(10.0, 1);
    EXPECT_EQ(engine.activeVariant(), 0);
    EXPECT_EQ(rig.logLinesContaining("RVM lên lại 27p"), 1u);

    // Under a 20 ms budget one slow frame is enough.
    engine.setBudgetMilliseconds(16.6);
    // 16.6 · 1.05 = 17.43, so 17.5 ms is just slow.
    run(17.5, 1);
    EXPECT_EQ(engine.activeVariant(), 1);

    // Switching the preference back and forth restarts from the wanted variant.
    engine.setPreferFastest(true);
    // A frame has to run under each preference. The engine had stepped down to variant 1 before,
    // so ending on variant 0 shows that the earlier step down is forgotten.
    run(1.0, 1);
    engine.setPreferFastest(false);
    run(1.0, 1);
    EXPECT_EQ(engine.activeVariant(), 0);

    // Fast frames step back up only while the larger variant's average stays under 80 % of
    // the budget: an average of 7.9 or 8.1 ms (0.8 · first + 0.2 · 10.6) against 10 ms.
    for (const auto& [first, stepsUp] : {std::pair{7.225, true}, std::pair{7.475, false}}) {
        // Each case needs an engine of its own, because the averages must start empty for `first`
        // to become the average unchanged.
        RVMEngine fresh(rig.options());
        fresh.setPreferFastest(false);
        fresh.setBudgetMilliseconds(10.0);
        const auto runFresh = [&](double ms, int frames) {
            rig.behaviour->milliseconds = {{Units::cpuAndNeuralEngine, ms}, {Units::cpuAndGPU, ms}, {Units::cpuOnly, ms}};
            for (int i = 0; i < frames; ++i) ASSERT_TRUE(fresh.makeMatte(frame));
        };
        // 7.225 and 7.475 ms lie between 5 and 10.5 ms, the fast and slow limits of a 10 ms
        // budget, so this frame only seeds the average of the larger variant.
        runFresh(first, 1);
        runFresh(10.6, 1);  // one slow frame under a tight budget steps down
        ASSERT_EQ(fresh.activeVariant(), 1);
        // These frames run on the smaller variant and leave the larger one's average at 7.9 or 8.1
        // ms. The streak of 120 is complete in both cases, so only the comparison with 8 ms
        // decides.
        runFresh(1.0, 120);
        EXPECT_EQ(fresh.activeVariant(), stepsUp ? 0 : 1) << first;
    }
}

// The fake model hands back states one higher than it was fed, so the fed value counts the good
// frames since the last reset.
TEST(RVMEngine, StateCarriesOverAndAFailedFrameKeepsTheLastGoodOne) {
    RVMRig rig;
    rig.add("rvm720", 32, 18);
    auto options = rig.options();
    // With a single unit on offer just one model is loaded, so `models()[0]` is certain to be the
    // one whose inputs are inspected.
    options.offeredUnits = std::set<Units>{Units::cpuOnly};
    RVMEngine engine(options);
    ASSERT_EQ(rig.runtime->models().size(), 1u);
    const auto model = rig.runtime->models()[0];
    const auto frame = greyFrame(32, 18);

    ASSERT_TRUE(engine.makeMatte(frame));
    EXPECT_EQ(lastStates(*model), (std::vector<float>{0, 0, 0, 0}));
    ASSERT_TRUE(engine.makeMatte(frame));
    EXPECT_EQ(lastStates(*model), (std::vector<float>{1, 1, 1, 1}));

    // These two frames are fed 2 and return 3, but without a matte their states are dropped. The
    // next good frame is therefore fed 2 again, not 3 or 4.
    rig.behaviour->answersMatte = false;  // states come back, "pha" does not
    EXPECT_FALSE(engine.makeMatte(frame));
    EXPECT_FALSE(engine.makeMatte(frame));
    EXPECT_EQ(rig.logLinesContaining("Veltrin: RVM không trả 'pha'"), 2u);
    rig.behaviour->answersMatte = true;
    ASSERT_TRUE(engine.makeMatte(frame));
    EXPECT_EQ(lastStates(*model), (std::vector<float>{2, 2, 2, 2}));

    rig.behaviour->failing = {Units::cpuOnly};
    EXPECT_FALSE(engine.makeMatte(frame));
    EXPECT_EQ(rig.logLinesContaining("Veltrin: RVM lỗi: scripted failure"), 1u);
    rig.behaviour->failing.clear();

    // Without the reset the next frame would be fed 3, the state left by the last good frame; the
    // thrown failure in between does not clear it.
    engine.reset();
    ASSERT_TRUE(engine.makeMatte(frame));
    EXPECT_EQ(lastStates(*model), (std::vector<float>{0, 0, 0, 0}));
}

TEST(RVMEngine, MaskIsThePictureAreaWithBrokenValuesAsBackground) {
    RVMRig rig;
    rig.add("rvm720", 32, 18);
    RVMEngine engine(rig.options());
    engine.phantom().configure(false, std::nullopt);
    // Left half NaN, right half 1: the bars (x < 4, x ≥ 28) are outside the picture.
    rig.behaviour->alpha = [](int x, int) {
        return x < 16 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    };
    auto result = engine.makeMatte(greyFrame(24, 18));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->mask->width(), 24);
    EXPECT_EQ(result->mask->height(), 18);
    for (int x = 0; x < 24; ++x) EXPECT_EQ(result->mask->row(9)[x], 0) << x;

    // A frame too wide to leave a single row in the model gives nothing.
    EXPECT_FALSE(engine.makeMatte(greyFrame(4000, 1)));
}

TEST(RVMEngine, TimingLineNamesFamilyUnitsAndStages) {
    RVMRig rig;
    rig.add("rvm720", 32, 18);
    // The Neural Engine is the quicker of the two timed units, so its name and its 7.0 ms are
    // expected in the line.
    rig.behaviour->milliseconds = {{Units::cpuAndNeuralEngine, 7.0}, {Units::cpuAndGPU, 9.0}};
    RVMEngine engine(rig.options());
    engine.phantom().configure(false, std::nullopt);
    ASSERT_TRUE(engine.makeMatte(greyFrame(32, 18)));
    const auto& l = Localization::shared();
    // The expected text is built from the same localised formats the engine uses, so the test
    // holds in whatever language is active. The stages around the model read 0.0 because no time
    // passes for them on the rig's clock.
    const std::string expected =
        "MobileNetV3 · Neural Engine · " +
        formatText(l.string("RVM %ldp · thu nhỏ khung %.1f · model %.1f · xử lý mask %.1f ms"), {18, 0.0, 7.0, 0.0}) +
        formatText(l.string(" · nền đã học %.0f%%"), {0.0});
    EXPECT_EQ(engine.timingText(), expected);
    EXPECT_EQ(engine.displayName(), l.string("RVM — tách video"));
}

// --- assists ------------------------------------------------------------------------------

/// A rig with a person segmenter and, when installed, the own engine on a fake runtime.
struct AssistRig : RVMRig {
    std::shared_ptr<test::FakePersonSegmenter::Script> segmentation = std::make_shared<test::FakePersonSegmenter::Script>();
    std::shared_ptr<test::FakeModelRuntime> veltrinRuntime = std::make_shared<test::FakeModelRuntime>();
    std::shared_ptr<SerialQueue> preload = std::make_shared<SerialQueue>("preload", clock, SerialQueue::Threading::manual);

    AssistRig() {
        add("rvm720", 32, 18);
        Segmentation person;
        person.personMask = test::uniformMask(32, 18, 255);
        segmentation->setFallback(person);
    }
    // Has to run before the engine is made, because the choice of assists is already fixed when
    // the constructor returns.
    void installVeltrin() { test::addFakeGrids(*veltrinRuntime, {Veltrin::Grid::fast}, test::constantCoefficients({0, 0, 0, 1})); }

    // Hides the base class's `options` and extends its result. `waitLimit` is in seconds; the
    // default of 5 is generous so that a busy machine does not lose an assist, and a test about
    // lateness passes a short one.
    RVMEngine::Options options(double waitLimit = 5.0) const {
        auto options = RVMRig::options();
        options.offeredUnits = std::set<Units>{Units::cpuOnly};
        options.segmenters = test::FakePersonSegmenter::factory(segmentation);
        options.assistWaitLimit = waitLimit;
        // The shared objects are captured by value instead of through `this`, so the factory stays
        // valid even if it is called after the rig is gone.
        options.makeVeltrinAssist = [runtime = veltrinRuntime, clock = clock, preload = preload](const std::string& units) {
            VeltrinEngine::Options o;
            o.units = units;
            o.grid = Veltrin::Grid::fast;
            o.runtime = runtime;
            o.clock = clock;
            o.preloadQueue = preload;
            return std::make_unique<VeltrinEngine>(std::move(o));
        };
        return options;
    }
    size_t segmentCalls() const {
        size_t count = 0;
        // Adds 1 for a call that carries a frame and is not 640 wide; the tests' own frames are 32
        // wide and so are counted.
        for (const auto& call : segmentation->calls()) count += call.frame && call.width != 640;  // not the warm-up
        return count;
    }
    /// Until the assist's thread has segmented `count` frames (it runs at once; bounded).
    void awaitSegmentCalls(size_t count) const {
        // A failed wait returns only from this helper. The calling test continues, and its own
        // count checks then report the shortfall.
        ASSERT_TRUE(test::waitUntil([&] { return segmentCalls() >= count; }))
            << test::waitBoundText() << ": " << segmentCalls() << " of " << count;
    }
};

TEST(RVMEngine, AssistCombinationsFollowTheSettings) {
    // A null setting stands for a variable that is not set. `vision` is what the engine reports as
    // enabled, which is true even in the "rvm" rows, where no assist exists to use it.
    struct Case {
        const char* name;
        const char* fuse;
        bool veltrinInstalled;
        const char* rvmVeltrin;
        const char* visionFill;
        bool assist, veltrin, vision;
        const char* parts;  // V: segmentation part, F: fuse part, E: own-engine part
        const char* report;  // the last report line: the segmenter that runs is named
    };
    // The choice ignores case, and an unset or unknown value such as "bogus" behaves like "fused".
    // Fused brings in the own engine only if it is installed and not switched off with "0";
    // otherwise segmentation remains as the only assist.
    const Case cases[] = {
        {"rvm", "rvm", true, nullptr, nullptr, false, false, true, "", "RVM only (no person segmentation)"},
        {"RVM lower-cased", "RVM", true, nullptr, nullptr, false, false, true, "", "RVM only (no person segmentation)"},
        {"vision", "vision", true, nullptr, nullptr, true, false, true, "V",
         "Fake person segmentation (balanced, balanced · auto) + RVM: vision"},
        {"fused without own engine", nullptr, false, nullptr, nullptr, true, false, true, "V",
         "Fake person segmentation (balanced, balanced · auto) + RVM: fused"},
        {"fused, own engine off", "fused", true, "0", nullptr, true, false, true, "V",
         "Fake person segmentation (balanced, balanced · auto) + RVM: fused"},
        {"fused with own engine", nullptr, true, nullptr, nullptr, true, true, true, "VE",
         "veltrin + RVM: fused (ane); Fake only fills people veltrin misses"},
        {"fused, vision fill off", "bogus", true, nullptr, "0", true, true, false, "FE", "Fake off (veltrin + RVM only)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AssistRig rig;
        test::ScopedEnvironment fuse("VELTRIN_FUSE", c.fuse);
        test::ScopedEnvironment rvmVeltrin("VELTRIN_RVMVELTRIN", c.rvmVeltrin);
        test::ScopedEnvironment fill("VELTRIN_VISION_FILL", c.visionFill);
        if (c.veltrinInstalled) rig.installVeltrin();
        RVMEngine engine(rig.options());
        ASSERT_FALSE(RVMEngine::reportLines().empty());
        // The lines belong to the class and not to an engine, so this has to be read before
        // another engine is made.
        EXPECT_EQ(RVMEngine::reportLines().back(), c.report);
        EXPECT_EQ(engine.hasAssist(), c.assist);
        EXPECT_EQ(engine.hasVeltrinAssist(), c.veltrin);
        EXPECT_EQ(engine.visionEnabled(), c.vision);

        ASSERT_TRUE(engine.makeMatte(greyFrame(32, 18)));
        // Segmentation needs both an assist and the vision setting, so the "rvm" rows and the row
        // with the fill off expect no call.
        EXPECT_EQ(rig.segmentCalls(), c.assist && c.vision ? 1u : 0u);
        const std::string text = engine.timingText();
        const std::string parts = c.parts;
        // Comparing two booleans checks both directions: a part must appear when its letter is
        // listed and must be absent otherwise.
        EXPECT_EQ(text.find(" · Fake ") != std::string::npos, parts.find('V') != std::string::npos) << text;
        EXPECT_EQ(text.find(" · fuse ") != std::string::npos, parts.find('F') != std::string::npos) << text;
        EXPECT_EQ(text.find(" · veltrin ") != std::string::npos, parts.find('E') != std::string::npos) << text;
    }
}

TEST(RVMEngine, ForcedUnitsMakeNoAssist) {
    AssistRig rig;
    test::ScopedEnvironment fuse("VELTRIN_FUSE", nullptr);
    rig.installVeltrin();
    auto options = rig.options();
    // Forcing the units rules out every assist, although the own engine is installed and a
    // segmenter is on offer. The vision setting itself is still reported as enabled.
    options.forceUnits = Units::cpuAndGPU;
    RVMEngine engine(options);
    EXPECT_FALSE(engine.hasAssist());
    EXPECT_TRUE(engine.visionEnabled());
    for (const auto& line : RVMEngine::reportLines()) EXPECT_EQ(line.find("segmentation"), std::string::npos) << line;
}

TEST(RVMEngine, WithoutSegmentersItsAssistRunsTheMachinesBackend) {
    AssistRig rig;
    test::ScopedEnvironment fuse("VELTRIN_FUSE", "vision");
    auto options = rig.options();
    // Without a factory the engine falls back to the segmenter of the machine. The test asks the
    // same source for the backend's name, so it holds on any platform.
    options.segmenters = nullptr;
    RVMEngine engine(options);
    ASSERT_TRUE(engine.hasAssist());
    const std::string backend = PersonSegmenters::make(PersonSegmenters::modelFolder())->backendName();
    ASSERT_FALSE(backend.empty());
    ASSERT_FALSE(RVMEngine::reportLines().empty());
    EXPECT_EQ(RVMEngine::reportLines().back().rfind(backend + " person segmentation (", 0), 0u)
        << RVMEngine::reportLines().back();
    ASSERT_TRUE(engine.makeMatte(greyFrame(32, 18)));
    EXPECT_NE(engine.timingText().find(" · " + backend + " "), std::string::npos) << engine.timingText();
}

/// An engine whose assist segments ("VELTRIN_FUSE" = "vision" while it is made).
std::unique_ptr<RVMEngine> visionEngine(const AssistRig& rig) {
    // The variable is restored when this function returns, so the engine must have read it in its
    // constructor.
    test::ScopedEnvironment fuse("VELTRIN_FUSE", "vision");
    return std::make_unique<RVMEngine>(rig.options());
}

TEST(RVMEngine, PrefetchedSegmentationIsTakenOnlyByItsOwnFrame) {
    {  // the same frame, in time: no second request
        AssistRig rig;
        auto made = visionEngine(rig);
        RVMEngine& engine = *made;
        const auto a = greyFrame(32, 18);
        engine.prefetch(a);
        // Waiting first makes sure that the prefetch has run; the count of 1 after `makeMatte`
        // then proves that its result was used.
        rig.awaitSegmentCalls(1);
        ASSERT_TRUE(engine.makeMatte(a));
        EXPECT_EQ(rig.segmentCalls(), 1u);
    }
    struct Case {
        const char* name;
        std::function<void(AssistRig&, RVMEngine&)> between;  // after prefetch(a), before makeMatte
        bool recycle;  // a goes back to its pool; the frame is the same object, new content
        bool otherFrame;
    };
    // Each case spoils the prefetched result in one way, and each must lead to a second request.
    // An age of exactly 0.25 s is already too old.
    const Case cases[] = {
        {"another frame", nullptr, false, true},
        {"0.25 s old", [](AssistRig& rig, RVMEngine&) { rig.clock->advance(0.25); }, false, false},
        {"reset", [](AssistRig&, RVMEngine& engine) { engine.reset(); }, false, false},
        {"recycled buffer", nullptr, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AssistRig rig;
        auto made = visionEngine(rig);
        RVMEngine& engine = *made;
        PixelBufferPool pool(32, 18, PixelFormat::bgra, 1, 1);
        PixelBufferRef a = pool.acquire();
        const PixelBuffer* identity = a.get();
        engine.prefetch(a);
        rig.awaitSegmentCalls(1);
        if (c.between) c.between(rig, engine);
        if (c.recycle) {
            // The pool holds a single buffer, so it can be acquired again only after every
            // reference to it is gone. Were the engine to keep one with the prefetched result, the
            // wait below would run out.
            a.reset();
            // The segmentation task lets go of its copy just after it has run.
            ASSERT_TRUE(test::waitUntil([&] { return bool(a = pool.acquire()); })) << test::waitBoundText();
            // The address is the same as before, so comparing pointers alone would wrongly accept
            // the old result for the new content.
            ASSERT_EQ(a.get(), identity);
        }
        const PixelBufferRef frame = c.otherFrame ? greyFrame(32, 18) : a;
        ASSERT_TRUE(engine.makeMatte(frame));
        ASSERT_EQ(rig.segmentCalls(), 2u);
        EXPECT_EQ(rig.segmentation->calls().back().frame, frame.get());
    }
    {  // a second prefetch replaces the first
        AssistRig rig;
        auto made = visionEngine(rig);
        RVMEngine& engine = *made;
        const auto a = greyFrame(32, 18);
        const auto b = greyFrame(32, 18);
        engine.prefetch(a);
        engine.prefetch(b);  // a's job is cancelled, unless it already ran
        const auto callsFor = [&](const PixelBufferRef& frame) {
            size_t count = 0;
            for (const auto& call : rig.segmentation->calls()) count += call.frame == frame.get();
            return count;
        };
        ASSERT_TRUE(engine.makeMatte(b));
        EXPECT_EQ(callsFor(b), 1u);
        // Whether a's first job ran before it was cancelled depends on timing, so the count is
        // taken here and only the increase is checked.
        const size_t before = callsFor(a);
        ASSERT_TRUE(engine.makeMatte(a));
        EXPECT_EQ(callsFor(a), before + 1);
    }
    {  // without segmentation there is nothing to prefetch
        AssistRig rig;
        test::ScopedEnvironment fused("VELTRIN_FUSE", "fused");
        test::ScopedEnvironment fill("VELTRIN_VISION_FILL", "0");
        rig.installVeltrin();
        RVMEngine engine(rig.options());
        engine.prefetch(greyFrame(32, 18));
        ASSERT_TRUE(engine.makeMatte(greyFrame(32, 18)));
        EXPECT_EQ(rig.segmentCalls(), 0u);
    }
}

TEST(RVMEngine, LateAssistsAreLeftBehindAfterTheWaitLimit) {
    AssistRig rig;
    test::ScopedEnvironment fuse("VELTRIN_FUSE", "fused");
    // Stays false while the engine is made, so models that run during construction are not held
    // up.
    auto blocking = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> release;
    // Shared, because both assists wait for the same release, each through its own copy of `hold`.
    std::shared_future<void> released = release.get_future().share();
    const auto hold = [blocking, released] {
        if (*blocking) released.wait();
    };
    test::addFakeGrids(*rig.veltrinRuntime, {Veltrin::Grid::fast},
                       [hold, base = test::constantCoefficients({0, 0, 0, 1})](test::FakeModel& model,
                                                                                const TensorMap& in, TensorMap& out) {
                           hold();
                           return base(model, in, out);
                       });
    rig.segmentation->setOnSegment(hold);
    RVMEngine engine(rig.options(0.02));
    ASSERT_TRUE(engine.hasVeltrinAssist());

    *blocking = true;
    // The matte still arrives, made without the assists. Until the release below the checks are
    // EXPECT, since an ASSERT would leave the test with the assists still held.
    EXPECT_TRUE(engine.makeMatte(greyFrame(32, 18)));
    EXPECT_EQ(rig.logLinesContaining("Veltrin: RVM: person segmentation gave nothing within 20 ms"), 1u);
    EXPECT_EQ(rig.logLinesContaining("Veltrin: RVM: own-engine assist gave nothing within 20 ms"), 1u);
    EXPECT_EQ(engine.timingText().find(" · veltrin "), std::string::npos);
    // The engine is destroyed before the promise, so without this its assists would still be
    // waiting in `hold` during destruction.
    release.set_value();
}

}  // namespace
}  // namespace veltrin
