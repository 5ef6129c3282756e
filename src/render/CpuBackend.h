#pragma once
// The fast CPU backend, the default wherever the GPU is software or absent: runs the pass
// graph with banded row loops over the process's shared parallel loop (base/Parallel.h),
// in 16-bit fixed point for alpha and luma (65535 = 1.0) and 8-bit pictures. It reproduces
// the reference kernels (ReferenceKernels.h) within 1/255 for pointwise kernels and 2/255
// for filters; a pass it has no fast loop for (rare formats, sizes, settings the running
// channels never use) runs the reference kernel on the same textures.
//
// Two passes in a row that blur a picture with a large sigma (the blurred background) are
// done together at a quarter of the size and scaled up: the result lands in the second
// pass's output; the first pass's output is left as it was. When the pass right after is
// the composite, reading that output as its background and nothing later reads it, the
// composite scales the quarter picture up row by row itself and the output is not
// written. Both lumas of a picture (and the frame motion of the full-size one) come from
// one sweep. A run of alpha passes where each reads what the one before wrote (upsampling,
// levels, solidify, grow/shrink, blur, edge refinement, the guide's matte, hardening, the
// temporal passes) runs as one chain: each band pulls its rows through the passes, which
// keep only the rows the next one reads; a pass's output texture is written only when a
// later pass of the frame reads it or none overwrites it. Passes of other textures between
// them run before the chain.
//
// Scratch memory grows to the largest frame seen and is kept, so a steady stream of frames
// allocates no pixel memory. Results do not depend on the band count: every output row is
// computed from the inputs alone.
//
// Threads: commit() runs on the renderer's thread and completes the buffer before it
// returns; the bands run on the shared pool. Several backends (channels) may run at once.

#include <memory>

#include "render/RenderBackend.h"

namespace veltrin {

namespace cpu {
struct Scratch;
}

class CpuBackend : public RenderBackend {
public:
    /// `maxBands` caps how many bands a pass is cut into (tests vary it).
    explicit CpuBackend(int maxBands = 64);
    ~CpuBackend() override;

    std::string name() const override { return "cpu"; }
    TextureRef makeTexture(int width, int height, TextureFormat format, const std::string& label) override;
    void commit(const CommandBufferRef& buffer) override;

    /// Runs one pass as commit() would (benchmarks time passes one by one). Returns how
    /// many passes it consumed (2 when it fused a pair with the next one).
    int runPass(const std::vector<Pass>& passes, size_t index);

    /// Empty when the kernels were compiled optimised and without sanitizers; else what
    /// makes their timings meaningless (benchmarks say it loudly).
    static std::string kernelBuildWarning();

protected:
    TexelStorage workingStorage(TextureFormat format) const override;

private:
    std::unique_ptr<cpu::Scratch> m_scratch;
};

}  // namespace veltrin
