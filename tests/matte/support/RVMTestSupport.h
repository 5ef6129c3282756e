#pragma once
// Shared by the RVM engine's tests: fake recurrent models for FakeModelRuntime whose
// prediction time depends on the compute units they were loaded with (on a ManualClock),
// a small variant table, and a rig with redirected folders, a clean environment and the
// developer log captured.

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "matte/RVMEngine.h"
#include "matte/support/AssistTestSupport.h"
#include "matte/support/FakeModelRuntime.h"
#include "matte/support/VeltrinTestSupport.h"
#include "support/LogCapture.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace veltrin::test {

/// The engine's variables unset; assists off unless a test turns them on.
struct CleanRVMEnvironment {
    CleanVeltrinEnvironment veltrin;
    QuietAssistEnvironment assist;
    ScopedEnvironment units{"VELTRIN_UNITS", nullptr};
    ScopedEnvironment rvm{"VELTRIN_RVM", nullptr};
    ScopedEnvironment fuse{"VELTRIN_FUSE", "rvm"};
    ScopedEnvironment rvmVeltrin{"VELTRIN_RVMVELTRIN", nullptr};
    ScopedEnvironment rvmVeltrinUnits{"VELTRIN_RVMVELTRIN_UNITS", nullptr};
    ScopedEnvironment visionFill{"VELTRIN_VISION_FILL", nullptr};
};

using StateShapes = std::vector<std::vector<int64_t>>;
inline const StateShapes familyStates{{1, 2, 3, 4}, {1, 2, 2, 2}, {1, 1, 2, 2}, {1, 1, 1, 1}};

/// "src" [1,3,h,w] and the four states in, "pha" [1,1,h,w] and the four states out.
inline ModelDescription rvmModel(int width, int height, const StateShapes& states = familyStates) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> inputs{{"src", {1, 3, height, width}}};
    std::vector<std::pair<std::string, std::vector<int64_t>>> outputs{{"pha", {1, 1, height, width}}};
    for (size_t k = 0; k < states.size(); ++k) {
        inputs.push_back({RVMEngine::stateInputs[k], states[k]});
        outputs.push_back({RVMEngine::stateOutputs[k], states[k]});
    }
    return FakeModelRuntime::describe(inputs, outputs);
}

/// How a fake RVM prediction behaves: its time per compute units (ms on the manual
/// clock), the matte it answers, and whether it fails.
struct RVMBehaviour {
    std::shared_ptr<ManualClock> clock;
    std::map<ComputeUnits, double> milliseconds;  ///< units not listed take 0 ms
    std::set<ComputeUnits> failing;               ///< predictions with these units fail
    std::function<float(int x, int y)> alpha = [](int, int) { return 0.75f; };
    bool answersMatte = true;
};

/// pha from the behaviour's alpha; state k out = state k in + 1.
inline FakeScript rvmScript(std::shared_ptr<RVMBehaviour> behaviour) {
    return [behaviour](FakeModel& model, const TensorMap& in, TensorMap& out) {
        const ComputeUnits units = model.requestedUnits();
        if (auto time = behaviour->milliseconds.find(units); time != behaviour->milliseconds.end() && behaviour->clock) {
            behaviour->clock->advance(time->second / 1000.0);
        }
        if (behaviour->failing.contains(units)) return false;
        if (behaviour->answersMatte) {
            const auto& pha = *model.description().output("pha");
            Tensor& tensor = out["pha"];
            tensor.shape = pha.shape;
            const int h = int(pha.shape[2]);
            const int w = int(pha.shape[3]);
            tensor.values.resize(size_t(w) * size_t(h));
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) tensor.values[size_t(y) * w + x] = behaviour->alpha(x, y);
            }
        }
        for (size_t k = 0; k < RVMEngine::stateInputs.size(); ++k) {
            auto state = in.find(RVMEngine::stateInputs[k]);
            if (state == in.end()) continue;
            Tensor next = state->second;
            for (float& v : next.values) v += 1.0f;
            out[RVMEngine::stateOutputs[k]] = std::move(next);
        }
        return true;
    };
}

/// Variants small enough for quick tests, with the default names.
inline std::vector<RVMEngine::VariantSpec> smallVariants() { return {{"rvm1080", 48, 27}, {"rvm720", 32, 18}}; }
inline RVMEngine::VariantSpec smallQuality() { return {"rvm_rn720", 32, 18}; }

inline const std::set<ComputeUnits> everyUnit{ComputeUnits::cpuOnly, ComputeUnits::cpuAndGPU,
                                              ComputeUnits::cpuAndNeuralEngine};

/// Folders redirected, environment clean, log captured, a manual clock and a fake runtime.
struct RVMRig {
    CleanRVMEnvironment clean;
    PathsRedirect paths;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
    std::shared_ptr<FakeModelRuntime> runtime = std::make_shared<FakeModelRuntime>();
    std::shared_ptr<RVMBehaviour> behaviour = std::make_shared<RVMBehaviour>();
    std::set<std::string> files;  ///< model names that "exist"

    RVMRig() {
        behaviour->clock = clock;
        RVMEngine::clearReportLinesForTesting();
    }

    /// Registers a fake model under `name` with the rig's behaviour and makes it "exist".
    FakeModelRuntime::Entry& add(const std::string& name, int width, int height, const StateShapes& states = familyStates) {
        files.insert(name);
        auto& entry = runtime->addModel(name + ".onnx", rvmModel(width, height, states));
        entry.script = rvmScript(behaviour);
        return entry;
    }

    RVMEngine::Options options(int slot = 0) const {
        RVMEngine::Options options;
        options.slot = slot;
        options.runtime = runtime;
        options.clock = clock;
        options.variants = smallVariants();
        options.quality = smallQuality();
        options.offeredUnits = everyUnit;
        options.modelFile = [files = files](const std::string& name) -> std::optional<std::filesystem::path> {
            if (!files.contains(name)) return std::nullopt;
            return std::filesystem::path("/models") / (name + ".onnx");
        };
        return options;
    }

    size_t logLinesContaining(const std::string& text) const { return m_log.linesContaining(text); }

private:
    LogCapture m_log;
};

/// Real runtime options that load the committed tiny fixture (64 × 36) as the one variant
/// "rvm720", on the CPU.
inline RVMEngine::Options tinyFixtureOptions() {
    RVMEngine::Options options;
    options.runtime = ModelRuntime::openCV();
    options.variants = std::vector<RVMEngine::VariantSpec>{{"rvm720", 64, 36}};
    options.offeredUnits = std::set<ComputeUnits>{ComputeUnits::cpuOnly};
    options.modelFile = [](const std::string&) -> std::optional<std::filesystem::path> {
        return std::filesystem::path(VELTRIN_TEST_FIXTURES) / "models" / "rvm_fixture_tiny.onnx";
    };
    return options;
}

/// A uniform BGRA frame.
inline PixelBufferRef greyFrame(int width, int height, uint8_t value = 128) {
    return frameOf(width, height, [value](int, int) { return Pixel{value, value, value}; });
}

}  // namespace veltrin::test
