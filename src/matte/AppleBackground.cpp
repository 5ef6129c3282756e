#include "matte/AppleBackground.h"

#include <array>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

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

std::optional<std::string> encodeGreenPicture() {
    try {
        // OpenCV orders colour as B, G, R; the PNG holds 8-bit RGB without alpha.
        const cv::Mat green(AppleBackground::keyImageHeight, AppleBackground::keyImageWidth, CV_8UC3,
                            cv::Scalar(0, 255, 0));
        std::vector<unsigned char> bytes;
        if (!cv::imencode(".png", green, bytes)) return std::nullopt;
        return std::string(bytes.begin(), bytes.end());
    } catch (const cv::Exception&) {
        return std::nullopt;
    }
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
    const auto value = buffer.attachment(keyAttachment);
    if (!value) return std::nullopt;
    const auto* numbers = std::get_if<std::vector<float>>(&*value);
    if (!numbers || numbers->size() != 3) return std::nullopt;
    return KeyColor{(*numbers)[0], (*numbers)[1], (*numbers)[2]};
}

}  // namespace veltrin
