/*
 * Stores each committed buffer under a lock and leaves its passes unrun unless runOnCommit is set,
 * so that completeAll() can run them later. The same list answers committed() and last(), and
 * forgetCompleted() prunes it by buffer status. Passes and completion run with the lock released,
 * so they don't block other users of the list.
 */
#include "render/RecordingBackend.h"

#include "render/ReferenceKernels.h"

namespace veltrin {

TextureRef RecordingBackend::makeTexture(int width, int height, TextureFormat format, const std::string& label) {
    if (refuseTextures) return nullptr;
    ++texturesMade;
    return Texture::create(width, height, format, workingStorage(format), label);
}

TextureRef RecordingBackend::wrap(const PixelBufferRef& buffer, TextureFormat format) {
    if (refuseWrapping) return nullptr;
    if (refuseMaskWrapping && format != TextureFormat::bgra8Unorm) return nullptr;
    return RenderBackend::wrap(buffer, format);
}

void RecordingBackend::commit(const CommandBufferRef& buffer) {
    if (!buffer) return;
    buffer->markCommitted();
    {
        std::lock_guard lock(m_lock);
        m_committed.push_back(buffer);
    }
    if (runOnCommit) {
        for (const auto& pass : buffer->passes()) runReferencePass(pass);
        buffer->complete(0.0, 0.001);
    }
}

std::vector<CommandBufferRef> RecordingBackend::committed() const {
    std::lock_guard lock(m_lock);
    return m_committed;
}

CommandBufferRef RecordingBackend::last() const {
    std::lock_guard lock(m_lock);
    return m_committed.empty() ? nullptr : m_committed.back();
}

// Works on the copy from committed(), so a buffer committed during the loop waits for the next
// call. Skipping completed buffers keeps their passes from running twice.
void RecordingBackend::completeAll(bool runPasses, double gpuStart, double gpuEnd) {
    for (const auto& buffer : committed()) {
        if (buffer->status() == CommandBuffer::Status::completed) continue;
        if (runPasses)
            for (const auto& pass : buffer->passes()) runReferencePass(pass);
        buffer->complete(gpuStart, gpuEnd);
    }
}

void RecordingBackend::forgetCompleted() {
    std::lock_guard lock(m_lock);
    std::erase_if(m_committed, [](const CommandBufferRef& buffer) {
        return buffer->status() == CommandBuffer::Status::completed;
    });
}

}  // namespace veltrin
