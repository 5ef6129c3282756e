/*
 * Drives the engine from construction to finished mask: which model file it picks, what it feeds
 * the model, how coefficients become a mask, and how it times itself, drops specks and moves to a
 * smaller grid. A test builds an EngineRig, sets up its models and settings, and only then
 * constructs the engine, because construction already loads a model and runs its warm-up. The
 * rig's clock and preload queue are moved by hand or by a model script, which makes timings and
 * background loads exact. Two tests load ONNX fixtures through the OpenCV runtime; the others that
 * need a model use scripted fakes.
 */
#include "matte/VeltrinEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/FileIO.h"
#include "base/TextFormat.h"
#include "base/UserDefaults.h"
#include "i18n/CountedText.h"
#include "i18n/Localization.h"
#include "matte/support/VeltrinTestSupport.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using EngineGrid = Veltrin::Grid;
using test::expectedAlpha;
using test::frameOf;
using test::pattern;
using test::Pixel;

const fs::path engineFixtures = fs::path(VELTRIN_TEST_FIXTURES) / "models";
// What the grid fixture is expected to output in every cell, so that expectedAlpha can predict
// each pixel from its colour alone.
constexpr std::array<float, 4> fixtureCoefficients{0.25f, 0.5f, 0.125f, 0.0625f};

/// Redirected folders, a manual clock and preload queue, a fake runtime and the log.
struct EngineRig {
    // Members are built in the order declared and destroyed in reverse. The clean environment
    // therefore comes before everything else and outlasts it, and the clock must stand above the
    // preload queue that is built with it.
    test::CleanVeltrinEnvironment clean;
    test::PathsRedirect paths;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
    std::shared_ptr<SerialQueue> preload =
        std::make_shared<SerialQueue>("preload", clock, SerialQueue::Threading::manual);
    std::shared_ptr<test::FakeModelRuntime> runtime = std::make_shared<test::FakeModelRuntime>();

    // Hands the engine the rig's own runtime, clock and queue as shared pointers, so a test can go
    // on inspecting and driving them while the engine runs. An argument left out stays empty,
    // which leaves that choice to the settings or the default.
    VeltrinEngine::Options options(std::optional<EngineGrid> grid = std::nullopt,
                                   std::optional<std::string> units = std::nullopt) const {
        return {std::move(units), grid, runtime, clock, preload};
    }
    size_t logLinesContaining(const std::string& text) const { return m_log.linesContaining(text); }

private:
    test::LogCapture m_log;
};

// Builds the expected text through the same localized format as the engine's, so the comparison
// holds in whichever language the tests run. The arguments must keep the order of the
// placeholders.
std::string timingLine(const std::string& units, int w, int h, double scale, double model, double apply,
                       double total, double p95) {
    return formatText(Localization::shared().string(
                          "veltrin · %@ · %ld×%ld · thu nhỏ %.1f · model %.1f · alpha %.1f · tổng %.1f ms (p95 %.1f)"),
                      {units, w, h, scale, model, apply, total, p95});
}

// Runs the body and hands back the VeltrinError it throws, so that kind and description can both
// be checked. An exception of an unrelated type passes through to the test.
template <class Body>
VeltrinError constructionError(Body&& body) {
    try {
        body();
    } catch (const VeltrinError& error) {
        return error;
    }
    // Recorded as a failure without stopping, since a function with a return value cannot use a
    // fatal assertion. The badModel returned next only lets the caller go on; the test fails even
    // if it expected that kind.
    ADD_FAILURE() << "no VeltrinError thrown";
    return VeltrinError::badModel("none");
}

