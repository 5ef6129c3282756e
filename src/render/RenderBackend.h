#pragma once
// What runs the renderer's pass graph: makes working textures, wraps pixel buffers as
// textures, and runs committed command buffers. Three kinds plug in: the recording backend
// (tests: keeps the graphs, runs nothing until told), the reference backend (the scalar
// kernels that define the arithmetic), the fast CPU backend and the GL backend.
//
// Choice: makeRenderBackend() picks the GL backend when the machine has a hardware GL
// renderer and the GL backend loads every kernel, else the fast CPU backend. The
// environment variable "VELTRIN_RENDER_BACKEND" forces one ("gl" takes a software GL
// renderer too, "cpu", "reference"); an unknown or unavailable name is logged and the
// automatic choice is used.
//
// Threads: a backend is used by one renderer, on that renderer's owning thread; commit()
// may complete the buffer on another thread. Errors: makeTexture()/wrap() return null when
// they cannot make the texture; commit() never throws (a failing pass is skipped).

#include <memory>
#include <string>

#include "render/CommandBuffer.h"
#include "render/Kernel.h"
#include "render/Texture.h"

namespace veltrin {

/// Read-write texture support of a device: median and stabilisation need tier 1,
/// persistence tier 2.
enum class ReadWriteTier { none = 0, tier1 = 1, tier2 = 2 };

class RenderBackend {
public:
    virtual ~RenderBackend() = default;

    /// "recording", "reference", "cpu", ...
    virtual std::string name() const = 0;
    /// False when the backend cannot run frames at all (no queue).
    virtual bool makeQueue() { return true; }
    /// False when the kernel library could not be loaded.
    virtual bool loadLibrary() { return true; }
    /// Whether the library holds the kernel.
    virtual bool hasKernel(Kernel) const { return true; }
    virtual ReadWriteTier readWriteTier() const { return ReadWriteTier::tier2; }

    /// A zero-filled working texture, or null.
    virtual TextureRef makeTexture(int width, int height, TextureFormat format, const std::string& label) = 0;
    /// A view of a pixel buffer's first plane as `format`, or null.
    virtual TextureRef wrap(const PixelBufferRef& buffer, TextureFormat format);
    /// Drops cached wrappers (the renderer asks every 120 frames).
    virtual void flushTextureCache() {}

    /// Runs (or queues) the buffer's passes; completes the buffer when they are done.
    virtual void commit(const CommandBufferRef& buffer) = 0;

protected:
    /// The storage this backend keeps a working texture of `format` in.
    virtual TexelStorage workingStorage(TextureFormat format) const;
};

/// The backend for a new renderer, honouring "VELTRIN_RENDER_BACKEND".
std::shared_ptr<RenderBackend> makeRenderBackend();

}  // namespace veltrin
