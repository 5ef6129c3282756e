/*
 * Makes texel images, recycles them and converts their texels to and from floats. create takes its
 * size check from onDevice and adds zeroed rows of its own, while view points a recycled object at
 * plane 0 of a pixel buffer. Texel access goes through row(), with readClamped and sample built on
 * read. The last holder of a view hands the object back to a process-wide recycler guarded by one
 * lock; an owned texture frees its memory in the destructor.
 */
#include "render/Texture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <vector>

#include "base/ControlBlockCell.h"

namespace veltrin {

int channelCount(TexelStorage storage) {
    switch (storage) {
    case TexelStorage::u8x4:
    case TexelStorage::f32x4:
    case TexelStorage::u16x4: return 4;
    case TexelStorage::u8x2: return 2;
    // Covers the four single-channel storages. A new storage with more channels needs its own
    // case, or it would silently count as one.
    default: return 1;
    }
}

size_t bytesPerTexel(TexelStorage storage) {
    switch (storage) {
    case TexelStorage::u8x4: return 4;
    case TexelStorage::u8x1: return 1;
    case TexelStorage::u8x2: return 2;
    case TexelStorage::f16x1: return 2;
    case TexelStorage::f32x1: return 4;
    case TexelStorage::f32x4: return 16;
    case TexelStorage::u16x1: return 2;
    case TexelStorage::u16x4: return 8;
    }
    return 1;
}

const char* formatName(TextureFormat format) {
    switch (format) {
    case TextureFormat::bgra8Unorm: return "BGRA8Unorm";
    case TextureFormat::r8Unorm: return "R8Unorm";
    case TextureFormat::rg8Unorm: return "RG8Unorm";
    case TextureFormat::r16Float: return "R16Float";
    case TextureFormat::r32Float: return "R32Float";
    case TextureFormat::rgba16Float: return "RGBA16Float";
    }
    return "?";
}

// Widens a half by moving the sign to bit 31, shifting the 10-bit mantissa up by 13 and rebiasing
// the exponent by 127 - 15 = 112. For 0x3C00 the exponent 15 becomes 127, which is 1.0.
float halfToFloat(uint16_t half) {
    const uint32_t sign = uint32_t(half & 0x8000u) << 16;
    const uint32_t exponent = (half >> 10) & 0x1fu;
    const uint32_t mantissa = half & 0x3ffu;
    // Zero and subnormals have no implicit leading one, so the value is mantissa * 2^-24. The sign
    // is applied separately, which keeps 0x8000 as negative zero.
    if (exponent == 0) {
        const float value = std::ldexp(float(mantissa), -24);
        return sign ? -value : value;
    }
    uint32_t bits;
    // Exponent 31 marks infinity or NaN and must map to the all-ones float exponent; rebiasing
    // would turn it into an ordinary number.
    if (exponent == 31) bits = sign | 0x7f800000u | (mantissa << 13);
    else bits = sign | ((exponent + 112u) << 23) | (mantissa << 13);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

namespace {
// A texture and its reference count in one allocation (working textures).
struct Made : Texture {};

// Frames wrap their pictures anew each time, so views and their shared_ptr control blocks
// are recycled: a steady stream of frames allocates neither. A recycled view gets a fresh
// control block, so weak references to an earlier use of the same object stay expired.
struct ViewCell : ControlBlockCell {
    static void giveBack(ViewCell* cell) noexcept;
};

// Keeps two free lists, one of view objects and one of control-block cells, under a single mutex.
// Allocation and deletion happen after the lock is released, so a slow heap call does not hold up
// other threads.
class ViewRecycler {
public:
    /// Never destroyed: a view may be released while the process exits.
    static ViewRecycler& shared() {
        static auto* recycler = new ViewRecycler;
        return *recycler;
    }
    // Hands out the most recently returned item, or a new one when the list is empty. The new can
    // throw, which view has to handle between its two takes.
    template <class T> T* take(std::vector<T*>& from) {
        {
            std::lock_guard guard(m_lock);
            if (!from.empty()) {
                T* item = from.back();
                from.pop_back();
                return item;
            }
        }
        return new T();
    }
    template <class T> void give(std::vector<T*>& to, T* item) noexcept {
        {
            std::lock_guard guard(m_lock);
            // A full list lets the item go to delete. Staying below the reserved capacity means
            // push_back cannot reallocate, which this noexcept function relies on.
            if (to.size() < keep) {
                to.push_back(item);  // within the capacity reserved below
                return;
            }
        }
        delete item;
    }
    std::vector<Made*> textures;
    std::vector<ViewCell*> cells;

private:
    ViewRecycler() {
        textures.reserve(keep);
        cells.reserve(keep);
    }
    static constexpr size_t keep = 256;  ///< eight channels' frames in flight, with room
    std::mutex m_lock;
};

void ViewCell::giveBack(ViewCell* cell) noexcept {
    auto& recycler = ViewRecycler::shared();
    recycler.give(recycler.cells, cell);
}

}  // namespace

std::shared_ptr<Texture> Texture::create(int width, int height, TextureFormat format,
                                         TexelStorage storage, std::string label) {
    auto texture = onDevice(width, height, format, storage, std::move(label));
    if (!texture) return nullptr;
    // Rounds the row up to a multiple of 64 bytes: 100 texels of 4 bytes need 400 and get 448.
    // This aligns each row and makes the total a multiple of the alignment, as aligned_alloc
    // requires.
    const size_t rowBytes = (size_t(width) * bytesPerTexel(storage) + 63) & ~size_t(63);
    auto* memory = static_cast<uint8_t*>(std::aligned_alloc(64, rowBytes * size_t(height)));
    if (!memory) return nullptr;
    texture->m_owned = memory;
    texture->m_data = memory;
    texture->m_bytesPerRow = rowBytes;
    // Fresh memory is indeterminate. clear uses the data pointer and the row stride, so both must
    // be set before this call.
    texture->clear();
    return texture;
}

std::shared_ptr<Texture> Texture::view(PixelBufferRef buffer, TextureFormat format,
                                       TexelStorage storage, std::string label) {
    if (!buffer || buffer->width() <= 0 || buffer->height() <= 0) return nullptr;
    // A texel wider than the buffer's element would make accesses run past the end of a row, so
    // such a view is refused.
    if (buffer->bytesPerElement(0) < bytesPerTexel(storage)) return nullptr;
    auto& recycler = ViewRecycler::shared();
    Made* texture = recycler.take(recycler.textures);
    ViewCell* cell = nullptr;
    try {
        cell = recycler.take(recycler.cells);
    } catch (...) {  // out of memory: the texture goes back unused
        recycler.give(recycler.textures, texture);
        throw;
    }
    // A recycled object still carries values from its last use, so each field a view uses is set
    // again. m_owned stays null, because the buffer owns the memory.
    texture->m_width = buffer->planeWidth(0);
    texture->m_height = buffer->planeHeight(0);
    texture->m_format = format;
    texture->m_storage = storage;
    texture->m_label = std::move(label);
    // The data pointer and stride must be read before the buffer reference is moved away below.
    texture->m_data = buffer->data(0);
    texture->m_bytesPerRow = buffer->bytesPerRow(0);
    texture->m_buffer = std::move(buffer);
    // The picture is let go as soon as the last holder is done, as before recycling.
    auto release = [](Texture* done) noexcept {
        done->m_buffer.reset();
        done->m_data = nullptr;
        auto& shared = ViewRecycler::shared();
        shared.give(shared.textures, static_cast<Made*>(done));
    };
    return std::shared_ptr<Texture>(texture, release, CellAllocator<Texture, ViewCell>(cell));
}

std::shared_ptr<Texture> Texture::onDevice(int width, int height, TextureFormat format, TexelStorage storage,
                                           std::string label) {
    // Sides up to and including 32768 are accepted.
    if (width <= 0 || height <= 0 || width > 32768 || height > 32768) return nullptr;
    // Texture's constructor is protected, so make_shared needs the derived type. m_data stays
    // null, which is what hasRows reports until create supplies rows.
    std::shared_ptr<Texture> texture = std::make_shared<Made>();
    texture->m_width = width;
    texture->m_height = height;
    texture->m_format = format;
    texture->m_storage = storage;
    texture->m_label = std::move(label);
    return texture;
}

// For views and device textures m_owned is null and free does nothing.
Texture::~Texture() { std::free(m_owned); }

void Texture::clear() {
    if (!m_data) return;
    // Works row by row because the stride can exceed the texels; padding is left alone. On a view
    // this zeroes the pixel buffer itself.
    for (int y = 0; y < m_height; ++y) std::memset(row(y), 0, size_t(m_width) * bytesPerTexel(m_storage));
}

// Neither x, y nor the channel of a four-channel storage is checked, so callers must stay in
// range. Unsigned storage is scaled by its maximum, so byte 128 reads as about 0.502; float
// storage is returned unscaled.
float Texture::read(int x, int y, int c) const {
    const uint8_t* p = row(y);
    switch (m_storage) {
    case TexelStorage::u8x4: return p[size_t(x) * 4 + c] * (1.0f / 255.0f);
    case TexelStorage::u8x1: return c == 0 ? p[x] * (1.0f / 255.0f) : (c == 3 ? 1.0f : 0.0f);
    case TexelStorage::u8x2: return c < 2 ? p[size_t(x) * 2 + c] * (1.0f / 255.0f) : (c == 3 ? 1.0f : 0.0f);
    case TexelStorage::f16x1:
        return c == 0 ? halfToFloat(reinterpret_cast<const uint16_t*>(p)[x]) : (c == 3 ? 1.0f : 0.0f);
    case TexelStorage::f32x1:
        return c == 0 ? reinterpret_cast<const float*>(p)[x] : (c == 3 ? 1.0f : 0.0f);
    case TexelStorage::f32x4: return reinterpret_cast<const float*>(p)[size_t(x) * 4 + c];
    case TexelStorage::u16x1:
        return c == 0 ? reinterpret_cast<const uint16_t*>(p)[x] * (1.0f / 65535.0f) : (c == 3 ? 1.0f : 0.0f);
    case TexelStorage::u16x4: return reinterpret_cast<const uint16_t*>(p)[size_t(x) * 4 + c] * (1.0f / 65535.0f);
    }
    return 0.0f;
}

namespace {
uint8_t toByte(float v) {
    // Written as a negated comparison so that NaN also gives 0; converting NaN to an integer would
    // be undefined.
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return 255;
    // Adding 0.5 before truncation rounds to nearest: 0.5 gives 127.5 + 0.5 = 128.
    return uint8_t(v * 255.0f + 0.5f);
}
uint16_t toWord(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return 65535;
    return uint16_t(v * 65535.0f + 0.5f);
}
}  // namespace

// Channels that a one- or two-channel storage lacks are ignored, so a caller may write all four
// regardless of layout. 32-bit float storage takes the value unclamped.
void Texture::write(int x, int y, int c, float value) {
    uint8_t* p = row(y);
    switch (m_storage) {
    case TexelStorage::u8x4: p[size_t(x) * 4 + c] = toByte(value); break;
    case TexelStorage::u8x1: if (c == 0) p[x] = toByte(value); break;
    case TexelStorage::u8x2: if (c < 2) p[size_t(x) * 2 + c] = toByte(value); break;
    case TexelStorage::f16x1: break;  // views of half-float masks are read only
    case TexelStorage::f32x1: if (c == 0) reinterpret_cast<float*>(p)[x] = value; break;
    case TexelStorage::f32x4: reinterpret_cast<float*>(p)[size_t(x) * 4 + c] = value; break;
    case TexelStorage::u16x1: if (c == 0) reinterpret_cast<uint16_t*>(p)[x] = toWord(value); break;
    case TexelStorage::u16x4: reinterpret_cast<uint16_t*>(p)[size_t(x) * 4 + c] = toWord(value); break;
    }
}

float Texture::readClamped(int x, int y, int c) const {
    return read(std::clamp(x, 0, m_width - 1), std::clamp(y, 0, m_height - 1), c);
}

float Texture::sample(float fx, float fy, int c) const {
    // Texel centres lie at +0.5, so the shift makes whole numbers fall on centres. For fx = 2.75,
    // sx is 2.25 and the result takes 0.75 of texel 2 and 0.25 of texel 3.
    const float sx = fx - 0.5f;
    const float sy = fy - 0.5f;
    // floor, not a cast, keeps the weight in range left of the first centre: fx = 0.25 gives x0 =
    // -1 and tx = 0.75, and both neighbours clamp to texel 0.
    const float x0f = std::floor(sx);
    const float y0f = std::floor(sy);
    const float tx = sx - x0f;
    const float ty = sy - y0f;
    const int x0 = int(x0f);
    const int y0 = int(y0f);
    const float top = readClamped(x0, y0, c) * (1 - tx) + readClamped(x0 + 1, y0, c) * tx;
    const float bottom = readClamped(x0, y0 + 1, c) * (1 - tx) + readClamped(x0 + 1, y0 + 1, c) * tx;
    return top * (1 - ty) + bottom * ty;
}

}  // namespace veltrin
