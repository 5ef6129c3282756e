/*
 * Picks the matting models to run and the compute units for each, by loading the files and timing
 * them on blank input. With forced units choose() loads the variants untimed; otherwise it tries
 * the quality model first and then sends each variant through loadFastest(). That method reuses
 * the units stored in the user defaults or times each candidate and stores the winner. Loaded
 * models pass checkContract() before they are timed or returned, because the timing builds its
 * input from the shapes checked there. A slot above 0 reads the stored choices of the slots below
 * it, so those must have chosen first.
 */
#include "matte/RVMModelChoice.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/core/ocl.hpp>
#include <opencv2/dnn.hpp>

#include "base/Environment.h"
#include "base/TextFormat.h"
#include "base/UserDefaults.h"

namespace veltrin {

namespace fs = std::filesystem;

namespace {

/// A model that loads but lacks the engine's contract: refused, whatever its units.
class ContractError : public ModelRuntimeError {
public:
    // Being a ModelRuntimeError, a refusal reaches the same handlers in choose() as a failed load,
    // yet can still be caught by itself where only a refusal may be skipped.
    ContractError(const fs::path& file, const std::string& reason)
        : ModelRuntimeError(Kind::unsupported, file, reason) {}
};

// Factor on the fastest time: with 10 ms as the best, the Neural Engine still wins at 11.5 ms. The
// quality model gets the same margin against the best variant.
constexpr double neuralEngineAllowance = 1.15;
// At or below this time the quality model is taken before any variant is loaded.
constexpr double qualityAloneMilliseconds = 14.0;
constexpr double extraSlotLimitMilliseconds = 70.0;
constexpr int trialWarmUpPredictions = 2;
// An odd count, so the median is one real measurement and not a mean of two.
constexpr int timedPredictions = 5;
// Marks a failed measurement and also starts the search for a minimum, so any finite time beats
// it.
constexpr double infinity = std::numeric_limits<double>::infinity();

// Used in refusal messages: an open dimension prints as "?", as in "[1, 3, ?, ?]", and an empty
// shape as "[]".
std::string shapeString(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) text += ", ";
        text += shape[i] == openDimension ? "?" : std::to_string(shape[i]);
    }
    return text + "]";
}

bool isStateInput(const std::string& name) {
    return std::find(RVMEngine::stateInputs.begin(), RVMEngine::stateInputs.end(), name) !=
           RVMEngine::stateInputs.end();
}

/// The shapes of the state inputs a model lists, by name.
std::map<std::string, std::vector<int64_t>> stateShapes(const ModelDescription& description) {
    // Keyed by name, so two models compare equal even when they list the same states in a
    // different order.
    std::map<std::string, std::vector<int64_t>> shapes;
    for (const auto& input : description.inputs) {
        if (isStateInput(input.name)) shapes[input.name] = input.shape;
    }
    return shapes;
}

}  // namespace

RVMModelChoice::RVMModelChoice(Setup setup) : m_setup(std::move(setup)) {}

// Choices are stored under this key, so changing its form makes every machine measure again.
std::string RVMModelChoice::unitsKey(const std::string& name, int slot) {
    return RVMEngine::unitsDefaultsPrefix + name + "." + std::to_string(slot);
}

std::set<ComputeUnits> RVMModelChoice::machineUnits() {
    std::set<ComputeUnits> units{ComputeUnits::cpuOnly};
    try {
        // OpenCL alone is not enough: OpenCV's own DNN backend must also list it as a target. The
        // Neural Engine is never reported here.
        if (cv::ocl::haveOpenCL()) {
            const auto targets = cv::dnn::getAvailableTargets(cv::dnn::DNN_BACKEND_OPENCV);
            if (std::find(targets.begin(), targets.end(), cv::dnn::DNN_TARGET_OPENCL) != targets.end()) {
                units.insert(ComputeUnits::cpuAndGPU);
            }
        }
    } catch (const cv::Exception&) {
        // No OpenCL then: the CPU is always there.
    }
    return units;
}

std::string RVMModelChoice::label(ComputeUnits units, const LoadedModel* model) const {
    if (m_setup.offered.contains(units)) return RVMEngine::unitsName(units);
    // A loaded model tells its actual target; without one, the label rests on what planCompute()
    // would pick.
    const bool onGPU = model ? model->target() == ComputeTarget::openCL
                             : planCompute(units, m_setup.offered.contains(ComputeUnits::cpuAndGPU)).target ==
                                   ComputeTarget::openCL;
    return RVMEngine::unitsName(onGPU ? ComputeUnits::cpuAndGPU : ComputeUnits::cpuOnly);
}

