#pragma once
// The OpenGL backend: runs the pass graph as GLSL compute shaders on an OpenGL 4.5 core
// context made through headless EGL. Meant for hardware GPUs; a software GL renderer
// (llvmpipe, softpipe) is refused unless the options allow it (tests check the kernels
// against the reference there at small sizes).
//
// Kernels are files in the resources folder's "shaders" ("<kernel name>.comp", each
// compiled after the shared "common.glsl"). Working textures live on the GPU only (their
// CPU rows are null); views of pixel buffers are uploaded through pixel buffer objects the
// first time a pass reads them, and a view a pass writes (the output) is read back into its
// pixel buffer through a pixel buffer object once the frame's fence signals, after the
// next frame's work has been issued. A barrier is placed before every pass that depends on
// a pass after the last barrier. GPU time comes from a timer query around each frame.
// Buffers and textures a frame used are freed or reused only after its fence signals.
//
// Threads: one GL thread per backend owns the context and is its command queue; commit()
// queues the buffer and returns, and the buffer completes on the GL thread. Everything
// else is called from the renderer's owning thread. Errors: makeQueue() is false without
// EGL, without an OpenGL 4.5 context or on a refused software renderer; loadLibrary() is
// false without the shader folder; hasKernel() is false for a kernel whose file is missing
// or does not compile (the compiler's log goes to the system log). commit() never throws: a
// pass whose kernel or textures are missing is skipped.

#include <filesystem>
#include <memory>
#include <string>

#include "render/RenderBackend.h"

namespace veltrin {

class GlBackend : public RenderBackend {
public:
    struct Options {
        /// Empty: the resources folder's "shaders".
        std::filesystem::path shaderFolder;
        std::string eglLibrary = "libEGL.so.1";
        /// Accept a software GL renderer.
        bool allowSoftware = false;
    };

    GlBackend();
    explicit GlBackend(Options options);
    ~GlBackend() override;

    std::string name() const override { return "gl"; }
    bool makeQueue() override;
    bool loadLibrary() override;
    bool hasKernel(Kernel kernel) const override;
    ReadWriteTier readWriteTier() const override { return ReadWriteTier::tier2; }

    TextureRef makeTexture(int width, int height, TextureFormat format, const std::string& label) override;
    void flushTextureCache() override;
    void commit(const CommandBufferRef& buffer) override;

    /// GL_RENDERER of the context; empty before makeQueue() succeeded.
    std::string rendererName() const;
    static bool isSoftwareRenderer(const std::string& renderer);

    /// Copies a CPU texture's texels into a texture of this backend, after the work already
    /// queued; false when the sizes differ or there is no queue. For tests and tools.
    bool upload(const TextureRef& target, const Texture& source);
    /// The texels of a texture of this backend after the work already queued, as a CPU
    /// texture with float storage; null without a queue.
    TextureRef download(const TextureRef& source);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace veltrin
