#pragma once
// The MatAnyone 2 inference core: carries a person mask, given once (the seed), through
// the following frames with the six models of MatAnyoneCoreML and a token memory of
// earlier frames (MemoryBank). Every step encodes the frame, reads the memory with the
// frame's keys, predicts the frame's alpha and, every memEvery steps, memorises the frame.
// It also keeps a small recurrent sensory state and the previous frame's features, mask
// input and mask value. Image-sized tensors are at the models' working size W × H, the
// memory at the encoder's feature size w × h. Tensor names: see MatAnyoneCoreML.h.
//
// Three kinds of step (the MatAnyone engine decides which):
//   seed                    step(frame, &mask, false)  models: encoder, maskencoder, objsummary
//   first-frame prediction  step(frame, nullptr, true) encoder, readout, decoder, maskencoder, objsummary
//   tracking                step(frame, nullptr, false) encoder, uncert, readout, decoder, maskencoder
//                                                        (+ objsummary on a memory frame)
//
// Threads: none inside; the core is driven one step at a time from the engine's queue.
// Errors: every failure throws and ends the step where it is, leaving the fields as far as
// they were updated; the engine then resets the core. The core throws EngineError for its
// own checks (missing outputs, empty fields, value lists that do not fit their shapes,
// outputs of the wrong length, an empty memory); the runner's errors pass through.
// A configuration the core cannot run (memEvery below 1, negative staggerUpdates, a
// memory it cannot build) throws std::invalid_argument from the constructor.

#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "matte/ModelRuntime.h"
#include "matte/matanyone/MatAnyoneCoreML.h"
#include "matte/matanyone/MemoryBank.h"

namespace veltrin {

class MatAnyoneCoreMLEngine {
public:
    class EngineError : public std::exception {
    public:
        explicit EngineError(std::string message) : m_message(std::move(message)) {}
        const std::string& message() const { return m_message; }
        const char* what() const noexcept override { return m_message.c_str(); }

    private:
        std::string m_message;
    };

    static constexpr int keyDim = 64;
    static constexpr int objSummaryCount = 16;
    /// The slot (and the models' input name) of this frame's mask.
    static constexpr std::string_view maskSlot = "masks";

    /// The memory keeps maxMemFrames − 1 temporary frames beside its permanent one. The
    /// engine passes memEvery 5, maxMemFrames 5, topK 30, staggerUpdates 5, sensoryDim 256.
    MatAnyoneCoreMLEngine(std::shared_ptr<MatAnyoneCoreML> model, int memEvery, int maxMemFrames, int topK,
                          int staggerUpdates, int sensoryDim);

    /// Forgets the video: memory, step counters, previous features, mask and sensory state.
    /// The feature size and the input slots survive.
    void reset();

    /// One step on a frame [1, 3, H, W]; seedMask (H × W values, 1 = person) or nullptr.
    /// Returns the frame's alpha, H × W values in 0 … 1.
    std::vector<float> step(const MatAnyoneCoreML::Tensor& frame, const std::vector<float>* seedMask,
                            bool firstFramePred);

    /// One seed step, then max(1, warmup) first-frame steps; the last alpha.
    std::vector<float> seed(const MatAnyoneCoreML::Tensor& image, const std::vector<float>& seedMask, int warmup);
    /// A tracking step.
    std::vector<float> step(const MatAnyoneCoreML::Tensor& image);
    /// A seed step whose alpha is not needed.
    void addMemoryFrame(const MatAnyoneCoreML::Tensor& image, const std::vector<float>& mask);

    const MatAnyoneCoreML& model() const { return *m_model; }
    const MemoryBank& memory() const { return m_memory; }
    int memEvery() const { return m_memEvery; }
    const std::set<int>& staggerTi() const { return m_staggerTi; }
    int sensoryDim() const { return m_sensoryDim; }
    int H() const { return m_H; }
    int W() const { return m_W; }
    int h() const { return m_h; }
    int w() const { return m_w; }
    int currTi() const { return m_currTi; }
    int lastMemTi() const { return m_lastMemTi; }

private:
    std::vector<float> segment(const TensorMap& enc, const Tensor& pixFeat, const std::vector<float>& key,
                               const std::vector<float>& selection, bool updateSensory);
    /// The slot's input tensor of `shape`, rewritten with `values` (created on first use
    /// or when the shape changes); EngineError when the values do not fill the shape.
    const Tensor& fv(std::span<const float> values, const std::vector<int64_t>& shape, std::string_view slot);
    void initSensoryIfNeeded();
    /// The named output, else EngineError "missing model output '…'".
    static const Tensor& out(const TensorMap& outputs, std::string_view name);
    /// The named output's values, which must fill its shape and hold `count` values.
    static std::vector<float> outValues(const TensorMap& outputs, std::string_view name, size_t count);
    /// The field's value, else EngineError "nil <name> (currTi=… h=… w=…)".
    template <class T> const T& need(const std::optional<T>& field, std::string_view name) const;
    /// h × w feature positions times `channels`.
    size_t featureCount(int channels) const { return size_t(channels) * size_t(m_h) * size_t(m_w); }

    std::shared_ptr<MatAnyoneCoreML> m_model;
    MemoryBank m_memory;
    int m_memEvery;
    std::set<int> m_staggerTi;
    int m_sensoryDim;
    int m_H;
    int m_W;
    int m_h = 0;
    int m_w = 0;
    int m_currTi = -1;
    int m_lastMemTi = 0;
    std::optional<Tensor> m_lastPixFeat;
    std::optional<std::vector<float>> m_lastMskValue;
    std::optional<Tensor> m_sensory;
    TensorMap m_inputs;  ///< input tensors by slot, rewritten in place
    std::optional<Tensor> m_lastMaskInput;
};

}  // namespace veltrin
