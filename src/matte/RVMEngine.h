#pragma once
// The recurrent video-matting engine. It runs one of a small set of user-supplied ONNX
// models ("src" [1, 3, H, W] RGB 0 … 1 → "pha" [1, 1, H, W], with four recurrent states
// "r1i" … "r4i" fed back from "r1o" … "r4o") on every frame: the frame is letterboxed into
// the model's input, nudged towards a mid-grey exposure, inferred with the state of the
// previous frame, and the matte of the picture area is refined by the temporal solver,
// the false-blob filter and the optional assists (person segmentation, the own engine).
//
// Creation chooses the model variants (a larger and a smaller one of one family, or the
// quality family alone) and, per model, the compute units by measuring each candidate; the
// choice is cached per model and pipeline slot in the user defaults (RVMModelChoice). Only
// what this machine has is offered: the CPU, and OpenCL where OpenCV finds a device.
//
// Threading and lifecycle
// - Construction may take seconds (seven predictions per candidate, three per variant to
//   warm up) and runs on the creator's thread.
// - makeMatte() and reset() run on the one queue that owns the engine, one call at a time.
// - prefetch() is [[thread_safe]]: the pipeline calls it from the thread that submits frames.
// - timingText(), setPreferFastest(), setBudgetMilliseconds(), phantom().configure() and the
//   solver's request fields (under its requestLock) may be touched from any thread.
// - The assists run on queues of their own ("com.ordwell.veltrin.rvmVeltrin" and the
//   assist's); a frame waits for them at most assistWaitLimit, then goes on without them.
//
// Errors: construction throws RVMError (no usable model, too slow for an extra slot) or the
// runtime's ModelRuntimeError (a model that fails to load under forced units, or that does
// not have the engine's contract). makeMatte() never throws: a frame that cannot be matted
// gives nothing and a developer line says why.

#include <array>
#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/PixelBuffer.h"
#include "base/SerialQueue.h"
#include "matte/MatteEngine.h"
#include "matte/MatteSolver.h"
#include "matte/ModelRuntime.h"
#include "matte/PersonAssist.h"
#include "matte/PersonSegmenter.h"
#include "matte/PhantomFilter.h"

namespace veltrin {

class UserDefaults;
class VeltrinEngine;

/// Why an RVM engine could not be created; description() is shown as the channel's engine
/// status.
class RVMError : public std::exception {
public:
    enum class Kind {
        notBundled,  ///< no variant could be loaded and measured
        tooSlow,     ///< an extra slot would run the model too slowly
    };
    explicit RVMError(Kind kind);

    Kind kind() const { return m_kind; }
    const std::string& description() const { return m_description; }
    const char* what() const noexcept override { return m_description.c_str(); }

private:
    Kind m_kind;
    std::string m_description;
};

class RVMEngine final : public BudgetedMatteEngine {
public:
    /// One model the engine knows: its file is `name` + ".onnx", its "src" must be
    /// [1, 3, height, width].
    struct VariantSpec {
        std::string name;
        int width = 0;
        int height = 0;
    };
    /// "rvm1080" 1920 × 1080, "rvm720" 1280 × 720: one family, largest first.
    static const std::vector<VariantSpec>& variantsOnDisk();
    /// "rvm_rn720" 1280 × 720: the quality family's only variant.
    static const VariantSpec& qualityOnDisk();

    static constexpr std::array<const char*, 4> stateInputs{"r1i", "r2i", "r3i", "r4i"};
    static constexpr std::array<const char*, 4> stateOutputs{"r1o", "r2o", "r3o", "r4o"};

    /// Prefix of the cached compute units; the key continues with the model name, "." and
    /// the slot in decimal.
    static constexpr const char* unitsDefaultsPrefix = "Veltrin.rvm.computeUnits.v6.";
    /// User default that switches the own-engine assist off with "0".
    static constexpr const char* veltrinAssistDefaultsKey = "Veltrin.rvmVeltrin";
    /// Frame attachment that pairs a prefetched segmentation with its frame.
    static constexpr const char* prefetchSerialAttachment = "Veltrin.rvmPrefetchSerial";

