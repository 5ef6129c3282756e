#pragma once
// What MatteRenderer carries while it encodes one frame (private to the renderer).

#include "render/MatteRenderer.h"

namespace veltrin {

struct MatteRenderer::Frame {
    CommandBufferRef buffer;
    const RenderParameters* parameters = nullptr;  ///< the renderer's, for this frame
    TextureRef base;    ///< graded picture, or the source
    TextureRef mask;
    TextureRef output;
    Route route = Route::none;
    bool motionRan = false;
    bool blockMotionRan = false;
    bool medianRan = false;
    bool persistenceRan = false;
};

}  // namespace veltrin
