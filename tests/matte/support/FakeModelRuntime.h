#pragma once
// A scripted ModelRuntime for engine tests: no model files, no backend.
//
// Register what a path loads as (a description and a script that fills the outputs), or
// make it fail; every load is recorded with its compute units and returns a new FakeModel,
// so a test can look at each model an engine loaded and at the inputs it was fed.
//
//   FakeModelRuntime runtime;
//   auto& rvm = runtime.addModel("rvm720.onnx", FakeModelRuntime::describe(
//       {{"src", {1, 3, 720, 1280}}, {"r1i", {1, 16, 144, 256}}},
//       {{"pha", {1, 1, 720, 1280}}, {"r1o", {1, 16, 144, 256}}}));
//   rvm.script = [](FakeModel&, const TensorMap& in, TensorMap& out) { ...; return true; };
//   rvm.failingUnits.insert(ComputeUnits::cpuAndNeuralEngine);

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "matte/ModelRuntime.h"

namespace veltrin::test {

class FakeModel;

/// Fills `outputs` for one prediction; false makes the prediction fail.
using FakeScript = std::function<bool(FakeModel& model, const TensorMap& inputs, TensorMap& outputs)>;

class FakeModel final : public LoadedModel {
public:
    FakeModel(std::filesystem::path file, ModelDescription description, ComputeUnits units, ComputeTarget target,
              FakeScript script)
        : m_file(std::move(file)), m_description(std::move(description)), m_units(units), m_target(target),
          m_script(std::move(script)) {}

    const ModelDescription& description() const override { return m_description; }
    ComputeUnits requestedUnits() const override { return m_units; }
    ComputeTarget target() const override { return m_target; }
    const std::filesystem::path& file() const { return m_file; }

    /// Checks the inputs as the real runtime does, keeps a copy of them, then runs the
    /// script (by default: zeros of every output's declared shape).
    bool predict(const TensorMap& inputs, TensorMap& outputs, std::string* error) override {
        std::lock_guard guard(m_lock);
        ++m_predictions;
        if (!m_description.accepts(inputs, error)) return false;
        m_lastInputs = inputs;
        if (m_script ? m_script(*this, inputs, outputs) : fillZeros(outputs)) return true;
        if (error) *error = "scripted failure";
        return false;
    }

    int predictionCount() const {
        std::lock_guard guard(m_lock);
        return m_predictions;
    }
    TensorMap lastInputs() const {
        std::lock_guard guard(m_lock);
        return m_lastInputs;
    }

private:
    bool fillZeros(TensorMap& outputs) const {
        for (const auto& output : m_description.outputs) outputs[output.name] = Tensor::zeros(output.shape);
        return true;
    }

    const std::filesystem::path m_file;
    const ModelDescription m_description;
    const ComputeUnits m_units;
    const ComputeTarget m_target;
    const FakeScript m_script;
    mutable std::mutex m_lock;
    int m_predictions = 0;
    TensorMap m_lastInputs;
};

class FakeModelRuntime final : public ModelRuntime {
public:
    struct Entry {
        ModelDescription description;
        FakeScript script;                          ///< empty: zero outputs
        std::set<ComputeUnits> failingUnits;        ///< loads with these units throw `unsupported`
        ComputeTarget target = ComputeTarget::cpu;  ///< what loaded models report
    };
    struct Load {
        std::filesystem::path file;
        ComputeUnits units;
    };

    /// A description from (name, shape) lists, every tensor float32.
    static ModelDescription describe(
        const std::vector<std::pair<std::string, std::vector<int64_t>>>& inputs,
        const std::vector<std::pair<std::string, std::vector<int64_t>>>& outputs) {
        ModelDescription description;
        for (const auto& [name, shape] : inputs) description.inputs.push_back({name, TensorElementType::float32, shape});
        for (const auto& [name, shape] : outputs) description.outputs.push_back({name, TensorElementType::float32, shape});
        return description;
    }

    /// What a path loads as, matched by its file name (so any folder works). The reference
    /// stays valid while the runtime lives; change it before the engine loads.
    Entry& addModel(const std::string& fileName, ModelDescription description) {
        std::lock_guard guard(m_lock);
        auto& entry = m_entries[fileName];
        entry.description = std::move(description);
        return entry;
    }

    /// Loads of this file name throw the given error.
    void addLoadError(const std::string& fileName, ModelRuntimeError::Kind kind, std::string detail) {
        std::lock_guard guard(m_lock);
        m_errors[fileName] = {kind, std::move(detail)};
    }

    std::shared_ptr<LoadedModel> load(const std::filesystem::path& file, ComputeUnits units) override {
        std::lock_guard guard(m_lock);
        m_loads.push_back({file, units});
        const std::string name = file.filename().string();
        if (auto error = m_errors.find(name); error != m_errors.end()) {
            throw ModelRuntimeError(error->second.first, file, error->second.second);
        }
        auto entry = m_entries.find(name);
        if (entry == m_entries.end()) {
            throw ModelRuntimeError(ModelRuntimeError::Kind::missingFile, file, "no such file");
        }
        if (entry->second.failingUnits.contains(units)) {
            throw ModelRuntimeError(ModelRuntimeError::Kind::unsupported, file, "scripted load failure");
        }
        auto model = std::make_shared<FakeModel>(file, entry->second.description, units, entry->second.target,
                                                 entry->second.script);
        m_models.push_back(model);
        return model;
    }

    std::vector<Load> loads() const {
        std::lock_guard guard(m_lock);
        return m_loads;
    }
    /// Every model handed out, in load order.
    std::vector<std::shared_ptr<FakeModel>> models() const {
        std::lock_guard guard(m_lock);
        return m_models;
    }

private:
    mutable std::mutex m_lock;
    std::map<std::string, Entry> m_entries;
    std::map<std::string, std::pair<ModelRuntimeError::Kind, std::string>> m_errors;
    std::vector<Load> m_loads;
    std::vector<std::shared_ptr<FakeModel>> m_models;
};

}  // namespace veltrin::test