    struct Options {
        int slot = 0;  ///< the pipeline slot served; selects cached units and candidates
        /// Loads the larger family with these units, measures nothing, makes no assist.
        std::optional<ComputeUnits> forceUnits;
        std::shared_ptr<ModelRuntime> runtime;  ///< null: ModelRuntime::openCV()
        std::shared_ptr<Clock> clock;           ///< null: Clock::system()
        UserDefaults* defaults = nullptr;       ///< null: UserDefaults::shared()
        std::optional<std::vector<VariantSpec>> variants;  ///< null: variantsOnDisk()
        std::optional<VariantSpec> quality;                ///< null: qualityOnDisk()
        /// The units this machine can run; null: the CPU, plus cpuAndGPU with OpenCL.
        std::optional<std::set<ComputeUnits>> offeredUnits;
        /// Where model files are looked for; null: modelURL().
        std::function<std::optional<std::filesystem::path>(const std::string& name)> modelFile;
        /// The person segmenters of the assist; null: PersonSegmenters::factory().
        PersonSegmenter::Factory segmenters;
        PersonAssist::Options assistOptions;
        /// Makes the own-engine assist with the given units; null: VeltrinEngine on its
        /// fast grid. Asked only when Veltrin::isAvailable().
        std::function<std::unique_ptr<VeltrinEngine>(const std::string& units)> makeVeltrinAssist;
        double assistWaitLimit = 0.25;  ///< seconds a frame waits for an assist job
    };

    /// Chooses, loads and warms up the variants, then sets up the assists. Throws RVMError
    /// or ModelRuntimeError.
    explicit RVMEngine(Options options);
    /// From the model folders, slot 0, nothing forced.
    RVMEngine();
    ~RVMEngine() override;

    std::string displayName() const override;
    /// The mask at the letterboxed picture's size in the model (the renderer scales it),
    /// with the solver's guide and plate. Nothing for a frame that is not BGRA, too thin to
    /// letterbox, or fails on the way.
    std::optional<MatteResult> makeMatte(const PixelBufferRef& frame) override;
    /// Zero hidden state, fresh solver history and filter, streaks cleared; a prefetched
    /// segmentation is cancelled.
    void reset() override;
    /// Starts the person segmentation of a frame that still waits for the engine.
    /// [[thread_safe]]
    void prefetch(const PixelBufferRef& frame);

    MatteSolver& solver();
    PhantomFilter& phantom();

    /// Run the smallest variant whatever the frame size. [[thread_safe]]
    void setPreferFastest(bool prefer);
    bool preferFastest() const;

    /// The last frame's timing line. [[thread_safe]]
    std::string timingText() const;
    /// "MobileNetV3" or "ResNet50"; fixed at creation.
    const std::string& familyName() const;
    /// Where the models run ("CPU", "GPU", …); fixed at creation.
    const std::string& unitsLabel() const;

    /// The loaded variants, largest first, and the index of the one that runs next.
    std::vector<VariantSpec> variants() const;
    int activeVariant() const;
    bool hasAssist() const;
    bool hasVeltrinAssist() const;
    bool visionEnabled() const;
    double exposureGamma() const;

    /// The model file of a name: the user's model folder first, then the bundled "Models".
    static std::optional<std::filesystem::path> modelURL(const std::string& name);
    /// Whether one of the known model files exists. [[thread_safe]]
    static bool isAvailable();
    /// The units "VELTRIN_UNITS" forces: "ane", "gpu", "all", "cpu" in any case.
    static std::optional<ComputeUnits> forcedUnits();
    /// "CPU", "GPU", "Neural Engine", or the translated "tự chọn".
    static std::string unitsName(ComputeUnits units);

    /// Records one model-selection line (the last 40 are kept), to the developer log and
    /// the diagnostics log. [[thread_safe]]
    static void report(const std::string& line);
    static std::vector<std::string> reportLines();
    static void clearReportLinesForTesting();

    /// Exposure gamma that moves a mean luminance (0 … 1) onto the band 0.22 … 0.72.
    static double gamma(double meanLuma);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace veltrin
