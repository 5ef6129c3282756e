#include "matte/matanyone/MatAnyoneCoreMLEngine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "matte/matanyone/FakeMatAnyone.h"

namespace veltrin {
namespace {

using test::FakeMatAnyone;
using ::testing::ElementsAre;
using ::testing::Each;
using Calls = std::vector<std::string>;

constexpr int hw = FakeMatAnyone::h * FakeMatAnyone::w;

MatAnyoneCoreMLEngine makeCore(FakeMatAnyone& models, int staggerUpdates = 5) {
    return MatAnyoneCoreMLEngine(models.runner(), 5, 5, 30, staggerUpdates, FakeMatAnyone::S);
}

std::vector<float> fullMask(float value = 1.0f) {
    return std::vector<float>(size_t(FakeMatAnyone::H * FakeMatAnyone::W), value);
}

/// The step's EngineError text, or "" when it succeeds.
template <class Step> std::string engineError(Step&& step) {
    try {
        step();
    } catch (const MatAnyoneCoreMLEngine::EngineError& error) {
        return error.message();
    }
    return "";
}

TEST(MatAnyoneCoreMLEngine, StaggerSetAndMemorySizeFollowTheSettings) {
    struct Case {
        int memEvery, staggerUpdates;
        std::set<int> set;
    };
    const Case cases[] = {
        {5, 5, {1, 2, 3, 4, 5}}, {5, 3, {1, 3, 5}}, {5, 1, {1}}, {5, 0, {}}, {5, 8, {1, 2, 3, 4, 5}}, {4, 3, {1, 3, 4}},
    };
    FakeMatAnyone models;
    const auto runner = models.runner();
    for (const Case& c : cases) {
        const MatAnyoneCoreMLEngine core(runner, c.memEvery, 5, 30, c.staggerUpdates, 2);
        EXPECT_EQ(core.staggerTi(), c.set) << c.memEvery << " " << c.staggerUpdates;
        EXPECT_EQ(core.memory().maxMemFrames(), 4);
        EXPECT_EQ(core.H(), 32);
        EXPECT_EQ(core.W(), 16);
    }
    // Settings the core cannot run with are refused up front.
    EXPECT_THROW(MatAnyoneCoreMLEngine(runner, 0, 5, 30, 5, 2), std::invalid_argument);
    EXPECT_THROW(MatAnyoneCoreMLEngine(runner, 5, 5, 30, -1, 2), std::invalid_argument);
    EXPECT_THROW(MatAnyoneCoreMLEngine(runner, 5, 0, 30, 5, 2), std::invalid_argument);
    EXPECT_THROW(MatAnyoneCoreMLEngine(runner, 5, 5, 0, 5, 2), std::invalid_argument);
}

TEST(MatAnyoneCoreMLEngine, EachStepKindRunsItsModelsInOrder) {
    FakeMatAnyone models;
    auto core = makeCore(models);
    const auto mask = fullMask();

    EXPECT_EQ(core.step(models.frame(), &mask, false), mask);  // the seed is the alpha
    EXPECT_EQ(models.takeCalls(), (Calls{"encoder", "maskencoder", "objsummary"}));
    EXPECT_EQ(core.memory().n(), hw);

    for (int i = 0; i < 3; ++i) {
        core.step(models.frame(), nullptr, true);
        EXPECT_EQ(models.takeCalls(), (Calls{"encoder", "readout", "decoder", "maskencoder", "objsummary"}));
    }
    // The last prediction is the only, permanent memory frame.
    EXPECT_EQ(core.memory().n(), hw);
    EXPECT_EQ(core.memory().permEnd(), hw);
    EXPECT_EQ(core.currTi(), 0);
    EXPECT_EQ(core.lastMemTi(), 0);
    EXPECT_EQ(*core.memory().objV(), std::vector<float>(16 * 3, 1.0f));

    const Calls tracking{"encoder", "uncert", "readout", "decoder", "maskencoder"};
    for (int i = 1; i <= 4; ++i) {
        core.step(models.frame());
        EXPECT_EQ(models.takeCalls(), tracking) << i;
        EXPECT_EQ(core.memory().n(), hw);
    }
    core.step(models.frame());
    Calls memoryFrame = tracking;
    memoryFrame.push_back("objsummary");
    EXPECT_EQ(models.takeCalls(), memoryFrame);
    EXPECT_EQ(core.memory().n(), 2 * hw);
    EXPECT_EQ(core.lastMemTi(), 5);
}

TEST(MatAnyoneCoreMLEngine, TrackingBlendsTheMemoryReadoutWithTheLastMaskValue) {
    FakeMatAnyone models;
    auto core = makeCore(models);
    const auto mask = fullMask();
    models.maskValue = 4.0f;
    core.step(models.frame(0.1f), &mask, false);  // memory values 4
    models.maskValue = 2.0f;
    models.prob = 0.25f;
    core.step(models.frame(0.2f));  // last: 4 (the seed's), read-out 4
    core.step(models.frame(0.3f));  // last: 2, read-out 4 → 2 + 0.25 · (4 − 2)

    const TensorMap& uncert = models.inputsOf["uncert"].back();
    EXPECT_THAT(uncert.at("mem_val_diff").values, Each(2.0f));
    EXPECT_THAT(uncert.at("last_pix_feat").values, Each(0.2f));
    EXPECT_THAT(uncert.at("pix_feat").values, Each(0.3f));
    EXPECT_THAT(models.inputsOf["readout"].back().at("pixel").values, Each(2.5f));
    // The object memory is the seed's summary; the last mask is the previous step's alpha.
    EXPECT_THAT(models.inputsOf["readout"].back().at("obj_memory").values, Each(1.0f));
    EXPECT_THAT(models.inputsOf["readout"].back().at("last_mask").values, Each(0.25f));
}

TEST(MatAnyoneCoreMLEngine, SensoryStateComesFromTheDecoderAtStaggeredStepsAndTheMaskEncoderOnMemoryFrames) {
    FakeMatAnyone models;
    auto core = makeCore(models, 1);  // the decoder's state is kept only one step after a memory frame
    const auto mask = fullMask();
    core.step(models.frame(), &mask, false);  // mask encoder: 0 → 1, kept (memory frame)
    core.step(models.frame(), nullptr, true);  // decoder: 1 → 11 kept; mask encoder 11 → 12 kept
    core.step(models.frame());                 // d = 1: decoder 12 → 22 kept; mask encoder not kept
    core.step(models.frame());                 // d = 2: decoder 22 → 32 not kept

    const auto sensoryInto = [&](const std::string& model) {
        std::vector<float> firsts;
        for (const auto& inputs : models.inputsOf[model]) firsts.push_back(inputs.at("sensory").values[0]);
        return firsts;
    };
    EXPECT_THAT(sensoryInto("maskencoder"), ElementsAre(0.0f, 11.0f, 22.0f, 22.0f));
    EXPECT_THAT(sensoryInto("decoder"), ElementsAre(1.0f, 12.0f, 22.0f));
    EXPECT_EQ(models.inputsOf["maskencoder"][0].at("sensory").shape, (std::vector<int64_t>{1, 1, 2, 2, 1}));
}

TEST(MatAnyoneCoreMLEngine, LogitsAreClippedAndNaNBecomesBackground) {
    FakeMatAnyone models;
    auto core = makeCore(models);
    const auto mask = fullMask();
    models.logits = {-0.3f, 1.7f, std::numeric_limits<float>::quiet_NaN(), 0.5f,
                     std::numeric_limits<float>::infinity()};
    core.step(models.frame(), &mask, false);
    const auto alpha = core.step(models.frame(), nullptr, true);
    ASSERT_EQ(alpha.size(), mask.size());
    EXPECT_THAT(std::vector<float>(alpha.begin(), alpha.begin() + 5), ElementsAre(0.0f, 1.0f, 0.0f, 0.5f, 1.0f));
}

TEST(MatAnyoneCoreMLEngine, StepsWithoutAVideoFailWithTheirReason) {
    FakeMatAnyone models;
    auto core = makeCore(models);
    const auto mask = fullMask();

    // A tracking step right after a reset has nothing to carry.
    core.step(models.frame(), &mask, false);
    core.reset();
    EXPECT_EQ(engineError([&] { core.step(models.frame()); }), "nil lastMskValue (currTi=0 h=2 w=1)");
    core.reset();
    EXPECT_EQ(core.step(models.frame(), &mask, false), mask);

    // A seed mask that does not fit the frame fails before the memory is touched.
    core.reset();
    models.takeCalls();
    const std::vector<float> shortMask(10, 1.0f);
    EXPECT_EQ(engineError([&] { core.step(models.frame(), &shortMask, false); }),
              "input 'masks' has 10 values for shape [1, 1, 32, 16]");
    EXPECT_EQ(core.memory().n(), 0);
    EXPECT_EQ(models.takeCalls(), Calls{"encoder"});

    // A first-frame step whose memory write failed leaves the memory empty.
    core.reset();
    core.step(models.frame(), &mask, false);
    models.failing.insert("objsummary");
    EXPECT_THROW(core.step(models.frame(), nullptr, true), MatAnyoneCoreML::Error);
    models.failing.clear();
    EXPECT_EQ(engineError([&] { core.step(models.frame()); }), "memory is empty; seed again");
}

TEST(MatAnyoneCoreMLEngine, OutputsOfTheWrongSizeEndTheStepWithAnError) {
    struct Case {
        const char* model;
        std::function<void(TensorMap&)> tamper;
    };
    const auto drop = [](const char* name, size_t count) {
        return [=](TensorMap& out) { out[name].values.resize(out[name].values.size() - count); };
    };
    const auto reshape = [](const char* name, std::vector<int64_t> shape) {
        return [=](TensorMap& out) {
            auto& tensor = out[name];
            tensor.shape = shape;
            tensor.values.assign(tensor.elementCount(), 0.0f);
        };
    };
    const Case cases[] = {
        {"encoder", drop("key", 1)},
        {"encoder", reshape("key", {1, 32, 2, 1})},
        {"encoder", reshape("shrinkage", {1, 1, 1, 1})},
        {"encoder", reshape("selection", {1, 64, 1, 1})},
        {"encoder", reshape("pix_feat", {1, 2, 4, 1})},  // a feature size that changed
        {"encoder", reshape("pix_feat", {2, 2})},
        {"encoder", [](TensorMap& out) { out.erase("f8"); }},
        {"maskencoder", reshape("mask_value", {1, 2, 1, 1})},
        {"maskencoder", reshape("new_sensory", {1, 1, 2, 1, 1})},
        {"objsummary", reshape("obj_summaries", {1, 1, 1, 16, 2})},  // differs from the memory's sum
        {"uncert", reshape("prob", {1, 1, 1, 1})},
        {"decoder", drop("logits", 7)},
        {"decoder", reshape("new_sensory", {1, 1, 1, 2, 1})},
        {"readout", [](TensorMap& out) { out.erase("memory_readout"); }},
    };
    for (const Case& c : cases) {
        FakeMatAnyone models;
        auto core = makeCore(models);
        const auto mask = fullMask();
        core.step(models.frame(), &mask, false);
        core.step(models.frame(), nullptr, true);
        for (int i = 1; i < 4; ++i) core.step(models.frame());

        models.tamper[c.model] = c.tamper;
        // Step 4 after the seed tracks, step 5 also memorises: every model has run by then.
        // Which error it is matters less than that the step stops (the engine resets on any).
        EXPECT_ANY_THROW({
            core.step(models.frame());
            core.step(models.frame());
        }) << c.model;
    }
}

}  // namespace
}  // namespace veltrin

