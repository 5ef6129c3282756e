/*
 * Runs one person segmentation on the unscaled frame and returns its mask at whatever size the
 * segmenter chose. The constructor makes the segmenter, sets its quality once and derives both
 * names from it. makeMatte() then checks the mask's shape against the frame and converts it to 8
 * bits where needed, with no smoothing or size adaptation between frames.
 */
#include "matte/VisionMatteEngine.h"

#include "base/SystemLog.h"
#include "matte/MaskOps.h"
#include "matte/PersonSegmenters.h"
#include "matte/VisionSegmentation.h"

namespace veltrin {

VisionMatteEngine::VisionMatteEngine(SegmentationQuality quality, int inputSize)
    : VisionMatteEngine(quality, inputSize, Options{}) {}

VisionMatteEngine::VisionMatteEngine(SegmentationQuality quality, int inputSize, Options options)
    : m_inputSize(inputSize), m_clock(options.clock ? std::move(options.clock) : Clock::system()) {
    m_segmenter = options.segmenters ? options.segmenters() : PersonSegmenters::factory()();
    // The segmenter can be null here; the engine is still built, and each nonempty frame then ends
    // in the error from segmentGuarded().
    if (m_segmenter) m_segmenter->setQuality(quality);
    m_backendName = segmenterName(m_segmenter.get());
    m_displayName = m_backendName + " nhanh";
}

VisionMatteEngine::~VisionMatteEngine() = default;

std::optional<MatteResult> VisionMatteEngine::makeMatte(const PixelBufferRef& frame) {
    const double start = m_clock->now();
    if (!frame || frame->width() <= 0 || frame->height() <= 0) return std::nullopt;
    Segmentation segmentation = segmentGuarded(m_segmenter.get(), *frame, SegmentationRequest{});
    if (segmentation.error) {
        SystemLog::write(m_backendName + " lỗi: " + *segmentation.error);
        return std::nullopt;
    }
    PixelBufferRef mask = std::move(segmentation.personMask);
    // A segmenter that reports no error but gives no person mask ends the frame silently, without
    // a log line.
    if (!mask) return std::nullopt;
    if (!isPictureShapedMask(*mask, *frame)) {
        SystemLog::write(m_backendName + " lỗi: mặt nạ " + std::to_string(mask->width()) + "×" +
                         std::to_string(mask->height()) + " không hợp với khung " + std::to_string(frame->width()) +
                         "×" + std::to_string(frame->height()));
        return std::nullopt;
    }
    if (mask->format() != PixelFormat::oneComponent8) {
        // Results are 8-bit masks; a float mask is converted at its own size.
        auto bytes = PixelBuffer::create(mask->width(), mask->height(), PixelFormat::oneComponent8);
        if (!bytes || !MaskOps::copy(*mask, *bytes)) return std::nullopt;
        mask = std::move(bytes);
    }
    MatteResult result;
    result.mask = std::move(mask);
    // Taken last, so the time covers the shape check and any conversion as well as the segmenter.
    result.inferenceMilliseconds = (m_clock->now() - start) * 1000.0;
    return result;
}

}  // namespace veltrin
