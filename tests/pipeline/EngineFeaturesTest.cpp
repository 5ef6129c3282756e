/*
 * Checks that the hooks in EngineFeatures::standard() find the right parts inside each engine
 * class, and find nothing in engines that lack them. A table pairs a builder with an expectation
 * that casts the finished engine to its concrete type and takes the addresses of its own parts.
 * The loop builds one engine per case on a fresh rig, compares the pointers the hooks return with
 * those addresses, and then looks for the mark a prefetch leaves on a frame. The engine has to
 * exist before its expectation is computed, because the expected pointers lead into it.
 */
#include "pipeline/EngineFeatures.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "PipelineRig.h"
#include "matte/AppleBackgroundEngine.h"
#include "matte/MatAnyoneEngine.h"
#include "matte/RVMEngine.h"
#include "matte/VeltrinEngine.h"
#include "matte/VisionCompositeEngine.h"
#include "matte/VisionHDMatteEngine.h"
#include "matte/VisionMatteEngine.h"
#include "matte/matanyone/FakeMatAnyone.h"
#include "matte/support/FakePersonSegmenter.h"
#include "matte/support/RVMTestSupport.h"

namespace veltrin {
namespace {

/// Fake models and segmenters enough to build every engine class of the matte layer.
struct EngineRig : test::RVMRig {
    std::shared_ptr<test::FakePersonSegmenter::Script> segmentation = std::make_shared<test::FakePersonSegmenter::Script>();
    std::shared_ptr<test::FakeModelRuntime> veltrinRuntime = std::make_shared<test::FakeModelRuntime>();
    // clock belongs to the base class, which is constructed before this member, so it is ready to
    // be passed on here.
    std::shared_ptr<SerialQueue> preload = std::make_shared<SerialQueue>("preload", clock, SerialQueue::Threading::manual);
    test::FakeMatAnyone matAnyone;