namespace veltrin {
namespace {

/// A frame [1, 3, 32, 16] whose red plane holds `top` in the upper half and `bottom` in the
/// lower half (green and blue 0).
MatAnyoneCoreML::Tensor halves(float top, float bottom) {
    MatAnyoneCoreML::Tensor frame{std::vector<float>(3 * 32 * 16, 0.0f), {1, 3, 32, 16}};
    for (int i = 0; i < 32 * 16; ++i) frame.data[size_t(i)] = i < 16 * 16 ? top : bottom;
    return frame;
}

/// `top` over the upper half of a 16 × 32 alpha, `bottom` over the lower half.
std::vector<float> halvesMask(float top, float bottom) {
    std::vector<float> mask(32 * 16, bottom);
    std::fill(mask.begin(), mask.begin() + 16 * 16, top);
    return mask;
}

void expectHalves(const std::vector<float>& alpha, double top, double bottom) {
    ASSERT_EQ(alpha.size(), size_t(32 * 16));
    for (size_t i = 0; i < alpha.size(); ++i) ASSERT_NEAR(alpha[i], i < 16 * 16 ? top : bottom, 1e-6) << i;
}

TEST(MatAnyoneCoreMLEngine, TracksAMovingPersonWithTheGeneratedModelsOnOpenCV) {
    // tools/make_matanyone_fixtures.py says what each model computes; the values below
    // follow from it by hand.
    const auto runner = std::make_shared<MatAnyoneCoreML>(
        std::filesystem::path(VELTRIN_TEST_FIXTURES) / "models" / "matanyone2", ComputeUnits::cpuOnly,
        std::map<std::string, ComputeUnits, std::less<>>{});
    EXPECT_EQ(runner->models().size(), 6u);
    MatAnyoneCoreMLEngine core(runner, 5, 5, 30, 5, 2);

    // The person fills the upper half (key 1), the lower half is background (key 0).
    const auto seed = halvesMask(1, 0);
    EXPECT_EQ(core.step(halves(1, 0), &seed, false), seed);
    EXPECT_EQ(core.h(), 2);
    EXPECT_EQ(core.w(), 1);
    // Mask values (1, 2) above, (0, 0) below; the decoder reads 0.25 · (1 + 2).
    expectHalves(core.step(halves(1, 0), nullptr, true), 0.75, 0.0);
    EXPECT_EQ(core.memory().n(), 2);
    EXPECT_THAT(*core.memory().objV(), Each(0.5625f));  // 0.25 · (0.75 + 1.5)

    // The person moves down: each half's query finds the other half's token 8 ahead
    // (64 channels of distance 1, over √64), and the blend with weight 0.5 meets the last
    // mask value (0.75, 1.5) / (0, 0) halfway.
    const double e = std::exp(-8.0) / (1.0 + std::exp(-8.0));
    expectHalves(core.step(halves(0, 1)), 0.28125 * (1.0 + e), 0.28125 * (1.0 - e));
    EXPECT_EQ(core.currTi(), 1);
}

}  // namespace
}  // namespace veltrin
