/*
 * Helpers around a segmenter call that turn exceptions into error text, judge mask sizes, clean
 * masks and name the backend.
 */
#include "matte/VisionSegmentation.h"

#include <cstdlib>
#include <exception>

#include "matte/MaskOps.h"

namespace veltrin {

Segmentation segmentGuarded(PersonSegmenter* segmenter, const PixelBuffer& picture, const SegmentationRequest& request) {
    Segmentation result;
    if (!segmenter) {
        result.error = "không có bộ tách người";
        return result;
    }
    try {
        return segmenter->segment(picture, request);
    } catch (const std::exception& exception) {
        result.error = exception.what();
    } catch (...) {
        // Catches exceptions not derived from std::exception too, so none of them leaves through
        // the engines' makeMatte().
        result.error = "lỗi không rõ";
    }
    return result;
}

bool isPictureShapedMask(const PixelBuffer& mask, const PixelBuffer& picture) {
    if (mask.format() != PixelFormat::oneComponent8 && mask.format() != PixelFormat::oneComponent32Float) return false;
    const long width = mask.width(), height = mask.height();
    const long pictureWidth = picture.width(), pictureHeight = picture.height();
    if (width < 1 || height < 1 || width > pictureWidth || height > pictureHeight) return false;
    // width / height = pictureWidth / pictureHeight, each side rounded (or raised to 1) once.
    return std::labs(width * pictureHeight - height * pictureWidth) <= pictureWidth + pictureHeight;
}

void removeStrayRegions(PixelBuffer& mask, const PixelBuffer* support) {
    MaskOps::removeSmallRegions(mask, support, 0.001, 0.0002, 0.3f);
}

std::string segmenterName(const PersonSegmenter* segmenter) {
    if (!segmenter) return "?";
    std::string name = segmenter->backendName();
    // An empty name gets the same placeholder as a missing segmenter, so log lines and titles
    // never start blank.
    return name.empty() ? "?" : name;
}

}  // namespace veltrin
