/*
 * Turns each BGRA frame into a full-size mask: the frame is shrunk to the model's grid, the model
 * predicts four coefficient planes, a filter may close some grid cells, and VeltrinApply spreads
 * the result over the full-resolution pixels. The model is recurrent, its state outputs becoming
 * the next frame's state inputs, so frames have to arrive in order and on one queue. In adaptive
 * mode the timings of finished frames decide, before a later frame starts, whether to change to
 * another grid. Smaller grids are loaded on a separate queue into a locked map that the engine
 * reads. Status texts have their own lock because other threads read them.
 */
#include "matte/VeltrinEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/Environment.h"
#include "base/Parallel.h"
#include "base/PixelBufferPool.h"
#include "base/SystemLog.h"
#include "base/TextFormat.h"
#include "i18n/CountedText.h"
#include "i18n/Localization.h"
#include "matte/MaskBufferPool.h"
#include "matte/VeltrinApply.h"
#include "matte/VeltrinGridAdaptation.h"

namespace veltrin {

namespace fs = std::filesystem;

// --- errors -------------------------------------------------------------------------------

VeltrinError VeltrinError::badModel(const std::string& text) { return {Kind::badModel, "veltrin: " + text}; }

VeltrinError VeltrinError::noModel() {
    return {Kind::noModel, Localization::shared().string("Chưa có model veltrin.")};
}

// --- model variants -----------------------------------------------------------------------

namespace {

constexpr int engineBands = 12;
constexpr int largestGridSide = 8192;  // far beyond any grid; keeps buffer sizes sane
constexpr size_t recentFrames = 120;
constexpr double preloadDelay = 1.5;  // s after creation, so the first frames run undisturbed

/// One loaded model: the grid it serves (none for a custom model), its grid size and the
/// shapes of its recurrent state inputs.
struct Variant {
    std::optional<Veltrin::Grid> grid;
    // Shared, so copying a Variant out of the map copies sizes and shapes but not the model
    // itself.
    std::shared_ptr<LoadedModel> model;
    int width = 0;
    int height = 0;
    std::map<std::string, std::vector<int64_t>> stateShapes;
};

/// Variants ready for a switch. Shared with the preload task, which holds it weakly: once
/// the engine is gone, the task has nowhere to store and stops.
struct LoadedVariants {
    std::mutex lock;
    std::map<Veltrin::Grid, Variant> variants;
};

// Takes the grid size from the model's "src" input, which must be laid out as batch, 3 planes,
// height, width. The batch may be 1 or open, but height and width must lie in 1 … 8192, which also
// makes the casts to int below lossless. Throws when the form does not fit, so a returned Variant
// has an image input and a "coef" output.
Variant loadVariant(ModelRuntime& runtime, const fs::path& file, std::optional<Veltrin::Grid> grid,
                    ComputeUnits units) {
    Variant variant;
    variant.grid = grid;
    variant.model = runtime.load(file, units);
    const ModelDescription& description = variant.model->description();
    const TensorDescription* source = description.input("src");
    const bool imageInput = source && source->shape.size() == 4 &&
                            (source->shape[0] == 1 || source->shape[0] == openDimension) && source->shape[1] == 3 &&
                            source->shape[2] >= 1 && source->shape[2] <= largestGridSide && source->shape[3] >= 1 &&
                            source->shape[3] <= largestGridSide;
    if (!imageInput || !description.output("coef")) {
        throw VeltrinError::badModel(Localization::shared().string("model không đúng dạng (thiếu src / coef)"));
    }
    variant.height = int(source->shape[2]);
    variant.width = int(source->shape[3]);
    for (const auto& input : description.inputs) {
        // Whatever is not the picture counts as recurrent state. Only r1i … r4i are carried from
        // frame to frame by Impl::predict(); a state input with another name gets its zeros from
        // addZeroStates() and no update there.
        if (input.name != "src") variant.stateShapes[input.name] = input.shape;
    }
    return variant;
}

/// Zero state of every recurrent input of a variant.
void addZeroStates(const Variant& variant, TensorMap& inputs) {
    for (const auto& [name, shape] : variant.stateShapes) inputs[name] = Tensor::zeros(shape);
}

/// Warms up a variant loaded in the background: a few predictions on a blank picture, so
/// that the first frames after a switch do not pay for the backend's lazy set-up.
void warmUpLoaded(const Variant& variant) {
    // Local tensors keep this independent of the engine's own inputs and outputs, which its queue
    // may be using at the same moment.
    TensorMap inputs;
    TensorMap outputs;
    inputs["src"] = Tensor::zeros({1, 3, variant.height, variant.width});
    addZeroStates(variant, inputs);
    for (int i = 0; i < 3; ++i) variant.model->predict(inputs, outputs);
}

// One queue serves all engines that were not given their own, so their background loads share it.
std::shared_ptr<SerialQueue> utilityQueue() {
    // Never destroyed: a load still running at exit must not hold up the process's end.
    static auto* queue = new std::shared_ptr<SerialQueue>(std::make_shared<SerialQueue>("com.ordwell.veltrin.veltPreload"));
    return *queue;
}

double elapsedMilliseconds(double from, double to) { return (to - from) * 1000.0; }

uint8_t alphaByte(float alpha) {
    float value = alpha * 255.0f;
    value = value > 0.0f ? value : 0.0f;  // NaN lands here too
    value = value < 255.0f ? value : 255.0f;
    return uint8_t(int(value + 0.5f));
}

}  // namespace

// --- engine -------------------------------------------------------------------------------

struct VeltrinEngine::Impl {
    explicit Impl(Options options);

