/*
 * Turns a BGRA frame into a half-float matte with a recurrent model whose tensor names come from a
 * descriptor. The constructor loads the model, checks its inputs, prepares the mask pool and
 * zeroes the state through reset(). makeMatte() then fills the picture tensor, predicts, moves the
 * state outputs into the inputs for the next frame and converts the matte. The input map is thus
 * the memory between frames: feed frames in order, and call reset() before an unrelated sequence.
 */
#include "matte/CoreMLMatteEngine.h"

#include <algorithm>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/PixelBufferPool.h"
#include "base/SystemLog.h"
#include "matte/HalfFloat.h"
#include "matte/ModelCatalog.h"

namespace veltrin {

namespace fs = std::filesystem;

namespace {

constexpr int largestSide = 8192;  // far beyond any model; keeps buffer sizes sane
constexpr size_t pooledMasks = 3;

// Checked before the 64-bit dimensions are narrowed to int, so those casts lose nothing; zero and
// negative sizes fail as well.
bool isSide(int64_t value) { return value >= 1 && value <= largestSide; }

// Formats a shape for messages: {1, 3, 288, 512} gives "[1, 3, 288, 512]", and an empty shape
// gives "[]".
std::string shapeLabel(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

ModelRuntimeError unsupportedModel(const fs::path& file, std::string detail) {
    return ModelRuntimeError(ModelRuntimeError::Kind::unsupported, file, std::move(detail));
}

}  // namespace

struct CoreMLMatteEngine::Impl {
    MatteModelDescriptor descriptor;
    std::shared_ptr<LoadedModel> model;
    std::shared_ptr<Clock> clock;
    int inputWidth = 0;
    int inputHeight = 0;
    std::unique_ptr<PixelBufferPool> maskPool;  ///< null when the output's size is not fixed
    CoreFilter coreFilter;
    /// The picture under its input name and the recurrent state under theirs.
    TensorMap inputs;
    // Kept between frames, so cv::resize can reuse its storage while the model's input size stays
    // the same.
    cv::Mat resized;

