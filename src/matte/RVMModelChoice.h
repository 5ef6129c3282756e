#pragma once
// How an RVM engine picks its models when it is created: which variants of which family,
// and for each model the compute units, by measuring the candidates (two warm-up and five
// timed predictions, the median counts). The Neural Engine wins within 15 %; a slot above 0
// skips units the earlier slots hold and refuses a model slower than 70 ms. The choice is
// cached in the user defaults per model and slot and trusted on later starts.
//
// A model must have the engine's contract, or it is refused with a clear error: "src" of
// the table's size, state inputs of fixed, non-zero size, the same state shapes across one
// family, and no input the engine cannot feed. A measured time that is not finite never
// wins and is never cached.
//
// Runs on the creating thread only; touches nothing shared but the user defaults and the
// engine's report lines.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "matte/ModelRuntime.h"
#include "matte/RVMEngine.h"

namespace veltrin {

class UserDefaults;

class RVMModelChoice {
public:
    struct Setup {
        std::shared_ptr<ModelRuntime> runtime;
        std::shared_ptr<Clock> clock;
        UserDefaults* defaults = nullptr;
        std::vector<RVMEngine::VariantSpec> variants;
        RVMEngine::VariantSpec quality;
        std::set<ComputeUnits> offered;
        std::function<std::optional<std::filesystem::path>(const std::string&)> modelFile;
        int slot = 0;
    };

    struct Variant {
        RVMEngine::VariantSpec spec;
        std::shared_ptr<LoadedModel> model;
    };

    struct Result {
        std::vector<Variant> variants;  ///< largest first, never empty
        std::string familyName;
        ComputeUnits units = ComputeUnits::cpuAndNeuralEngine;
        std::string unitsLabel;
    };

    /// One model with its measured median time and the units it was loaded with.
    struct Measured {
        std::shared_ptr<LoadedModel> model;
        double milliseconds = 0;
        ComputeUnits units = ComputeUnits::cpuOnly;
    };

    explicit RVMModelChoice(Setup setup);

    /// Chooses and loads the variants. Throws RVMError or ModelRuntimeError.
    Result choose(std::optional<ComputeUnits> forceUnits);

    /// The compute units of one model, measured or cached. Throws RVMError, or
    /// ModelRuntimeError for forced units that fail and for a model without the contract.
    Measured loadFastest(const std::filesystem::path& file, const RVMEngine::VariantSpec& spec);
    /// Median of five timed predictions on a black picture; +∞ when one fails.
    double benchmark(LoadedModel& model, const RVMEngine::VariantSpec& spec);
    /// The units measured for a model in this slot, in order.
    std::vector<ComputeUnits> candidates(const std::string& name);

    /// The cache key of a model in a slot.
    static std::string unitsKey(const std::string& name, int slot);
    /// The label of units: their own name where this machine has them, else where the
    /// model really runs.
    std::string label(ComputeUnits units, const LoadedModel* model) const;
    /// The units of the machine: the CPU, and cpuAndGPU when OpenCV finds an OpenCL device.
    static std::set<ComputeUnits> machineUnits();

    /// Zero states of every state input a model describes (its shapes passed the checks).
    static TensorMap zeroStates(const ModelDescription& description);

private:
    /// Loads a model, then checks its contract (throws ModelRuntimeError when it lacks it).
    std::shared_ptr<LoadedModel> loadChecked(const std::filesystem::path& file, const RVMEngine::VariantSpec& spec,
                                             ComputeUnits units);
    void checkContract(const LoadedModel& model, const std::filesystem::path& file,
                       const RVMEngine::VariantSpec& spec) const;
    std::optional<ComputeUnits> cachedUnits(const std::string& name, int slot) const;
    Result useQuality(const Measured& quality);

    Setup m_setup;
};

}  // namespace veltrin
