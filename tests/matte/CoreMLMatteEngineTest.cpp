/*
 * Drives the matte engine through its public calls and checks the mask, the log lines and the
 * recurrent state that come out. One test runs a real ONNX model on disk; the others register a
 * scripted model under the name "generic.onnx", build an engine on the shared runtime, and then
 * read back from that runtime what the engine fed the model. Registration comes before the engine
 * is built, because the model is loaded in the engine's constructor. Scripts hold references to
 * locals of the test, so a test changes the model's behaviour between calls by changing those
 * locals.
 */
#include "matte/CoreMLMatteEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "base/SystemLog.h"
#include "matte/HalfFloat.h"
#include "matte/support/FakeModelRuntime.h"
#include "matte/support/VeltrinTestSupport.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using test::FakeModel;
using test::FakeModelRuntime;
using test::frameOf;
using test::Pixel;

// One half has an exact half-float form: exponent field 14 less the bias 15 gives 2^-1, with a
// zero mantissa. Tests can therefore compare mask bits for equality and need no tolerance.
constexpr uint16_t halfPattern = 0x3800;  // 0.5

// By default there is one more state output than state inputs, so "r3o" has no input at its
// position. The file name has to equal the one addGenericModel registers.
MatteModelDescriptor descriptor(std::vector<std::string> stateIn = {"r1i", "r2i"},
                                std::vector<std::string> stateOut = {"r1o", "r2o", "r3o"}) {
    return {"generic.onnx", MatteModelKind::rvm, 8, "src", "pha", std::move(stateIn), std::move(stateOut)};
}

/// The log lines written while it lives.
struct EngineLogCapture {
    // The sink keeps a pointer to this object, so the capture must stay where it was made; its
    // mutex member already rules out copying. There is one sink for the process, so two captures
    // must not overlap: the later one takes all lines, and the end of either clears the sink.
    EngineLogCapture() {
        SystemLog::setSinkForTesting([this](const std::string& line) {
            std::lock_guard guard(lock);
            lines.push_back(line);
        });
    }
    // Runs before the members are destroyed, so the sink is dropped while the mutex and the vector
    // still exist.
    ~EngineLogCapture() { SystemLog::setSinkForTesting({}); }
    // Empties the list as it returns it, so each check sees just the lines written since the
    // previous take.
    std::vector<std::string> take() {
        std::lock_guard guard(lock);
        return std::exchange(lines, {});
    }
    std::mutex lock;
    std::vector<std::string> lines;
};

/// A fake model: "src" [1,3,8,8] and two states in; "pha" of the given shape and three
/// state outputs out.
FakeModelRuntime::Entry& addGenericModel(FakeModelRuntime& runtime, std::vector<int64_t> alphaShape = {1, 1, 6, 10}) {
    // The returned entry is still open to change: tests set its script or edit its description
    // before they make an engine. The default matte is 6 rows of 10, unlike the 8×8 input, so a
    // mask sized from the input would show.
    return runtime.addModel("generic.onnx",
                            FakeModelRuntime::describe({{"src", {1, 3, 8, 8}}, {"r1i", {1, 2, 2, 2}}, {"r2i", {1, 1, 1, 3}}},
                                                       {{"pha", alphaShape}, {"r1o", {1, 2, 2, 2}}, {"r2o", {1, 1, 1, 3}},
                                                        {"r3o", {1, 1, 1, 1}}}));
}

Tensor filledMask(std::vector<int64_t> shape, float value) {
    Tensor tensor = Tensor::zeros(std::move(shape));
    std::fill(tensor.values.begin(), tensor.values.end(), value);
    return tensor;
}

// The caller keeps its share of the runtime, which is how a test reaches the loaded model and its
// last inputs afterwards.
CoreMLMatteEngine makeEngine(const std::shared_ptr<FakeModelRuntime>& runtime) {
    return CoreMLMatteEngine(descriptor(), "/models/generic.onnx", {runtime, std::make_shared<ManualClock>(), ComputeUnits::all});
}