    bool fillPicture(const PixelBuffer& frame, std::string& error);
    void feedBack(TensorMap& outputs);
    PixelBufferRef convert(const Tensor& matte, TensorElementType type, bool filter);
};

CoreMLMatteEngine::CoreMLMatteEngine(MatteModelDescriptor descriptor, const fs::path& modelURL, Options options)
    : m_impl(std::make_unique<Impl>()) {
    Impl& d = *m_impl;
    d.descriptor = std::move(descriptor);
    d.clock = options.clock ? std::move(options.clock) : Clock::system();
    const auto runtime = options.runtime ? std::move(options.runtime) : ModelRuntime::openCV();
    d.model = runtime->load(modelURL, options.units);

    const ModelDescription& description = d.model->description();
    // Covers inputs the descriptor does not name as well, so one open dimension anywhere rejects
    // the model.
    for (const auto& input : description.inputs) {
        if (!input.isStatic()) {
            throw unsupportedModel(modelURL, "input '" + input.name + "' " + shapeLabel(input.shape) +
                                                 " has an open dimension");
        }
    }
    // The layout is batch, channel, height, width: one picture of three colour planes, with the
    // height at index 2 and the width at index 3.
    const TensorDescription* picture = description.input(d.descriptor.imageInputName);
    if (!picture || picture->shape.size() != 4 || picture->shape[0] != 1 || picture->shape[1] != 3 ||
        !isSide(picture->shape[2]) || !isSide(picture->shape[3])) {
        throw unsupportedModel(modelURL, "no picture input '" + d.descriptor.imageInputName + "' [1, 3, H, W]");
    }
    d.inputHeight = int(picture->shape[2]);
    d.inputWidth = int(picture->shape[3]);
    // The last two dimensions are height and width, so [1, 1, 288, 512] gives masks 512 wide and
    // 288 high. A missing or unsized output does not fail construction: the pool stays null and
    // convert() returns null.
    if (const TensorDescription* alpha = description.output(d.descriptor.alphaOutputName)) {
        const auto& shape = alpha->shape;
        if (shape.size() >= 2 && isSide(shape[shape.size() - 1]) && isSide(shape[shape.size() - 2])) {
            d.maskPool = std::make_unique<PixelBufferPool>(int(shape[shape.size() - 1]), int(shape[shape.size() - 2]),
                                                           PixelFormat::oneComponent16Half, pooledMasks);
        }
    }
    // Comes last because it reads both the descriptor and the loaded model.
    reset();
}

CoreMLMatteEngine::~CoreMLMatteEngine() = default;

std::string CoreMLMatteEngine::displayName() const { return m_impl->descriptor.fileName; }
const MatteModelDescriptor& CoreMLMatteEngine::descriptor() const { return m_impl->descriptor; }
int CoreMLMatteEngine::inputWidth() const { return m_impl->inputWidth; }
int CoreMLMatteEngine::inputHeight() const { return m_impl->inputHeight; }

std::vector<fs::path> CoreMLMatteEngine::locateModels() { return ModelCatalog::locateModels(); }

void CoreMLMatteEngine::reset() {
    Impl& d = *m_impl;
    // Keeps the picture entry, whose storage the next frame reuses. Everything else goes,
    // including state that feedBack() stored under names the model does not declare, which the
    // loop below would not overwrite.
    std::erase_if(d.inputs, [&](const auto& entry) { return entry.first != d.descriptor.imageInputName; });
    for (const std::string& name : d.descriptor.recurrentInputNames) {
        if (const TensorDescription* input = d.model->description().input(name)) {
            d.inputs[name] = Tensor::zeros(input->shape);
        }
    }
}

bool CoreMLMatteEngine::Impl::fillPicture(const PixelBuffer& frame, std::string& error) {
    if (frame.format() != PixelFormat::bgra || !frame.data()) {
        error = "pixel format " + fourCCString(frame.format());
        return false;
    }
    try {
        const cv::Mat source(frame.height(), frame.width(), CV_8UC4, const_cast<uint8_t*>(frame.data()),
                             frame.bytesPerRow());
        // When shrinking, INTER_AREA averages the source pixels under each target pixel, which
        // limits aliasing.
        cv::resize(source, resized, cv::Size(inputWidth, inputHeight), 0.0, 0.0, cv::INTER_AREA);
    } catch (const cv::Exception& e) {
        error = e.what();
        return false;
    }
    // The first frame creates this entry; later frames overwrite its values in place.
    Tensor& picture = inputs[descriptor.imageInputName];
    picture.shape = {1, 3, inputHeight, inputWidth};
    const size_t plane = size_t(inputWidth) * size_t(inputHeight);
    picture.values.resize(3 * plane);
    // The planes lie one after another in the order red, green, blue. At 512 × 288 a plane holds
    // 147456 floats, so green starts at 147456 and blue at 294912.
    float* red = picture.values.data();
    float* green = red + plane;
    float* blue = green + plane;
    for (int y = 0; y < inputHeight; ++y) {
        const uint8_t* pixel = resized.ptr<uint8_t>(y);
        // Source pixels are interleaved as blue, green, red, alpha, hence the reversed order of
        // the writes; alpha is ignored. Bytes 0…255 map to 0…1, so 51 becomes 0.2.
        for (int x = 0; x < inputWidth; ++x, pixel += 4) {
            const size_t at = size_t(y) * size_t(inputWidth) + size_t(x);
            blue[at] = float(pixel[0]) / 255.0f;
            green[at] = float(pixel[1]) / 255.0f;
            red[at] = float(pixel[2]) / 255.0f;
        }
    }
    return true;
}

// Pairs output and input names by position, so both descriptor lists must use the same order.
// Names beyond the shorter list are ignored, and a state output that is absent leaves the previous
// state in place. The tensors are moved out, so their entries in `outputs` must not be read
// afterwards.
void CoreMLMatteEngine::Impl::feedBack(TensorMap& outputs) {
    const auto& outs = descriptor.recurrentOutputNames;
    const auto& ins = descriptor.recurrentInputNames;
    for (size_t i = 0; i < outs.size() && i < ins.size(); ++i) {
        const auto state = outputs.find(outs[i]);
        if (state != outputs.end()) inputs[ins[i]] = std::move(state->second);
    }
}

// Copies the matte into a pooled mask, or returns null when there is no mask or the tensor does
// not fit it. `type` is the element type the model declares and serves only to refuse others. Just
// the last two dimensions are compared; with larger leading ones, the first plane is what gets
// read.
PixelBufferRef CoreMLMatteEngine::Impl::convert(const Tensor& matte, TensorElementType type, bool filter) {
    PixelBufferRef mask = maskPool ? maskPool->acquire() : nullptr;
    if (!mask || !mask->data()) return nullptr;
    const int width = mask->width(), height = mask->height();
    const auto& shape = matte.shape;
    if (shape.size() < 2) return nullptr;
    if (shape[shape.size() - 1] != width || shape[shape.size() - 2] != height) {
        SystemLog::write("shape output " + shapeLabel(shape) + " không khớp " + std::to_string(width) + "x" +
                         std::to_string(height) + ".");
        return nullptr;
    }
    if (type != TensorElementType::float32 && type != TensorElementType::float16) {
        SystemLog::write("kiểu dữ liệu output chưa hỗ trợ.");
        return nullptr;
    }
    if (!matte.isConsistent()) return nullptr;
    // The runtime hands every output on as float32; a half-float output's values convert
    // back exactly, so one conversion serves both.
    for (int y = 0; y < height; ++y) {
        // Tensor rows are packed without gaps, while mask rows may be padded, so each side finds
        // its row start in its own way.
        const float* source = matte.values.data() + size_t(y) * size_t(width);
        uint16_t* row = mask->rowAs<uint16_t>(y);
        for (int x = 0; x < width; ++x) row[x] = halfFromFloat(source[x]);
    }
    if (filter) {
        // The filter counts its stride in 16-bit elements, so the byte stride is halved: 1024
        // bytes per row are 512 elements.
        coreFilter.apply(mask->rowAs<uint16_t>(0), width, height, ptrdiff_t(mask->bytesPerRow() / 2));
    }
    return mask;
}

std::optional<MatteResult> CoreMLMatteEngine::makeMatte(const PixelBufferRef& frame) {
    Impl& d = *m_impl;
    if (!frame) return std::nullopt;
    // Taken before the picture is prepared, so the reported time covers resizing, prediction,
    // conversion and the optional filter.
    const double start = d.clock->now();
    std::string error;
    if (!d.fillPicture(*frame, error)) {
        SystemLog::write("dựng feature provider lỗi: " + error);
        return std::nullopt;
    }
    TensorMap outputs;
    if (!d.model->predict(d.inputs, outputs, &error)) {
        SystemLog::write("prediction lỗi: " + error);
        return std::nullopt;
    }
    // Must precede the alpha lookup: the returns below would otherwise leave the next frame
    // running on the older state.
    d.feedBack(outputs);

    const std::string& alphaName = d.descriptor.alphaOutputName;
    const auto alpha = outputs.find(alphaName);
    if (alpha == outputs.end()) {
        SystemLog::write("không thấy output '" + alphaName + "'.");
        return std::nullopt;
    }
    // The declared type comes from the model's description, not from the tensor; an output without
    // a description is treated as float32.
    const TensorDescription* declared = d.model->description().output(alphaName);
    auto mask = d.convert(alpha->second, declared ? declared->elementType : TensorElementType::float32,
                          coreFilterEnabled());
    if (!mask) return std::nullopt;
    return MatteResult{std::move(mask), (d.clock->now() - start) * 1000.0, nullptr, nullptr};
}

}  // namespace veltrin
