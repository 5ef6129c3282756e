#pragma once
// The backend that runs every pass with the scalar reference kernels (ReferenceKernels.h),
// on the committing thread, banded over the shared parallel loop. It defines the
// renderer's results; it is slow at full size and serves tests, comparisons and machines
// where nothing else runs ("VELTRIN_RENDER_BACKEND" = "reference").
//
// Threads: commit() runs the passes and completes the buffer before it returns.

#include "render/RenderBackend.h"

namespace veltrin {

class ReferenceBackend : public RenderBackend {
public:
    std::string name() const override { return "reference"; }
    TextureRef makeTexture(int width, int height, TextureFormat format, const std::string& label) override;
    void commit(const CommandBufferRef& buffer) override;
};

}  // namespace veltrin
