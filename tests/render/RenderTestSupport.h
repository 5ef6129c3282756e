#pragma once
// Small pictures and masks for the renderer's tests, and readers of the results.

#include <cstdint>
#include <functional>

#include "base/PixelBuffer.h"
#include "render/Texture.h"

namespace veltrin::rendertest {

/// A BGRA frame whose pixel (x, y) is colour(x, y) = {b, g, r, a}.
inline PixelBufferRef frame(int width, int height, const std::function<std::array<uint8_t, 4>(int, int)>& colour) {
    auto buffer = PixelBuffer::create(width, height, PixelFormat::bgra);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const auto c = colour(x, y);
            std::copy(c.begin(), c.end(), buffer->row(y) + size_t(x) * 4);
        }
    return buffer;
}

inline PixelBufferRef solidFrame(int width, int height, std::array<uint8_t, 4> c) {
    return frame(width, height, [&](int, int) { return c; });
}

/// An 'L008' mask whose byte at (x, y) is value(x, y).
inline PixelBufferRef mask(int width, int height, const std::function<uint8_t(int, int)>& value) {
    auto buffer = PixelBuffer::create(width, height, PixelFormat::oneComponent8);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) buffer->row(y)[x] = value(x, y);
    return buffer;
}

inline std::array<uint8_t, 4> pixel(const PixelBuffer& buffer, int x, int y) {
    const uint8_t* p = buffer.row(y) + size_t(x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

/// Fills a one-channel texture with value(x, y).
inline void fill(Texture& texture, const std::function<float(int, int)>& value) {
    for (int y = 0; y < texture.height(); ++y)
        for (int x = 0; x < texture.width(); ++x) texture.write(x, y, 0, value(x, y));
}

}  // namespace veltrin::rendertest
