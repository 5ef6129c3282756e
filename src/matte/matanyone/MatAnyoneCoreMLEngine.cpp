/*
 * Each step encodes the frame, gets its alpha either from segment or from the given seed mask, and
 * then runs the mask encoder on that alpha to prepare the state the next frame needs. Segment
 * works on the previous frame's features, mask input and mask value, so these fields are replaced
 * only after it has run. Frames chosen as memory frames also go into the MemoryBank, which later
 * steps read by key. The first call after construction or reset must bring a mask, since tracking
 * needs a mask value and an object summary. Input tensors live in named slots that are rewritten
 * on later calls.
 */
#include "matte/matanyone/MatAnyoneCoreMLEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>

namespace veltrin {

namespace {

std::string shapeText(const std::vector<int64_t>& shape) {
    std::ostringstream text;
    text << '[';
    for (size_t i = 0; i < shape.size(); ++i) text << (i ? ", " : "") << shape[i];
    text << ']';
    return text.str();
}

/// Distances since the last memory frame at which the decoder's sensory state is kept:
/// `updates` values spread evenly over 1 … memEvery.
std::set<int> staggerSet(int updates, int memEvery) {
    // With updates 3 and memEvery 5, t is 0, 0.5 and 1, giving {1, 3, 5}; with 4 updates, 2.33 and
    // 3.67 round to give {1, 2, 4, 5}. Zero updates give an empty set. As many updates as
    // distances, or more, select every distance from 1 to memEvery.
    std::set<int> set;
    if (updates < memEvery) {
        for (int i = 0; i < updates; ++i) {
            // A single update would divide by zero here, so it is placed at distance 1.
            const double t = updates == 1 ? 0.0 : double(i) / double(updates - 1);
            set.insert(int(std::lround(1.0 + t * double(memEvery - 1))));
        }
    } else {
        for (int d = 1; d <= memEvery; ++d) set.insert(d);
    }
    return set;
}

MemoryBank makeMemory(int memEvery, int maxMemFrames, int topK, int staggerUpdates, int sensoryDim) {
    // These checks run while the members are being initialised, ahead of staggerSet, so that one
    // sees only a positive memEvery and a non-negative count. The bank's limit leaves out the
    // permanent frame: maxMemFrames 5 gives 4 temporary frames, and 1 keeps the permanent frame
    // alone.
    if (memEvery < 1) throw std::invalid_argument("memEvery must be at least 1");
    if (staggerUpdates < 0) throw std::invalid_argument("staggerUpdates must not be negative");
    if (maxMemFrames < 1) throw std::invalid_argument("maxMemFrames must be at least 1");
    return MemoryBank(maxMemFrames - 1, topK, MatAnyoneCoreMLEngine::keyDim, sensoryDim);
}

/// Runs a memory operation; the bank's refusals end the step like the core's own checks.
template <class Body> auto onMemory(Body&& body) {
    try {
        return body();
    } catch (const std::invalid_argument& error) {
        throw MatAnyoneCoreMLEngine::EngineError(error.what());
    }
}

}  // namespace

MatAnyoneCoreMLEngine::MatAnyoneCoreMLEngine(std::shared_ptr<MatAnyoneCoreML> model, int memEvery,
                                             int maxMemFrames, int topK, int staggerUpdates, int sensoryDim)
    : m_model(std::move(model)),
      m_memory(makeMemory(memEvery, maxMemFrames, topK, staggerUpdates, sensoryDim)),
      m_memEvery(memEvery),
      m_staggerTi(staggerSet(staggerUpdates, memEvery)),
      m_sensoryDim(sensoryDim),
      m_H(m_model->workingH()),
      m_W(m_model->workingW()) {}

// Starting m_currTi at −1 makes the next step number 0. Because m_h and m_w stay as they are, a
// following video must produce the same feature size or step refuses it.
void MatAnyoneCoreMLEngine::reset() {
    m_memory.clearTemp();
    m_currTi = -1;
    m_lastMemTi = 0;
    m_lastMaskInput.reset();
    m_lastPixFeat.reset();
    m_lastMskValue.reset();
    m_sensory.reset();
}

std::vector<float> MatAnyoneCoreMLEngine::step(const MatAnyoneCoreML::Tensor& frame,
                                               const std::vector<float>* seedMask, bool firstFramePred) {
    m_currTi += 1;
    // The distance is taken before this step can become a memory frame. With memEvery 5 and a
    // first frame at 0, the tracking steps 1 to 5 have distances 1 to 5; step 5 is memorised, and
    // step 6 is at distance 1 again.
    const int distance = m_currTi - m_lastMemTi;
    bool isMemoryFrame = distance >= m_memEvery || seedMask;
    bool updateSensory = m_staggerTi.contains(distance);
    bool runSegment = !seedMask;
    // A first-frame prediction repeats time 0 however many steps came before, which makes segment
    // take the stored mask value instead of reading the memory.
    if (firstFramePred) {
        m_currTi = 0;
        m_lastMemTi = 0;
        isMemoryFrame = runSegment = updateSensory = true;
    }

    // The reference stays good for the mask encoder further down, because no other fv call in this
    // step writes to the "image" slot.
    const Tensor& imageValue = fv(frame.data, frame.shape, "image");
    TensorMap enc = m_model->run("encoder", {{"image", imageValue}});
    Tensor pixFeat = out(enc, "pix_feat");
    if (pixFeat.shape.size() != 4 || pixFeat.shape[2] < 1 || pixFeat.shape[3] < 1 ||
        pixFeat.shape[2] > INT32_MAX || pixFeat.shape[3] > INT32_MAX) {
        throw EngineError("pixel features of shape " + shapeText(pixFeat.shape) + " have no feature size");
    }
    // The first encoded frame fixes the feature size. Later frames must match it, as the stored
    // keys, the sensory state and the previous mask value are all laid out for h × w positions.
    if (m_h == 0) {
        m_h = int(pixFeat.shape[2]);
        m_w = int(pixFeat.shape[3]);
    } else if (pixFeat.shape[2] != m_h || pixFeat.shape[3] != m_w) {
        throw EngineError("pixel features of shape " + shapeText(pixFeat.shape) + " do not match the feature size " +
                          std::to_string(m_h) + " × " + std::to_string(m_w));
    }
    const std::vector<float> key = outValues(enc, "key", featureCount(keyDim));
    const std::vector<float> shrinkage = outValues(enc, "shrinkage", featureCount(1));
    const std::vector<float> selection = outValues(enc, "selection", featureCount(keyDim));
    // This has to follow the feature size check, since the zero state is shaped from m_h and m_w.
    initSensoryIfNeeded();

    std::vector<float> alpha;
    if (runSegment) alpha = segment(enc, pixFeat, key, selection, updateSensory);
    // A given mask takes precedence over any prediction made in the same step.
    if (seedMask) alpha = *seedMask;

    // Segment has already used the previous mask and features, so they can be replaced now. The
    // features are copied before pixFeat is moved into the mask encoder's inputs below.
    m_lastMaskInput = fv(alpha, {1, 1, m_H, m_W}, maskSlot);
    m_lastPixFeat = pixFeat;
    // Clearing waits until segment has read the object summary of the seed or the previous warm-up
    // pass. The prediction added below then becomes the new permanent frame, and the summary sum
    // starts afresh.
    if (firstFramePred) m_memory.clearTemp();

    TensorMap maskEncoded = m_model->run("maskencoder", {{"image", imageValue},
                                                         {"pix_feat", std::move(pixFeat)},
                                                         {"sensory", need(m_sensory, "sensory")},
                                                         {"masks", *m_lastMaskInput}});
    // Kept on every step, not only on memory frames: the next step compares the memory's read-out
    // with it and blends the two.
    m_lastMskValue = outValues(maskEncoded, "mask_value", featureCount(m_sensoryDim));

    if (isMemoryFrame) {
        const TensorMap summary = m_model->run(
            "objsummary", {{"masks", *m_lastMaskInput}, {"mask_value", out(maskEncoded, "mask_value")}});
        const Tensor& objSummaries = out(summary, "obj_summaries");
        // The expected count is the tensor's own, so the summary's length is really tested later,
        // by addMemory against the stored sum and by fv when segment builds "obj_memory".
        const std::vector<float> objValues = outValues(summary, "obj_summaries", objSummaries.values.size());
        onMemory([&] {
            // Every frame is offered as permanent, but the bank honours this only for the first
            // one after a clear; later frames are temporary and can be dropped.
            m_memory.addMemory(key, shrinkage, *m_lastMskValue, objValues, objSummaries.shape, m_h, m_w, true);
        });
        m_lastMemTi = m_currTi;
        // Called for its checks only: it throws when the output is missing or has the wrong
        // length, so the find below cannot come back empty. On a memory frame this state replaces
        // whatever the decoder left in m_sensory.
        outValues(maskEncoded, "new_sensory", featureCount(m_sensoryDim));
        m_sensory = std::move(maskEncoded.find("new_sensory")->second);
    }
    return alpha;
}

std::vector<float> MatAnyoneCoreMLEngine::segment(const TensorMap& enc, const Tensor& pixFeat,
                                                  const std::vector<float>& key, const std::vector<float>& selection,
                                                  bool updateSensory) {
    // A tracking step without an earlier seed ends here with "nil lastMskValue".
    const std::vector<float>& last = need(m_lastMskValue, "lastMskValue");
    std::vector<float> value;
    if (m_currTi == 0) {
        value = last;
    } else {
        // The bank itself answers an empty memory with zeros, which would be blended in as if they
        // were real values, so this case is stopped first.
        if (m_memory.n() == 0) throw EngineError("memory is empty; seed again");
        const std::vector<float> readout = onMemory([&] { return m_memory.readout(key, selection); });
        if (readout.size() != last.size()) {
            throw EngineError("memory readout has " + std::to_string(readout.size()) + " values, mask value " +
                              std::to_string(last.size()));
        }
        std::vector<float> diff(readout.size());
        for (size_t i = 0; i < diff.size(); ++i) diff[i] = readout[i] - last[i];
        const int64_t S = m_sensoryDim, h = m_h, w = m_w;
        const TensorMap uncert = m_model->run("uncert", {{"last_pix_feat", need(m_lastPixFeat, "lastPixFeat")},
                                                         {"pix_feat", pixFeat},
                                                         {"last_mask", need(m_lastMaskInput, "lastMaskInput")},
                                                         {"mem_val_diff", fv(diff, {1, S, h, w}, "mem_val_diff")}});
        const Tensor& prob = out(uncert, "prob");
        const size_t positions = featureCount(1);
        // Extra values are accepted, but only the first h × w are used, one weight per position.
        if (prob.values.size() < positions) {
            throw EngineError("model output 'prob' has " + std::to_string(prob.values.size()) + " values, needs " +
                              std::to_string(positions));
        }
        // A weight of 1 takes the memory's read-out, 0 keeps the previous mask value.
        value = last;
        // All channels of a position share its weight. A previous value of 0.2 and a read-out of
        // 0.8 with weight 0.25 give 0.2 + 0.25 × 0.6 = 0.35.
        for (size_t c = 0; c < size_t(m_sensoryDim); ++c) {
            float* plane = value.data() + c * positions;
            const float* memory = readout.data() + c * positions;
            for (size_t p = 0; p < positions; ++p) plane[p] += prob.values[p] * (memory[p] - plane[p]);
        }
    }

    const int64_t S = m_sensoryDim, h = m_h, w = m_w;
    // This is the sum of the summaries added since the last clear. The slot needs 16 × (S + 1)
    // values, 4112 for S = 256.
    const std::vector<float>& objV = need(m_memory.objV(), "memory.objV");
    const TensorMap readout =
        m_model->run("readout", {{"pix_feat", pixFeat},
                                 {"pixel", fv(value, {1, 1, S, h, w}, "pixel")},
                                 {"sensory", need(m_sensory, "sensory")},
                                 {"last_mask", need(m_lastMaskInput, "lastMaskInput")},
                                 {"obj_memory", fv(objV, {1, 1, 1, objSummaryCount, S + 1}, "obj_memory")}});

    // Dereferencing m_sensory needs no check here, as the read-out inputs above have already
    // required it.
    TensorMap decoderInputs{{"memory_readout", out(readout, "memory_readout")}, {"sensory", *m_sensory}};
    for (const char* scale : {"f16", "f8", "f4", "f2", "f1"}) decoderInputs.emplace(scale, out(enc, scale));
    TensorMap decoded = m_model->run("decoder", decoderInputs);

    std::vector<float> alpha = outValues(decoded, "logits", size_t(m_H) * size_t(m_W));
    // At other distances the decoder's new state is discarded and the next frame starts from the
    // older one.
    if (updateSensory) {
        outValues(decoded, "new_sensory", featureCount(m_sensoryDim));
        m_sensory = std::move(decoded.find("new_sensory")->second);
    }
    // No sigmoid: the decoder's logits are already alpha. NaN becomes background.
    for (float& a : alpha) a = a >= 0.0f ? std::min(a, 1.0f) : 0.0f;
    return alpha;
}

const Tensor& MatAnyoneCoreMLEngine::fv(std::span<const float> values, const std::vector<int64_t>& shape,
                                        std::string_view slot) {
    // A new shape replaces the slot before the values are checked, so a refused call can leave a
    // zero tensor behind. The returned reference shows new contents after the next call for the
    // same slot.
    auto it = m_inputs.find(slot);
    if (it == m_inputs.end() || it->second.shape != shape) {
        Tensor input;
        input.shape = shape;
        input.values.assign(input.elementCount(), 0.0f);
        it = m_inputs.insert_or_assign(std::string(slot), std::move(input)).first;
    }
    Tensor& input = it->second;
    // The copy below has no bounds of its own and relies on this check.
    if (values.size() != input.elementCount() || !input.isConsistent()) {
        throw EngineError("input '" + std::string(slot) + "' has " + std::to_string(values.size()) +
                          " values for shape " + shapeText(shape));
    }
    std::copy(values.begin(), values.end(), input.values.begin());
    return input;
}

void MatAnyoneCoreMLEngine::initSensoryIfNeeded() {
    if (m_sensory) return;
    m_sensory = Tensor::zeros({1, 1, m_sensoryDim, m_h, m_w});
}

// The result refers into `outputs`, so the map must outlive it.
const Tensor& MatAnyoneCoreMLEngine::out(const TensorMap& outputs, std::string_view name) {
    const auto it = outputs.find(name);
    if (it == outputs.end()) throw EngineError("missing model output '" + std::string(name) + "'");
    return it->second;
}

std::vector<float> MatAnyoneCoreMLEngine::outValues(const TensorMap& outputs, std::string_view name, size_t count) {
    MatAnyoneCoreML::Tensor tensor = MatAnyoneCoreML::readMultiArray(out(outputs, name));
    // Only the total is compared, so leading dimensions of 1 make no difference.
    if (tensor.data.size() != count) {
        throw EngineError("model output '" + std::string(name) + "' has " + std::to_string(tensor.data.size()) +
                          " values, expected " + std::to_string(count));
    }
    // The explicit move is needed because a member of a local object would otherwise be copied on
    // return.
    return std::move(tensor.data);
}

template <class T> const T& MatAnyoneCoreMLEngine::need(const std::optional<T>& field, std::string_view name) const {
    if (!field) {
        throw EngineError("nil " + std::string(name) + " (currTi=" + std::to_string(m_currTi) +
                          " h=" + std::to_string(m_h) + " w=" + std::to_string(m_w) + ")");
    }
    return *field;
}

std::vector<float> MatAnyoneCoreMLEngine::seed(const MatAnyoneCoreML::Tensor& image,
                                               const std::vector<float>& seedMask, int warmup) {
    // The seed step returns the mask unchanged but stores the mask value and object summary that
    // the first prediction needs. Each further pass starts from the alpha of the one before. A
    // warmup of 3 runs four steps, and 0 or less still runs one prediction.
    std::vector<float> alpha = step(image, &seedMask, false);
    for (int i = 0; i < std::max(1, warmup); ++i) alpha = step(image, nullptr, true);
    return alpha;
}

std::vector<float> MatAnyoneCoreMLEngine::step(const MatAnyoneCoreML::Tensor& image) {
    return step(image, nullptr, false);
}

void MatAnyoneCoreMLEngine::addMemoryFrame(const MatAnyoneCoreML::Tensor& image, const std::vector<float>& mask) {
    // This advances the step counter and restarts the distance, so the next regular memory frame
    // comes memEvery steps later.
    step(image, &mask, false);
}

}  // namespace veltrin