TEST(VeltrinEngine, GeneratedModelGivesTheExpectedAlphaExactly) {
    EngineRig rig;
    test::installModel(EngineGrid::fast, test::ModelFolder::bundled, engineFixtures / "veltrin_grid.onnx");
    VeltrinEngine engine({std::nullopt, std::nullopt, ModelRuntime::openCV(), rig.clock, rig.preload});
    EXPECT_EQ(engine.activeModelName(), "veltrin 12x10");
    EXPECT_FALSE(engine.adaptive());

    const auto frame = frameOf(41, 29, pattern);
    // The second round shows that a repeated frame gives the same bytes, with nothing left over
    // from the first.
    for (int round = 0; round < 2; ++round) {
        auto result = engine.makeMatte(frame);
        ASSERT_TRUE(result);
        const PixelBuffer& mask = *result->mask;
        ASSERT_EQ(mask.format(), PixelFormat::oneComponent8);
        ASSERT_EQ(mask.width(), 41);
        ASSERT_EQ(mask.height(), 29);
        // The mask carries the direct attachment and comes without guide or plate, and this has to
        // hold on each frame.
        EXPECT_TRUE(mask.boolAttachment(Veltrin::directAttachment));
        EXPECT_FALSE(result->guide);
        EXPECT_FALSE(result->plate);
        for (int y = 0; y < 29; ++y) {
            for (int x = 0; x < 41; ++x) {
                ASSERT_EQ(mask.row(y)[x], expectedAlpha(pattern(x, y), fixtureCoefficients)) << "at " << x << "," << y;
            }
        }
    }
}

// The search for a model goes from larger grids to smaller ones, not upwards. Larger files alone
// therefore do not help when the fast one is absent, and the engine gives up before it loads or
// schedules anything.
TEST(VeltrinEngine, MissingModelsReportNoModel) {
    const std::vector<std::vector<EngineGrid>> cases{{}, {EngineGrid::hd}, {EngineGrid::mid, EngineGrid::hd}};
    for (const auto& present : cases) {
        SCOPED_TRACE(testing::Message() << present.size() << " larger grids present");
        EngineRig rig;
        for (EngineGrid grid : present) test::installModel(grid);
        const VeltrinError error = constructionError([&] { VeltrinEngine engine(rig.options()); });
        EXPECT_EQ(error.kind(), VeltrinError::Kind::noModel);
        EXPECT_EQ(error.description(), Localization::shared().string("Chưa có model veltrin."));
        EXPECT_TRUE(rig.runtime->loads().empty());
        EXPECT_EQ(rig.preload->pendingCount(), 0u);
    }
}

TEST(VeltrinEngine, ModelsWithoutTheContractAreRefused) {
    EngineRig rig;
    // A real ONNX model with other tensor names.
    test::installModel(EngineGrid::fast, test::ModelFolder::bundled, engineFixtures / "single_frame.onnx");
    const auto real = constructionError(
        [&] { VeltrinEngine engine({std::nullopt, std::nullopt, ModelRuntime::openCV(), rig.clock, rig.preload}); });
    EXPECT_EQ(real.kind(), VeltrinError::Kind::badModel);
    EXPECT_EQ(real.description(),
              "veltrin: " + Localization::shared().string("model không đúng dạng (thiếu src / coef)"));

    // Each description breaks one part of the contract: the output name, the input name, three
    // colour channels in src, a fixed height (-1 leaves it open), and four dimensions per tensor.
    const std::vector<ModelDescription> fakes{
        test::FakeModelRuntime::describe({{"src", {1, 3, 10, 12}}}, {{"alpha", {1, 1, 10, 12}}}),
        test::FakeModelRuntime::describe({{"image", {1, 3, 10, 12}}}, {{"coef", {1, 4, 10, 12}}}),
        test::FakeModelRuntime::describe({{"src", {1, 1, 10, 12}}}, {{"coef", {1, 4, 10, 12}}}),
        test::FakeModelRuntime::describe({{"src", {1, 3, -1, 12}}}, {{"coef", {1, 4, 10, 12}}}),
        test::FakeModelRuntime::describe({{"src", {3, 10, 12}}}, {{"coef", {4, 10, 12}}}),
    };
    for (const auto& description : fakes) {
        // The file installed above stays in place, and the fake runtime answers for its name with
        // the description given here, so the file's own content no longer matters.
        rig.runtime->addModel("veltrin.onnx", description);
        EXPECT_EQ(constructionError([&] { VeltrinEngine engine(rig.options()); }).kind(),
                  VeltrinError::Kind::badModel);
    }

    // A file the runtime cannot load keeps the runtime's own error.
    rig.runtime->addLoadError("veltrin.onnx", ModelRuntimeError::Kind::badFormat, "truncated");
    // The error is not turned into badModel, so a caller can tell an unreadable file from a
    // readable model of the wrong shape.
    EXPECT_THROW(VeltrinEngine engine(rig.options()), ModelRuntimeError);
}

