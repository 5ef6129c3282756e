#pragma once
// Where a preview surface reads its channel's latest picture: the keyed picture (or the
// unkeyed one while the channel previews its source) as premultiplied BGRA, and a serial that
// grows by one with every new picture. The channel implements it; tests use a fake.
//
// previewFrame() is [[thread_safe]]: it reads picture and serial together under the
// implementer's preview lock, holds that lock only for the read, and returns a reference the
// caller may keep while it paints (so the pool does not reuse the buffer meanwhile).

#include <cstdint>

#include "base/PixelBuffer.h"

namespace veltrin::ui {

struct PreviewFrame {
    PixelBufferRef picture;  ///< null until the first processed frame
    uint64_t serial = 0;
};

class PreviewSource {
public:
    virtual ~PreviewSource() = default;
    virtual PreviewFrame previewFrame() const = 0;
};

}  // namespace veltrin::ui
