#include "video/StillImageDecoder.h"

#include <libheif/heif.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "video/VideoFileReader.h"
#include "video/model/MediaLibrary.h"

namespace veltrin {

namespace {

constexpr int maxWidth = VideoFileReader::maxWidth;
constexpr int maxHeight = VideoFileReader::maxHeight;

StillImage refused(std::string reason) { return {nullptr, std::move(reason)}; }

std::string sizeRefusal(int width, int height) {
    return "picture of " + std::to_string(width) + "x" + std::to_string(height) + " above " +
           std::to_string(maxWidth) + "x" + std::to_string(maxHeight);
}

uint32_t bigEndian(const unsigned char* p, int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | p[i];
    return value;
}

uint32_t littleEndian(const unsigned char* p, int bytes) {
    uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

/// The picture size the file's header announces, for the formats whose header says it in a
/// fixed place (PNG, JPEG, BMP, WebP); nothing for the others or a header not understood,
/// which OpenCV then reads under its own size cap.
std::optional<std::pair<int64_t, int64_t>> announcedSize(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> head(64 * 1024);
    in.read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()));
    head.resize(size_t(in.gcount()));
    const unsigned char* p = head.data();
    const size_t n = head.size();
    if (n >= 24 && std::memcmp(p, "\x89PNG\r\n\x1a\n", 8) == 0 && std::memcmp(p + 12, "IHDR", 4) == 0) {
        return std::pair<int64_t, int64_t>{bigEndian(p + 16, 4), bigEndian(p + 20, 4)};
    }
    if (n >= 26 && p[0] == 'B' && p[1] == 'M') {
        const int64_t height = int32_t(littleEndian(p + 22, 4));
        return std::pair<int64_t, int64_t>{int32_t(littleEndian(p + 18, 4)), height < 0 ? -height : height};
    }
    if (n >= 30 && std::memcmp(p, "RIFF", 4) == 0 && std::memcmp(p + 8, "WEBP", 4) == 0) {
        if (std::memcmp(p + 12, "VP8X", 4) == 0) {
            return std::pair<int64_t, int64_t>{int64_t(littleEndian(p + 24, 3)) + 1, int64_t(littleEndian(p + 27, 3)) + 1};
        }
        if (std::memcmp(p + 12, "VP8 ", 4) == 0) {
            return std::pair<int64_t, int64_t>{littleEndian(p + 26, 2) & 0x3fff, littleEndian(p + 28, 2) & 0x3fff};
        }
        if (std::memcmp(p + 12, "VP8L", 4) == 0 && n >= 25) {
            const uint32_t bits = littleEndian(p + 21, 4);
            return std::pair<int64_t, int64_t>{int64_t(bits & 0x3fff) + 1, int64_t((bits >> 14) & 0x3fff) + 1};
        }
        return std::nullopt;
    }
    if (n >= 4 && p[0] == 0xFF && p[1] == 0xD8) {  // JPEG: walk the segments to the frame header
        size_t at = 2;
        while (at + 9 < n) {
            if (p[at] != 0xFF) return std::nullopt;
            const unsigned char marker = p[at + 1];
            if (marker == 0xFF) {
                at += 1;
                continue;
            }
            const bool frameHeader = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
            if (frameHeader) return std::pair<int64_t, int64_t>{bigEndian(p + at + 7, 2), bigEndian(p + at + 5, 2)};
            at += 2 + bigEndian(p + at + 2, 2);
        }
    }
    return std::nullopt;
}

/// Copies an 8-bit picture of 1, 3 or 4 channels (BGR order) into a new BGRA buffer,
/// premultiplying a picture that has alpha.
StillImage fromMat(cv::Mat picture) {
    if (picture.empty()) return refused("the picture could not be decoded");
    if (picture.cols > maxWidth || picture.rows > maxHeight) return refused(sizeRefusal(picture.cols, picture.rows));
    if (picture.depth() != CV_8U) {
        cv::Mat eight;
        picture.convertTo(eight, CV_8U, picture.depth() == CV_16U ? 1.0 / 257.0 : 255.0);
        picture = eight;
    }
    cv::Mat bgra;
    switch (picture.channels()) {
        case 1: cv::cvtColor(picture, bgra, cv::COLOR_GRAY2BGRA); break;
        case 3: cv::cvtColor(picture, bgra, cv::COLOR_BGR2BGRA); break;
        case 4: cv::cvtColor(picture, bgra, cv::COLOR_RGBA2mRGBA); break;  // alpha is the 4th either way
        default: return refused("unsupported number of colour channels");
    }
    PixelBufferRef buffer = PixelBuffer::create(bgra.cols, bgra.rows, PixelFormat::bgra);
    if (!buffer) return refused("out of memory");
    for (int y = 0; y < bgra.rows; ++y) std::memcpy(buffer->row(y), bgra.ptr(y), size_t(bgra.cols) * 4);
    return {buffer, {}};
}

StillImage decodeWithOpenCV(const std::filesystem::path& path, const std::string& extension) {
    // JPEG from cameras needs its EXIF turn, which only the colour mode applies; the other
    // formats may carry alpha, which only the unchanged mode keeps.
    const bool jpeg = extension == "jpg" || extension == "jpeg";
    if (const auto size = announcedSize(path)) {
        const auto [width, height] = *size;
        if (width <= 0 || height <= 0) return refused("no picture size in the file");
        if (width > maxWidth || height > maxHeight) return refused(sizeRefusal(int(std::min<int64_t>(width, INT32_MAX)), int(std::min<int64_t>(height, INT32_MAX))));
    }
    try {
        return fromMat(cv::imread(path.string(), jpeg ? cv::IMREAD_COLOR : cv::IMREAD_UNCHANGED));
    } catch (const cv::Exception& error) {
        return refused("the picture could not be decoded");
    }
}

StillImage decodeWithLibheif(const std::filesystem::path& path) {
    std::unique_ptr<heif_context, void (*)(heif_context*)> context(heif_context_alloc(), heif_context_free);
    if (!context) return refused("out of memory");
    if (heif_context_read_from_file(context.get(), path.c_str(), nullptr).code != heif_error_Ok) {
        return refused("not a readable HEIF file");
    }
    heif_image_handle* rawHandle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok || !rawHandle) {
        return refused("no picture in the HEIF file");
    }
    std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> handle(rawHandle,
                                                                                 heif_image_handle_release);
    const int width = heif_image_handle_get_width(handle.get());
    const int height = heif_image_handle_get_height(handle.get());
    if (width <= 0 || height <= 0) return refused("no picture size in the HEIF file");
    if (width > maxWidth || height > maxHeight) return refused(sizeRefusal(width, height));
    heif_image* rawImage = nullptr;
    if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code !=
            heif_error_Ok ||
        !rawImage) {
        return refused("the HEIF picture could not be decoded");
    }
    std::unique_ptr<heif_image, void (*)(const heif_image*)> image(rawImage, heif_image_release);
    int stride = 0;
    const uint8_t* pixels = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int decodedWidth = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int decodedHeight = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (!pixels || decodedWidth <= 0 || decodedHeight <= 0 || stride < decodedWidth * 4) {
        return refused("the HEIF picture could not be decoded");
    }
    const cv::Mat rgba(decodedHeight, decodedWidth, CV_8UC4, const_cast<uint8_t*>(pixels), size_t(stride));
    cv::Mat bgra;
    cv::cvtColor(rgba, bgra, cv::COLOR_RGBA2BGRA);
    return fromMat(bgra);
}

StillImage decodeWithVideoReader(const std::filesystem::path& path) {
    VideoFileReader::OpenError error;
    auto reader = VideoFileReader::open(path, &error, VideoFileReader::Decoding::withinCall, 1);
    if (!reader) return refused(error.text);
    PixelBufferRef frame = reader->nextFrame();
    if (!frame) return refused(reader->error().empty() ? "no picture in the file" : reader->error());
    return {frame, {}};
}

}  // namespace

StillImage decodeStillImage(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return refused(std::strerror(errno));
    if (!S_ISREG(status.st_mode)) return refused("not a regular file");
    const std::string extension = MediaLibrary::lowerCaseExtension(path);
    if (extension == "heic" || extension == "heif") return decodeWithLibheif(path);
    if (extension == "gif") return decodeWithVideoReader(path);
    return decodeWithOpenCV(path, extension);
}

}  // namespace veltrin