TEST(CoreMLMatteEngine, RunsARealModelOnTheStretchedFrame) {
    MatteModelDescriptor real{"recurrent_matte.onnx", MatteModelKind::rvm, 8, "src", "pha",
                              {"r1i", "r2i", "r3i", "r4i"}, {"r1o", "r2o", "r3o", "r4o"}};
    CoreMLMatteEngine engine(real, fs::path(VELTRIN_TEST_FIXTURES) / "models" / "recurrent_matte.onnx");
    EXPECT_EQ(engine.displayName(), "recurrent_matte.onnx");
    EXPECT_EQ(engine.inputWidth(), 8);
    // Left half red, right half blue, twice as wide as the model's square: stretched, the
    // picture keeps one colour per half.
    const auto frame = frameOf(16, 6, [](int x, int) { return x < 8 ? Pixel{0, 0, 255} : Pixel{255, 0, 0}; });
    auto sigmoid = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    for (int round = 0; round < 3; ++round) {  // the state goes round without upsetting the model
        const auto result = engine.makeMatte(frame);
        ASSERT_TRUE(result);
        const PixelBuffer& mask = *result->mask;
        ASSERT_EQ(mask.format(), PixelFormat::oneComponent16Half);
        ASSERT_EQ(mask.width(), 8);
        ASSERT_EQ(mask.height(), 8);
        for (int y = 0; y < 8; ++y) {
            // Columns 1 and 6 lie well inside the two halves, so resampling at the colour edge
            // cannot touch them. The expected values are about 0.646 for red and 0.750 for blue;
            // half floats in this range are about 0.0005 apart, within the tolerance.
            EXPECT_NEAR(floatFromHalf(mask.rowAs<uint16_t>(y)[1]), sigmoid(0.5 + 0.1), 1e-3);
            EXPECT_NEAR(floatFromHalf(mask.rowAs<uint16_t>(y)[6]), sigmoid(1.0 + 0.1), 1e-3);
        }
    }
}

// State outputs feed the inputs of the same position; an output without a partner is
// ignored, and a missing one leaves its state as it was.
TEST(CoreMLMatteEngine, FeedsTheStateBackByPosition) {
    auto runtime = std::make_shared<FakeModelRuntime>();
    int frame = 0;
    addGenericModel(*runtime).script = [&frame](FakeModel&, const TensorMap& in, TensorMap& out) {
        ++frame;
        out["pha"] = filledMask({1, 1, 6, 10}, 0.5f);
        Tensor next = in.at("r1i");
        for (float& v : next.values) v += 1.0f;
        out["r1o"] = next;
        // Written on the first prediction only, so the later ones show that "r2i" keeps 5 when its
        // output is absent.
        if (frame == 1) out["r2o"] = filledMask({1, 1, 1, 3}, 5.0f);
        out["r3o"] = filledMask({1, 1, 1, 1}, 9.0f);
        return true;
    };
    auto engine = makeEngine(runtime);
    const auto picture = frameOf(8, 8, test::pattern);
    std::vector<std::pair<float, float>> seen;  // r1i, r2i at each prediction
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(engine.makeMatte(picture));
        const auto inputs = runtime->models().back()->lastInputs();
        // The three are "src", "r1i" and "r2i".
        EXPECT_EQ(inputs.size(), 3u);  // no stray "r3i"
        seen.emplace_back(inputs.at("r1i").values[0], inputs.at("r2i").values[2]);
    }
    // Without the reset the next prediction would see {3, 5}. The script's own counter runs on to
    // 4, so "r2o" is not written again.
    engine.reset();
    ASSERT_TRUE(engine.makeMatte(picture));
    const auto inputs = runtime->models().back()->lastInputs();
    seen.emplace_back(inputs.at("r1i").values[0], inputs.at("r2i").values[2]);
    // Prediction 1 sees zeros and returns 1 and 5; prediction 2 sees {1, 5} and returns 2 with no
    // "r2o"; prediction 3 sees {2, 5}; after the reset both are zero again.
    EXPECT_EQ(seen, (std::vector<std::pair<float, float>>{{0, 0}, {1, 5}, {2, 5}, {0, 0}}));
}