// An argument beats the environment, which beats the user default; a word that is not recognised
// counts as automatic. A fixed choice whose file is absent falls to the next smaller grid present
// and stays fixed, so its name has no "auto" even when other grids exist. An automatic choice
// adapts only if there is a smaller grid to move to, which is why fast alone is not "auto" either.
TEST(VeltrinEngine, ChoosesTheGridFromArgumentSettingAndFilesFound) {
    struct Case {
        const char* name;
        std::vector<EngineGrid> present;
        std::optional<EngineGrid> argument;
        const char* environment;
        const char* userDefault;
        const char* expected;
    };
    const Case cases[] = {
        {"automatic starts on the largest", {EngineGrid::fast, EngineGrid::mid, EngineGrid::hd}, {}, nullptr, nullptr, "veltrin-hd 24x18 auto"},
        {"automatic without hd", {EngineGrid::fast, EngineGrid::mid}, {}, nullptr, nullptr, "veltrin-mid 18x14 auto"},
        {"automatic with fast only", {EngineGrid::fast}, {}, nullptr, nullptr, "veltrin 12x10"},
        {"environment fixes hd", {EngineGrid::fast, EngineGrid::mid, EngineGrid::hd}, {}, "768", nullptr, "veltrin-hd 24x18"},
        {"user default fixes hd", {EngineGrid::fast, EngineGrid::mid, EngineGrid::hd}, {}, nullptr, "HD", "veltrin-hd 24x18"},
        {"environment wins", {EngineGrid::fast, EngineGrid::mid, EngineGrid::hd}, {}, "fast", "hd", "veltrin 12x10"},
        {"unknown word is automatic", {EngineGrid::fast, EngineGrid::mid, EngineGrid::hd}, {}, "huge", nullptr, "veltrin-hd 24x18 auto"},
        {"argument wins over setting", {EngineGrid::fast, EngineGrid::mid, EngineGrid::hd}, EngineGrid::mid, "768", nullptr, "veltrin-mid 18x14"},
        {"missing fixed grid falls back", {EngineGrid::fast, EngineGrid::mid}, EngineGrid::hd, nullptr, nullptr, "veltrin-mid 18x14"},
        {"falls back past two grids", {EngineGrid::fast}, {}, "hd", nullptr, "veltrin 12x10"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        EngineRig rig;
        // Each grid is set up twice: a model registered with the fake runtime for loading, and a
        // file on disk for the engine's search to find.
        for (EngineGrid grid : t.present) {
            rig.runtime->addModel(std::string(Veltrin::baseName(grid)) + ".onnx", test::gridModel(test::fakeSize(grid)));
            test::installModel(grid);
        }
        test::ScopedEnvironment environment("VELTRIN_VELT_GRID", t.environment);
        if (t.userDefault) UserDefaults::shared().set("Veltrin.veltGrid", t.userDefault);
        VeltrinEngine engine(rig.options(t.argument));
        EXPECT_EQ(engine.activeModelName(), t.expected);
        // Only an adaptive engine loads the smaller grids, later, in the background.
        EXPECT_EQ(rig.preload->pendingCount(), engine.adaptive() ? 1u : 0u);
        // Construction loads just the chosen grid, even for an adaptive engine, because the manual
        // queue has not run its job yet.
        EXPECT_EQ(rig.runtime->loads().size(), 1u);
    }
}

TEST(VeltrinEngine, CustomModelNeverAdapts) {
    EngineRig rig;
    const fs::path custom = rig.paths.root() / "mine.onnx";
    // An empty file will do: it only has to exist, as the fake runtime supplies the model
    // registered under that name.
    ASSERT_TRUE(writeFileAtomically(custom, ""));
    rig.runtime->addModel("mine.onnx", test::gridModel({20, 16}));
    test::ScopedEnvironment model("VELTRIN_VELT_MODEL", custom.c_str());
    // No grid file at all: the custom model alone makes the engine.
    VeltrinEngine engine(rig.options(EngineGrid::fast));
    EXPECT_EQ(engine.activeModelName(), "custom 20x16");
    EXPECT_FALSE(engine.adaptive());
    EXPECT_EQ(rig.preload->pendingCount(), 0u);
    EXPECT_TRUE(engine.makeMatte(frameOf(8, 8, pattern)));
}

// Unlike the grid setting, which accepts "HD", the units text is case-sensitive: "GPU" is not
// recognised and ends on the Neural Engine, as does no text at all. An argument goes before the
// environment, so "ane" holds against "gpu".
TEST(VeltrinEngine, UnitsTextIsComparedExactly) {
    struct Case {
        std::optional<std::string> argument;
        const char* environment;
        ComputeUnits units;
        std::string name;
    };
    const Case cases[] = {
        {"gpu", nullptr, ComputeUnits::cpuAndGPU, "GPU"},
        {"all", nullptr, ComputeUnits::all, Localization::shared().string("tự chọn")},
        {"GPU", nullptr, ComputeUnits::cpuAndNeuralEngine, "Neural Engine"},
        {std::nullopt, nullptr, ComputeUnits::cpuAndNeuralEngine, "Neural Engine"},
        {std::nullopt, "gpu", ComputeUnits::cpuAndGPU, "GPU"},
        {"ane", "gpu", ComputeUnits::cpuAndNeuralEngine, "Neural Engine"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        EngineRig rig;
        test::addFakeGrids(*rig.runtime, {EngineGrid::fast}, {});
        test::ScopedEnvironment environment("VELTRIN_VELT_UNITS", t.environment);
        VeltrinEngine engine(rig.options(std::nullopt, t.argument));
        EXPECT_EQ(engine.unitsName(), t.name);
        ASSERT_EQ(rig.runtime->loads().size(), 1u);
        // The displayed name alone would not prove that the choice reached the runtime, so the
        // units passed with the load are checked as well.
        EXPECT_EQ(rig.runtime->loads()[0].units, t.units);
    }
}

TEST(VeltrinEngine, RecurrentStateIsFedBackAndZeroedByReset) {
    EngineRig rig;
    // The state can be followed because the fake model's output state counts up by one per
    // prediction from the state it was given.
    test::addFakeGrids(*rig.runtime, {EngineGrid::fast}, test::constantCoefficients({0, 0, 0, 1}));
    VeltrinEngine engine(rig.options());
    auto model = rig.runtime->models().at(0);
    EXPECT_EQ(model->predictionCount(), 4);  // warm-up

    const auto frame = frameOf(16, 16, pattern);
    // Reads the state that went into the latest prediction, not the one that came out of it, so a
    // value shows up here one frame after it was produced.
    auto stateSeen = [&] { return model->lastInputs().at("r1i").values.at(0); };
    ASSERT_TRUE(engine.makeMatte(frame));
    EXPECT_EQ(stateSeen(), 0.0f);  // the warm-up's state was cleared
    ASSERT_TRUE(engine.makeMatte(frame));
    ASSERT_TRUE(engine.makeMatte(frame));
    // The three frames were given 0, 1 and 2: each got the state the one before had put out.
    EXPECT_EQ(stateSeen(), 2.0f);
    engine.reset();
    ASSERT_TRUE(engine.makeMatte(frame));
    EXPECT_EQ(stateSeen(), 0.0f);

    // The model sees the reduced frame as RGB planes on 0 … 1.
    const Tensor source = model->lastInputs().at("src");
    ASSERT_EQ(source.shape, (std::vector<int64_t>{1, 3, 10, 12}));
    // Pixel lists blue first, so this is blue 51, green 102 and red 204, or 0.2, 0.4 and 0.8 after
    // division by 255. One colour throughout makes the result independent of how the frame is
    // scaled down. A plane has 10 * 12 = 120 values, so index 120 is the first green one.
    const auto uniform = frameOf(30, 20, [](int, int) { return Pixel{51, 102, 204}; });
    ASSERT_TRUE(engine.makeMatte(uniform));
    const Tensor reduced = model->lastInputs().at("src");
    EXPECT_NEAR(reduced.values.front(), 0.8f, 1e-6f);                // red plane first
    EXPECT_NEAR(reduced.values[120], 0.4f, 1e-6f);                   // then green
    EXPECT_NEAR(reduced.values.back(), 0.2f, 1e-6f);                 // then blue
}

// The output is checked on every frame, not only when the model is loaded. A tensor of the wrong
// rank, plane count, size, length or type costs that frame its mask but leaves the engine usable.
TEST(VeltrinEngine, CoefficientOutputThatBreaksTheContractGivesNoMask) {
    struct Case {
        const char* name;
        std::vector<int64_t> shape;
        size_t values;  // 0: as many as the shape holds
        TensorElementType declared;
    };
    // The shape {1, 4, 10, 12} holds 480 values, so 479 is one short. The 5 x 6 and 20 x 24 planes
    // have the right rank and count and fail only against the model's 10 x 12 grid.
    const Case cases[] = {
        {"rank 3", {4, 10, 12}, 0, TensorElementType::float32},
        {"three planes", {1, 3, 10, 12}, 0, TensorElementType::float32},
        {"five planes", {1, 5, 10, 12}, 0, TensorElementType::float32},
        {"planes smaller than the grid", {1, 4, 5, 6}, 0, TensorElementType::float32},
        {"planes larger than the grid", {1, 4, 20, 24}, 0, TensorElementType::float32},
        {"too few values for the shape", {1, 4, 10, 12}, 479, TensorElementType::float32},
        {"integer tensor", {1, 4, 10, 12}, 0, TensorElementType::int64},
        {"missing", {}, 0, TensorElementType::float32},
    };
    const auto frame = frameOf(24, 20, pattern);
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        EngineRig rig;
        auto description = test::gridModel(test::fakeSize(EngineGrid::fast));
        // outputs[0] is coef. Its declared type does not stop the engine from being built, even as
        // int64; the refusal comes with the frames.
        description.outputs[0].elementType = t.declared;
        auto& entry = rig.runtime->addModel("veltrin.onnx", description);
        test::installModel(EngineGrid::fast);
        bool broken = false;
        const auto good = test::constantCoefficients({0, 0, 0, 1});
        // The script must be in place before the engine is built, because the warm-up already runs
        // it. It captures by reference, so setting broken later changes what the same loaded model
        // returns.
        entry.script = [&](test::FakeModel& model, const TensorMap& in, TensorMap& out) {
            if (!broken) return good(model, in, out);
            out.erase("coef");
            // Returning true without a coef makes the prediction itself succeed, so the engine has
            // to notice the absent output on its own.
            if (t.shape.empty()) return true;
            Tensor coef = Tensor::zeros(t.shape);
            if (t.values) coef.values.resize(t.values);
            out["coef"] = coef;
            return true;
        };
        VeltrinEngine engine(rig.options());
        if (t.declared == TensorElementType::float32) {
            ASSERT_TRUE(engine.makeMatte(frame));  // good coefficients first…
        }
        broken = true;
        EXPECT_FALSE(engine.makeMatte(frame));  // …are never handed out again
        EXPECT_FALSE(engine.makeMatte(frame));
        // Two frames failed for the same reason, yet there is one line: a model that stays broken
        // must not fill the log at frame rate.
        EXPECT_EQ(rig.logLinesContaining("Veltrin: veltrin: no mask for this frame: coef"), 1u);
    }
}

// A model may declare half floats while the runtime delivers ordinary floats. The declared type is
// then accepted, and 0.5 * 255 = 127.5 rounds to 128.
TEST(VeltrinEngine, HalfFloatCoefficientsReturnedAsFloatAreAccepted) {
    EngineRig rig;
    auto description = test::gridModel(test::fakeSize(EngineGrid::fast));
    description.outputs[0].elementType = TensorElementType::float16;
    rig.runtime->addModel("veltrin.onnx", description).script = test::constantCoefficients({0, 0, 0, 0.5f});
    test::installModel(EngineGrid::fast);
    VeltrinEngine engine(rig.options());
    auto result = engine.makeMatte(frameOf(9, 7, pattern));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->mask->row(6)[8], 128);
}

