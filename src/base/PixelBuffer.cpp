/*
 * Lays out all planes of a buffer in one zeroed, 64-byte aligned block, which the constructor
 * allocates and the destructor frees. Creation goes through createOwned, which checks the size and
 * turns a failed allocation into null; create only converts its result to a shared_ptr.
 * Attachments live in a map under the buffer's own lock, and lookups go through readAttachment,
 * while pixel access takes no lock.
 */
#include "base/PixelBuffer.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <cstring>

namespace veltrin {

std::string fourCCString(uint32_t code) {
    std::string s(4, ' ');
    // The highest byte comes first: 0x42475241 gives "BGRA".
    for (int i = 0; i < 4; ++i) s[size_t(i)] = char((code >> (24 - 8 * i)) & 0xff);
    return s;
}

namespace {
// Rounds up to a multiple of alignment: 400 with 64 gives 463 / 64 * 64 = 448.
size_t alignUp(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }
constexpr int maxDimension = 1 << 15;
std::atomic<int> g_failingAllocations{0};

bool allocationShouldFail() {
    int left = g_failingAllocations.load();
    while (left > 0) {
        // A failed exchange reloads left, so threads racing for the last count cannot take it
        // twice or push it below zero.
        if (g_failingAllocations.compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
}
}  // namespace

void PixelBuffer::failAllocationsForTesting(int count) { g_failingAllocations.store(count); }

std::unique_ptr<PixelBuffer> PixelBuffer::createOwned(int width, int height, PixelFormat format) {
    if (width <= 0 || height <= 0 || width > maxDimension || height > maxDimension) return nullptr;
    try {
        return std::unique_ptr<PixelBuffer>(new PixelBuffer(width, height, format));
    } catch (const std::bad_alloc&) {
        // A frame that cannot be had is dropped by the caller; memory running out must not
        // unwind through a video thread.
        return nullptr;
    }
}

std::shared_ptr<PixelBuffer> PixelBuffer::create(int width, int height, PixelFormat format) {
    return createOwned(width, height, format);
}

PixelBuffer::PixelBuffer(int width, int height, PixelFormat format)
    : m_width(width), m_height(height), m_format(format) {
    auto plane = [](int w, int h, size_t bpe) {
        Plane p;
        p.width = w;
        p.height = h;
        p.bytesPerElement = bpe;
        p.bytesPerRow = alignUp(size_t(w) * bpe, rowAlignment);
        return p;
    };
    switch (format) {
    case PixelFormat::bgra: m_planes.push_back(plane(width, height, 4)); break;
    case PixelFormat::oneComponent8: m_planes.push_back(plane(width, height, 1)); break;
    case PixelFormat::twoComponent8: m_planes.push_back(plane(width, height, 2)); break;
    case PixelFormat::oneComponent16Half: m_planes.push_back(plane(width, height, 2)); break;
    case PixelFormat::oneComponent32Float: m_planes.push_back(plane(width, height, 4)); break;
    case PixelFormat::yuvs:
    case PixelFormat::uyvy: m_planes.push_back(plane(width, height, 2)); break;
    case PixelFormat::nv12:
        m_planes.push_back(plane(width, height, 1));
        // Rounding up keeps a chroma sample for an odd last column or row: 5x3 luma gets 3x2
        // pairs, stored from offset 3 * 64 = 192.
        m_planes.push_back(plane((width + 1) / 2, (height + 1) / 2, 2));
        break;
    }
    size_t total = 0;
    for (auto& p : m_planes) total += p.bytesPerRow * size_t(p.height);
    if (!allocationShouldFail()) {
        m_storage = static_cast<uint8_t*>(std::aligned_alloc(rowAlignment, alignUp(total, rowAlignment)));
    }
    if (!m_storage) throw std::bad_alloc();
    // aligned_alloc leaves the memory uninitialised; the zeroes that create promises come from
    // here.
    std::memset(m_storage, 0, total);
    size_t offset = 0;
    for (auto& p : m_planes) {
        p.data = m_storage + offset;
        offset += p.bytesPerRow * size_t(p.height);
    }
}

PixelBuffer::~PixelBuffer() { std::free(m_storage); }

void PixelBuffer::fill(uint8_t value) {
    for (size_t plane = 0; plane < m_planes.size(); ++plane) {
        // Covers the padding at the end of rows too, and sets bytes, not elements: a value of 1
        // makes each oneComponent16Half element 0x0101.
        std::memset(m_planes[plane].data, value, m_planes[plane].bytesPerRow * size_t(m_planes[plane].height));
    }
}

void PixelBuffer::setAttachment(const std::string& key, AttachmentValue value) {
    std::lock_guard guard(m_attachmentLock);
    m_attachments[key] = std::move(value);
}

std::optional<AttachmentValue> PixelBuffer::attachment(std::string_view key) const {
    std::optional<AttachmentValue> value;
    // Copied while the lock is held, so the result stays valid when the attachment is replaced
    // later.
    readAttachment(key, [&](const AttachmentValue& found) { value = found; });
    return value;
}

void PixelBuffer::removeAttachment(std::string_view key) {
    std::lock_guard guard(m_attachmentLock);
    if (const auto it = m_attachments.find(key); it != m_attachments.end()) m_attachments.erase(it);
}

void PixelBuffer::removeAllAttachments() {
    std::lock_guard guard(m_attachmentLock);
    m_attachments.clear();
}

bool PixelBuffer::boolAttachment(std::string_view key) const {
    bool result = false;
    readAttachment(key, [&](const AttachmentValue& value) {
        // get_if gives null for another type, so an int64_t of 1 reads as false.
        if (const auto* b = std::get_if<bool>(&value)) result = *b;
    });
    return result;
}

void PixelBuffer::copyAttachments(const PixelBuffer& other) {
    if (&other == this) return;
    std::map<std::string, AttachmentValue, std::less<>> copy;
    {
        // The two locks are taken one after the other, never together: two buffers copying from
        // each other at once would otherwise deadlock. Keys absent from other keep their values
        // here.
        std::lock_guard guard(other.m_attachmentLock);
        copy = other.m_attachments;
    }
    std::lock_guard guard(m_attachmentLock);
    for (auto& [key, value] : copy) m_attachments[key] = value;
}

}  // namespace veltrin