    std::optional<MatteResult> makeMatte(const PixelBufferRef& frame);
    void configureBuffers();
    void openGate();
    void resetStates();
    void warmUp();
    bool predict(std::string* error);
    bool pack(std::string* error);
    bool downscale(const PixelBuffer& frame, PixelBuffer& small);
    bool computeGridAlpha(const PixelBuffer& small);
    void expandGate();
    void preloadOtherGrids();
    void adaptIfNeeded();
    void switchTo(const Variant& next, const std::string& reason, double now);
    std::optional<Variant> loadedVariant(Veltrin::Grid grid);
    void updateStatus(double scale, double model, double filter, double apply, double total, int removed);
    std::string modelName() const;
    void frameFailed(const std::string& reason);

    // Set once at creation.
    std::shared_ptr<ModelRuntime> runtime;
    // Must stay declared before `phantom`: members are initialised in declaration order, and the
    // filter's constructor argument reads this one.
    std::shared_ptr<Clock> clock;
    std::shared_ptr<SerialQueue> preloadQueue;
    ComputeUnits units = ComputeUnits::cpuAndNeuralEngine;
    std::string unitsName;
    bool adaptive = false;

    // The engine's queue only.
    Variant variant;
    std::unique_ptr<PixelBufferPool> smallPool;
    MaskBufferPool masks;
    std::vector<float> coefficients;  // 4 planes of W × H, plane-major
    std::vector<uint8_t> gate;        // W × H, 255 = open
    // True only while every byte of `gate` is 255, so that openGate() can skip the fill on the
    // usual run of frames with nothing removed.
    bool gateOpen = false;
    // The model's alpha at grid resolution. It only feeds the filter; the mask itself is computed
    // from the coefficients.
    std::vector<uint8_t> gridAlpha;
    std::vector<uint8_t> poolAlpha;
    std::vector<uint8_t> poolGate;
    // Four values per pooled cell, stored as an image of 2·poolWidth × 2·poolHeight.
    std::vector<float> poolLuma;
    int poolWidth = 1;
    int poolHeight = 1;
    int poolFactor = 2;
    // Kept between frames, since it holds the recurrent state as well as the picture.
    TensorMap inputs;
    TensorMap outputs;
    std::vector<float> lastLuma;
    VeltrinApply apply;
    VeltrinGridAdaptation adaptation;
    std::string failure;  // reason of the current failure streak, empty after a good frame