TEST(CoreMLMatteEngine, ConvertsOnlyAMatteOfTheMaskSize) {
    auto runtime = std::make_shared<FakeModelRuntime>();
    std::vector<int64_t> shape;
    // The shape is captured by reference, so each assignment below changes what the same loaded
    // model returns on its next prediction, whatever the description declares.
    addGenericModel(*runtime, {1, 1, 288, 512}).script = [&shape](FakeModel&, const TensorMap& in, TensorMap& out) {
        out["pha"] = filledMask(shape, 0.5f);
        Tensor next = in.at("r1i");
        for (float& v : next.values) v += 1.0f;
        out["r1o"] = next;
        return true;
    };
    EngineLogCapture log;
    auto engine = makeEngine(runtime);
    const auto picture = frameOf(8, 8, test::pattern);

    shape = {1, 1, 288, 512};
    const auto result = engine.makeMatte(picture);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->mask->width(), 512);
    EXPECT_EQ(result->mask->height(), 288);
    // The last pixel of the last row shows that the conversion reached the end of the mask.
    EXPECT_EQ(result->mask->rowAs<uint16_t>(287)[511], halfPattern);

    // The same number of values with the channel axis last: a matching element count is not
    // enough, the axes must be in order too.
    shape = {1, 288, 512, 1};
    EXPECT_FALSE(engine.makeMatte(picture));
    EXPECT_EQ(log.take(), std::vector<std::string>{"Veltrin: shape output [1, 288, 512, 1] không khớp 512x288."});
    shape = {512};
    EXPECT_FALSE(engine.makeMatte(picture));
    EXPECT_TRUE(log.take().empty());
    // The state went round on every successful prediction, the failed conversions included.
    ASSERT_TRUE(engine.makeMatte(frameOf(8, 8, test::pattern)) == std::nullopt);
    // Three predictions ran before this one and each added 1, though only the first gave a mask.
    EXPECT_EQ(runtime->models().back()->lastInputs().at("r1i").values[0], 3.0f);
}

TEST(CoreMLMatteEngine, EachFailingStepGivesNothingWithItsLine) {
    auto runtime = std::make_shared<FakeModelRuntime>();
    bool fail = false, dropAlpha = false;
    auto& entry = addGenericModel(*runtime);
    entry.script = [&](FakeModel&, const TensorMap& in, TensorMap& out) {
        if (fail) return false;
        if (!dropAlpha) out["pha"] = filledMask({1, 1, 6, 10}, 0.5f);
        out["r1o"] = filledMask({1, 2, 2, 2}, in.at("r1i").values[0] + 1.0f);
        return true;
    };
    EngineLogCapture log;
    auto engine = makeEngine(runtime);
    const auto picture = frameOf(8, 8, test::pattern);
    // Reads what the latest prediction was fed, not what it returned.
    auto stateSeen = [&] { return runtime->models().back()->lastInputs().at("r1i").values[0]; };

    fail = true;
    EXPECT_FALSE(engine.makeMatte(picture));
    EXPECT_EQ(log.take(), std::vector<std::string>{"Veltrin: prediction lỗi: scripted failure"});
    fail = false;
    ASSERT_TRUE(engine.makeMatte(picture));
    EXPECT_EQ(stateSeen(), 0.0f);  // the failed prediction fed nothing back

    // The prediction itself succeeds here; the failure comes afterwards, when the engine looks up
    // the matte by name.
    dropAlpha = true;
    EXPECT_FALSE(engine.makeMatte(picture));
    EXPECT_EQ(log.take(), std::vector<std::string>{"Veltrin: không thấy output 'pha'."});

    const auto notBGRA = PixelBuffer::create(8, 8, PixelFormat::oneComponent8);
    EXPECT_FALSE(engine.makeMatte(notBGRA));
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the error's own text free.
    EXPECT_EQ(lines[0].rfind("Veltrin: dựng feature provider lỗi: ", 0), 0u);

    // An element type the conversion does not know.
    auto integerRuntime = std::make_shared<FakeModelRuntime>();
    auto& integer = addGenericModel(*integerRuntime);
    // Only the declared type changes, and it must change before the engine below loads the model.
    // The script still fills its tensor as the other tests do.
    integer.description.outputs[0].elementType = TensorElementType::int64;
    integer.script = [](FakeModel&, const TensorMap&, TensorMap& out) {
        out["pha"] = filledMask({1, 1, 6, 10}, 1.0f);
        return true;
    };
    auto integerEngine = makeEngine(integerRuntime);
    EXPECT_FALSE(integerEngine.makeMatte(picture));
    EXPECT_EQ(log.take(), std::vector<std::string>{"Veltrin: kiểu dữ liệu output chưa hỗ trợ."});
}