TEST(VeltrinEngine, FramesThatAreNotBgraOrFailToPredictGiveNoMask) {
    EngineRig rig;
    bool fail = false;
    const auto good = test::constantCoefficients({0, 0, 0, 1});
    // Returning false stands for a failed prediction. The flag is captured by reference, so the
    // test can switch the failure on once the engine has already produced masks.
    test::addFakeGrids(*rig.runtime, {EngineGrid::fast}, [&](test::FakeModel& model, const TensorMap& in, TensorMap& out) {
        return !fail && good(model, in, out);
    });
    VeltrinEngine engine(rig.options());
    EXPECT_FALSE(engine.makeMatte(PixelBuffer::create(16, 16, PixelFormat::oneComponent8)));
    EXPECT_FALSE(engine.makeMatte(nullptr));
    EXPECT_TRUE(engine.makeMatte(frameOf(16, 16, pattern)));
    // A single pixel is far smaller than the 12 x 10 model input, so here the frame is enlarged
    // rather than reduced, and it still gets a mask of its own size.
    auto tiny = engine.makeMatte(frameOf(1, 1, pattern));
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->mask->width(), 1);
    EXPECT_EQ(tiny->mask->row(0)[0], 255);
    fail = true;
    EXPECT_FALSE(engine.makeMatte(frameOf(16, 16, pattern)));
    EXPECT_FALSE(engine.makeMatte(frameOf(16, 16, pattern)));
    // Two unusable frames and two failed predictions were sent, and each kind of failure is logged
    // once.
    EXPECT_EQ(rig.logLinesContaining("not BGRA"), 1u);
    EXPECT_EQ(rig.logLinesContaining("prediction failed"), 1u);
}

