#include "matte/ModelPersonSegmenter.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "base/PixelBufferPool.h"
#include "base/SystemLog.h"
#include "matte/LabelledInstances.h"
#include "matte/ModelRuntime.h"
#include "matte/NetworkChecks.h"
#include "matte/SegmentationViews.h"

namespace veltrin {

namespace {

/// Connected regions below this share of the mask are no instance of their own.
constexpr double instanceMinFraction = 0.001;

/// How far a picture smaller than the asked long side is enlarged for its views.
constexpr double maximumEnlargement = 1.5;

}  // namespace

std::pair<int, int> segmentationWorkingSize(int frameWidth, int frameHeight, int longSide) {
    const int longest = std::max(frameWidth, frameHeight);
    if (longest <= longSide) return {frameWidth, frameHeight};
    const double scale = double(longSide) / double(longest);
    return {std::max(1, int(std::lround(frameWidth * scale))), std::max(1, int(std::lround(frameHeight * scale)))};
}

struct ModelPersonSegmenter::Network {
    cv::dnn::Net net;
    int width = 0;
    int height = 0;
    std::filesystem::path file;
    cv::Mat small;   // the frame at the model's size, BGRA
    cv::Mat input;   // [1, 3, H, W] RGB 0..1
    /// Further copies of the network, one per parallel band beyond the first, loaded when a
    /// frame first needs them. OpenCV runs one network on one thread at a time.
    std::vector<std::unique_ptr<Network>> twins;
};

struct ModelPersonSegmenter::Views {
    ViewLayout layout;
    ViewMerge merge;
    std::vector<float> outputs;       // one model-sized probability per view
    std::vector<std::string> errors;  // one per band; empty when it ran clean
    std::unique_ptr<PixelBufferPool> masks;
};

namespace {

std::unique_ptr<ModelPersonSegmenter::Network> loadNetwork(const std::filesystem::path& file, std::string* error);

}  // namespace

std::unique_ptr<ModelPersonSegmenter> ModelPersonSegmenter::load(const std::filesystem::path& folder) {
    std::string error;
    auto square = loadNetwork(folder / squareFileName, &error);
    if (!square) {
        SystemLog::write("không nạp được model tách người " + (folder / squareFileName).string() + ": " + error);
        return nullptr;
    }
    std::unique_ptr<Network> landscape;
    if (std::filesystem::exists(folder / landscapeFileName)) {
        landscape = loadNetwork(folder / landscapeFileName, &error);
        if (!landscape) SystemLog::write("bỏ qua model tách người ngang: " + error);
    }
    return std::unique_ptr<ModelPersonSegmenter>(new ModelPersonSegmenter(std::move(square), std::move(landscape)));
}

ModelPersonSegmenter::ModelPersonSegmenter(std::unique_ptr<Network> square, std::unique_ptr<Network> landscape)
    : m_square(std::move(square)), m_landscape(std::move(landscape)), m_views(std::make_unique<Views>()) {}

ModelPersonSegmenter::~ModelPersonSegmenter() = default;

ModelPersonSegmenter::Network& ModelPersonSegmenter::network() const {
    return (m_quality == SegmentationQuality::fast && m_landscape) ? *m_landscape : *m_square;
}

std::pair<int, int> ModelPersonSegmenter::inputSize() const { return {network().width, network().height}; }

namespace {

std::unique_ptr<ModelPersonSegmenter::Network> loadNetwork(const std::filesystem::path& file, std::string* error) {
    if (!std::filesystem::is_regular_file(file)) {
        *error = "không có tệp";
        return nullptr;
    }
    auto network = std::make_unique<ModelPersonSegmenter::Network>();
    network->file = file;
    try {
        // OpenCV fixes the input's shape at import; the file says which it is.
        const ModelDescription description = ModelRuntime::describeOnnx(file);
        if (description.inputs.size() != 1 || description.inputs[0].shape.size() != 4 ||
            description.inputs[0].shape[0] != 1 || description.inputs[0].shape[1] != 3 ||
            !description.inputs[0].isStatic()) {
            *error = "đầu vào không phải ảnh RGB [1, 3, H, W]";
            return nullptr;
        }
        network->height = int(description.inputs[0].shape[2]);
        network->width = int(description.inputs[0].shape[3]);
        network->net = cv::dnn::readNetFromONNX(file.string());
        network->net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        network->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        const int shape[] = {1, 3, network->height, network->width};
        network->input.create(4, shape, CV_32F);
        // Refused before use: a model too large for working memory, or one whose trial
        // frame fails or gives no mask of the input's size (every frame would).
        if (auto problem = NetworkChecks::workingSizeProblem(network->net, {{1, 3, network->height, network->width}})) {
            *error = *problem;
            return nullptr;
        }
        network->input.setTo(0.0f);
        network->net.setInput(network->input);
        if (network->net.forward().total() != size_t(network->width) * size_t(network->height)) {
            *error = "model trả về kích thước sai ở khung thử";
            return nullptr;
        }
    } catch (const ModelRuntimeError& exception) {
        *error = exception.detail();
        return nullptr;
    } catch (const cv::Exception& exception) {
        *error = exception.what();
        return nullptr;
    }
    if (network->width <= 0 || network->height <= 0) {
        *error = "kích thước đầu vào không cố định";
        return nullptr;
    }
    return network;
}

/// Fills the [1, 3, H, W] planes from a BGRA picture of the model's size: RGB order, 0..1.
void fillInput(const cv::Mat& bgra, cv::Mat& input) {
    const int height = bgra.rows;
    const int width = bgra.cols;
    const size_t plane = size_t(width) * size_t(height);
    float* red = input.ptr<float>();
    float* green = red + plane;
    float* blue = green + plane;
    constexpr float scale = 1.0f / 255.0f;
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = bgra.ptr<uint8_t>(y);
        const size_t at = size_t(y) * size_t(width);
        for (int x = 0; x < width; ++x) {
            blue[at + x] = float(row[4 * x + 0]) * scale;
            green[at + x] = float(row[4 * x + 1]) * scale;
            red[at + x] = float(row[4 * x + 2]) * scale;
        }
    }
}

}  // namespace

