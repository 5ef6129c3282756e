#include "render/RenderBackend.h"

#include "base/Environment.h"
#include "base/SystemLog.h"
#include "render/CpuBackend.h"
#include "render/ReferenceBackend.h"

namespace veltrin {

TexelStorage RenderBackend::workingStorage(TextureFormat format) const {
    switch (format) {
    case TextureFormat::bgra8Unorm: return TexelStorage::u8x4;
    case TextureFormat::r8Unorm: return TexelStorage::u8x1;
    case TextureFormat::rg8Unorm: return TexelStorage::u8x2;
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
    case TextureFormat::r16Float: storage = TexelStorage::f16x1; break;
    case TextureFormat::r32Float: storage = TexelStorage::f32x1; break;
    default: return nullptr;
    }
    return Texture::view(buffer, format, storage, fourCCString(buffer->format()));
}

std::shared_ptr<RenderBackend> makeRenderBackend() {
    const auto wanted = Environment::value("VELTRIN_RENDER_BACKEND");
    if (wanted == "reference") return std::make_shared<ReferenceBackend>();
    if (wanted && *wanted != "cpu")
        SystemLog::write("renderer backend '" + *wanted + "' is not available here; using the CPU backend");
    return std::make_shared<CpuBackend>();
}

}  // namespace veltrin
