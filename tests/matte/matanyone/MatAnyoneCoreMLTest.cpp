/*
 * Checks how a runner is built from a folder's manifest, how predictions and their failures are
 * reported, and how tensors are converted. The tests that need models write a manifest into the
 * folder of a FakeMatAnyone first and build the runner after it, because the manifest is read at
 * construction. Failures are told apart by what the exception carries: kind and payload for a
 * load, code and text for a prediction or conversion.
 */
#include "matte/matanyone/MatAnyoneCoreML.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "matte/matanyone/FakeMatAnyone.h"

namespace veltrin {
namespace {

using test::FakeMatAnyone;
using LoadKind = MatAnyoneCoreML::LoadError::Kind;

// Either `error` is empty and the sizes are those of the runner, or it holds the kind and the
// sizes stay 0.
struct LoadOutcome {
    std::optional<LoadKind> error;
    std::string payload;
    int workingH = 0, workingW = 0;
};

// Replaces the folder's manifest, so one folder can serve many cases in turn. The sizes are copied
// out before the runner is destroyed on return. Only LoadError becomes an outcome; another
// exception escapes and fails the test.
LoadOutcome load(FakeMatAnyone& models, const std::string& manifest) {
    models.writeManifest(manifest);
    try {
        const auto runner = models.runner();
        return {std::nullopt, "", runner->workingH(), runner->workingW()};
    } catch (const MatAnyoneCoreML::LoadError& error) {
        return {error.kind(), error.payload()};
    }
}

TEST(MatAnyoneCoreML, ReadsTheManifestAndRefusesWhatItCannotUse) {
    FakeMatAnyone models;
    const std::string folder = models.folder().string();
    const std::string manifestPath = (models.folder() / "manifest.json").string();
    struct Case {
        const char* manifest;
        std::optional<LoadKind> error;
        std::string payload;  // for errors: the payload, or its beginning for refusals
        int workingH = 0, workingW = 0;
    };
    // A size that is absent, a string or written as 384.0 falls back to 512 × 288, while an
    // integer out of range is refused: 16 passes, 15 does not. The fallback counts in the encoder
    // check too, so an encoder without sizes is refused as 512 × 288. List entries without a
    // string name are skipped, but if no name is left the folder itself is reported missing. Of
    // several absent models the first is named. A top-level array counts as no manifest, just like
    // broken JSON.
    const Case cases[] = {
        {R"({"working_h": 384, "models": [{"name": "decoder"}]})", std::nullopt, "", 384, 288},
        {R"({"working_h": "384", "working_w": 100, "models": [{"name": "decoder"}]})", std::nullopt, "", 512, 100},
        {R"({"working_h": 384.0, "models": [{"name": "decoder"}], "other": 1})", std::nullopt, "", 512, 288},
        {R"({"working_h": 32, "working_w": 16, "models": [{"name": "encoder"}, {"size": 3}, 7]})", std::nullopt, "", 32,
         16},
        {R"({"working_h": 15, "models": [{"name": "decoder"}]})", LoadKind::manifestRefused, manifestPath},
        {R"({"working_w": 2049, "models": [{"name": "decoder"}]})", LoadKind::manifestRefused, manifestPath},
        {R"({"working_w": -16, "models": [{"name": "decoder"}]})", LoadKind::manifestRefused, manifestPath},
        {R"({"working_h": 18446744073709551615, "models": [{"name": "decoder"}]})", LoadKind::manifestRefused,
         manifestPath},
        // The encoder takes 32 × 16 images: a manifest saying otherwise is refused.
        {R"({"working_h": 64, "working_w": 16, "models": [{"name": "encoder"}]})", LoadKind::manifestRefused,
         manifestPath},
        {R"({"models": [{"name": "encoder"}]})", LoadKind::manifestRefused, manifestPath},
        {R"({"models": [{"name": "../encoder"}]})", LoadKind::manifestRefused, manifestPath},
        {R"({"models": [{"name": "sub/decoder"}]})", LoadKind::manifestRefused, manifestPath},
        {R"({"models": [{"name": ".."}]})", LoadKind::manifestRefused, manifestPath},
        {R"({"models": [{"name": "decoder"}, {"name": "absent"}, {"name": "gone"}]})", LoadKind::modelMissing,
         folder + "/absent.onnx"},
        {R"({"models": [{"size": 1}, {"name": 5}]})", LoadKind::modelMissing, folder},
        {R"({"models": {"name": "decoder"}})", LoadKind::modelMissing, folder},
        {R"({})", LoadKind::modelMissing, folder},
        {R"([{"name": "decoder"}])", LoadKind::manifestMissing, manifestPath},
        {R"({"models": [)", LoadKind::manifestMissing, manifestPath},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.manifest);
        const LoadOutcome outcome = load(models, c.manifest);
        // Stops the test on a mismatch, since the branch below relies on the expected outcome
        // having occurred.
        ASSERT_EQ(outcome.error, c.error);
        if (c.error) {
            EXPECT_TRUE(outcome.payload.starts_with(c.payload)) << outcome.payload;
        } else {
            EXPECT_EQ(outcome.workingH, c.workingH);
            EXPECT_EQ(outcome.workingW, c.workingW);
        }
    }