namespace {

/// A view's picture pixels through the network: its probability, model-sized, into `out`.
void runView(ModelPersonSegmenter::Network& model, const cv::Mat& picture, const ViewRect& rect, float* out) {
    const cv::Mat view = picture(cv::Rect(rect.x, rect.y, rect.width, rect.height));
    cv::resize(view, model.small, cv::Size(model.width, model.height), 0, 0, cv::INTER_LINEAR);
    fillInput(model.small, model.input);
    model.net.setInput(model.input);
    const cv::Mat output = model.net.forward();
    const size_t count = size_t(model.width) * size_t(model.height);
    if (output.total() != count || output.type() != CV_32F) CV_Error(cv::Error::StsBadSize, "model trả về kích thước sai");
    std::copy_n(output.ptr<float>(), count, out);
}

/// Band b runs views b, b + bands, b + 2 × bands … on its own copy of the network. A
/// forward pass inside a band runs on that band's thread alone (OpenCV does not nest its
/// parallel loops), so the bands, not the layers, share the cores.
class ViewBands final : public cv::ParallelLoopBody {
public:
    ViewBands(ModelPersonSegmenter::Network& model, const cv::Mat& picture, const ViewLayout& layout,
              std::vector<float>& outputs, std::vector<std::string>& errors, int bands)
        : m_model(model), m_picture(picture), m_layout(layout), m_outputs(outputs), m_errors(errors), m_bands(bands) {}

    void operator()(const cv::Range& range) const override {
        const size_t perView = size_t(m_model.width) * size_t(m_model.height);
        for (int band = range.start; band < range.end; ++band) {
            ModelPersonSegmenter::Network& network = band == 0 ? m_model : *m_model.twins[size_t(band - 1)];
            try {
                for (int view = band; view < m_layout.count(); view += m_bands) {
                    runView(network, m_picture, m_layout.views[size_t(view)], m_outputs.data() + size_t(view) * perView);
                }
            } catch (const cv::Exception& exception) {
                m_errors[size_t(band)] = exception.what();
            }
        }
    }

private:
    ModelPersonSegmenter::Network& m_model;
    const cv::Mat& m_picture;
    const ViewLayout& m_layout;
    std::vector<float>& m_outputs;
    std::vector<std::string>& m_errors;
    int m_bands;
};

}  // namespace