TEST(VeltrinEngine, TimingTextNamesEveryStageAndTheFilterOnlyWhenItRan) {
    EngineRig rig;
    double modelMilliseconds = 4.0;
    const auto coefficients = test::constantCoefficients({0, 0, 0, 0});
    test::addFakeGrids(*rig.runtime, {EngineGrid::fast}, [&](test::FakeModel& model, const TensorMap& in, TensorMap& out) {
        // Only the model moves the clock, so scaling and applying measure 0 ms and the total
        // equals the model's time.
        rig.clock->advance(modelMilliseconds / 1000.0);
        return coefficients(model, in, out);
    });
    VeltrinEngine engine(rig.options());
    // The warm-up has already run predictions and advanced the clock by now, but it must not
    // appear as a timing.
    EXPECT_EQ(engine.timingText(), "");
    const auto frame = frameOf(24, 20, pattern);

    engine.phantom().configure(false, std::nullopt);
    ASSERT_TRUE(engine.makeMatte(frame));
    EXPECT_EQ(engine.timingText(), timingLine("Neural Engine", 12, 10, 0, 4, 0, 4, 4));

    // The filter runs on the pooled grid (6 × 5 here) and finds nothing to drop.
    engine.phantom().configure(true, std::nullopt);
    modelMilliseconds = 8.0;
    auto result = engine.makeMatte(frame);
    ASSERT_TRUE(result);
    EXPECT_NEAR(result->inferenceMilliseconds, 8.0, 1e-6);
    modelMilliseconds = 2.0;
    ASSERT_TRUE(engine.makeMatte(frame));
    // The stage times are those of the latest frame, 2 ms, while the p95 looks back over the
    // totals 4, 8 and 2 and gives 8.
    EXPECT_EQ(engine.timingText(),
              timingLine("Neural Engine", 12, 10, 0, 2, 0, 2, 8) +
                  formatText(lookedUpCount(" · chống nhấp nháy %.1f ms, bỏ %ld mảng", 0), {0.0, 0}));
}

