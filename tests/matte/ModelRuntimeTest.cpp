/*
 * Checks that ONNX models are described, loaded and run through OpenCV with the expected results,
 * and that unusable files and inputs end in a typed error or a false return. The tests that run a
 * model load a fixture, fill a TensorMap under the names the model declares, and let predict write
 * a second TensorMap. Expected numbers are recomputed here from each fixture's arithmetic, so
 * fixture and test must change together. Loading reports failure by exception, predicting by its
 * return value and an optional message. The last test drives a scripted FakeModelRuntime in place
 * of OpenCV.
 */
#include "matte/ModelRuntime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/FileIO.h"
#include "base/SystemLog.h"
#include "matte/support/FakeModelRuntime.h"
#include "matte/support/ModelMutations.h"
#include "support/TempDir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;

// The macro must expand to a path string whose folder holds "models". Fixtures are read from
// there, while damaged copies go to a TempDir, so the originals stay as they are.
const fs::path fixtures = fs::path(VELTRIN_TEST_FIXTURES) / "models";

// Recomputes the last step of the matte fixtures, whose alpha is this function of a weighted sum:
// a sum of 0 gives 0.5, and the bias 0.1 alone gives about 0.525.
float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

/// A [1, 3, H, W] picture whose planes R, G, B vary with the position.
Tensor picture(int height, int width) {
    Tensor src = Tensor::zeros({1, 3, height, width});
    // Values lie plane after plane, as the shape says. The factor c + 2 gives each plane its own
    // sequence of tenths from 0 to 1: pixel 4 yields 8, 12 mod 11 = 1 and 16 mod 11 = 5, so R 0.8,
    // G 0.1, B 0.5. Swapped planes therefore change the results.
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < height * width; ++i) src.values[size_t(c * height * width + i)] = float((i * (c + 2)) % 11) / 10.0f;
    return src;
}

// The argument pixels is height × width of one plane and must match the tensor, as the index is
// not checked: channel 2, pixel 5 of an 8 × 8 picture is value 2 · 64 + 5 = 133. The batch is left
// out of the index, so this suits a batch of one.
float plane(const Tensor& t, int c, int i, int pixels) { return t.values[size_t(c * pixels + i)]; }

TEST(ModelRuntime, DescribesTheFixtureModels) {
    using T = TensorElementType;
    struct Case {
        const char* file;
        std::vector<TensorDescription> inputs, outputs;
    };
    const Case cases[] = {
        {"single_frame.onnx", {{"input", T::float32, {1, 3, 4, 6}}}, {{"output", T::float32, {1, 1, 4, 6}}}},
        {"recurrent_matte.onnx",
         {{"src", T::float32, {1, 3, 8, 8}}, {"r1i", T::float32, {1, 2, 4, 4}}, {"r2i", T::float32, {1, 2, 2, 2}},
          {"r3i", T::float32, {1, 3, 2, 2}}, {"r4i", T::float32, {1, 4, 1, 1}}},
         {{"pha", T::float32, {1, 1, 8, 8}}, {"r1o", T::float32, {1, 2, 4, 4}}, {"r2o", T::float32, {1, 2, 2, 2}},
          {"r3o", T::float32, {1, 3, 2, 2}}, {"r4o", T::float32, {1, 4, 1, 1}}}},
        {"coefficient_grid.onnx", {{"src", T::float32, {1, 3, 6, 8}}, {"r1i", T::float32, {1, 2, 3, 4}}},
         {{"coef", T::float32, {1, 4, 6, 8}}, {"r1o", T::float32, {1, 2, 3, 4}}}},
        {"half_precision_input.onnx", {{"src", T::float16, {openDimension, 3, 2, 2}}},
         {{"out", T::float32, {openDimension, 3, 2, 2}}}},
    };
    for (const auto& c : cases) {
        const ModelDescription description = ModelRuntime::describeOnnx(fixtures / c.file);
        // The lists are compared whole, so a missing, extra or reordered tensor fails as well as a
        // wrong type or shape.
        EXPECT_EQ(description.inputs, c.inputs) << c.file;
        EXPECT_EQ(description.outputs, c.outputs) << c.file;
    }
    // An open batch dimension leaves the size unknown, and the count is then 0 instead of a
    // product with a placeholder in it. Code that sizes a buffer by elementCount has to ask
    // isStatic first.
    const auto half = ModelRuntime::describeOnnx(fixtures / "half_precision_input.onnx");
    EXPECT_FALSE(half.inputs[0].isStatic());
    EXPECT_EQ(half.inputs[0].elementCount(), 0u);
    EXPECT_EQ(tensorElementTypeName(half.inputs[0].elementType), "float16");
}

