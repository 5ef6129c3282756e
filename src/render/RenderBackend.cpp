/*
 * Selects the backend for a new renderer and maps texture formats to texel storage.
 * makeRenderBackend obeys a recognised environment setting first, then tries GL if a probe found a
 * hardware renderer, and ends at the CPU backend, so it always returns one. A GL backend is
 * accepted only after its queue, library and every kernel have been checked, in that order.
 */
#include "render/RenderBackend.h"

#include "base/Environment.h"
#include "base/SystemLog.h"
#include "render/CpuBackend.h"
#include "render/GlBackend.h"
#include "render/ReferenceBackend.h"

namespace veltrin {

TexelStorage RenderBackend::workingStorage(TextureFormat format) const {
    switch (format) {
    case TextureFormat::bgra8Unorm: return TexelStorage::u8x4;
    case TextureFormat::r8Unorm: return TexelStorage::u8x1;
    case TextureFormat::rg8Unorm: return TexelStorage::u8x2;
    // Half-float formats are widened to 32-bit floats here, since working textures are free to
    // choose their layout.
    case TextureFormat::r16Float:
    case TextureFormat::r32Float: return TexelStorage::f32x1;
    case TextureFormat::rgba16Float: return TexelStorage::f32x4;
    }
    return TexelStorage::f32x1;
}

TextureRef RenderBackend::wrap(const PixelBufferRef& buffer, TextureFormat format) {
    if (!buffer) return nullptr;
    TexelStorage storage;
    switch (format) {
    case TextureFormat::bgra8Unorm: storage = TexelStorage::u8x4; break;
    case TextureFormat::r8Unorm: storage = TexelStorage::u8x1; break;
    case TextureFormat::rg8Unorm: storage = TexelStorage::u8x2; break;
    // A view has to match the bytes already in the buffer, so half floats stay 16-bit, unlike in
    // workingStorage.
    case TextureFormat::r16Float: storage = TexelStorage::f16x1; break;
    case TextureFormat::r32Float: storage = TexelStorage::f32x1; break;
    default: return nullptr;
    }
    return Texture::view(buffer, format, storage, fourCCString(buffer->format()));
}

namespace {

// A GL backend that can run every kernel, or null.
std::shared_ptr<RenderBackend> usableGlBackend(bool allowSoftware) {
    GlBackend::Options options;
    options.allowSoftware = allowSoftware;
    auto backend = std::make_shared<GlBackend>(options);
    if (!backend->makeQueue() || !backend->loadLibrary()) return nullptr;
    // One missing kernel rejects the whole backend, because a renderer has no second backend to
    // run that pass on.
    for (Kernel kernel : allKernels)
        if (!backend->hasKernel(kernel)) return nullptr;
    return backend;
}

}  // namespace

std::shared_ptr<RenderBackend> makeRenderBackend() {
    const auto wanted = Environment::value("VELTRIN_RENDER_BACKEND");
    if (wanted == "reference") return std::make_shared<ReferenceBackend>();
    if (wanted == "cpu") return std::make_shared<CpuBackend>();
    if (wanted == "gl") {
        // Forced: a software GL renderer is taken too.
        if (auto backend = usableGlBackend(true)) return backend;
        SystemLog::write("renderer backend 'gl' is not available here; using the CPU backend");
        return std::make_shared<CpuBackend>();
    }
    if (wanted) SystemLog::write("renderer backend '" + *wanted + "' is not available here; using the CPU backend");
    // Once per process: whether a hardware GL renderer exists does not change while it runs.
    static const bool hardwareGl = [] {
        // The probe is a temporary with default options, destroyed once the answer is known.
        GlBackend probe;
        return probe.makeQueue();
    }();
    // The probe checks only the queue, so loading the library or a kernel can still fail and lead
    // to the CPU backend.
    if (hardwareGl)
        if (auto backend = usableGlBackend(false)) return backend;
    return std::make_shared<CpuBackend>();
}

}  // namespace veltrin
