#pragma once
// Pixel buffers shared between sources, engines, the renderer and outputs.
//
// A buffer is one object with a fixed size and format: planes of 64-byte aligned rows
// (bytesPerRow may exceed width × bytes per pixel), plus string-keyed attachments.
// Its identity is the object: code that must know "the same buffer" compares pointers.
// Pixels are not locked: whoever holds a buffer may write it only before handing it on
// (ownership passes with the shared_ptr). Attachments are guarded by the buffer's lock.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veltrin {

constexpr uint32_t fourCC(const char (&code)[5]) {
    return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
           (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

/// Four-character pixel codes, as the settings and formats name them.
enum class PixelFormat : uint32_t {
    bgra = fourCC("BGRA"),       ///< 8-bit B, G, R, A: video frames
    oneComponent8 = fourCC("L008"),   ///< one 8-bit component: masks (255 = person)
    twoComponent8 = fourCC("2C08"),   ///< two 8-bit components: solver guides
    oneComponent16Half = fourCC("L00h"),  ///< one IEEE half float: model outputs
    oneComponent32Float = fourCC("L00f"), ///< one 32-bit float: model outputs, 0..1
    yuvs = fourCC("yuvs"),       ///< packed 4:2:2 Y0 Cb Y1 Cr (YUYV)
    uyvy = fourCC("2vuy"),       ///< packed 4:2:2 Cb Y0 Cr Y1 (UYVY)
    nv12 = fourCC("420v"),       ///< bi-planar 4:2:0, video range
};

std::string fourCCString(uint32_t code);
inline std::string fourCCString(PixelFormat format) { return fourCCString(uint32_t(format)); }

using AttachmentValue = std::variant<bool, int64_t, double, std::string, std::vector<float>>;

class PixelBuffer {
public:
    static constexpr size_t rowAlignment = 64;

    /// Allocates zeroed planes. Returns null for a zero or absurd size, or when the memory
    /// cannot be had; never throws.
    static std::shared_ptr<PixelBuffer> create(int width, int height, PixelFormat format);

    /// Makes the next `count` allocations of planes fail, as when memory runs out (tests).
    static void failAllocationsForTesting(int count);

    ~PixelBuffer();
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    int width() const { return m_width; }
    int height() const { return m_height; }
    PixelFormat format() const { return m_format; }
    size_t planeCount() const { return m_planes.size(); }

    int planeWidth(size_t plane = 0) const { return m_planes.at(plane).width; }
    int planeHeight(size_t plane = 0) const { return m_planes.at(plane).height; }
    size_t bytesPerRow(size_t plane = 0) const { return m_planes.at(plane).bytesPerRow; }
    /// Bytes per pixel (per sample pair for packed 4:2:2) of a plane.
    size_t bytesPerElement(size_t plane = 0) const { return m_planes.at(plane).bytesPerElement; }

    uint8_t* data(size_t plane = 0) { return m_planes.at(plane).data; }
    const uint8_t* data(size_t plane = 0) const { return m_planes.at(plane).data; }
    uint8_t* row(int y, size_t plane = 0) { return data(plane) + size_t(y) * bytesPerRow(plane); }
    const uint8_t* row(int y, size_t plane = 0) const { return data(plane) + size_t(y) * bytesPerRow(plane); }
    template <class T> T* rowAs(int y, size_t plane = 0) { return reinterpret_cast<T*>(row(y, plane)); }
    template <class T> const T* rowAs(int y, size_t plane = 0) const {
        return reinterpret_cast<const T*>(row(y, plane));
    }

    void fill(uint8_t value);

    // Attachments [[thread_safe]]
    void setAttachment(const std::string& key, AttachmentValue value);
    // Lookups take the key as a view, so that a constant key costs no string per frame.
    std::optional<AttachmentValue> attachment(std::string_view key) const;
    /// Calls read(value) with the attachment under the buffer's lock, without copying it;
    /// false (and no call) when it is absent. `read` must not touch this buffer's attachments.
    template <class Read> bool readAttachment(std::string_view key, const Read& read) const {
        std::lock_guard guard(m_attachmentLock);
        const auto it = m_attachments.find(key);
        if (it == m_attachments.end()) return false;
        read(it->second);
        return true;
    }
    void removeAttachment(std::string_view key);
    void removeAllAttachments();
    bool boolAttachment(std::string_view key) const;  ///< false when absent or not a Boolean

    /// Copies all attachments of `other` onto this buffer.
    void copyAttachments(const PixelBuffer& other);

private:
    friend class PixelBufferPool;
    static std::unique_ptr<PixelBuffer> createOwned(int width, int height, PixelFormat format);

    struct Plane {
        int width = 0;
        int height = 0;
        size_t bytesPerElement = 0;
        size_t bytesPerRow = 0;
        uint8_t* data = nullptr;
    };
    PixelBuffer(int width, int height, PixelFormat format);

    int m_width;
    int m_height;
    PixelFormat m_format;
    std::vector<Plane> m_planes;
    uint8_t* m_storage = nullptr;
    mutable std::mutex m_attachmentLock;
    std::map<std::string, AttachmentValue, std::less<>> m_attachments;
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

}  // namespace veltrin
