/*
 * Completes each buffer with clock readings taken just before its first pass and just after its
 * last, so the reported GPU times are the time these CPU kernels took.
 */
#include "render/ReferenceBackend.h"

#include "base/Clock.h"
#include "render/ReferenceKernels.h"

namespace veltrin {

TextureRef ReferenceBackend::makeTexture(int width, int height, TextureFormat format, const std::string& label) {
    return Texture::create(width, height, format, workingStorage(format), label);
}

void ReferenceBackend::commit(const CommandBufferRef& buffer) {
    if (!buffer) return;
    buffer->markCommitted();
    const double start = Clock::system()->now();
    for (const auto& pass : buffer->passes()) runReferencePass(pass);
    buffer->complete(start, Clock::system()->now());
}

}  // namespace veltrin