TensorMap RVMModelChoice::zeroStates(const ModelDescription& description) {
    TensorMap states;
    for (const auto& [name, shape] : stateShapes(description)) states[name] = Tensor::zeros(shape);
    return states;
}

// --- contract -----------------------------------------------------------------------------

void RVMModelChoice::checkContract(const LoadedModel& model, const fs::path& file,
                                   const RVMEngine::VariantSpec& spec) const {
    // This always throws, so the code after the null check on the source input runs only with a
    // valid pointer.
    const auto refuse = [&](const std::string& reason) { throw ContractError(file, reason); };
    const ModelDescription& description = model.description();
    const std::vector<int64_t> wanted{1, 3, spec.height, spec.width};
    const TensorDescription* source = description.input("src");
    if (!source) refuse("no input \"src\"");
    // The whole shape must match exactly: swapped height and width or another batch size is
    // refused too.
    if (source->shape != wanted) {
        refuse("input \"src\" is " + shapeString(source->shape) + ", " + spec.name + " needs " + shapeString(wanted));
    }
    for (const auto& input : description.inputs) {
        if (input.name == "src") continue;
        if (!isStateInput(input.name)) refuse("input \"" + input.name + "\" is not one the engine feeds");
        // all_of is true for an empty range, so an empty shape needs its own test.
        const bool fixed = !input.shape.empty() &&
                           std::all_of(input.shape.begin(), input.shape.end(), [](int64_t d) { return d >= 1; });
        if (!fixed) refuse("state \"" + input.name + "\" has the open or empty shape " + shapeString(input.shape));
    }
}

std::shared_ptr<LoadedModel> RVMModelChoice::loadChecked(const fs::path& file, const RVMEngine::VariantSpec& spec,
                                                         ComputeUnits units) {
    // A load error passes straight through. The unforced paths in loadFastest() keep the two steps
    // apart, since there a load error leads on to other units while a contract error must not.
    auto model = m_setup.runtime->load(file, units);
    checkContract(*model, file, spec);
    return model;
}

// --- measuring ----------------------------------------------------------------------------

double RVMModelChoice::benchmark(LoadedModel& model, const RVMEngine::VariantSpec& spec) {
    // Outputs are never fed back as states, so each prediction does the same work from zero
    // states.
    TensorMap inputs = zeroStates(model.description());
    inputs["src"] = Tensor::zeros({1, 3, spec.height, spec.width});
    TensorMap outputs;
    // Results are ignored here: a model that really fails shows it in the timed runs.
    for (int i = 0; i < trialWarmUpPredictions; ++i) model.predict(inputs, outputs);
    std::vector<double> times;
    for (int i = 0; i < timedPredictions; ++i) {
        const double start = m_setup.clock->now();
        if (!model.predict(inputs, outputs)) return infinity;
        times.push_back((m_setup.clock->now() - start) * 1000.0);
    }
    std::sort(times.begin(), times.end());
    // With five times this is index 2: 9, 10, 11, 12 and 40 ms give 11, so one slow outlier does
    // not count.
    return times[times.size() / 2];
}

std::optional<ComputeUnits> RVMModelChoice::cachedUnits(const std::string& name, int slot) const {
    const auto value = m_setup.defaults->integer(unitsKey(name, slot));
    // The check relies on cpuOnly being the lowest and cpuAndNeuralEngine the highest value of the
    // enumeration.
    if (!value || *value < int64_t(ComputeUnits::cpuOnly) || *value > int64_t(ComputeUnits::cpuAndNeuralEngine)) {
        return std::nullopt;  // a value outside the known units is not ours: measure instead
    }
    return ComputeUnits(*value);
}

std::vector<ComputeUnits> RVMModelChoice::candidates(const std::string& name) {
    std::vector<ComputeUnits> list;
    const auto add = [&](ComputeUnits units) {
        if (std::find(list.begin(), list.end(), units) == list.end()) list.push_back(units);
    };
    if (m_setup.slot == 0) {
        // What this machine lacks runs on the CPU: measure the CPU in its place.
        for (ComputeUnits units : {ComputeUnits::cpuAndNeuralEngine, ComputeUnits::cpuAndGPU}) {
            // With only the CPU and GPU offered the list is cpuOnly, cpuAndGPU; with the CPU
            // alone, both turns give cpuOnly and add() keeps one.
            add(m_setup.offered.contains(units) ? units : ComputeUnits::cpuOnly);
        }
        return list;
    }
    std::set<ComputeUnits> taken;
    for (int slot = 0; slot < m_setup.slot; ++slot) {
        // An earlier slot without a stored choice reserves nothing.
        if (auto units = cachedUnits(name, slot)) taken.insert(*units);
    }
    for (ComputeUnits units : {ComputeUnits::cpuAndGPU, ComputeUnits::cpuAndNeuralEngine, ComputeUnits::cpuOnly}) {
        // Units not offered are dropped here, not replaced by the CPU. If slot 0 holds cpuAndGPU
        // on a machine with just CPU and GPU, slot 1 gets cpuOnly.
        if (m_setup.offered.contains(units) && !taken.contains(units)) add(units);
    }
    // When the earlier slots hold everything, the CPU is shared, so the list is never empty.
    if (list.empty()) list.push_back(ComputeUnits::cpuOnly);
    return list;
}