    EngineRig() {
        // The model has the same 32 by 18 size as the grey frame the test loop hands to prefetch.
        add("rvm720", 32, 18);
        // Just the fast grid gets a fake model, so the options for the own engine below must ask
        // for Grid::fast.
        test::addFakeGrids(*veltrinRuntime, {Veltrin::Grid::fast}, test::constantCoefficients({0, 0, 0, 1}));
    }
    PersonSegmenter::Factory segmenters() const { return test::FakePersonSegmenter::factory(segmentation); }
};

/// What standard() must reach in an engine: pointers into the engine itself, or null.
struct Reach {
    // Field order matters: the expectations fill this struct by position. Reach{&phantom} sets the
    // first field and leaves both solvers null and prefetches false.
    PhantomFilter* phantom = nullptr;
    MatteSolver* ledZoneSolver = nullptr;
    MatteSolver* plateSolver = nullptr;
    bool prefetches = false;
};

TEST(EngineFeatures, StandardReachesWhatEachEngineClassHas) {
    using Make = std::function<std::unique_ptr<MatteEngine>(EngineRig&)>;
    using Expect = std::function<Reach(MatteEngine&)>;
    const Expect nothing = [](MatteEngine&) { return Reach{}; };
    struct Case {
        const char* name;
        Make make;
        Expect expect;
    };
    const Case cases[] = {
        {"own engine",
         [](EngineRig& rig) -> std::unique_ptr<MatteEngine> {
             return std::make_unique<VeltrinEngine>(
                 VeltrinEngine::Options{"ane", Veltrin::Grid::fast, rig.veltrinRuntime, rig.clock, rig.preload});
         },
         [](MatteEngine& e) { return Reach{&dynamic_cast<VeltrinEngine&>(e).phantom()}; }},
        {"RVM",
         [](EngineRig& rig) -> std::unique_ptr<MatteEngine> {
             // fuse has to outlive the construction in the return statement. It does, since locals
             // are destroyed after the return value has been built.
             test::ScopedEnvironment fuse("VELTRIN_FUSE", "vision");  // an assist that can prefetch
             auto options = rig.options();
             options.offeredUnits = std::set<ComputeUnits>{ComputeUnits::cpuOnly};
             options.segmenters = rig.segmenters();
             return std::make_unique<RVMEngine>(std::move(options));
         },
         [](MatteEngine& e) {
             // A cast to a reference throws std::bad_cast when the engine is of another class, so
             // a wrong builder fails here instead of yielding a null that might match.
             auto& rvm = dynamic_cast<RVMEngine&>(e);
             // One solver serves both the LED zone and the plate, so the same address is expected
             // twice. This is the one case that expects a prefetch.
             return Reach{&rvm.phantom(), &rvm.solver(), &rvm.solver(), true};
         }},
        {"MatAnyone",
         [](EngineRig& rig) -> std::unique_ptr<MatteEngine> {
             MatAnyoneEngine::Options options;
             options.modelsDirectory = rig.matAnyone.folder();
             options.runtime = rig.matAnyone.runtime();
             options.clock = rig.clock;
             // The clock is captured by value, so this factory stays usable without referring to
             // the rig.
             options.makeRVM = [clock = rig.clock] { return std::make_unique<test::FakeEngine>(clock, 0.0); };
             return std::make_unique<MatAnyoneEngine>(std::move(options));
         },
         [](MatteEngine& e) { return Reach{nullptr, nullptr, &dynamic_cast<MatAnyoneEngine&>(e).solver()}; }},
        {"solid-backdrop keyer over the own engine",
         [](EngineRig& rig) -> std::unique_ptr<MatteEngine> {
             AppleBackgroundEngine::Options options;
             options.clock = rig.clock;
             // The rig is captured by reference, which holds because the loop declares it before
             // the engine and so destroys it after.
             options.makeFallback = [&rig] {
                 return makeOwnEngineFallback(
                     VeltrinEngine::Options{"ane", Veltrin::Grid::fast, rig.veltrinRuntime, rig.clock, rig.preload});
             };
             return std::make_unique<AppleBackgroundEngine>(std::move(options));
         },
         [](MatteEngine& e) {
             // The expected filter sits in the engine the keyer falls back to, so the hook must
             // look through the outer engine to the inner one.
             auto& own = dynamic_cast<VeltrinEngine&>(dynamic_cast<AppleBackgroundEngine&>(e).fallback());
             return Reach{&own.phantom()};
         }},
        {"segmentation, fast",
         [](EngineRig& rig) -> std::unique_ptr<MatteEngine> {
             return std::make_unique<VisionMatteEngine>(SegmentationQuality::fast, 512,
                                                        VisionMatteEngine::Options{rig.segmenters(), rig.clock});
         },
         nothing},
        {"segmentation, HD",
         [](EngineRig& rig) -> std::unique_ptr<MatteEngine> {
             return std::make_unique<VisionHDMatteEngine>(VisionHDMatteEngine::Subject::people,
                                                          VisionHDMatteEngine::Options{rig.segmenters(), rig.clock});
         },
         nothing},
        {"segmentation, composite",
         [](EngineRig& rig) -> std::unique_ptr<MatteEngine> {
             return std::make_unique<VisionCompositeEngine>(VisionCompositeEngine::Options{rig.segmenters(), rig.clock});
         },
         nothing},
        {"another engine",
         [](EngineRig& rig) -> std::unique_ptr<MatteEngine> { return std::make_unique<test::FakeEngine>(rig.clock, 0.0); },
         nothing},
    };
    const EngineFeatures features = EngineFeatures::standard();
    // ASSERT rather than EXPECT: the loop calls all four hooks, so an empty one has to end the
    // test here.
    ASSERT_TRUE(features.phantom && features.ledZoneSolver && features.plateSolver && features.prefetch);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig per case keeps models and scripts from carrying over. It is declared before
        // the engine so that it outlives it.
        EngineRig rig;
        const auto engine = c.make(rig);
        const Reach want = c.expect(*engine);
        // Addresses are compared, not contents: a hook returning an equal but separate object
        // would fail.
        EXPECT_EQ(features.phantom(*engine), want.phantom);
        EXPECT_EQ(features.ledZoneSolver(*engine), want.ledZoneSolver);
        EXPECT_EQ(features.plateSolver(*engine), want.plateSolver);

        // The frame is new in each round, so an attachment left by an earlier engine cannot count
        // for this one.
        const auto frame = test::greyFrame(32, 18);
        // prefetch is called on engines without one too: it must then do nothing and leave the
        // frame unmarked.
        features.prefetch(*engine, frame);
        EXPECT_EQ(frame->attachment(RVMEngine::prefetchSerialAttachment).has_value(), want.prefetches);
    }
}

}  // namespace
}  // namespace veltrin