TEST(ModelRuntime, RunsTheRecurrentFixtureAndFeedsItsStateBack) {
    auto model = ModelRuntime::openCV()->load(fixtures / "recurrent_matte.onnx", ComputeUnits::cpuOnly);
    EXPECT_EQ(model->target(), ComputeTarget::cpu);
    EXPECT_EQ(model->requestedUnits(), ComputeUnits::cpuOnly);

    TensorMap inputs;
    inputs["src"] = picture(8, 8);
    // The states start as zeros in the shapes the model itself declares, which is the starting
    // point the expected values below assume.
    for (const auto& input : model->description().inputs) {
        if (input.name != "src") inputs[input.name] = Tensor::zeros(input.shape);
    }
    TensorMap outputs;
    const float expectedState[] = {1.0f, 1.5f, 1.75f};  // in · 0.5 + 1, from zero, times k
    // The picture stays the same for all three frames, so alpha must not move while the states do.
    // State k follows in · 0.5 + k: r2 goes from 0 to 2, 3 and 3.5, which is 2 times 1, 1.5 and
    // 1.75. These halves and quarters are exact in floats, hence the strict FloatEq for states and
    // a tolerance for the sigmoid.
    for (float step : expectedState) {
        std::string error;
        ASSERT_TRUE(model->predict(inputs, outputs, &error)) << error;
        const Tensor& pha = outputs.at("pha");
        ASSERT_EQ(pha.shape, (std::vector<int64_t>{1, 1, 8, 8}));
        for (int i = 0; i < 64; ++i) {
            const Tensor& src = inputs.at("src");
            const float want = sigmoid(0.5f * plane(src, 0, i, 64) - 0.25f * plane(src, 1, i, 64) +
                                       1.0f * plane(src, 2, i, 64) + 0.1f);
            ASSERT_NEAR(pha.values[size_t(i)], want, 1e-5f) << "pixel " << i;
        }
        for (int k = 1; k <= 4; ++k) {
            const std::string out = "r" + std::to_string(k) + "o";
            const std::string in = "r" + std::to_string(k) + "i";
            const Tensor& state = outputs.at(out);
            EXPECT_EQ(state.shape, model->description().output(out)->shape);
            EXPECT_THAT(state.values, ::testing::Each(::testing::FloatEq(step * float(k)))) << out;
            // The old input tensor lands in outputs, where the next predict has to overwrite it.
            // The swap comes last because state refers into outputs and would show the old values
            // afterwards. Without it the second frame would start from zero again and give 1
            // instead of 1.5.
            std::swap(inputs[in], outputs[out]);  // the engines feed states back this way
        }
    }
}

TEST(ModelRuntime, RunsTheCoefficientAndSingleFrameFixtures) {
    auto grid = ModelRuntime::openCV()->load(fixtures / "coefficient_grid.onnx", ComputeUnits::cpuOnly);
    TensorMap inputs{{"src", picture(6, 8)}, {"r1i", Tensor::zeros({1, 2, 3, 4})}};
    TensorMap outputs;
    ASSERT_TRUE(grid->predict(inputs, outputs));
    const Tensor& coef = outputs.at("coef");
    ASSERT_EQ(coef.shape, (std::vector<int64_t>{1, 4, 6, 8}));
    const Tensor& src = inputs.at("src");
    for (int i = 0; i < 48; ++i) {
        // The first three coefficient planes repeat the picture and the fourth mixes it. At pixel
        // 4 the inputs 0.8, 0.1 and 0.5 give 0.25 · 1.4 + 0.5 = 0.85.
        const float r = plane(src, 0, i, 48), g = plane(src, 1, i, 48), b = plane(src, 2, i, 48);
        EXPECT_NEAR(plane(coef, 0, i, 48), r, 1e-6f);
        EXPECT_NEAR(plane(coef, 1, i, 48), g, 1e-6f);
        EXPECT_NEAR(plane(coef, 2, i, 48), b, 1e-6f);
        EXPECT_NEAR(plane(coef, 3, i, 48), 0.25f * (r + g + b) + 0.5f, 1e-6f);
    }

    auto single = ModelRuntime::openCV()->load(fixtures / "single_frame.onnx", ComputeUnits::cpuOnly);
    TensorMap frame{{"input", Tensor::zeros({1, 3, 4, 6})}};
    // The map still holds the grid model's tensors, so predict must also cope with entries left by
    // another model. A zero frame cancels the weights and leaves the bias, which makes all 24
    // pixels equal.
    ASSERT_TRUE(single->predict(frame, outputs));
    EXPECT_THAT(outputs.at("output").values, ::testing::Each(::testing::FloatNear(sigmoid(0.1f), 1e-6f)));
}