RVMModelChoice::Measured RVMModelChoice::loadFastest(const fs::path& file, const RVMEngine::VariantSpec& spec) {
    // Forced units bypass the cache both ways and skip the slot's time limit; the time returned
    // may be infinite.
    if (auto forced = RVMEngine::forcedUnits()) {
        auto model = loadChecked(file, spec, *forced);
        const double ms = benchmark(*model, spec);
        return {std::move(model), ms, *forced};
    }

    const std::string key = unitsKey(spec.name, m_setup.slot);
    if (auto cached = cachedUnits(spec.name, m_setup.slot)) {
        std::shared_ptr<LoadedModel> model;
        try {
            model = m_setup.runtime->load(file, *cached);
        } catch (const ModelRuntimeError&) {
            // Measured anew below, and the cache overwritten.
        }
        if (model) {
            // Outside the try on purpose: a contract error must leave the method and not trigger a
            // new measurement.
            checkContract(*model, file, spec);
            // Cached units are timed again because choose() compares the milliseconds, which are
            // not stored. A failed run falls through to the full measurement.
            const double ms = benchmark(*model, spec);
            if (std::isfinite(ms)) return {std::move(model), ms, *cached};
        }
    }

    std::vector<Measured> kept;
    std::optional<ModelRuntimeError> loadError;
    for (ComputeUnits units : candidates(spec.name)) {
        std::shared_ptr<LoadedModel> model;
        try {
            model = m_setup.runtime->load(file, units);
        } catch (const ModelRuntimeError& error) {
            // The first error is kept, as it belongs to the preferred candidate.
            if (!loadError) loadError = error;
            continue;
        }
        checkContract(*model, file, spec);
        const double ms = benchmark(*model, spec);
        RVMEngine::report(formatText("bench %@ slot %ld on %@: %.1f ms/frame",
                                     {spec.name, m_setup.slot, label(units, model.get()), ms}));
        kept.push_back({std::move(model), ms, units});
    }

    // Points into the vector, so it is set only after the last push_back, which could move the
    // elements.
    const Measured* choice = nullptr;
    for (const auto& result : kept) {
        // The strict comparison leaves a tie with the earlier candidate.
        if (std::isfinite(result.milliseconds) && (!choice || result.milliseconds < choice->milliseconds)) {
            choice = &result;
        }
    }
    // A file that loads under no units (damaged, foreign) says which file and why.
    if (kept.empty() && loadError) throw *loadError;
    if (kept.empty()) throw RVMError(RVMError::Kind::notBundled);
    // Every unit failed its measurement: the caller leaves this model out, nothing is cached.
    if (!choice) return kept.front();
    for (const auto& result : kept) {
        if (result.units == ComputeUnits::cpuAndNeuralEngine && std::isfinite(result.milliseconds)) {
            if (result.milliseconds <= neuralEngineAllowance * choice->milliseconds) choice = &result;
            // The loop must end here, since the allowance is meant against the fastest time and
            // choice may just have changed.
            break;
        }
    }
    // Slot 0 accepts any finite time. The throw comes before the store, so a slow result is not
    // cached.
    if (m_setup.slot > 0 && choice->milliseconds > extraSlotLimitMilliseconds) {
        RVMEngine::report(formatText("%@ slot %ld too slow (%.1f ms) - skipped",
                                     {spec.name, m_setup.slot, choice->milliseconds}));
        throw RVMError(RVMError::Kind::tooSlow);
    }
    m_setup.defaults->set(key, int64_t(choice->units));
    return *choice;
}

// --- variants -----------------------------------------------------------------------------

RVMModelChoice::Result RVMModelChoice::useQuality(const Measured& quality) {
    Result result;
    result.variants.push_back({m_setup.quality, quality.model});
    result.familyName = "ResNet50";
    result.units = quality.units;
    result.unitsLabel = label(quality.units, quality.model.get());
    return result;
}

