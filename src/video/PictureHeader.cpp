/*
 * Picks a reader from the leading signature bytes, and that reader takes width and height out of
 * the header through a small view class. The view borrows the caller's bytes and lives only for
 * the one call. Its has() and matches() check bounds themselves, while byte() and number() do not,
 * so a reader must ask has() before it reads. Readers finish through one of two helpers, which
 * return either a size with an empty problem or a problem with size 0 by 0.
 */
#include "video/PictureHeader.h"

#include <algorithm>
#include <cstdint>

namespace veltrin {

namespace {

using Format = PictureHeader::Format;

// Bounds-checked reads of unsigned integers at an offset, in either byte order.
class Bytes {
public:
    explicit Bytes(std::string_view bytes) : m_bytes(bytes) {}

    size_t size() const { return m_bytes.size(); }
    // The second test subtracts instead of adding, so a huge offset taken from the file cannot
    // wrap: at = 2^64 - 1 with count 8 would add up to 7 and pass, but here it fails the first
    // test.
    bool has(uint64_t at, uint64_t count) const { return at <= m_bytes.size() && count <= m_bytes.size() - at; }
    bool matches(size_t at, std::string_view text) const {
        return has(at, text.size()) && m_bytes.substr(at, text.size()) == text;
    }
    uint8_t byte(size_t at) const { return uint8_t(m_bytes[at]); }

    /// `count` bytes at `at` (the caller checked has()), big-endian unless `little`.
    uint64_t number(size_t at, int count, bool little) const {
        uint64_t value = 0;
        for (int i = 0; i < count; ++i) {
            // Either way the most significant byte is taken first. The bytes 34 12 read as
            // little-endian take index 1, then index 0, and give 0x1234.
            const uint8_t b = byte(at + size_t(little ? count - 1 - i : i));
            value = (value << 8) | b;
        }
        return value;
    }

private:
    std::string_view m_bytes;
};

// Passes the size on unjudged: a zero width or height, or an enormous one, still comes back with
// an empty problem, so limits are up to the caller.
PictureHeader sized(Format format, int64_t width, int64_t height) { return {format, width, height, {}}; }
PictureHeader broken(Format format, std::string problem) { return {format, 0, 0, std::move(problem)}; }

PictureHeader readPng(const Bytes& b) {
    // Eight signature bytes and a four-byte chunk length put the chunk name at 12, the width at 16
    // and the height at 20, so 24 bytes cover it all.
    if (!b.has(0, 24) || !b.matches(12, "IHDR")) return broken(Format::png, "the PNG header is cut short");
    return sized(Format::png, int64_t(b.number(16, 4, false)), int64_t(b.number(20, 4, false)));
}

PictureHeader readJpeg(const Bytes& b) {
    // Segments follow one another by their lengths; application data (EXIF, ICC profiles,
    // anything) may come first for as long as the file goes, so the walk has no window.
    size_t at = 2;
    // On each pass `at` must stand on the 0xFF that opens a marker; every branch that goes on
    // keeps this by stepping over exactly what it has recognised.
    while (b.has(at, 2)) {
        if (b.byte(at) != 0xFF) return broken(Format::jpeg, "the JPEG segments are damaged");
        const uint8_t marker = b.byte(at + 1);
        // Steps one byte, not two, because the second 0xFF may itself open the marker: FF FF C0 is
        // one fill byte and then C0.
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
            at += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) break;  // the end, or picture data, before any frame header
        if (!b.has(at + 2, 2)) break;
        // The length counts its own two bytes but not the marker, hence the minimum of 2 and the
        // step of 2 + length below. A segment at 2 with length 16 puts the next marker at 20.
        const size_t length = size_t(b.number(at + 2, 2, false));
        if (length < 2) return broken(Format::jpeg, "the JPEG segments are damaged");
        // C4, C8 and CC lie inside the range but are not frame headers (C4 holds Huffman tables),
        // so reading a size from them would give nonsense.
        const bool frameHeader = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frameHeader) {
            // Eight bytes hold the length, the sample precision, height, width and the component
            // count. Height comes before width, so the width is read at +7 and the height at +5.
            if (length < 8 || !b.has(at + 2, length)) return broken(Format::jpeg, "the JPEG frame header is cut short");
            return sized(Format::jpeg, int64_t(b.number(at + 7, 2, false)), int64_t(b.number(at + 5, 2, false)));
        }
        at += 2 + length;
    }
    return broken(Format::jpeg, "no frame header in the JPEG file");
}

PictureHeader readBmp(const Bytes& b) {
    // The 14-byte file header is followed by the size of the next header, which tells the two
    // layouts apart.
    if (!b.has(0, 18)) return broken(Format::bmp, "the BMP header is cut short");
    const uint64_t headerSize = b.number(14, 4, true);
    if (headerSize == 12) {  // the old core header: 16-bit sizes
        if (!b.has(18, 4)) return broken(Format::bmp, "the BMP header is cut short");
        return sized(Format::bmp, int64_t(b.number(18, 2, true)), int64_t(b.number(20, 2, true)));
    }
    if (!b.has(18, 8)) return broken(Format::bmp, "the BMP header is cut short");
    // The cast through int32_t restores the sign: FE FF FF FF becomes -2, not 4294967294. Holding
    // the result in 64 bits lets the height -2^31 be negated below without overflow.
    const int64_t width = int32_t(uint32_t(b.number(18, 4, true)));
    const int64_t height = int32_t(uint32_t(b.number(22, 4, true)));  // negative: rows run top-down
    if (width < 0) return broken(Format::bmp, "the BMP header gives a negative width");
    return sized(Format::bmp, width, height < 0 ? -height : height);
}

