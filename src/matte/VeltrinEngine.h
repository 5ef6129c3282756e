#pragma once
// The system's own matte engine. A small model looks at a reduced copy of the frame and
// answers, for every cell of a coefficient grid, an affine colour model
//     alpha = c0·R + c1·G + c2·B + c3;
// the engine carries that grid to the frame's full resolution (VeltrinApply) and hands on
// the mask with the Veltrin::directAttachment. Between the two it evaluates the grid on the
// CPU, pools it and runs its PhantomFilter, whose gate then travels with the coefficients.
//
// Models (ONNX, see Veltrin::modelURL): one input "src" [1, 3, H, W] (RGB 0 … 1, the grid's
// size), any further inputs as recurrent state (zero at start, fed back from the outputs
// "r1o" … "r4o" into "r1i" … "r4i"), one output "coef" [1, 4, H, W]. The grid variants
// fast, mid and hd grow in size; an engine that chose its grid itself moves between them
// by the frame times it measures (VeltrinGridAdaptation), the smaller ones loaded in the
// background shortly after creation.
//
// Threading and lifecycle
// - makeMatte() and reset() run on the one queue that owns the engine.
// - phantom().configure(), timingText() and activeModelName() may be called from any thread.
// - The background loading runs on the preload queue with its own model instances; it
//   touches the engine only to hand over a loaded variant, and stops when the engine is gone.
// - Every time the engine measures comes from its clock, so tests drive frame times and the
//   grid adaptation with a ManualClock.

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "base/Clock.h"
#include "base/SerialQueue.h"
#include "matte/MatteEngine.h"
#include "matte/ModelRuntime.h"
#include "matte/PhantomFilter.h"
#include "matte/Veltrin.h"

namespace veltrin {

/// Why the engine could not be created; description() is shown as the channel's engine
/// status. Model files that cannot be loaded throw the runtime's ModelRuntimeError instead.
class VeltrinError : public std::exception {
public:
    enum class Kind {
        badModel,  ///< the model lacks the "src" image input or the "coef" output
        noModel,   ///< neither a custom nor the fast model (or no grid at all) was found
    };

    static VeltrinError badModel(const std::string& text);
    static VeltrinError noModel();

    Kind kind() const { return m_kind; }
    const std::string& description() const { return m_description; }
    const char* what() const noexcept override { return m_description.c_str(); }

private:
    VeltrinError(Kind kind, std::string description) : m_kind(kind), m_description(std::move(description)) {}
    Kind m_kind;
    std::string m_description;
};

class VeltrinEngine final : public MatteEngine {
public:
    struct Options {
        /// "gpu", "all", anything else: the Neural Engine's place (the CPU here). Absent:
        /// "VELTRIN_VELT_UNITS", else the Neural Engine.
        std::optional<std::string> units;
        /// Absent: Veltrin::fixedGrid(), else the largest grid found, chosen automatically.
        std::optional<Veltrin::Grid> grid;
        std::shared_ptr<ModelRuntime> runtime;   ///< null: ModelRuntime::openCV()
        std::shared_ptr<Clock> clock;            ///< null: Clock::system()
        std::shared_ptr<SerialQueue> preloadQueue;  ///< null: the process's utility queue
    };

    /// Loads the model and warms it up. Throws VeltrinError or ModelRuntimeError.
    explicit VeltrinEngine(Options options = {});
    ~VeltrinEngine() override;

    std::string displayName() const override { return "veltrin"; }
    /// The mask at the frame's size; nothing for a frame that is not BGRA or that fails on
    /// the way (each failure streak gets one log line).
    std::optional<MatteResult> makeMatte(const PixelBufferRef& frame) override;
    /// Zeroes the recurrent state; the filter starts afresh at its next frame.
    void reset() override;

    PhantomFilter& phantom();

    /// Base name ("custom" for a custom model), a space, W "x" H, and " auto" when the
    /// engine adapts its grid. [[thread_safe]]
    std::string activeModelName() const;
    /// One line of stage times of the last frame. [[thread_safe]]
    std::string timingText() const;
    /// "GPU", the translated "tự chọn" or "Neural Engine".
    const std::string& unitsName() const;
    bool adaptive() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace veltrin