TEST(ModelRuntime, RefusesInputsThatDoNotFitWithoutRunning) {
    auto model = ModelRuntime::openCV()->load(fixtures / "coefficient_grid.onnx", ComputeUnits::cpuOnly);
    const TensorMap good{{"src", picture(6, 8)}, {"r1i", Tensor::zeros({1, 2, 3, 4})}};
    struct Case {
        const char* name;
        TensorMap inputs;
        const char* reason;
    };
    // The shape still promises 3 · 6 · 8 = 144 values but one is gone, which is where the 143 in
    // the expected message comes from. A check of shapes alone would let this tensor through.
    Tensor shortValues = picture(6, 8);
    shortValues.values.pop_back();
    const Case cases[] = {
        {"missing state", {{"src", picture(6, 8)}}, "missing input \"r1i\""},
        {"wrong size", {{"src", picture(8, 8)}, {"r1i", Tensor::zeros({1, 2, 3, 4})}}, "has the shape [1, 3, 8, 8]"},
        {"wrong rank", {{"src", Tensor::zeros({3, 6, 8})}, {"r1i", Tensor::zeros({1, 2, 3, 4})}}, "the model takes"},
        {"values short of the shape", {{"src", shortValues}, {"r1i", Tensor::zeros({1, 2, 3, 4})}}, "143 values"},
    };
    // Each refusal has to name its reason. The wrong-rank case holds the same 144 values as a good
    // picture, so it is the list of dimensions that must be compared, not the element count.
    for (const auto& c : cases) {
        TensorMap outputs;
        std::string error;
        EXPECT_FALSE(model->predict(c.inputs, outputs, &error)) << c.name;
        EXPECT_THAT(error, ::testing::HasSubstr(c.reason)) << c.name;
    }
    // A name the model does not declare is no error: callers may pass one set of inputs to models
    // that differ in what they take.
    TensorMap withExtra = good;
    withExtra["downsample_ratio"] = Tensor::zeros({1});
    TensorMap outputs;
    EXPECT_TRUE(model->predict(withExtra, outputs));
}