// State arrays are made from the declared shapes, so a dimension left open has nothing to
// make them with; such a model is refused when it loads.
TEST(CoreMLMatteEngine, RefusesModelsWithOpenOrMissingInputs) {
    // In order: an open state dimension, an open batch dimension on "src", no input called "src",
    // one colour plane where three are needed, and three axes where four are needed.
    const std::vector<ModelDescription> refused{
        FakeModelRuntime::describe({{"src", {1, 3, 8, 8}}, {"r1i", {1, -1, 2, 2}}}, {{"pha", {1, 1, 8, 8}}}),
        FakeModelRuntime::describe({{"src", {-1, 3, 8, 8}}}, {{"pha", {1, 1, 8, 8}}}),
        FakeModelRuntime::describe({{"image", {1, 3, 8, 8}}}, {{"pha", {1, 1, 8, 8}}}),
        FakeModelRuntime::describe({{"src", {1, 1, 8, 8}}}, {{"pha", {1, 1, 8, 8}}}),
        FakeModelRuntime::describe({{"src", {3, 8, 8}}}, {{"pha", {1, 1, 8, 8}}}),
    };
    for (const auto& description : refused) {
        auto runtime = std::make_shared<FakeModelRuntime>();
        runtime->addModel("generic.onnx", description);
        try {
            // The constructor must throw, so the next line is reached only if the model was
            // accepted. An exception of another type passes the handler and fails the test too.
            makeEngine(runtime);
            ADD_FAILURE() << "accepted";
        } catch (const ModelRuntimeError& error) {
            EXPECT_EQ(error.kind(), ModelRuntimeError::Kind::unsupported);
        }
    }
}

TEST(CoreMLMatteEngine, CleansTheMatteOnlyWhenTheFilterIsOn) {
    auto runtime = std::make_shared<FakeModelRuntime>();
    addGenericModel(*runtime).script = [](FakeModel&, const TensorMap&, TensorMap& out) {
        // A seed at the top left with its blob, and a loose blob at the right edge.
        Tensor pha = filledMask({1, 1, 6, 10}, 0.0f);
        pha.values[0] = 0.9f;
        pha.values[1] = 0.5f;
        // Index 9 is the last column of row 0, as a row holds 10 values. It has the same 0.5 as
        // the pixel beside the seed, so only its lack of a connection to the 0.9 tells them apart.
        pha.values[9] = 0.5f;
        out["pha"] = std::move(pha);
        return true;
    };
    auto engine = makeEngine(runtime);
    const auto picture = frameOf(8, 8, test::pattern);
    EXPECT_FALSE(engine.coreFilterEnabled());
    auto result = engine.makeMatte(picture);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->mask->rowAs<uint16_t>(0)[9], halfPattern);
    // Takes effect on the next matte of the same engine, with no reload.
    engine.setCoreFilterEnabled(true);
    result = engine.makeMatte(picture);
    ASSERT_TRUE(result);
    // The pixel joined to the seed keeps its 0.5 exactly: the filter removes loose blobs and does
    // not raise what it keeps.
    EXPECT_EQ(result->mask->rowAs<uint16_t>(0)[1], halfPattern);
    EXPECT_EQ(result->mask->rowAs<uint16_t>(0)[9], 0);
}

}  // namespace
}  // namespace veltrin
