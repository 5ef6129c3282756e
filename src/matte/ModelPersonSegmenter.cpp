#include "matte/ModelPersonSegmenter.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "base/SystemLog.h"
#include "matte/LabelledInstances.h"
#include "matte/ModelRuntime.h"
#include "matte/NetworkChecks.h"

namespace veltrin {

namespace {

/// Connected regions below this share of the mask are no instance of their own.
constexpr double instanceMinFraction = 0.001;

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
    cv::Mat small;   // the frame at the model's size, BGRA
    cv::Mat input;   // [1, 3, H, W] RGB 0..1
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
    : m_square(std::move(square)), m_landscape(std::move(landscape)) {}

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

Segmentation ModelPersonSegmenter::segment(const PixelBuffer& frame, const SegmentationRequest& request) {
    Segmentation result;
    if (frame.format() != PixelFormat::bgra) {
        result.error = "khung hình không phải BGRA (" + fourCCString(frame.format()) + ")";
        return result;
    }
    if (!request.person && !request.instances) return result;
    Network& model = network();
    try {
        const cv::Mat bgra(frame.height(), frame.width(), CV_8UC4, const_cast<uint8_t*>(frame.data()),
                           frame.bytesPerRow());
        cv::resize(bgra, model.small, cv::Size(model.width, model.height), 0, 0, cv::INTER_LINEAR);
        fillInput(model.small, model.input);
        model.net.setInput(model.input);
        const auto forwardStart = std::chrono::steady_clock::now();
        cv::Mat output = model.net.forward();
        m_lastForwardMilliseconds =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - forwardStart).count();
        if (output.total() != size_t(model.width) * size_t(model.height)) {
            result.error = "model trả về kích thước sai";
            return result;
        }
        const cv::Mat probability(model.height, model.width, CV_32F, output.ptr<float>());
        const auto [width, height] = segmentationWorkingSize(frame.width(), frame.height(),
                                                             std::max(model.width, model.height));
        auto mask = PixelBuffer::create(width, height, PixelFormat::oneComponent8);
        if (!mask) {
            result.error = "không cấp được mặt nạ";
            return result;
        }
        cv::Mat maskPixels(height, width, CV_8UC1, mask->data(), mask->bytesPerRow());
        cv::Mat scaled;
        cv::resize(probability, scaled, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
        scaled.convertTo(maskPixels, CV_8U, 255.0);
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