PictureHeader readGif(const Bytes& b) {
    if (!b.has(0, 10)) return broken(Format::gif, "the GIF header is cut short");
    return sized(Format::gif, int64_t(b.number(6, 2, true)), int64_t(b.number(8, 2, true)));
}

PictureHeader readWebp(const Bytes& b) {
    // The canvas size is stored as 24 bits less one: 7F 07 00 is 1919, so the width is 1920.
    if (b.matches(12, "VP8X") && b.has(24, 6)) {
        return sized(Format::webp, int64_t(b.number(24, 3, true)) + 1, int64_t(b.number(27, 3, true)) + 1);
    }
    // The low 14 bits are the size; the top two bits of each field are a scaling hint and are
    // masked off.
    if (b.matches(12, "VP8 ") && b.has(26, 4)) {
        return sized(Format::webp, int64_t(b.number(26, 2, true) & 0x3fff), int64_t(b.number(28, 2, true) & 0x3fff));
    }
    // Both sizes are packed into one little-endian number, each less one: bits 0 to 13 for the
    // width, bits 14 to 27 for the height.
    if (b.matches(12, "VP8L") && b.has(21, 4)) {
        const uint64_t bits = b.number(21, 4, true);
        return sized(Format::webp, int64_t(bits & 0x3fff) + 1, int64_t((bits >> 14) & 0x3fff) + 1);
    }
    return broken(Format::webp, "the WebP header is cut short or unknown");
}

PictureHeader readTiff(const Bytes& b) {
    // Relies on read() having checked that the first four bytes exist.
    const bool little = b.byte(0) == 'I';
    const bool big = b.number(2, 2, little) == 43;  // BigTIFF: 64-bit offsets and counts
    const int offsetBytes = big ? 8 : 4;
    const size_t countBytes = big ? 8 : 2;
    const size_t entryBytes = big ? 20 : 12;
    const size_t firstOffsetAt = big ? 8 : 4;
    if (!b.has(firstOffsetAt, size_t(offsetBytes))) return broken(Format::tiff, "the TIFF header is cut short");
    const uint64_t directory = b.number(firstOffsetAt, offsetBytes, little);
    if (!b.has(directory, countBytes)) return broken(Format::tiff, "the TIFF directory lies outside the file");
    const uint64_t entries = b.number(size_t(directory), int(countBytes), little);
    const uint64_t first = directory + countBytes;
    // The division comes first so that the product cannot overflow: a BigTIFF count near 2^64 is
    // refused before it is multiplied by 20. After this test every entry can be read without
    // another check.
    if (entries > b.size() / entryBytes || !b.has(first, entries * entryBytes)) {
        return broken(Format::tiff, "the TIFF directory lies outside the file");
    }
    int64_t width = -1, height = -1;
    for (uint64_t i = 0; i < entries; ++i) {
        const size_t entry = size_t(first + i * entryBytes);
        const uint64_t tag = b.number(entry, 2, little);
        // Tag 256 is the width and 257 the height; if a tag is repeated, the last one counts.
        if (tag != 256 && tag != 257) continue;
        const uint64_t type = b.number(entry + 2, 2, little);
        const uint64_t count = b.number(entry + 4, offsetBytes, little);
        const size_t value = entry + 4 + size_t(offsetBytes);
        // The value sits in the entry, at its start, in the file's byte order.
        int64_t number = -1;
        // Each type is read at its own width, since a big-endian SHORT fills the first two bytes
        // of the field and reading four would shift it. LONG8 is capped so that a value above 2^63
        // cannot turn negative and still shows as a huge picture.
        if (count == 1 && type == 3) number = int64_t(b.number(value, 2, little));          // SHORT
        else if (count == 1 && type == 4) number = int64_t(b.number(value, 4, little));     // LONG
        else if (count == 1 && type == 16 && big) number = int64_t(std::min<uint64_t>(b.number(value, 8, little), INT32_MAX));  // LONG8
        if (number < 0) return broken(Format::tiff, "the TIFF picture size is not a plain number");
        (tag == 256 ? width : height) = number;
    }
    if (width < 0 || height < 0) return broken(Format::tiff, "no picture size in the TIFF directory");
    return sized(Format::tiff, width, height);
}

}  // namespace

PictureHeader PictureHeader::read(std::string_view data) {
    const Bytes b(data);
    if (b.matches(0, "\x89PNG\r\n\x1a\n")) return readPng(b);
    if (b.has(0, 3) && b.byte(0) == 0xFF && b.byte(1) == 0xD8 && b.byte(2) == 0xFF) return readJpeg(b);
    if (b.matches(0, "BM")) return readBmp(b);
    if (b.matches(0, "GIF87a") || b.matches(0, "GIF89a")) return readGif(b);
    if (b.matches(0, "RIFF") && b.matches(8, "WEBP")) return readWebp(b);
    // The length test protects the unchecked reads here and at the start of readTiff. Any other
    // version number falls through to the tests below.
    if ((b.matches(0, "II") || b.matches(0, "MM")) && b.has(0, 4)) {
        const bool little = b.byte(0) == 'I';
        const uint64_t version = b.number(2, 2, little);
        if (version == 42 || version == 43) return readTiff(b);
    }
    // The size stays 0 with an empty problem, so a caller must look at the format before taking 0
    // as a real size.
    if (b.matches(4, "ftyp")) return {Format::heif, 0, 0, {}};
    return broken(Format::unknown, "not a picture format that can be read");
}

}  // namespace veltrin