Segmentation ModelPersonSegmenter::segment(const PixelBuffer& frame, const SegmentationRequest& request) {
    Segmentation result;
    if (frame.format() != PixelFormat::bgra) {
        result.error = "khung hình không phải BGRA (" + fourCCString(frame.format()) + ")";
        return result;
    }
    if (!request.person && !request.instances) return result;
    Network& model = network();
    Views& views = *m_views;
    try {
        const cv::Mat bgra(frame.height(), frame.width(), CV_8UC4, const_cast<uint8_t*>(frame.data()),
                           frame.bytesPerRow());
        // One view resolves up to twice the model's size at the asked long side; a grid
        // covers more. A small picture is resolved at up to 1.5 times its own size: the model finds
        // people more surely a little enlarged, but views enlarged further show it no more
        // than texture, which it takes for crowds.
        const double scale = std::min(maximumEnlargement, double(request.resolveLongSide) /
                                                              double(std::max(frame.width(), frame.height())));
        const int reachWidth = scale > 0.0 ? std::max(1, int(std::lround(2 * model.width / scale))) : frame.width();
        const int reachHeight = scale > 0.0 ? std::max(1, int(std::lround(2 * model.height / scale))) : frame.height();
        ViewLayout::plan(frame.width(), frame.height(), reachWidth, reachHeight, views.layout);
        const int count = views.layout.count();
        if (count == 0) {
            result.error = "khung hình rỗng";
            return result;
        }
        const size_t perView = size_t(model.width) * size_t(model.height);
        views.outputs.resize(size_t(count) * perView);

        const auto forwardStart = std::chrono::steady_clock::now();
        if (count == 1) {
            runView(model, bgra, views.layout.views[0], views.outputs.data());
        } else {
            const int bands = std::clamp(cv::getNumThreads(), 1, count);
            while (int(model.twins.size()) < bands - 1) {
                std::string error;
                auto twin = loadNetwork(model.file, &error);
                if (!twin) CV_Error(cv::Error::StsError, error);
                model.twins.push_back(std::move(twin));
            }
            views.errors.resize(size_t(bands));
            for (std::string& error : views.errors) error.clear();
            cv::parallel_for_(cv::Range(0, bands), ViewBands(model, bgra, views.layout, views.outputs, views.errors, bands),
                              bands);
            for (const std::string& error : views.errors) {
                if (!error.empty()) CV_Error(cv::Error::StsError, error);
            }
        }
        m_lastForwardMilliseconds =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - forwardStart).count();
        m_lastViewCount = count;

        // The mask at the views' resolution: the model's size once per column (or row).
        const int longSide = std::max(views.layout.columns * model.width, views.layout.rows * model.height);
        const auto [width, height] = segmentationWorkingSize(frame.width(), frame.height(),
                                                             views.layout.isGrid() ? longSide : std::max(model.width, model.height));
        if (!views.masks || views.masks->width() != width || views.masks->height() != height) {
            views.masks = std::make_unique<PixelBufferPool>(width, height, PixelFormat::oneComponent8);
        }
        auto mask = views.masks->acquire();
        if (!mask) {
            result.error = "không cấp được mặt nạ";
            return result;
        }
        views.merge.begin(views.layout, width, height);
        for (int view = 0; view < count; ++view) {
            views.merge.add(view, views.outputs.data() + size_t(view) * perView, model.width, model.height);
        }
        views.merge.finish(*mask);
        // The model knows people only: its instances are the person's connected regions, and
        // it has no foreground objects to offer (an observation without instances).
        if (request.instances == InstanceSubject::people) {
            result.instances = LabelledInstances::fromMask(*mask, instanceMinFraction, false, frame.width(),
                                                           frame.height());
        }
        if (request.person) result.personMask = std::move(mask);
    } catch (const cv::Exception& exception) {
        result = Segmentation{};
        result.error = exception.what();
    }
    return result;
}

}  // namespace veltrin
