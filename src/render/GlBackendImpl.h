#pragma once
// The GL backend's private state (GlBackend.cpp, GlPrograms.cpp). Everything below the
// mutex-guarded queue belongs to the GL thread.

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "render/GlBackend.h"
#include "render/GlContext.h"

namespace veltrin {

/// A pass's values as its shader receives them (std140): the bytes of slot i at p[i] (a
/// larger block runs on into the following entries), which slots hold at least 4 and at
/// least 16 bytes, which texture slots are bound, and the grid.
struct PassUniforms {
    float p[16][4] = {};
    uint32_t present4 = 0, present16 = 0, bound = 0, unused = 0;
    int32_t grid[4] = {};
};

PassUniforms uniformsOf(const Pass& pass);

struct GlBackend::Impl {
    struct GpuTexture {
        GLuint name = 0;
        int width = 0, height = 0;
        GLenum format = 0;
    };
    struct Resident {
        std::weak_ptr<Texture> owner;
        GpuTexture gpu;
        bool current = false;  ///< holds the texture's texels (uploaded or written on the GPU)
    };
    struct Readback {
        TextureRef view;
        GLuint buffer = 0;
    };
    struct PendingFrame {
        CommandBufferRef commandBuffer;
        double start = 0;
        GLsync fence = nullptr;
        GLuint query = 0;
        std::vector<Readback> readbacks;
        std::vector<GLuint> buffers;   ///< freed when the fence signals
        std::vector<GLuint> textures;  ///< likewise
    };

    explicit Impl(Options o) : options(std::move(o)) {}

    static GLenum internalFormat(const Texture& texture);
    static bool transferFormat(TexelStorage storage, GLenum& format, GLenum& type);

    void start();
    void run();
    void post(std::function<void()> task);
    void runSync(const std::function<void()>& task);
    void stop();
    void waitOldest();
    void finishFrames(bool block);
    void complete(PendingFrame& frame);
    void retire(GLuint texture);
    void sweep();
    Resident* resident_(const TextureRef& texture);
    void uploadView(Resident& entry, const Texture& view, std::vector<GLuint>& buffers);
    void runFrame(const CommandBufferRef& buffer, double start);
    bool copy(const Pass& pass);
    bool dispatch(const Pass& pass, GLuint ubo, GLintptr offset);
    void guidedUpsample(const Pass& pass, GLuint groupsX, GLuint groupsY);
    void loadPrograms();
    void releaseEverything();

    Options options;
    bool started = false;
    std::atomic<bool> queueReady{false};
    std::atomic<bool> libraryLoaded{false};
    bool libraryTried = false;
    std::string renderer;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    std::thread thread;

    // GL thread only.
    std::unique_ptr<gl::Context> context;
    size_t uniformStride = 512;
    std::array<GLuint, 19> programs{};
    std::unordered_map<const Texture*, Resident> resident;
    std::vector<GpuTexture> spare;
    std::deque<PendingFrame> pending;
    std::array<GLuint, 2> scratch{};
    int scratchWidth = 0, scratchHeight = 0;
    GLuint stageBuffer = 0;
};

}  // namespace veltrin
