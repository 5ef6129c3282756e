#pragma once
// Small helpers of the PersonAssist and AssistFusion tests: masks built from a function,
// rows read back as vectors, and environment variables set for one scope.

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/PixelBuffer.h"
#include "support/ScopedEnvironment.h"

namespace veltrin::test {

/// Clears the variables an assist reads, so a developer's own settings (a dump folder
/// above all) never reach a test. Tests that set one do so after this.
struct QuietAssistEnvironment {
    ScopedEnvironment dump{"VELTRIN_DUMP", std::nullopt};
    ScopedEnvironment quality{"VELTRIN_VISION", std::nullopt};
    ScopedEnvironment accelerator{"VELTRIN_VISION_ANE", std::nullopt};
};

/// An 'L008' mask (or the first byte of each pixel of another format) from value(x, y).
inline PixelBufferRef makeMask(int width, int height, const std::function<uint8_t(int, int)>& value,
                               PixelFormat format = PixelFormat::oneComponent8) {
    auto buffer = PixelBuffer::create(width, height, format);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) buffer->row(y)[size_t(x) * buffer->bytesPerElement()] = value(x, y);
    }
    return buffer;
}

inline PixelBufferRef uniformMask(int width, int height, uint8_t value) {
    return makeMask(width, height, [value](int, int) { return value; });
}

/// The first width bytes of row y.
inline std::vector<uint8_t> rowOf(const PixelBuffer& buffer, int y) {
    return std::vector<uint8_t>(buffer.row(y), buffer.row(y) + buffer.width());
}

/// A '2C08' guide with every keep byte `keep` and every second byte `other`.
inline PixelBufferRef makeGuide(int width, int height, uint8_t keep, uint8_t other) {
    auto guide = PixelBuffer::create(width, height, PixelFormat::twoComponent8);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            guide->row(y)[2 * x] = keep;
            guide->row(y)[2 * x + 1] = other;
        }
    }
    return guide;
}

/// The keep bytes (the first of each pair) of a guide's row y.
inline std::vector<uint8_t> keepRow(const PixelBuffer& guide, int y) {
    std::vector<uint8_t> keep;
    for (int x = 0; x < guide.width(); ++x) keep.push_back(guide.row(y)[2 * x]);
    return keep;
}

}  // namespace veltrin::test
