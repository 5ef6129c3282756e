#pragma once
// A matte engine driven entirely by a MatteModelDescriptor: it runs any matting model whose
// picture input, matte output and recurrent state names the descriptor gives, feeding the
// state outputs of one frame back as the state inputs of the next. The frame is stretched
// to the model's square picture input (the aspect ratio is not kept), and the matte output
// becomes a one-component half-float mask ('L00h') of the output's size from the engine's
// own pool, optionally cleaned by its CoreFilter.
//
// Models go through the ModelRuntime seam (OpenCV DNN on ONNX files by default). Every input
// the model declares must have fixed dimensions: the state is created from those shapes, and
// a dimension left open has no size to create it with.
//
// Threading and lifecycle
// - makeMatte() and reset() run on the one queue that owns the engine.
// - setCoreFilterEnabled() may be called from any thread [[thread_safe]]; the engine reads
//   the flag once per converted frame.
// - The recurrent state lives from construction or reset() until the next reset(), replaced
//   after every successful prediction (even when reading the matte then fails).
//
// Errors: construction throws ModelRuntimeError (the runtime's own, or `unsupported` for a
// model without a fitting picture input or with open input dimensions). A frame that fails
// gives nothing, with one developer log line naming the step.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "matte/CoreFilter.h"
#include "matte/MatteEngine.h"
#include "matte/MatteModelDescriptor.h"
#include "matte/ModelRuntime.h"

namespace veltrin {

class CoreMLMatteEngine final : public MatteEngine {
public:
    struct Options {
        std::shared_ptr<ModelRuntime> runtime;  ///< null: ModelRuntime::openCV()
        std::shared_ptr<Clock> clock;           ///< null: Clock::system()
        ComputeUnits units = ComputeUnits::all;
    };

    CoreMLMatteEngine(MatteModelDescriptor descriptor, const std::filesystem::path& modelURL, Options options);
    CoreMLMatteEngine(MatteModelDescriptor descriptor, const std::filesystem::path& modelURL)
        : CoreMLMatteEngine(std::move(descriptor), modelURL, Options()) {}
    ~CoreMLMatteEngine() override;

    /// The descriptor's file name.
    std::string displayName() const override;
    std::optional<MatteResult> makeMatte(const PixelBufferRef& frame) override;
    /// Zero state for every descriptor state name the model declares as an input.
    void reset() override;

    bool coreFilterEnabled() const { return m_coreFilterEnabled.load(std::memory_order_relaxed); }
    void setCoreFilterEnabled(bool enabled) { m_coreFilterEnabled.store(enabled, std::memory_order_relaxed); }

    const MatteModelDescriptor& descriptor() const;
    /// Size of the picture fed to the model.
    int inputWidth() const;
    int inputHeight() const;

    /// The model files of the two model folders, user folder first (ModelCatalog's search).
    static std::vector<std::filesystem::path> locateModels();

    struct Impl;

private:
    std::atomic<bool> m_coreFilterEnabled{false};
    std::unique_ptr<Impl> m_impl;
};

}  // namespace veltrin