TEST(VeltrinEngine, ASpeckTheFilterDropsIsGatedOutOfTheMask) {
    EngineRig rig;
    // Background alpha 0.2 (below the filter's presence level) and a bright speck of 2 × 2
    // grid cells: one pooled cell, too small to survive the filter's first frame.
    const test::GridSize grid{40, 30};
    rig.runtime->addModel("veltrin.onnx", test::gridModel(grid)).script =
        [grid](test::FakeModel&, const TensorMap&, TensorMap& out) {
            Tensor coef = Tensor::zeros({1, 4, grid.height, grid.width});
            for (int y = 0; y < grid.height; ++y) {
                for (int x = 0; x < grid.width; ++x) {
                    // The speck starts at even indices so that it fills one 2 x 2 pooled cell,
                    // column 10 and row 7. Shifted by one cell, it would spread over several.
                    const bool speck = (x == 20 || x == 21) && (y == 14 || y == 15);
                    // Plane 3 begins after 3 * 30 rows. With the other planes zero, alpha is this
                    // value whatever the colour: 255 in the speck and 0.2 * 255 = 51 elsewhere.
                    coef.values[size_t(3 * grid.height + y) * grid.width + x] = speck ? 1.0f : 0.2f;
                }
            }
            out["coef"] = coef;
            return true;
        };
    test::installModel(EngineGrid::fast);
    VeltrinEngine engine(rig.options());
    const auto frame = frameOf(80, 60, [](int, int) { return Pixel{90, 90, 90}; });
    // A cell covers 2 pixels. Pixel 41 is at 41.5 / 2 - 0.5 = 20.25, between columns 20 and 21,
    // and pixel 29 is at 14.25, between rows 14 and 15. Interpolation therefore uses speck cells
    // only and gives the full 255.
    const int speckX = 41, speckY = 29;  // between the speck's cell centres

    // The unfiltered frame comes first to prove that the speck reaches the mask, so the 0 seen
    // later can only come from the filter.
    engine.phantom().configure(false, std::nullopt);
    auto unfiltered = engine.makeMatte(frame);
    ASSERT_TRUE(unfiltered);
    EXPECT_EQ(unfiltered->mask->row(speckY)[speckX], 255);

    engine.phantom().configure(true, std::nullopt);
    auto filtered = engine.makeMatte(frame);
    ASSERT_TRUE(filtered);
    EXPECT_EQ(filtered->mask->row(speckY)[speckX], 0);
    EXPECT_EQ(filtered->mask->row(59)[0], 51);  // far from the speck nothing changes
    const std::string dropped =
        formatText(lookedUpCount(" · chống nhấp nháy %.1f ms, bỏ %ld mảng", 1), {0.0, 1});
    // Only the end of the text is compared, as the stage times before it do not matter here. The
    // filter's time is 0.0 because nothing moves the clock.
    EXPECT_TRUE(engine.timingText().ends_with(dropped)) << engine.timingText();

    // Once the filter is off again the gate is no longer applied.
    engine.phantom().configure(false, std::nullopt);
    auto after = engine.makeMatte(frame);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->mask->row(speckY)[speckX], 255);
}

