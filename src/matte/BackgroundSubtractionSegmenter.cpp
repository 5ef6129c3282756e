/*
 * Finds moving regions in a BGRA frame by comparing it with a learned background. Each segment()
 * call shrinks the frame, feeds it to the mixture model held in State, then thresholds, cleans and
 * labels the foreground. The model learns from the frames it is given, so a result depends on the
 * earlier calls and their order. A change of working size discards what was learned.
 */
#include "matte/BackgroundSubtractionSegmenter.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>

#include "i18n/Localization.h"
#include "matte/LabelledInstances.h"
#include "matte/ModelPersonSegmenter.h"

namespace veltrin {

namespace {

/// Moving regions below this share of the picture are noise, not people or objects.
constexpr double regionMinFraction = 0.002;

}  // namespace

struct BackgroundSubtractionSegmenter::State {
    // The arguments are a history of 500 frames, a squared-distance threshold of 16 and shadow
    // detection on. segment() rebuilds the model with the same values, so change both places
    // together.
    cv::Ptr<cv::BackgroundSubtractorMOG2> model = cv::createBackgroundSubtractorMOG2(500, 16.0, true);
    cv::Size size;  // the background model's picture size; another size starts it afresh
    cv::Mat small;
    cv::Mat bgr;
    cv::Mat foreground;
    cv::Mat open = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3));
    cv::Mat close = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(7, 7));
};

BackgroundSubtractionSegmenter::BackgroundSubtractionSegmenter() : m_state(std::make_unique<State>()) {}
BackgroundSubtractionSegmenter::~BackgroundSubtractionSegmenter() = default;

std::string BackgroundSubtractionSegmenter::title() {
    return Localization::shared().string("Trừ nền (chỉ với camera đứng yên)");
}

int BackgroundSubtractionSegmenter::workingLongSide() const {
    switch (m_quality) {
        case SegmentationQuality::fast: return 256;
        case SegmentationQuality::balanced: return 384;
        case SegmentationQuality::accurate: return 512;
    }
    return 384;
}

Segmentation BackgroundSubtractionSegmenter::segment(const PixelBuffer& frame, const SegmentationRequest& request) {
    Segmentation result;
    if (frame.format() != PixelFormat::bgra) {
        result.error = "khung hình không phải BGRA (" + fourCCString(frame.format()) + ")";
        return result;
    }
    State& state = *m_state;
    try {
        const auto [width, height] = segmentationWorkingSize(frame.width(), frame.height(), workingLongSide());
        const cv::Size size(width, height);
        // The stored size starts at 0 × 0, so the first frame takes this branch too.
        if (size != state.size) {
            state.model = cv::createBackgroundSubtractorMOG2(500, 16.0, true);
            state.size = size;
        }
        // A header over the frame's own pixels, without a copy. The cast only satisfies cv::Mat's
        // constructor; resize just reads from it.
        const cv::Mat bgra(frame.height(), frame.width(), CV_8UC4, const_cast<uint8_t*>(frame.data()),
                           frame.bytesPerRow());
        cv::resize(bgra, state.small, size, 0, 0, cv::INTER_AREA);
        cv::cvtColor(state.small, state.bgr, cv::COLOR_BGRA2BGR);
        state.model->apply(state.bgr, state.foreground);
        auto mask = PixelBuffer::create(width, height, PixelFormat::oneComponent8);
        if (!mask) {
            result.error = "không cấp được mặt nạ";
            return result;
        }
        // Wraps the mask's memory. The threshold below writes into it because size and type
        // already match; on a mismatch OpenCV would allocate a new array and leave the mask
        // unfilled.
        cv::Mat pixels(height, width, CV_8UC1, mask->data(), mask->bytesPerRow());
        // Shadows (127) are not the object that casts them.
        cv::threshold(state.foreground, pixels, 200, 255, cv::THRESH_BINARY);
        // Opening comes first, so that specks are gone before the larger closing kernel could join
        // them into regions.
        cv::morphologyEx(pixels, pixels, cv::MORPH_OPEN, state.open);
        cv::morphologyEx(pixels, pixels, cv::MORPH_CLOSE, state.close);
        // Must run before the mask is moved into the result below.
        auto instances = LabelledInstances::fromMask(*mask, regionMinFraction, true, frame.width(), frame.height());
        if (request.instances) result.instances = std::move(instances);
        if (request.person) result.personMask = std::move(mask);
    } catch (const cv::Exception& exception) {
        // Drops anything already stored, so a failed call carries only its error.
        result = Segmentation{};
        result.error = exception.what();
    }
    return result;
}

}  // namespace veltrin