    PhantomFilter phantom;
    // The engine's reference is the lasting one; the preload task takes a strong one just long
    // enough to store a variant.
    std::shared_ptr<LoadedVariants> loaded = std::make_shared<LoadedVariants>();

    // Guarded by statusLock: read from other threads.
    mutable std::mutex statusLock;
    std::string timingText;
    std::string activeModelName;
    std::deque<double> recent;
};

VeltrinEngine::Impl::Impl(Options options)
    : runtime(options.runtime ? options.runtime : ModelRuntime::openCV()),
      clock(options.clock ? options.clock : Clock::system()),
      preloadQueue(options.preloadQueue ? options.preloadQueue : utilityQueue()),
      phantom(clock) {
    const auto custom = Veltrin::customModelURL();
    // Without a custom model the fast grid's file has to exist, even when another grid is asked
    // for and its file is there.
    if (!custom && !Veltrin::modelURL(Veltrin::Grid::fast)) throw VeltrinError::noModel();

    // The option wins over the environment variable. Text other than "gpu" or "all" selects the
    // Neural Engine without an error.
    const std::string unitsText = options.units ? *options.units : Environment::value("VELTRIN_VELT_UNITS").value_or("ane");
    if (unitsText == "gpu") {
        units = ComputeUnits::cpuAndGPU;
        unitsName = "GPU";
    } else if (unitsText == "all") {
        units = ComputeUnits::all;
        unitsName = Localization::shared().string("tự chọn");
    } else {
        units = ComputeUnits::cpuAndNeuralEngine;
        unitsName = "Neural Engine";
    }

    if (custom) {
        variant = loadVariant(*runtime, *custom, std::nullopt, units);
    } else {
        const auto chosen = options.grid ? options.grid : Veltrin::fixedGrid();
        // A grid chosen by option or setting is pinned; with no choice the engine starts from hd
        // and adapts.
        adaptive = !chosen;
        Veltrin::Grid grid = chosen.value_or(Veltrin::Grid::hd);
        auto file = Veltrin::modelURL(grid);
        // Steps down until a model file is found. A pinned grid can be lowered here too, and stays
        // pinned at the grid that was found.
        while (!file) {
            const auto next = Veltrin::smaller(grid);
            if (!next) throw VeltrinError::noModel();
            grid = *next;
            file = Veltrin::modelURL(grid);
        }
        variant = loadVariant(*runtime, *file, grid, units);
        if (grid == Veltrin::Grid::fast) adaptive = false;
        std::lock_guard guard(loaded->lock);
        // The starting grid goes into the map as well, so that after a step down the engine can
        // find it again and return.
        loaded->variants[grid] = variant;
    }

    // The order matters: configureBuffers() sizes the gate that openGate() fills and empties
    // `inputs`, so the states have to be added after it, and the warm-up needs both picture and
    // states.
    configureBuffers();
    openGate();
    resetStates();
    warmUp();
    {
        std::lock_guard guard(statusLock);
        activeModelName = modelName();
    }
    // Comes after the warm-up, so the starting model is ready before background loading is
    // scheduled.
    if (adaptive) preloadOtherGrids();
}

// Resizes everything that depends on the grid, at creation and at each switch. It leaves `inputs`
// with the picture alone, so resetStates() must follow before the next prediction.
void VeltrinEngine::Impl::configureBuffers() {
    const int w = variant.width;
    const int h = variant.height;
    const size_t cells = size_t(w) * size_t(h);
    smallPool = std::make_unique<PixelBufferPool>(w, h, PixelFormat::bgra, 4);
    coefficients.assign(4 * cells, 0.0f);
    gate.assign(cells, 0);
    // The gate was just filled with 0, so the flag must be false or the next openGate() would
    // leave every cell closed.
    gateOpen = false;
    gridAlpha.assign(cells, 0);
    // Keeps the pooled grid near 192 columns for wide grids, with blocks of at least 2 × 2 cells.
    // Width 384 gives factor 2 and 192 columns; width 577 gives factor 3 and, rounded up so the
    // last partial block counts, 193 columns.
    poolFactor = std::max(2, w / 192);
    poolWidth = (w + poolFactor - 1) / poolFactor;
    poolHeight = (h + poolFactor - 1) / poolFactor;
    const size_t pooled = size_t(poolWidth) * size_t(poolHeight);
    poolAlpha.assign(pooled, 0);
    poolGate.assign(pooled, 255);
    poolLuma.assign(4 * pooled, 0.0f);
    // Drops the old variant's states, whose names and shapes need not match the new model's.
    inputs.clear();
    inputs["src"] = Tensor::zeros({1, 3, h, w});
}

void VeltrinEngine::Impl::openGate() {
    if (gateOpen) return;
    std::fill(gate.begin(), gate.end(), uint8_t(255));
    gateOpen = true;
}

void VeltrinEngine::Impl::resetStates() { addZeroStates(variant, inputs); }

// Runs the model directly instead of through predict(), so no state is carried over. A failed run
// is not reported here.
void VeltrinEngine::Impl::warmUp() {
    for (int i = 0; i < 4; ++i) variant.model->predict(inputs, outputs);
    resetStates();
}

// Runs the model once and moves its state forward. The caller must have filled "src" through
// downscale() first.
bool VeltrinEngine::Impl::predict(std::string* error) {
    // A backend that succeeds without writing "coef" must not leave the last frame's there.
    if (auto coef = outputs.find("coef"); coef != outputs.end()) {
        coef->second.shape.clear();
        coef->second.values.clear();
    }
    // Returning before the swaps leaves the state inputs of the last good prediction in place for
    // the next frame.
    if (!variant.model->predict(inputs, outputs, error)) return false;
    for (int i = 1; i <= 4; ++i) {
        const std::string index = std::to_string(i);
        auto output = outputs.find("r" + index + "o");
        auto input = inputs.find("r" + index + "i");
        // Swapping hands r1o to r1i, and so on to r4, without copying values; the old input
        // storage moves to the output side. If either name is absent, that input keeps what it
        // had.
        if (output != outputs.end() && input != inputs.end()) std::swap(input->second, output->second);
    }
    return true;
}

// Checks the model's "coef" output against the current grid and copies it into `coefficients`. All
// checks come before the copy, so a failure leaves the previous coefficients untouched and puts
// the reason in `error`.
bool VeltrinEngine::Impl::pack(std::string* error) {
    const auto fail = [&](std::string reason) {
        *error = "coef " + std::move(reason);
        return false;
    };
    const TensorDescription* declared = variant.model->description().output("coef");
    if (!declared || (declared->elementType != TensorElementType::float32 &&
                      declared->elementType != TensorElementType::float16)) {
        return fail("is not a float tensor");
    }
    auto found = outputs.find("coef");
    if (found == outputs.end() || found->second.shape.empty()) return fail("is missing");
    const Tensor& coef = found->second;
    if (coef.shape.size() != 4) return fail("has rank " + std::to_string(coef.shape.size()) + ", not 4");
    if (coef.shape[1] != 4) return fail("has " + std::to_string(coef.shape[1]) + " planes, not 4");
    // Width and height must match exactly: the planes are read by offset, so another shape with
    // the same number of values would scramble them.
    if (coef.shape[2] != variant.height || coef.shape[3] != variant.width) {
        return fail("planes are " + std::to_string(coef.shape[3]) + "x" + std::to_string(coef.shape[2]) +
                    ", the grid is " + std::to_string(variant.width) + "x" + std::to_string(variant.height));
    }
    // Has to precede the copy, which takes 4·W·H values without looking at the tensor's size
    // itself.
    if (!coef.isConsistent()) return fail("holds " + std::to_string(coef.values.size()) + " values for its shape");
    // Batch entry 0 comes first in the packed tensor and has the grid's plane-major layout.
    std::copy_n(coef.values.begin(), coefficients.size(), coefficients.begin());
    return true;
}

// Shrinks the frame into `small` and writes the same picture to "src" as planes. The frame is
// stretched to the grid without keeping its aspect, matching how VeltrinApply maps cells back.
bool VeltrinEngine::Impl::downscale(const PixelBuffer& frame, PixelBuffer& small) {
    try {
        // Both matrices wrap the existing pixels without copying. cv::Mat takes only a non-const
        // pointer, hence the cast; the source is only read.
        const cv::Mat source(frame.height(), frame.width(), CV_8UC4, const_cast<uint8_t*>(frame.data()),
                             frame.bytesPerRow());
        cv::Mat target(small.height(), small.width(), CV_8UC4, small.data(), small.bytesPerRow());
        cv::resize(source, target, target.size(), 0, 0, cv::INTER_LANCZOS4);
        if (target.data != small.data()) return false;  // OpenCV reallocated: the sizes disagreed
    } catch (const cv::Exception&) {
        return false;
    }
    // The model's picture: RGB planes, 0 … 1.
    const int w = small.width();
    const int h = small.height();
    const size_t plane = size_t(w) * size_t(h);
    // Writes straight into the tensor, relying on configureBuffers() having sized it to 3·W·H for
    // the same grid as `small`.
    float* red = inputs["src"].values.data();
    float* green = red + plane;
    float* blue = green + plane;
    for (int y = 0; y < h; ++y) {
        const uint8_t* pixel = small.row(y);
        const size_t at = size_t(y) * size_t(w);
        for (int x = 0; x < w; ++x, pixel += 4) {
            // BGRA stores blue first while the model wants red first, so byte 0 goes to the third
            // plane and byte 2 to the first. The alpha byte is ignored.
            blue[at + x] = pixel[0] / 255.0f;
            green[at + x] = pixel[1] / 255.0f;
            red[at + x] = pixel[2] / 255.0f;
        }
    }
    return true;
}

// Prepares the filter's inputs: alpha at grid resolution, its pooled peaks and two luma pictures.
// It combines "src" with `coefficients`, so downscale(), predict() and pack() must already have
// run for this frame.
bool VeltrinEngine::Impl::computeGridAlpha(const PixelBuffer& small) {
    const int w = variant.width;
    const int h = variant.height;
    const size_t plane = size_t(w) * size_t(h);
    const auto source = inputs.find("src");
    if (source == inputs.end() || source->second.values.size() != 3 * plane) return false;
    const float* red = source->second.values.data();
    const float* green = red + plane;
    const float* blue = green + plane;
    const float* c0 = coefficients.data();
    const float* c1 = c0 + plane;
    const float* c2 = c1 + plane;
    const float* c3 = c2 + plane;
    // Bands cover separate row ranges, so no two of them write the same cell of `gridAlpha`.
    forEachBand(h, engineBands, [&](int first, int end) {
        for (size_t i = size_t(first) * size_t(w); i < size_t(end) * size_t(w); ++i) {
            gridAlpha[i] = alphaByte(c0[i] * red[i] + c1[i] * green[i] + c2[i] * blue[i] + c3[i]);
        }
    });

    const int f = poolFactor;
    // Each block keeps its highest alpha, so small shapes are not averaged away: one cell of 200
    // among three zeros stays 200 instead of 50. At the right and bottom edges a block is cut to
    // the cells that exist.
    for (int py = 0; py < poolHeight; ++py) {
        for (int px = 0; px < poolWidth; ++px) {
            uint8_t peak = 0;
            for (int y = py * f; y < std::min(h, (py + 1) * f); ++y) {
                for (int x = px * f; x < std::min(w, (px + 1) * f); ++x) peak = std::max(peak, gridAlpha[size_t(y) * w + x]);
            }
            poolAlpha[size_t(py) * poolWidth + px] = peak;
        }
    }

    const std::span<const uint8_t> pixels(small.data(), small.bytesPerRow() * size_t(h));
    lastLuma = PhantomFilter::lumaSignature(pixels, w, h, small.bytesPerRow());
    // With blocks of 2 × 2 cells each quarter is exactly one cell, so luma comes straight from the
    // planes. An odd size repeats its last cell: width 5 gives 3 pooled columns and 6 quarters,
    // the sixth reading column 4.
    if (f == 2) {
        const int quadsWide = 2 * poolWidth;
        for (int qy = 0; qy < 2 * poolHeight; ++qy) {
            for (int qx = 0; qx < quadsWide; ++qx) {
                const size_t cell = size_t(std::min(qy, h - 1)) * w + size_t(std::min(qx, w - 1));
                poolLuma[size_t(qy) * quadsWide + qx] = 0.299f * red[cell] + 0.587f * green[cell] + 0.114f * blue[cell];
            }
        }
    } else {
        PhantomFilter::quadLuma(pixels, w, h, small.bytesPerRow(), poolWidth, poolHeight, poolLuma);
    }
    return true;
}

// Gives each grid cell the gate of its pooled block: with factor 3, columns 0 … 2 read pooled
// column 0. Clearing the flag makes the next openGate() refill the gate.
void VeltrinEngine::Impl::expandGate() {
    const int w = variant.width;
    const int h = variant.height;
    for (int y = 0; y < h; ++y) {
        const uint8_t* pooled = poolGate.data() + size_t(std::min(y / poolFactor, poolHeight - 1)) * poolWidth;
        uint8_t* row = gate.data() + size_t(y) * w;
        for (int x = 0; x < w; ++x) row[x] = pooled[std::min(x / poolFactor, poolWidth - 1)];
    }
    gateOpen = false;
}

std::optional<MatteResult> VeltrinEngine::Impl::makeMatte(const PixelBufferRef& frame) {
    const bool adapting = adaptive;
    // Runs before the clock is read and before a small buffer is taken: a switch replaces the pool
    // and the grid size, and its cost should not count as this frame's time.
    if (adapting) adaptIfNeeded();
    const double t0 = clock->now();
    if (!frame || frame->format() != PixelFormat::bgra || frame->width() < 1 || frame->height() < 1) {
        frameFailed("the frame is not BGRA");
        return std::nullopt;
    }
    PixelBufferRef small = smallPool ? smallPool->acquire() : nullptr;
    if (!small) {
        frameFailed("no buffer for the reduced frame");
        return std::nullopt;
    }
    if (!downscale(*frame, *small)) {
        frameFailed("the frame could not be reduced");
        return std::nullopt;
    }
    const double t1 = clock->now();

    std::string error;
    // Once this succeeds the recurrent state has moved on, even if a later step fails and the
    // frame yields no mask.
    if (!predict(&error)) {
        frameFailed("prediction failed: " + error);
        return std::nullopt;
    }
    const double t2 = clock->now();
    if (!pack(&error)) {
        frameFailed(error);
        return std::nullopt;
    }

    // -1 means the filter did not run, 0 that it ran and removed nothing. Only a positive count
    // gates the mask, while updateStatus() reports the filter from 0 upwards.
    int removed = -1;
    if (phantom.configuration().active() && computeGridAlpha(*small)) {
        removed = phantom.process(poolAlpha, poolWidth, poolHeight, poolWidth, lastLuma, poolLuma, poolGate);
    }
    if (removed > 0) expandGate();
    else openGate();

    const double t3 = clock->now();
    PixelBufferRef mask = masks.make(frame->width(), frame->height());
    if (!mask) {
        frameFailed("no mask buffer");
        return std::nullopt;
    }
    const bool applied = apply.run(*frame, coefficients, variant.width, variant.height, gate, removed > 0, *mask);
    // Called before the result is checked, so the filter's frame is closed also when applying the
    // grid failed.
    phantom.finishFrame();
    if (!applied) {
        frameFailed("the grid could not be applied");
        return std::nullopt;
    }
    mask->setAttachment(Veltrin::directAttachment, true);

    const double t4 = clock->now();
    const double total = elapsedMilliseconds(t0, t4);
    updateStatus(elapsedMilliseconds(t0, t1), elapsedMilliseconds(t1, t2), elapsedMilliseconds(t2, t3), elapsedMilliseconds(t3, t4), total,
                 removed);
    // The second value spans prediction, unpacking and filter, the part from t1 to t3. Failed
    // frames return earlier and are not recorded.
    if (adapting) adaptation.record(total, elapsedMilliseconds(t1, t3));
    // Ends the failure streak, so the same reason is logged again if it comes back.
    failure.clear();
    return MatteResult{std::move(mask), total, nullptr, nullptr};
}

void VeltrinEngine::Impl::frameFailed(const std::string& reason) {
    // One line per failure streak: a model that fails on every frame must not flood the log.
    if (reason == failure) return;
    // Only the latest reason is remembered, so two reasons that alternate are each logged every
    // time.
    failure = reason;
    SystemLog::write("veltrin: no mask for this frame: " + reason);
}

// Rebuilds the timing text after each finished frame. The lock is held throughout, since `recent`
// and the text are both guarded by it.
void VeltrinEngine::Impl::updateStatus(double scale, double model, double filter, double applyTime, double total,
                                       int removed) {
    const auto& localization = Localization::shared();
    std::lock_guard guard(statusLock);
    recent.push_back(total);
    while (recent.size() > recentFrames) recent.pop_front();
    std::vector<double> sorted(recent.begin(), recent.end());
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    // Index of the 95th percentile in the sorted times: 120 frames give index 114, leaving five
    // slower ones above it, and a single frame gives index 0. The history survives a grid switch,
    // so the value mixes both grids for a while.
    const double p95 = sorted[std::min(n - 1, size_t(std::floor(0.95 * double(n))))];
    std::string text = formatText(
        localization.string("veltrin · %@ · %ld×%ld · thu nhỏ %.1f · model %.1f · alpha %.1f · tổng %.1f ms (p95 %.1f)"),
        {unitsName, variant.width, variant.height, scale, model, applyTime, total, p95});
    if (removed >= 0) {
        text += formatText(lookedUpCount(" · chống nhấp nháy %.1f ms, bỏ %ld mảng", uint64_t(std::max<int64_t>(removed, 0))), {filter, removed});
    }
    timingText = std::move(text);
}

// Builds texts such as "custom 384x216", with " auto" added when the engine adapts. It reads
// `variant`, so it must run after a switch has replaced it.
std::string VeltrinEngine::Impl::modelName() const {
    const std::string base = variant.grid ? std::string(Veltrin::baseName(*variant.grid)) : "custom";
    return base + " " + std::to_string(variant.width) + "x" + std::to_string(variant.height) + (adaptive ? " auto" : "");
}

// --- grid adaptation ----------------------------------------------------------------------

void VeltrinEngine::Impl::preloadOtherGrids() {
    // A custom model belongs to no grid, so it has no smaller ones to load.
    if (!variant.grid) return;
    std::weak_ptr<LoadedVariants> target = loaded;
    // Captures copies and a weak pointer, never `this`, because the engine may be destroyed before
    // the task runs or while it is loading.
    preloadQueue->asyncAfter(preloadDelay, [target, grid = *variant.grid, runtime = runtime, units = units] {
        // Walks down from the starting grid only. Larger grids are never loaded, so the engine
        // cannot grow beyond the one it started with.
        for (auto next = Veltrin::smaller(grid); next; next = Veltrin::smaller(*next)) {
            if (target.expired()) return;
            const auto file = Veltrin::modelURL(*next);
            if (!file) continue;
            Variant loadedVariant;
            try {
                loadedVariant = loadVariant(*runtime, *file, *next, units);
                // Warmed before it is stored, so a variant found in the map can be used for a
                // frame at once.
                warmUpLoaded(loadedVariant);
            } catch (const std::exception&) {
                continue;  // that grid stays unavailable; the engine simply never switches to it
            }
            // Checked again because the engine may have gone during the load. The map is locked
            // only for the store, so the engine's lookups do not wait for a model to load.
            auto variants = target.lock();
            if (!variants) return;
            std::lock_guard guard(variants->lock);
            variants->variants[*next] = std::move(loadedVariant);
        }
    });
}

// Returns a copy made under the lock, so the caller can use it while the preload task goes on
// adding entries.
std::optional<Variant> VeltrinEngine::Impl::loadedVariant(Veltrin::Grid grid) {
    std::lock_guard guard(loaded->lock);
    auto found = loaded->variants.find(grid);
    if (found == loaded->variants.end()) return std::nullopt;
    return found->second;
}

void VeltrinEngine::Impl::adaptIfNeeded() {
    if (!variant.grid) return;
    const double now = clock->now();
    // Only grids already in the map are offered as ready, so a decision does not have to wait for
    // a load.
    const auto decision =
        adaptation.decide(*variant.grid, now, [&](Veltrin::Grid grid) { return loadedVariant(grid).has_value(); });
    if (!decision) return;
    if (auto next = loadedVariant(decision->target)) switchTo(*next, decision->reason, now);
}

// Replaces the model between two frames. Recurrent state starts again from zero, as the old state
// belongs to another model; no warm-up is needed, because variants in the map have had theirs.
void VeltrinEngine::Impl::switchTo(const Variant& next, const std::string& reason, double now) {
    // Saved for the log line before `variant` is overwritten.
    const int oldWidth = variant.width;
    const int oldHeight = variant.height;
    variant = next;
    configureBuffers();
    openGate();
    resetStates();
    adaptation.didSwitch(now);
    {
        std::lock_guard guard(statusLock);
        activeModelName = modelName();
    }
    // The filter keeps its history: the pooled grid of the standard grids has the same size.
    SystemLog::write(formatText("veltrin grid %ldx%ld -> %ldx%ld (%@)",
                                {oldWidth, oldHeight, variant.width, variant.height, reason}));
}

// --- public face --------------------------------------------------------------------------

VeltrinEngine::VeltrinEngine(Options options) : m_impl(std::make_unique<Impl>(std::move(options))) {}

// Defined here, where Impl is a complete type, as std::unique_ptr needs for deleting it.
VeltrinEngine::~VeltrinEngine() = default;

// Turns exceptions from the frame's steps into a logged failure and an empty result, so one bad
// frame does not end the caller's loop.
std::optional<MatteResult> VeltrinEngine::makeMatte(const PixelBufferRef& frame) {
    try {
        return m_impl->makeMatte(frame);
    } catch (const std::exception& error) {
        m_impl->frameFailed(std::string("unexpected error: ") + error.what());
        return std::nullopt;
    }
}

// Changes the tensors directly, without a lock, so it belongs on the same queue as makeMatte().
// The gate and the loaded grids stay as they are.
void VeltrinEngine::reset() {
    m_impl->resetStates();
    m_impl->phantom.requestReset();
}

// The reference is valid only as long as the engine lives.
PhantomFilter& VeltrinEngine::phantom() { return m_impl->phantom; }

// Returns a copy, since a grid switch may replace the string as soon as the lock is released.
std::string VeltrinEngine::activeModelName() const {
    std::lock_guard guard(m_impl->statusLock);
    return m_impl->activeModelName;
}

std::string VeltrinEngine::timingText() const {
    std::lock_guard guard(m_impl->statusLock);
    return m_impl->timingText;
}

// Needs no lock and can return a reference, because the name is set during construction and not
// changed afterwards.
const std::string& VeltrinEngine::unitsName() const { return m_impl->unitsName; }

// Also fixed at construction: false for a custom model, a pinned grid, or a start on the fast
// grid.
bool VeltrinEngine::adaptive() const { return m_impl->adaptive; }

}  // namespace veltrin