// Stepping down takes two things: enough samples that show the current grid is too slow, and a
// smaller grid already in memory. The loop runs the same slow model with and without the preload
// to separate the two.
TEST(VeltrinEngine, AdaptiveEngineStepsDownOnceTheSmallerGridIsLoaded) {
    for (bool preloaded : {false, true}) {
        SCOPED_TRACE(preloaded ? "smaller grids loaded" : "nothing loaded yet");
        EngineRig rig;
        test::addFakeGrids(*rig.runtime, {EngineGrid::fast, EngineGrid::mid, EngineGrid::hd},
                           test::constantCoefficients({0, 0, 0, 0.5f}, rig.clock, 16.0));
        VeltrinEngine engine(rig.options());
        ASSERT_EQ(engine.activeModelName(), "veltrin-hd 24x18 auto");
        if (preloaded) {
            rig.clock->advance(1.45);
            EXPECT_EQ(rig.preload->runUntilIdle(), 0u) << "the first 1.5 s run undisturbed";
            // The clock now stands at 1.55 s, past the delay. One queued job loads both smaller
            // grids, hence one run but three loads in all, counting the one from construction.
            rig.clock->advance(0.1);
            EXPECT_EQ(rig.preload->runUntilIdle(), 1u);
            const auto loads = rig.runtime->loads();
            ASSERT_EQ(loads.size(), 3u);
            EXPECT_EQ(loads[1].file.filename(), "veltrin-mid.onnx");  // largest first
            EXPECT_EQ(loads[2].file.filename(), "veltrin.onnx");
        }
        const auto frame = frameOf(32, 24, pattern);
        // 30 frames settle, 30 more are sampled; the next frame decides.
        for (int i = 0; i < 60; ++i) ASSERT_TRUE(engine.makeMatte(frame));
        EXPECT_EQ(engine.activeModelName(), "veltrin-hd 24x18 auto");
        // The 61st frame takes the decision before it predicts, so it already runs on the new
        // grid. c3 is 0.5 in every grid, so its mask reads 128 either way and the switch leaves no
        // mark in the picture.
        auto result = engine.makeMatte(frame);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->mask->row(23)[31], 128);
        // With nothing smaller loaded, the engine stays where it is and writes no line about
        // grids, rather than loading a model in the middle of a frame.
        if (!preloaded) {
            EXPECT_EQ(engine.activeModelName(), "veltrin-hd 24x18 auto");
            EXPECT_EQ(rig.logLinesContaining("grid"), 0u);
            continue;
        }
        EXPECT_EQ(engine.activeModelName(), "veltrin-mid 18x14 auto");
        EXPECT_EQ(rig.logLinesContaining("Veltrin: veltrin grid 24x18 -> 18x14 (median 16.0 ms, grid p90 16.0 ms)"), 1u);
        // The new grid starts its own samples (the switching frame is its first): no further
        // step for 59 more frames.
        rig.clock->advance(1.0);
        for (int i = 0; i < 59; ++i) ASSERT_TRUE(engine.makeMatte(frame));
        EXPECT_EQ(engine.activeModelName(), "veltrin-mid 18x14 auto");
        // The switching frame and the 59 after it make 60 samples, so this one decides again. The
        // name keeps "auto" on the smallest grid too, because it tells how the grid was chosen,
        // not whether a further step is possible.
        ASSERT_TRUE(engine.makeMatte(frame));
        EXPECT_EQ(engine.activeModelName(), "veltrin 12x10 auto");
    }
}

// The queue belongs to the rig and outlives the engine, so the preload job can come due after the
// engine is destroyed. It must then do nothing: the one load counted is the one from construction.
TEST(VeltrinEngine, PreloadStopsWhenTheEngineIsGone) {
    EngineRig rig;
    test::addFakeGrids(*rig.runtime, {EngineGrid::fast, EngineGrid::mid, EngineGrid::hd}, {});
    { VeltrinEngine engine(rig.options()); }
    // Advancing by the full delay makes the job due; a shorter step would let the test pass merely
    // because the job had not run.
    rig.clock->advance(1.5);
    rig.preload->runUntilIdle();
    EXPECT_EQ(rig.runtime->loads().size(), 1u);
}

}  // namespace
}  // namespace veltrin
