#pragma once
// Six scripted MatAnyone 2 models on the FakeModelRuntime, at a 16 × 32 working size with
// a 1 × 2 feature map and a sensory dimension of 2, in a temporary model folder (manifest
// plus empty model files). Every run is logged with its inputs; the outputs follow a few
// knobs, so tests can work out each value by hand:
//   encoder      "pix_feat" = the frame's first value everywhere; "key" = `key`; shrinkage,
//                selection 1; "f16" … "f1" zeros
//   maskencoder  "mask_value" = `maskValue`; "new_sensory" = sensory + 1
//   objsummary   "obj_summaries" = ones
//   uncert       "prob" = `prob`
//   readout      "memory_readout" = "pixel"
//   decoder      "logits" = `logits` (repeated over the frame); "new_sensory" = sensory + 10
// `tamper[model]` may change a model's outputs after the script, `failing` makes a model's
// prediction fail.

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "matte/matanyone/MatAnyoneCoreML.h"
#include "matte/support/FakeModelRuntime.h"
#include "support/TempDir.h"

namespace veltrin::test {

class FakeMatAnyone {
public:
    static constexpr int H = 32, W = 16, h = 2, w = 1, S = 2;

    std::vector<std::string> calls;                    ///< model names in run order
    std::map<std::string, std::vector<TensorMap>> inputsOf;  ///< every run's inputs by model
    float key = 0.0f;
    float maskValue = 1.0f;
    float prob = 0.5f;
    std::vector<float> logits{0.25f};
    std::map<std::string, std::function<void(TensorMap&)>> tamper;
    std::set<std::string> failing;

    FakeMatAnyone() {
        const std::vector<int64_t> image{1, 3, H, W}, mask{1, 1, H, W}, pixFeat{1, 2, h, w},
            sensory{1, 1, S, h, w}, planes{1, S, h, w}, obj{1, 1, 1, 16, S + 1}, scale{1, 1, 1, 1};
        add("encoder", {{"image", image}},
            {{"pix_feat", pixFeat}, {"key", {1, 64, h, w}}, {"shrinkage", {1, 1, h, w}}, {"selection", {1, 64, h, w}},
             {"f16", scale}, {"f8", scale}, {"f4", scale}, {"f2", scale}, {"f1", scale}},
            [this](const TensorMap& in, TensorMap& out) {
                fill(out, "pix_feat", in.at("image").values[0]);
                fill(out, "key", key);
                fill(out, "shrinkage", 1.0f);
                fill(out, "selection", 1.0f);
            });
        add("maskencoder", {{"image", image}, {"pix_feat", pixFeat}, {"sensory", sensory}, {"masks", mask}},
            {{"mask_value", planes}, {"new_sensory", sensory}}, [this](const TensorMap& in, TensorMap& out) {
                fill(out, "mask_value", maskValue);
                shifted(in, out, 1.0f);
            });
        add("objsummary", {{"masks", mask}, {"mask_value", planes}}, {{"obj_summaries", obj}},
            [](const TensorMap&, TensorMap& out) { fill(out, "obj_summaries", 1.0f); });
        add("uncert", {{"last_pix_feat", pixFeat}, {"pix_feat", pixFeat}, {"last_mask", mask}, {"mem_val_diff", planes}},
            {{"prob", {1, 1, h, w}}}, [this](const TensorMap&, TensorMap& out) { fill(out, "prob", prob); });
        add("readout",
            {{"pix_feat", pixFeat}, {"pixel", sensory}, {"sensory", sensory}, {"last_mask", mask}, {"obj_memory", obj}},
            {{"memory_readout", sensory}},
            [](const TensorMap& in, TensorMap& out) { out["memory_readout"].values = in.at("pixel").values; });
        add("decoder",
            {{"f16", scale}, {"f8", scale}, {"f4", scale}, {"f2", scale}, {"f1", scale},
             {"memory_readout", sensory}, {"sensory", sensory}},
            {{"logits", mask}, {"new_sensory", sensory}}, [this](const TensorMap& in, TensorMap& out) {
                auto& values = out["logits"].values;
                for (size_t i = 0; i < values.size(); ++i) values[i] = logits[i % logits.size()];
                shifted(in, out, 10.0f);
            });
        writeManifest(R"({"working_h": 32, "working_w": 16, "models": [{"name": "encoder"}, {"name": "maskencoder"},
            {"name": "objsummary"}, {"name": "uncert"}, {"name": "readout"}, {"name": "decoder"}]})");
    }

    const std::filesystem::path& folder() const { return m_dir.path(); }
    const std::shared_ptr<FakeModelRuntime>& runtime() const { return m_runtime; }

    void writeManifest(const std::string& text) const {
        std::ofstream(m_dir.path() / "manifest.json") << text;
    }

    std::shared_ptr<MatAnyoneCoreML> runner() {
        return std::make_shared<MatAnyoneCoreML>(m_dir.path(), ComputeUnits::cpuOnly,
                                                 std::map<std::string, ComputeUnits, std::less<>>{}, m_runtime);
    }

    /// A frame [1, 3, H, W] whose every value is `value`.
    static MatAnyoneCoreML::Tensor frame(float value = 0.5f) {
        return {std::vector<float>(size_t(3 * H * W), value), {1, 3, H, W}};
    }

    /// The calls since the last look, which are then forgotten.
    std::vector<std::string> takeCalls() { return std::exchange(calls, {}); }

private:
    using Shapes = std::vector<std::pair<std::string, std::vector<int64_t>>>;

    static void fill(TensorMap& out, const std::string& name, float value) {
        std::fill(out[name].values.begin(), out[name].values.end(), value);
    }
    static void shifted(const TensorMap& in, TensorMap& out, float by) {
        auto& values = out["new_sensory"].values;
        values = in.at("sensory").values;
        for (float& v : values) v += by;
    }

    void add(const std::string& name, const Shapes& inputs, const Shapes& outputs,
             std::function<void(const TensorMap&, TensorMap&)> body) {
        std::ofstream(m_dir.path() / (name + ".onnx")) << "fake";
        auto& entry = m_runtime->addModel(name + ".onnx", FakeModelRuntime::describe(inputs, outputs));
        entry.script = [this, name, body, outputs](FakeModel&, const TensorMap& in, TensorMap& out) {
            calls.push_back(name);
            inputsOf[name].push_back(in);
            if (failing.contains(name)) return false;
            for (const auto& [output, shape] : outputs) out[output] = Tensor::zeros(shape);
            body(in, out);
            if (auto it = tamper.find(name); it != tamper.end()) it->second(out);
            return true;
        };
    }

    TempDir m_dir;
    std::shared_ptr<FakeModelRuntime> m_runtime = std::make_shared<FakeModelRuntime>();
};

}  // namespace veltrin::test