    std::filesystem::remove(models.folder() / "manifest.json");
    EXPECT_EQ(load(models, "").error, LoadKind::manifestMissing);  // an empty file is no JSON either
    // The call above wrote an empty file back, so it has to go again. The runner is then built
    // directly, because load() would recreate the manifest.
    std::filesystem::remove(models.folder() / "manifest.json");
    try {
        models.runner();
        // Reached only when nothing was thrown; without it a successful load would pass unnoticed.
        ADD_FAILURE() << "loaded without a manifest";
    } catch (const MatAnyoneCoreML::LoadError& error) {
        EXPECT_EQ(error.kind(), LoadKind::manifestMissing);
        EXPECT_EQ(error.payload(), manifestPath);
    }
}

TEST(MatAnyoneCoreML, LoadsEachModelWithItsComputeUnitsAndKeepsTheLastOfAName) {
    FakeMatAnyone models;
    models.writeManifest(R"({"working_h": 32, "working_w": 16,
        "models": [{"name": "encoder"}, {"name": "objsummary"}, {"name": "encoder"}]})");
    // The second argument is the default for models that the map does not name.
    const MatAnyoneCoreML runner(models.folder(), ComputeUnits::cpuAndNeuralEngine,
                                 {{"objsummary", ComputeUnits::cpuAndGPU}}, models.runtime());
    const auto loads = models.runtime()->loads();
    // The repeated name is loaded again rather than skipped: three loads in manifest order, but
    // two entries in the runner.
    ASSERT_EQ(loads.size(), 3u);
    EXPECT_EQ(loads[0].units, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(loads[1].units, ComputeUnits::cpuAndGPU);
    EXPECT_EQ(loads[2].file, models.folder() / "encoder.onnx");
    EXPECT_EQ(runner.models().size(), 2u);
    // Compares handles, not contents: index 2 is the third load, so the later encoder has replaced
    // the first.
    EXPECT_EQ(runner.models().at("encoder"), models.runtime()->models()[2]);
    EXPECT_EQ(runner.modelURLs().at("objsummary"), models.folder() / "objsummary.onnx");
}

TEST(MatAnyoneCoreML, RunReportsUnknownModelsAndFailedPredictions) {
    FakeMatAnyone models;
    models.writeManifest(R"({"working_h": 32, "working_w": 16, "models": [{"name": "objsummary"}]})");
    auto runner = models.runner();

    try {
        runner->run("readout", {});
        ADD_FAILURE() << "ran a model that was not loaded";
    } catch (const MatAnyoneCoreML::LoadError& error) {
        EXPECT_EQ(error.kind(), LoadKind::modelMissing);
        // The payload is the bare name asked for, not a file path as when loading.
        EXPECT_EQ(error.payload(), "readout");
    }

    const TensorMap inputs{{"masks", Tensor::zeros({1, 1, 32, 16})}, {"mask_value", Tensor::zeros({1, 2, 2, 1})}};
    // A good run comes first, so the failures below cannot be blamed on these inputs.
    EXPECT_EQ(runner->run("objsummary", inputs).at("obj_summaries").values.size(), 48u);
    // Set after the runner was built, so it acts on predictions and not on loading.
    models.failing.insert("objsummary");
    for (const TensorMap& bad : {inputs, TensorMap{}}) {  // a failing model, then missing inputs
        try {
            runner->run("objsummary", bad);
            ADD_FAILURE() << "a failed prediction passed";
        } catch (const MatAnyoneCoreML::Error& error) {
            EXPECT_EQ(error.code(), -6);
            // Both causes share the code and this beginning; only the beginning is compared, as
            // the rest depends on the cause.
            EXPECT_TRUE(error.description().starts_with("model 'objsummary' prediction failed: "))
                << error.description();
        }
    }
    models.failing.clear();
    EXPECT_NO_THROW(runner->run("objsummary", inputs));  // the model stays usable
}

TEST(MatAnyoneCoreML, TensorConversionsCheckTheValueCount) {
    // Turns a call into its error code and text, or 0 and an empty text if it did not throw, so a
    // missing exception shows up as an unequal pair.
    const auto code = [](auto&& call) {
        try {
            call();
        } catch (const MatAnyoneCoreML::Error& error) {
            return std::make_pair(error.code(), error.description());
        }
        // Both returns must deduce the same pair type, so a plain "" here would not compile.
        return std::make_pair(0, std::string());
    };
    // The runner's own tensor lists data before shape, the runtime's Tensor shape before values.
    // Here 1 · 2 · 4 = 8 values are needed and 6 given; the next check has one too many, 4 for 1 ·
    // 3.
    EXPECT_EQ(code([] { MatAnyoneCoreML::makeMultiArray({std::vector<float>(6), {1, 2, 4}}); }),
              std::make_pair(-10, std::string("tensor data count 6 != shape [1, 2, 4] product 8")));
    EXPECT_EQ(code([] { MatAnyoneCoreML::readMultiArray({{1, 3}, std::vector<float>(4)}); }),
              std::make_pair(-10, std::string("tensor data count 4 != shape [1, 3] product 3")));

    // An empty shape has the product 1, so exactly one value fits.
    const Tensor scalar = MatAnyoneCoreML::makeMultiArray({{2.5f}, {}});
    EXPECT_TRUE(scalar.shape.empty());
    EXPECT_EQ(scalar.values, std::vector<float>{2.5f});
    const MatAnyoneCoreML::Tensor read = MatAnyoneCoreML::readMultiArray({{2, 2}, {1, 2, 3, 4}});
    EXPECT_EQ(read.data, (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(read.count(), 4u);
}

}  // namespace
}  // namespace veltrin