TEST(ModelRuntime, BrokenOrMissingFilesGiveTypedErrors) {
    test::TempDir dir;
    const std::string valid = *readFile(fixtures / "recurrent_matte.onnx");
    // The stream is a temporary that closes at the end of its statement, so the bytes are on disk
    // before the path is returned. The table below calls this while it is being built, hence
    // before the first load.
    auto write = [&](const char* name, const std::string& bytes) {
        std::ofstream(dir.path() / name, std::ios::binary) << bytes;
        return dir.path() / name;
    };
    fs::create_directory(dir.path() / "folder.onnx");
    using Kind = ModelRuntimeError::Kind;
    struct Case {
        fs::path file;
        Kind kind;
        const char* detail;
    };
    const Case cases[] = {
        {dir.path() / "absent.onnx", Kind::missingFile, "no such file"},
        {dir.path() / "folder.onnx", Kind::unreadable, "not a regular file"},
        {write("empty.onnx", ""), Kind::badFormat, "empty"},
        {write("text.onnx", "this is not a model\n"), Kind::badFormat, "not a protobuf message"},
        {write("truncated.onnx", valid.substr(0, valid.size() / 2)), Kind::badFormat, "truncated"},
        // Backends size a weight by its dimensions: a short one would be read past its end.
        {fixtures / "mismatched_weights.onnx", Kind::badFormat, "less or more data than its size"},
        {fixtures / "zero_element_weights.onnx", Kind::badFormat, "less or more data than its size"},
        // Consistent, but a convolution divides by the weight's dimensions.
        {fixtures / "empty_convolution_weights.onnx", Kind::badFormat, "weight \"pha_w\" has no element"},
        {fixtures / "external_weights.onnx", Kind::badFormat, "outside the model file"},
        {fixtures / "dangling_input.onnx", Kind::badFormat, "reads \"nowhere\", which nothing produces"},
        {fixtures / "unknown_operator.onnx", Kind::unsupported, "VeltrinMystery"},
        // What the backend cannot survive: a division by a zero group, gigabytes on the
        // first frame from a resize, a declared input or the sizes the layers make.
        {fixtures / "zero_group_convolution.onnx", Kind::badFormat, "a Conv has the group 0"},
        {fixtures / "zero_group_transposed_convolution.onnx", Kind::badFormat, "a ConvTranspose has the group 0"},
        {fixtures / "huge_resize.onnx", Kind::badFormat, "a Resize scales a size by more than 16"},
        {fixtures / "huge_input.onnx", Kind::badFormat, "the input \"src\" declares an impossible size"},
        {fixtures / "resize_chain.onnx", Kind::badFormat, "MB of working memory"},
    };
    // A load that returns is a failure, and an exception of another type leaves the try block and
    // fails the test. The caught error must carry the path exactly as given, name the file in its
    // description, and return that same description from what().
    for (const auto& c : cases) {
        try {
            ModelRuntime::openCV()->load(c.file, ComputeUnits::cpuOnly);
            ADD_FAILURE() << c.file << " loaded";
        } catch (const ModelRuntimeError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.file << ": " << error.detail();
            EXPECT_EQ(error.file(), c.file);
            EXPECT_THAT(error.description(), ::testing::HasSubstr(c.file.filename().string()));
            EXPECT_THAT(error.detail(), ::testing::HasSubstr(c.detail)) << c.file;
            EXPECT_STREQ(error.what(), error.description().c_str());
        }
    }
}

TEST(ModelRuntime, EveryTruncationOrCorruptionOfAModelFailsCleanly) {
    // Cut or damaged files must end in a typed error (or a model that still describes
    // itself), never in a crash of the reader or the backend.
    test::TempDir dir;
    const std::string valid = *readFile(fixtures / "coefficient_grid.onnx");
    const fs::path file = dir.path() / "damaged.onnx";
    // Nothing is asserted about the outcome: a refused load, a false predict and a good run are
    // all accepted. A file that still loads is run once with zeros shaped by its own description,
    // since damage can also show up in the backend's first frame. Any other exception type escapes
    // and fails the test.
    auto attempt = [&](const std::string& bytes) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        try {
            auto model = ModelRuntime::openCV()->load(file, ComputeUnits::cpuOnly);
            TensorMap inputs;
            for (const auto& input : model->description().inputs) {
                inputs[input.name] = Tensor::zeros(input.shape);
            }
            TensorMap outputs;
            model->predict(inputs, outputs);
        } catch (const ModelRuntimeError&) {
        }
    };
    // Starts with the empty file. The steps of 13 and 11 bytes sample the file instead of trying
    // each position, which keeps the number of loads down.
    for (size_t length = 0; length < valid.size(); length += 13) attempt(valid.substr(0, length));
    for (size_t at = 0; at < valid.size(); at += 11) {
        std::string damaged = valid;
        // XOR with a nonzero value changes the byte whatever it was, for example 0x00 to 0x5a, so
        // no attempt repeats the valid file.
        damaged[at] = char(damaged[at] ^ 0x5a);
        attempt(damaged);
    }
    // A short run of the long sweep (bench/ModelMutationSweepBench.cpp) on the model whose
    // damaged sizes once stopped the backend with a division by zero.
    const test::ModelMutations mutations(*readFile(fixtures / "unbiased_convolution.onnx"));
    // The mutation is chosen by its number n, so a failing one can be picked out again by that
    // number.
    for (uint64_t n = 0; n < 600; ++n) attempt(mutations(n));
    // Every window, group and scale value set to what damaged files hold.
    const test::AttributeMutations attributes(*readFile(fixtures / "attribute_sweep.onnx"));
    ASSERT_EQ(attributes.count(), 11u * 6u + 2u * 9u);  // 11 window and group values, 2 scales
    for (size_t n = 0; n < attributes.count(); ++n) attempt(attributes(n));
    // Every name of the graph emptied or set to each other name, every item given twice or
    // left out, and the graph given twice.
    for (const char* model : {"unbiased_convolution.onnx", "attribute_sweep.onnx"}) {
        const test::NameMutations names(*readFile(fixtures / model));
        // Guards the loop below, which would pass without testing anything if no names were found
        // in the model.
        ASSERT_GT(names.count(), 20u) << model;
        for (size_t n = 0; n < names.count(); ++n) attempt(names(n));
    }
}

