#pragma once
// A backend for tests: keeps every committed command buffer and runs nothing until told.
// completeAll() (or complete(i)) then runs the passes with the reference kernels, or
// skips them, and completes the buffers with the given GPU times, so tests can inspect
// the recorded pass graph, drive completion on their own thread and check the pixels.
// Failures can be injected: no queue, no library, missing kernels, no read-write
// textures, refused texture creation.
//
// Threads: one test thread; complete() may be called from another thread.

#include <mutex>
#include <set>
#include <vector>

#include "render/RenderBackend.h"

namespace veltrin {

class RecordingBackend : public RenderBackend {
public:
    std::string name() const override { return "recording"; }
    bool makeQueue() override { return queueWorks; }
    bool loadLibrary() override { return libraryLoads; }
    bool hasKernel(Kernel kernel) const override { return !missingKernels.count(kernel); }
    ReadWriteTier readWriteTier() const override { return tier; }
    TextureRef makeTexture(int width, int height, TextureFormat format, const std::string& label) override;
    TextureRef wrap(const PixelBufferRef& buffer, TextureFormat format) override;
    void flushTextureCache() override { ++flushes; }
    void commit(const CommandBufferRef& buffer) override;

    /// The committed buffers, oldest first.
    std::vector<CommandBufferRef> committed() const;
    CommandBufferRef last() const;
    /// Runs (when runPasses) and completes every committed, not yet completed buffer.
    void completeAll(bool runPasses = true, double gpuStart = 0.0, double gpuEnd = 0.001);
    /// Lets go of the completed buffers (as a GPU queue does once they ran).
    void forgetCompleted();

    // Injected behaviour.
    bool queueWorks = true;
    bool libraryLoads = true;
    std::set<Kernel> missingKernels;
    ReadWriteTier tier = ReadWriteTier::tier2;
    bool refuseTextures = false;   ///< makeTexture() returns null
    bool refuseWrapping = false;   ///< wrap() returns null
    bool refuseMaskWrapping = false;  ///< wrap() of one-channel and guide formats returns null
    bool runOnCommit = false;      ///< run and complete at commit, like the CPU backends
    int flushes = 0;
    int texturesMade = 0;

private:
    mutable std::mutex m_lock;
    std::vector<CommandBufferRef> m_committed;
};

}  // namespace veltrin
