#pragma once
// A texture of the renderer: a 2-D image that passes read and write, either owned by the
// backend that made it (working textures) or a view of a pixel buffer (frames, masks,
// guides, plates, outputs).
//
// `format` is what the pass graph asks for (the GPU meaning); `storage` is how a CPU backend
// lays the texels out in memory. The reference backend keeps 16-bit float formats as 32-bit
// floats; the fast backend keeps them as 16-bit unsigned fixed point (65535 = 1.0). Views of
// pixel buffers keep the buffer's own layout. The texel helpers below read and write any
// storage as floats in 0...1 (colour channels in B, G, R, A memory order).
//
// Threads: a texture has no lock. The renderer's owning thread makes and binds textures;
// a backend writes them only while it runs a frame's passes. A texture stays alive while
// any recorded pass holds it (passes keep shared references), so dropping it from the
// renderer never frees memory a pass still uses.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "base/PixelBuffer.h"

namespace veltrin {

enum class TextureFormat { bgra8Unorm, r8Unorm, rg8Unorm, r16Float, r32Float, rgba16Float };

/// Texel layout in memory.
enum class TexelStorage { u8x4, u8x1, u8x2, f16x1, f32x1, f32x4, u16x1, u16x4 };

int channelCount(TexelStorage storage);
size_t bytesPerTexel(TexelStorage storage);
const char* formatName(TextureFormat format);

float halfToFloat(uint16_t half);

class Texture {
public:
    /// An owned, zero-filled texture; null for a zero or absurd size.
    static std::shared_ptr<Texture> create(int width, int height, TextureFormat format,
                                           TexelStorage storage, std::string label);
    /// A view of one plane of a pixel buffer; keeps the buffer alive.
    static std::shared_ptr<Texture> view(PixelBufferRef buffer, TextureFormat format,
                                         TexelStorage storage, std::string label);
    /// A texture whose texels live on a GPU only: it has a size and a format but no CPU
    /// rows (row() is null; read and write must not be called). Null for a zero or absurd
    /// size.
    static std::shared_ptr<Texture> onDevice(int width, int height, TextureFormat format,
                                             TexelStorage storage, std::string label);

    ~Texture();
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    int width() const { return m_width; }
    int height() const { return m_height; }
    TextureFormat format() const { return m_format; }
    TexelStorage storage() const { return m_storage; }
    int channels() const { return channelCount(m_storage); }
    const std::string& label() const { return m_label; }
    /// The pixel buffer behind a view; null for an owned texture.
    const PixelBufferRef& buffer() const { return m_buffer; }
    /// False for a texture made by onDevice().
    bool hasRows() const { return m_data != nullptr; }

    size_t bytesPerRow() const { return m_bytesPerRow; }
    uint8_t* row(int y) { return m_data + size_t(y) * m_bytesPerRow; }
    const uint8_t* row(int y) const { return m_data + size_t(y) * m_bytesPerRow; }
    template <class T> T* rowAs(int y) { return reinterpret_cast<T*>(row(y)); }
    template <class T> const T* rowAs(int y) const { return reinterpret_cast<const T*>(row(y)); }

    void clear();

    /// Channel c of texel (x, y) as a float; formats without that channel read 0 (alpha 1).
    float read(int x, int y, int c = 0) const;
    /// Writes channel c of texel (x, y) from a float; 8- and 16-bit unsigned storage clamps
    /// to 0...1 and rounds to nearest.
    void write(int x, int y, int c, float value);
    /// Reads with the coordinates clamped to the texture (edge texels repeat).
    float readClamped(int x, int y, int c = 0) const;
    /// Bilinear sample at texel-space position (fx, fy) (texel centres at integer + 0.5),
    /// edges clamped.
    float sample(float fx, float fy, int c = 0) const;

protected:
    Texture() = default;  ///< made by the factories above only

private:

    int m_width = 0;
    int m_height = 0;
    TextureFormat m_format = TextureFormat::r8Unorm;
    TexelStorage m_storage = TexelStorage::u8x1;
    std::string m_label;
    PixelBufferRef m_buffer;
    uint8_t* m_data = nullptr;
    size_t m_bytesPerRow = 0;
    uint8_t* m_owned = nullptr;
};

using TextureRef = std::shared_ptr<Texture>;

}  // namespace veltrin