// Protobuf reads two graph fields of a model as one graph. A model whose second graph is
// harmless must not hide a first one that stops the backend (here a division by a zero
// group), nor declare its input "src" twice.
TEST(ModelRuntime, AGraphInSeveralPiecesIsCheckedWhole) {
    test::TempDir dir;
    const fs::path file = dir.path() / "two_graphs.onnx";
    // The bytes replace the file of the previous call. Both the kind and the detail are compared,
    // because a refusal for some other reason would not show that the two graphs were read
    // together.
    const auto expectRefused = [&](const std::string& bytes, const char* detail) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        try {
            ModelRuntime::openCV()->load(file, ComputeUnits::cpuOnly);
            ADD_FAILURE() << "loaded";
        } catch (const ModelRuntimeError& error) {
            EXPECT_EQ(error.kind(), ModelRuntimeError::Kind::badFormat) << error.detail();
            EXPECT_THAT(error.detail(), ::testing::HasSubstr(detail));
        }
    };
    const std::string hostile = *readFile(fixtures / "zero_group_transposed_convolution.onnx");
    const std::string valid = *readFile(fixtures / "unbiased_convolution.onnx");
    // With an empty second graph the first refusal below would come from the faulty graph alone
    // and prove nothing about merging.
    ASSERT_FALSE(test::graphOf(valid).empty());
    expectRefused(test::withSecondGraph(hostile, test::graphOf(valid)), "group 0");
    // The harmless graph given twice declares its input, weight and output twice.
    expectRefused(test::withSecondGraph(valid, test::graphOf(valid)), " are named ");
}

TEST(ModelRuntime, ComputeUnitsMapToTargetsAndFallBackToTheCPU) {
    struct Case {
        ComputeUnits units;
        bool openCL;
        ComputeTarget target;
        bool fellBack;
    };
    // The flag fellBack says that the request was not met, not merely that the CPU was chosen:
    // cpuOnly ends on the CPU without it. The neural engine request goes to the CPU even when
    // OpenCL is present, and counts as a fallback.
    const Case cases[] = {
        {ComputeUnits::cpuOnly, false, ComputeTarget::cpu, false},
        {ComputeUnits::cpuOnly, true, ComputeTarget::cpu, false},
        {ComputeUnits::cpuAndGPU, true, ComputeTarget::openCL, false},
        {ComputeUnits::cpuAndGPU, false, ComputeTarget::cpu, true},
        {ComputeUnits::all, true, ComputeTarget::openCL, false},
        {ComputeUnits::all, false, ComputeTarget::cpu, true},
        {ComputeUnits::cpuAndNeuralEngine, true, ComputeTarget::cpu, true},
        {ComputeUnits::cpuAndNeuralEngine, false, ComputeTarget::cpu, true},
    };
    for (const auto& c : cases) {
        const ComputePlan plan = planCompute(c.units, c.openCL);
        EXPECT_EQ(plan.target, c.target) << int(c.units) << " " << c.openCL;
        EXPECT_EQ(plan.fellBack, c.fellBack) << int(c.units) << " " << c.openCL;
    }

    std::vector<std::string> lines;
    // The sink holds a reference to lines, so it is taken out again right after the load and
    // before lines goes out of scope. ElementsAre with a single matcher demands exactly one line,
    // naming both the file and the processor.
    SystemLog::setSinkForTesting([&](const std::string& line) { lines.push_back(line); });
    auto model = ModelRuntime::openCV()->load(fixtures / "single_frame.onnx", ComputeUnits::cpuAndNeuralEngine);
    SystemLog::setSinkForTesting({});
    EXPECT_EQ(model->target(), ComputeTarget::cpu);
    EXPECT_THAT(lines, ::testing::ElementsAre(::testing::AllOf(::testing::HasSubstr("single_frame.onnx"),
                                                               ::testing::HasSubstr("running on CPU"))));
}