RVMModelChoice::Result RVMModelChoice::choose(std::optional<ComputeUnits> forceUnits) {
    Result result;
    result.familyName = "MobileNetV3";
    // A variant without the contract is left out; its error is what the user sees when no
    // variant is left.
    std::optional<ModelRuntimeError> refusal;
    std::optional<std::map<std::string, std::vector<int64_t>>> familyStates;
    const auto accept = [&](const RVMEngine::VariantSpec& spec, const fs::path& file,
                            const std::shared_ptr<LoadedModel>& model) {
        auto states = stateShapes(model->description());
        // The first accepted variant sets the shapes that later ones must match, so the order of
        // the table decides which variant is refused.
        if (familyStates && states != *familyStates) {
            const ContractError error(file, "its state shapes differ from the other variants'");
            RVMEngine::report(spec.name + " refused: " + error.detail());
            if (!refusal) refusal = error;
            return false;
        }
        familyStates = std::move(states);
        return true;
    };
    const auto refused = [&](const RVMEngine::VariantSpec& spec, const ModelRuntimeError& error) {
        RVMEngine::report(spec.name + " refused: " + error.detail());
        if (!refusal) refusal = error;
    };

    if (forceUnits) {
        for (const auto& spec : m_setup.variants) {
            const auto file = m_setup.modelFile(spec.name);
            if (!file) continue;
            // Not inside the try: with forced units a load error ends the whole choice, while a
            // contract error only drops the variant.
            auto model = m_setup.runtime->load(*file, *forceUnits);
            try {
                checkContract(*model, *file, spec);
            } catch (const ContractError& error) {
                refused(spec, error);
                continue;
            }
            if (accept(spec, *file, model)) result.variants.push_back({spec, std::move(model)});
        }
        result.units = *forceUnits;
        result.unitsLabel = label(*forceUnits, result.variants.empty() ? nullptr : result.variants.back().model.get());
    } else {
        const auto mode = Environment::value("VELTRIN_RVM");
        std::optional<Measured> quality;
        if (mode != "fast") {
            if (const auto file = m_setup.modelFile(m_setup.quality.name)) {
                try {
                    Measured measured = loadFastest(*file, m_setup.quality);
                    if (std::isfinite(measured.milliseconds)) quality = std::move(measured);
                } catch (const std::exception&) {
                    // The quality family is optional: any failure only drops it.
                }
            }
            // Mode "quality" takes the model at any finite time; otherwise a slower one stays in
            // hand for the comparison after the variants.
            if (quality && (mode == "quality" || quality->milliseconds <= qualityAloneMilliseconds)) {
                RVMEngine::report(formatText("RVM ResNet50 %ldp: %.1f ms/frame on %@ -> USED",
                                             {m_setup.quality.height, quality->milliseconds,
                                              label(quality->units, quality->model.get())}));
                return useQuality(*quality);
            }
        }

        std::vector<Measured> measured;
        for (const auto& spec : m_setup.variants) {
            const auto file = m_setup.modelFile(spec.name);
            if (!file) continue;
            Measured candidate;
            try {
                candidate = loadFastest(*file, spec);
            } catch (const ModelRuntimeError& error) {
                // A damaged or foreign variant is left out; the others may still run.
                refused(spec, error);
                continue;
            }
            if (!std::isfinite(candidate.milliseconds)) continue;  // no finite time: never chosen
            RVMEngine::report(formatText("RVM MobileNetV3 %ldp: %.1f ms/frame on %@",
                                         {spec.height, candidate.milliseconds,
                                          label(candidate.units, candidate.model.get())}));
            if (!accept(spec, *file, candidate.model)) continue;
            // The model pointer is copied here, before the next line moves the candidate away.
            result.variants.push_back({spec, candidate.model});
            measured.push_back(std::move(candidate));
        }

        double best = infinity;
        for (const auto& candidate : measured) best = std::min(best, candidate.milliseconds);
        // With a best of 20 ms the quality model wins up to 23 ms. If no variant was accepted,
        // best is still infinite and any measured quality model wins.
        if (quality && quality->milliseconds <= neuralEngineAllowance * best) {
            RVMEngine::report(formatText("RVM ResNet50 %ldp: %.1f ms/frame on %@ -> USED (faster than MobileNetV3 %.1f ms)",
                                         {m_setup.quality.height, quality->milliseconds,
                                          label(quality->units, quality->model.get()), best}));
            return useQuality(*quality);
        }
        if (!measured.empty()) {
            // Each variant may run on different units; the result reports those of the last one
            // accepted.
            result.units = measured.back().units;
            result.unitsLabel = label(result.units, measured.back().model.get());
        }
    }

    if (result.variants.empty()) {
        // The first refusal explains more than a missing file; notBundled remains for no files
        // found or no finite time.
        if (refusal) throw *refusal;
        throw RVMError(RVMError::Kind::notBundled);
    }
    return result;
}

}  // namespace veltrin
