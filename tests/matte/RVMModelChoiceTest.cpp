/*
 * Checks how the RVM engine picks a model family, its variants and the compute units they run on,
 * using scripted models whose frame times each test sets. Most tests fill an RVMRig with models
 * and times and build an RVMEngine, or call RVMModelChoice directly through choiceFor, then look
 * at the outcome. That outcome shows in the report lines, in the units stored in UserDefaults and
 * in the errors thrown. Report and defaults are shared by the whole process, so the exact counts
 * and the checks for unwritten keys rely on a new rig starting with both empty.
 */
#include "matte/RVMModelChoice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/UserDefaults.h"
#include "base/TextFormat.h"
#include "i18n/Localization.h"
#include "matte/ModelCatalog.h"
#include "matte/support/RVMTestSupport.h"

namespace veltrin {
namespace {

using test::RVMRig;
using ChoiceUnits = ComputeUnits;

constexpr ChoiceUnits ane = ChoiceUnits::cpuAndNeuralEngine;
constexpr ChoiceUnits gpu = ChoiceUnits::cpuAndGPU;
constexpr ChoiceUnits cpu = ChoiceUnits::cpuOnly;

// Sets up the choice by hand from the rig's options, so candidates and loadFastest can be tested
// without an engine around them. The rig must have filled in both variants and quality, since the
// two optionals are dereferenced unchecked.
RVMModelChoice choiceFor(const RVMRig& rig, int slot, std::set<ChoiceUnits> offered = test::everyUnit) {
    const auto options = rig.options(slot);
    RVMModelChoice::Setup setup;
    setup.runtime = rig.runtime;
    setup.clock = rig.clock;
    setup.defaults = &UserDefaults::shared();
    setup.variants = *options.variants;
    setup.quality = *options.quality;
    setup.offered = std::move(offered);
    setup.modelFile = options.modelFile;
    setup.slot = slot;
    return RVMModelChoice(std::move(setup));
}

// Reads the stored units as the raw integer of the enum. An empty optional means the key was never
// written, which EXPECT_FALSE can tell apart from a stored 0.
std::optional<int64_t> cached(const std::string& name, int slot) {
    return UserDefaults::shared().integer(RVMModelChoice::unitsKey(name, slot));
}

// Counts matching lines, not matches: find yields a bool per line, so a line holding the text
// twice still adds one.
size_t reportsContaining(const std::string& text) {
    size_t count = 0;
    for (const auto& line : RVMEngine::reportLines()) count += line.find(text) != std::string::npos;
    return count;
}

// Returns the kind of the RVMError that body throws. If nothing is thrown, ADD_FAILURE has already
// failed the test, so the notBundled returned afterwards cannot pass for an expected notBundled.
template <class Body> RVMError::Kind rvmErrorOf(Body&& body) {
    try {
        body();
    } catch (const RVMError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no RVMError";
    return RVMError::Kind::notBundled;
}

// Returns the reason text of a refusal and also checks that its kind is unsupported. Load errors
// of another kind, such as badFormat, need their own try block.
template <class Body> std::string refusalOf(Body&& body) {
    try {
        body();
    } catch (const ModelRuntimeError& error) {
        EXPECT_EQ(error.kind(), ModelRuntimeError::Kind::unsupported);
        return error.detail();
    }
    ADD_FAILURE() << "no ModelRuntimeError";
    return {};
}

TEST(RVMModelChoice, OnlyTheSmallVariantOnSlotZeroMeasuresNeuralEngineThenGPU) {
    RVMRig rig;
    rig.add("rvm720", 32, 18);
    rig.behaviour->milliseconds = {{ane, 12.0}, {gpu, 9.0}};
    RVMEngine engine(rig.options());

    ASSERT_EQ(engine.variants().size(), 1u);
    EXPECT_EQ(engine.variants()[0].name, "rvm720");
    EXPECT_EQ(engine.familyName(), "MobileNetV3");
    const auto lines = RVMEngine::reportLines();
    // Stops the test before the lines are indexed. That the summary is already lines[2] also shows
    // that no third unit, such as the CPU, was measured in between.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "bench rvm720 slot 0 on Neural Engine: 12.0 ms/frame");
    EXPECT_EQ(lines[1], "bench rvm720 slot 0 on GPU: 9.0 ms/frame");
    EXPECT_EQ(lines[2], "RVM MobileNetV3 18p: 9.0 ms/frame on GPU");
    EXPECT_EQ(engine.unitsLabel(), "GPU");
    EXPECT_EQ(cached("rvm720", 0), int64_t(gpu));
}

TEST(RVMModelChoice, NeuralEngineWinsWithinFifteenPercent) {
    struct Case {
        double neuralEngine, graphics;
        ChoiceUnits chosen;
    };
    // The limit is the GPU time plus 15 %: 9.0 × 1.15 = 10.35 ms. So 10.0 keeps the Neural Engine,
    // 11.0 loses to the GPU, and 8.0 is faster outright.
    for (const Case& c : {Case{10.0, 9.0, ane}, Case{11.0, 9.0, gpu}, Case{8.0, 9.0, ane}}) {
        RVMRig rig;
        rig.add("rvm720", 32, 18);
        rig.behaviour->milliseconds = {{ane, c.neuralEngine}, {gpu, c.graphics}};
        // loadFastest stores the winner itself, so the key checked below is written although no
        // engine exists.
        const auto measured = choiceFor(rig, 0).loadFastest("/models/rvm720.onnx", {"rvm720", 32, 18});
        EXPECT_EQ(measured.units, c.chosen) << c.neuralEngine << " vs " << c.graphics;
        EXPECT_EQ(cached("rvm720", 0), int64_t(c.chosen));
    }
}

TEST(RVMModelChoice, ExtraSlotsSkipUnitsEarlierSlotsHold) {
    RVMRig rig;
    UserDefaults::shared().set(RVMModelChoice::unitsKey("rvm720", 0), int64_t(ane));
    EXPECT_EQ(choiceFor(rig, 1).candidates("rvm720"), (std::vector<ChoiceUnits>{gpu, cpu}));
    UserDefaults::shared().set(RVMModelChoice::unitsKey("rvm720", 1), int64_t(gpu));
    UserDefaults::shared().set(RVMModelChoice::unitsKey("rvm720", 2), int64_t(cpu));
    // Slots 0 to 2 now hold all three units. The list does not become empty but falls back to the
    // CPU, which is then shared with slot 2.
    EXPECT_EQ(choiceFor(rig, 3).candidates("rvm720"), (std::vector<ChoiceUnits>{cpu}));
    // A value no units have is not a slot's choice.
    UserDefaults::shared().set(RVMModelChoice::unitsKey("rvm720", 1), int64_t(9));
    // With slot 1's value ignored the GPU is free again, while slot 0 still holds the Neural
    // Engine and slot 2 the CPU.
    EXPECT_EQ(choiceFor(rig, 3).candidates("rvm720"), (std::vector<ChoiceUnits>{gpu}));
}

TEST(RVMModelChoice, OnlyWhatTheMachineHasIsMeasured) {
    RVMRig rig;
    EXPECT_EQ(choiceFor(rig, 0, {cpu}).candidates("rvm720"), (std::vector<ChoiceUnits>{cpu}));
    // The vectors are compared in order: without a Neural Engine, slot 0 tries the CPU before the
    // GPU.
    EXPECT_EQ(choiceFor(rig, 0, {cpu, gpu}).candidates("rvm720"), (std::vector<ChoiceUnits>{cpu, gpu}));
    EXPECT_EQ(choiceFor(rig, 1, {cpu}).candidates("rvm720"), (std::vector<ChoiceUnits>{cpu}));

    rig.add("rvm720", 32, 18);
    auto options = rig.options();
    options.offeredUnits = std::set<ChoiceUnits>{cpu};
    RVMEngine engine(options);
    EXPECT_EQ(engine.unitsLabel(), "CPU");
    // A single candidate is still timed and reported, unlike units taken from the cache, which
    // leave no bench line.
    EXPECT_EQ(reportsContaining("bench rvm720 slot 0 on CPU"), 1u);
}

TEST(RVMModelChoice, ExtraSlotTooSlowIsRefusedAndLeavesItsKeyUnwritten) {
    RVMRig rig;
    rig.add("rvm720", 32, 18);
    // The times are the same on all units, so no other choice of units could save the extra slot.
    rig.behaviour->milliseconds = {{ane, 75.0}, {gpu, 75.0}, {cpu, 75.0}};
    EXPECT_EQ(rvmErrorOf([&] { RVMEngine engine(rig.options(1)); }), RVMError::Kind::tooSlow);
    EXPECT_FALSE(cached("rvm720", 1));
    EXPECT_EQ(reportsContaining("rvm720 slot 1 too slow (75.0 ms) - skipped"), 1u);

    // Slot 0 accepts the 75 ms that slot 1 was refused for. The tie goes to the Neural Engine,
    // because 75 lies within 75 × 1.15.
    RVMEngine first(rig.options(0));
    EXPECT_EQ(cached("rvm720", 0), int64_t(ane));
}

TEST(RVMModelChoice, CachedUnitsAreTrustedUntilTheyStopLoading) {
    RVMRig rig;
    auto& model = rig.add("rvm720", 32, 18);
    // A new comparison would pick the GPU (9 against 30 ms), so a load on the Neural Engine proves
    // that the stored value was used.
    rig.behaviour->milliseconds = {{ane, 30.0}, {gpu, 9.0}};
    UserDefaults::shared().set(RVMModelChoice::unitsKey("rvm720", 0), int64_t(ane));
    {
        RVMEngine engine(rig.options());
        EXPECT_EQ(reportsContaining("bench "), 0u);  // one measurement, no candidates
        EXPECT_EQ(rig.runtime->loads().front().units, ane);
    }
    // From here the model no longer loads on the cached units. The next engine must go back to the
    // candidates, where the Neural Engine drops out without a bench line, and overwrite the key
    // with the GPU.
    model.failingUnits.insert(ane);
    RVMEngine engine(rig.options());
    EXPECT_EQ(reportsContaining("bench "), 1u);  // only the GPU loads now
    EXPECT_EQ(cached("rvm720", 0), int64_t(gpu));
}

TEST(RVMModelChoice, InfiniteOrUnknownTimesNeverWinAndAreNeverCached) {
    {  // the Neural Engine fails every timed run: the GPU wins although +∞ is "smaller" nowhere
        RVMRig rig;
        rig.add("rvm720", 32, 18);
        rig.behaviour->milliseconds = {{gpu, 20.0}};
        // Here the model loads but its timed runs fail, so it does get a bench line, with inf as
        // its time.
        rig.behaviour->failing = {ane};
        const auto measured = choiceFor(rig, 0).loadFastest("/models/rvm720.onnx", {"rvm720", 32, 18});
        EXPECT_EQ(measured.units, gpu);
        EXPECT_EQ(reportsContaining("bench rvm720 slot 0 on Neural Engine: inf ms/frame"), 1u);
    }
    {  // no unit measures: nothing is cached and the engine has no model
        RVMRig rig;
        rig.add("rvm720", 32, 18);
        rig.behaviour->failing = {ane, gpu, cpu};
        EXPECT_EQ(rvmErrorOf([&] { RVMEngine engine(rig.options()); }), RVMError::Kind::notBundled);
        EXPECT_FALSE(cached("rvm720", 0));
    }
    {  // a cached value outside the known units is measured anew
        RVMRig rig;
        rig.add("rvm720", 32, 18);
        rig.behaviour->milliseconds = {{ane, 10.0}, {gpu, 20.0}};
        UserDefaults::shared().set(RVMModelChoice::unitsKey("rvm720", 0), int64_t(-4));
        RVMEngine engine(rig.options());
        EXPECT_EQ(cached("rvm720", 0), int64_t(ane));
        EXPECT_EQ(reportsContaining("bench "), 2u);
    }
}

TEST(RVMModelChoice, QualityFamilyAgainstTheSmallerOne) {
    struct Case {
        const char* name;
        const char* mode;  // VELTRIN_RVM
        bool mobile;       // MobileNetV3 variants present
        double quality, mobileMs;
        const char* family;  // nullptr: notBundled
    };
    // The quality model wins within 15 % of the fast time (15.0 against 14.0 × 1.15 = 16.1) and
    // loses beyond it (20.0 against 11.5). It also wins when fast enough by itself: 13.9 ms is
    // kept although the other family needs 1.0. The mode is case-sensitive, so "Quality" forces
    // nothing and 60.0 loses to 1.0.
    const Case cases[] = {
        {"alone, slow", nullptr, false, 40.0, 0, "ResNet50"},
        {"fast ones win", nullptr, true, 20.0, 10.0, "MobileNetV3"},
        {"within 15 %", nullptr, true, 15.0, 14.0, "ResNet50"},
        {"fast enough alone", nullptr, true, 13.9, 1.0, "ResNet50"},
        {"quality forced", "quality", true, 60.0, 1.0, "ResNet50"},
        {"Quality is automatic", "Quality", true, 60.0, 1.0, "MobileNetV3"},
        {"fast never loads it", "fast", false, 1.0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RVMRig rig;
        test::ScopedEnvironment mode("VELTRIN_RVM", c.mode);
        if (c.mobile) {
            rig.add("rvm1080", 48, 27);
            rig.add("rvm720", 32, 18);
        }
        auto quality = std::make_shared<test::RVMBehaviour>();
        // ResNet50 gets its own behaviour so that its times differ from the rig's. It must share
        // the rig's clock, because that is the clock the choice measures with.
        quality->clock = rig.clock;
        quality->milliseconds = {{ane, c.quality}, {gpu, c.quality}};
        rig.add("rvm_rn720", 32, 18, {{1, 8, 2, 2}}).script = test::rvmScript(quality);
        rig.behaviour->milliseconds = {{ane, c.mobileMs}, {gpu, c.mobileMs}};
        if (!c.family) {
            EXPECT_EQ(rvmErrorOf([&] { RVMEngine engine(rig.options()); }), RVMError::Kind::notBundled);
            // The error alone would not show whether the quality model was opened and then
            // dropped; the list of loads shows it was never tried.
            for (const auto& load : rig.runtime->loads()) EXPECT_NE(load.file.filename(), "rvm_rn720.onnx");
            continue;
        }
        RVMEngine engine(rig.options());
        EXPECT_EQ(engine.familyName(), c.family);
        // The winning family brings all its variants: the one ResNet50 model, or both MobileNetV3
        // sizes.
        EXPECT_EQ(engine.variants().size(), std::string(c.family) == "ResNet50" ? 1u : 2u);
    }
}

TEST(RVMModelChoice, QualityAloneReportsInfinityAsTheFastTime) {
    RVMRig rig;
    rig.add("rvm_rn720", 32, 18);
    // The Neural Engine wins with 40.0 against 45.0. With no MobileNetV3 model to time, the other
    // side of the family comparison stays at infinity, so even a slow quality model is used.
    rig.behaviour->milliseconds = {{ane, 40.0}, {gpu, 45.0}};
    RVMEngine engine(rig.options());
    EXPECT_EQ(engine.familyName(), "ResNet50");
    EXPECT_EQ(reportsContaining("RVM ResNet50 18p: 40.0 ms/frame on Neural Engine -> USED (faster than MobileNetV3 inf ms)"),
              1u);
}

TEST(RVMModelChoice, ForcedUnitsFromTheEnvironment) {
    struct Case {
        const char* value;
        std::optional<ChoiceUnits> units;
    };
    // Upper and lower case do not matter here, unlike in VELTRIN_RVM, and an unknown word gives no
    // forced units instead of an error.
    for (const Case& c : {Case{"GPU", gpu}, Case{"ane", ane}, Case{"Cpu", cpu}, Case{"all", ChoiceUnits::all},
                          Case{"metal", std::nullopt}}) {
        test::ScopedEnvironment units("VELTRIN_UNITS", c.value);
        EXPECT_EQ(RVMEngine::forcedUnits(), c.units) << c.value;
    }
    RVMRig rig;
    test::ScopedEnvironment units("VELTRIN_UNITS", "gpu");
    rig.add("rvm720", 32, 18);
    RVMEngine engine(rig.options());
    // Forced units skip the comparison, so there is one load in total. Nothing is stored either,
    // which keeps a forced run from deciding the units of later runs.
    EXPECT_EQ(rig.runtime->loads().size(), 1u);
    EXPECT_EQ(rig.runtime->loads()[0].units, gpu);
    EXPECT_FALSE(cached("rvm720", 0));
}

TEST(RVMModelChoice, ModelsWithoutTheContractAreRefusedWithTheReason) {
    struct Case {
        const char* name;
        test::StateShapes states;
        int width, height;
        const char* reason;
    };
    // An open dimension is printed as "?". Shapes list height before width, so the 64 × 36 model
    // shows up as [1, 3, 36, 64].
    const Case cases[] = {
        {"open state", {{1, 2, openDimension, 4}}, 32, 18, "state \"r1i\" has the open or empty shape [1, 2, ?, 4]"},
        {"zero state", {{1, 0, 2, 2}}, 32, 18, "state \"r1i\" has the open or empty shape [1, 0, 2, 2]"},
        {"src of another size", test::familyStates, 64, 36, "input \"src\" is [1, 3, 36, 64], rvm720 needs [1, 3, 18, 32]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RVMRig rig;
        rig.add("rvm720", c.width, c.height, c.states);
        EXPECT_EQ(refusalOf([&] { RVMEngine engine(rig.options()); }), c.reason);
        EXPECT_FALSE(cached("rvm720", 0));
    }
    {  // an input the engine cannot feed
        RVMRig rig;
        // Registers the model by hand, because the extra input has to be in its description before
        // addModel receives it.
        rig.files.insert("rvm720");
        auto description = test::rvmModel(32, 18);
        description.inputs.push_back({"downsample_ratio", TensorElementType::float32, {1}});
        rig.runtime->addModel("rvm720.onnx", description).script = test::rvmScript(rig.behaviour);
        EXPECT_EQ(refusalOf([&] { RVMEngine engine(rig.options()); }),
                  "input \"downsample_ratio\" is not one the engine feeds");
    }
}

TEST(RVMModelChoice, VariantWhoseStatesDifferFromTheFamilyIsLeftOut) {
    RVMRig rig;
    rig.add("rvm1080", 48, 27);
    // These state shapes differ from those of rvm1080. The variant is dropped with a report line,
    // and the engine still starts with the one that remains.
    rig.add("rvm720", 32, 18, {{1, 2, 9, 9}});
    RVMEngine engine(rig.options());
    ASSERT_EQ(engine.variants().size(), 1u);
    EXPECT_EQ(engine.variants()[0].name, "rvm1080");
    EXPECT_EQ(reportsContaining("rvm720 refused: its state shapes differ from the other variants'"), 1u);
}

TEST(RVMModelChoice, AVariantThatDoesNotLoadIsLeftOutAndNamesItsFile) {
    {
        RVMRig rig;
        rig.add("rvm1080", 48, 27);
        rig.files.insert("rvm720");
        rig.runtime->addLoadError("rvm720.onnx", ModelRuntimeError::Kind::badFormat, "not a protobuf message");
        RVMEngine engine(rig.options());
        ASSERT_EQ(engine.variants().size(), 1u);
        EXPECT_EQ(engine.variants()[0].name, "rvm1080");
        EXPECT_EQ(reportsContaining("rvm720 refused: not a protobuf message"), 1u);
    }
    // With no other variant to fall back on, the loader's own error reaches the caller, with its
    // kind and file, instead of notBundled.
    RVMRig rig;
    rig.files.insert("rvm720");
    rig.runtime->addLoadError("rvm720.onnx", ModelRuntimeError::Kind::badFormat, "not a protobuf message");
    try {
        RVMEngine engine(rig.options());
        ADD_FAILURE() << "an engine without a model that loads";
    } catch (const ModelRuntimeError& error) {
        EXPECT_EQ(error.kind(), ModelRuntimeError::Kind::badFormat);
        EXPECT_EQ(error.file(), "/models/rvm720.onnx");
    }
}

TEST(RVMModelChoice, RealModelWithAnOpenStateIsRefused) {
    RVMRig rig;
    auto options = rig.options();
    // Uses the OpenCV runtime and a model file from disk instead of the scripted runtime. The
    // modelFile lambda ignores the name, so any variant asked for gets this fixture.
    options.runtime = ModelRuntime::openCV();
    options.variants = std::vector<RVMEngine::VariantSpec>{{"rvm720", 64, 36}};
    options.offeredUnits = std::set<ChoiceUnits>{cpu};
    options.modelFile = [](const std::string&) -> std::optional<std::filesystem::path> {
        return std::filesystem::path(VELTRIN_TEST_FIXTURES) / "models" / "rvm_fixture_open_state.onnx";
    };
    EXPECT_EQ(refusalOf([&] { RVMEngine engine(options); }),
              "state \"r2i\" has the open or empty shape [1, 4, ?, 8]");
}

TEST(RVMModelChoice, NoModelFileSaysWhereTheUserPutsOne) {
    RVMRig rig;
    try {
        RVMEngine engine;  // from the (empty) model folders
        FAIL() << "an engine without models";
    } catch (const RVMError& error) {
        EXPECT_EQ(error.kind(), RVMError::Kind::notBundled);
        // The expected text goes through the same localization lookup, so the comparison does not
        // depend on the active language.
        EXPECT_EQ(error.description(),
                  formatText(Localization::shared().string(
                                 "Chưa có model RVM — đặt rvm720.onnx (hoặc rvm1080.onnx, rvm_rn720.onnx) vào %@."),
                             {ModelCatalog::userModelsFolder().string()}));
        EXPECT_NE(error.description().find("/Veltrin/Models"), std::string::npos) << error.description();
        EXPECT_EQ(error.description().find("MAKE-APP"), std::string::npos);
    }
    EXPECT_FALSE(RVMEngine::isAvailable());
}

TEST(RVMModelChoice, ReportKeepsTheLastFortyLines) {
    RVMRig rig;
    for (int i = 1; i <= 45; ++i) RVMEngine::report("line " + std::to_string(i));
    const auto lines = RVMEngine::reportLines();
    ASSERT_EQ(lines.size(), 40u);
    EXPECT_EQ(lines.front(), "line 6");
    EXPECT_EQ(lines.back(), "line 45");
}

}  // namespace
}  // namespace veltrin
