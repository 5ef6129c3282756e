/*
 * Shrinks BGRA frames into buffers from a pool kept for one target size at a time. A frame that
 * already fits the long side is handed back without a copy, so callers may receive the very buffer
 * they passed in.
 */
#include "matte/VisionInputScaler.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace veltrin {

// For example, 1280 × 720 at long side 500 has scale 0.390625: 720 becomes 281.25, rounds to 281
// and drops to 280, giving 500 × 280.
std::pair<int, int> VisionInputScaler::targetSize(int width, int height, int longSide) {
    const double scale = double(longSide) / double(std::max(width, height));
    auto side = [scale](int length) {
        const long rounded = std::lround(scale * double(length));  // halves away from zero
        return std::max(2, int(rounded & ~1L));
    };
    return {side(width), side(height)};
}

PixelBufferRef VisionInputScaler::scaled(const PixelBufferRef& frame, int longSide) {
    if (!frame || frame->format() != PixelFormat::bgra || frame->width() <= 0 || frame->height() <= 0 ||
        longSide <= 0) {
        return nullptr;
    }
    if (longSide >= std::max(frame->width(), frame->height())) return frame;
    const auto [width, height] = targetSize(frame->width(), frame->height(), longSide);
    if (!m_pool || width != m_poolWidth || height != m_poolHeight) {
        m_pool.reset();
        m_poolWidth = m_poolHeight = 0;
        m_pool = std::make_unique<PixelBufferPool>(width, height, PixelFormat::bgra, minimumBufferCount);
        // Recorded only once the pool exists, so a nonzero size describes the pool held.
        m_poolWidth = width;
        m_poolHeight = height;
    }
    auto buffer = m_pool->acquire();
    if (!buffer) {
        // A pool that cannot hand out its first buffer (an impossible size) is not kept.
        if (m_pool->stats().allocated == 0) {
            m_pool.reset();
            m_poolWidth = m_poolHeight = 0;
        }
        return nullptr;
    }
    try {
        const cv::Mat source(frame->height(), frame->width(), CV_8UC4, frame->data(), frame->bytesPerRow());
        // Wraps the pooled buffer with its own row stride; size and type already match, so
        // cv::resize writes straight into it.
        cv::Mat target(height, width, CV_8UC4, buffer->data(), buffer->bytesPerRow());
        cv::resize(source, target, target.size(), 0, 0, cv::INTER_LINEAR);
    } catch (const cv::Exception&) {
        return nullptr;
    }
    return buffer;
}

}  // namespace veltrin