TEST(ModelRuntime, TensorsCountTheirElementsSafely) {
    // Dimensions below 1 are raised to 1, so 0 and -3 both become 1 and the tensor keeps at least
    // one value.
    EXPECT_EQ(Tensor::zeros({1, 0, -3, 4}).shape, (std::vector<int64_t>{1, 1, 1, 4}));
    EXPECT_EQ(Tensor::zeros({2, 3}).values.size(), 6u);
    EXPECT_TRUE(Tensor::zeros({2, 3}).isConsistent());
    EXPECT_FALSE((Tensor{{2, 3}, std::vector<float>(5)}).isConsistent());
    // An empty shape is inconsistent even with no values, so a default tensor cannot pass for a
    // filled one.
    EXPECT_FALSE((Tensor{{}, {}}).isConsistent());
    // The product would be 2 to the power 80, beyond 64 bits; the count gives 0 instead of a
    // wrapped number.
    EXPECT_EQ((Tensor{{int64_t(1) << 40, int64_t(1) << 40}, {}}).elementCount(), 0u);  // overflow
}

TEST(FakeModelRuntime, RecordsLoadsScriptsPredictionsAndFails) {
    test::FakeModelRuntime runtime;
    // Models are registered by file name alone, while the loads below use paths under /m.
    auto& entry = runtime.addModel("rvm720.onnx", test::FakeModelRuntime::describe({{"src", {1, 3, 2, 2}}},
                                                                                   {{"pha", {1, 1, 2, 2}}}));
    entry.failingUnits.insert(ComputeUnits::cpuAndNeuralEngine);
    // The script copies the first source value and the requested units into alpha, so the final
    // check shows both reached the model. The expected 1.0 is the numeric value of cpuAndGPU,
    // which ties this test to the order of that enum.
    entry.script = [](test::FakeModel& model, const TensorMap& in, TensorMap& out) {
        out["pha"] = Tensor{{1, 1, 2, 2}, {in.at("src").values[0], 0, 0, float(model.requestedUnits())}};
        return true;
    };
    runtime.addLoadError("broken.onnx", ModelRuntimeError::Kind::badFormat, "cut short");

    EXPECT_THROW(runtime.load("/m/rvm720.onnx", ComputeUnits::cpuAndNeuralEngine), ModelRuntimeError);
    EXPECT_THROW(runtime.load("/m/broken.onnx", ComputeUnits::cpuOnly), ModelRuntimeError);
    EXPECT_THROW(runtime.load("/m/other.onnx", ComputeUnits::cpuOnly), ModelRuntimeError);
    auto model = runtime.load("/m/rvm720.onnx", ComputeUnits::cpuAndGPU);
    // The three loads that threw are recorded too, so the successful one has index 3, yet it alone
    // appears in models().
    ASSERT_EQ(runtime.loads().size(), 4u);
    EXPECT_EQ(runtime.loads()[3].units, ComputeUnits::cpuAndGPU);

    TensorMap outputs;
    std::string error;
    EXPECT_FALSE(model->predict({}, outputs, &error));
    EXPECT_THAT(error, ::testing::HasSubstr("missing input"));
    Tensor src = Tensor::zeros({1, 3, 2, 2});
    src.values[0] = 0.25f;
    ASSERT_TRUE(model->predict({{"src", src}}, outputs));
    EXPECT_THAT(outputs.at("pha").values, ::testing::ElementsAre(0.25f, 0, 0, 1.0f));
    ASSERT_EQ(runtime.models().size(), 1u);
    // The refused call with the missing input counts as a prediction as well, hence 2.
    EXPECT_EQ(runtime.models()[0]->predictionCount(), 2);
    EXPECT_EQ(runtime.models()[0]->lastInputs().at("src").values[0], 0.25f);
}

}  // namespace
}  // namespace veltrin
