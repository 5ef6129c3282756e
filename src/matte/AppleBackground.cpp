#include "matte/AppleBackground.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <zlib.h>

#include "base/FileIO.h"
#include "base/Paths.h"

namespace veltrin {
namespace fs = std::filesystem;

namespace {

constexpr std::array<unsigned char, 8> pngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
/// The closing chunk of every PNG: length 0, "IEND", its CRC.
constexpr std::array<unsigned char, 12> pngEnd{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};

/// An empty file, or one that starts as a PNG and lacks the closing chunk: what an
/// interrupted copy or an older writer that wrote in place leaves behind.
bool isCutShortPicture(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    const auto size = fs::file_size(path, ec);
    if (ec) return false;
    if (size == 0) return true;
    std::ifstream in(path, std::ios::binary);
    std::array<unsigned char, pngSignature.size()> head{};
    if (!in.read(reinterpret_cast<char*>(head.data()), head.size()) || head != pngSignature) return false;
    if (size < pngSignature.size() + pngEnd.size()) return true;
    std::array<unsigned char, pngEnd.size()> tail{};
    in.seekg(std::streamoff(size - tail.size()));
    if (!in.read(reinterpret_cast<char*>(tail.data()), tail.size())) return false;
    return tail != pngEnd;
}

void appendBigEndian(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((value >> shift) & 0xFF));
}

void appendChunk(std::string& png, const char (&type)[5], std::string_view data) {
    appendBigEndian(png, uint32_t(data.size()));
    const size_t start = png.size();
    png.append(type, 4);
    png.append(data);
    const auto* crcStart = reinterpret_cast<const Bytef*>(png.data() + start);
    appendBigEndian(png, uint32_t(crc32(crc32(0, nullptr, 0), crcStart, uInt(png.size() - start))));
}

/// The key picture as PNG: 8-bit RGB without alpha, marked sRGB. The first row is stored
/// as it is, every further row as its difference to the row above (all zero), which
/// compresses to almost nothing in little time.
std::optional<std::string> encodeGreenPicture() {
    constexpr int width = AppleBackground::keyImageWidth, height = AppleBackground::keyImageHeight;
    const size_t rowSize = 1 + 3 * size_t(width);
    std::string rows(size_t(height) * rowSize, '\0');
    for (int y = 1; y < height; ++y) rows[size_t(y) * rowSize] = 2;  // filter: up
    for (int x = 0; x < width; ++x) rows[2 + 3 * size_t(x)] = char(0xFF);
    uLongf packedSize = compressBound(uLong(rows.size()));
    std::string packed(packedSize, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(rows.data()),
                  uLong(rows.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
        return std::nullopt;
    }
    packed.resize(packedSize);

    std::string header;
    appendBigEndian(header, width);
    appendBigEndian(header, height);
    header.append({8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, standard filters, no interlace
    std::string png(reinterpret_cast<const char*>(pngSignature.data()), pngSignature.size());
    appendChunk(png, "IHDR", header);
    appendChunk(png, "sRGB", std::string_view("\0", 1));  // perceptual rendering intent
    appendChunk(png, "IDAT", packed);
    appendChunk(png, "IEND", {});
    return png;
}

}  // namespace

fs::path AppleBackground::keyImageLocation() {
    return Paths::picturesFolder() / "Veltrin" / keyImageFileName;
}

std::optional<fs::path> AppleBackground::ensureKeyImage() {
    const fs::path location = keyImageLocation();
    std::error_code ec;
    if (fs::exists(fs::symlink_status(location, ec)) && !isCutShortPicture(location)) return location;
    ensureDirectory(location.parent_path());  // a failure shows as a failed write below
    const auto picture = encodeGreenPicture();
    if (!picture || !writeFileAtomically(location, *picture)) return std::nullopt;
    return location;
}

std::optional<KeyColor> AppleBackground::keyColor(const PixelBuffer& buffer) {
    // Read in place: a keyer's every frame carries it.
    std::optional<KeyColor> key;
    buffer.readAttachment(keyAttachment, [&](const AttachmentValue& value) {
        const auto* numbers = std::get_if<std::vector<float>>(&value);
        if (!numbers || numbers->size() != 3) return;
        for (float v : *numbers)
            if (!std::isfinite(v)) return;
        key = KeyColor{(*numbers)[0], (*numbers)[1], (*numbers)[2]};
    });
    return key;
}

}  // namespace veltrin
