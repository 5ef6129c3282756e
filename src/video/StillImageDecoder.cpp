#include "video/StillImageDecoder.h"

#include <libheif/heif.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "video/VideoFileReader.h"

namespace veltrin {

namespace {

constexpr int maxWidth = VideoFileReader::maxWidth;
constexpr int maxHeight = VideoFileReader::maxHeight;

std::string lowerExtension(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return extension;
}

StillImage refused(std::string reason) { return {nullptr, std::move(reason)}; }

std::string sizeRefusal(int width, int height) {
    return "picture of " + std::to_string(width) + "x" + std::to_string(height) + " above " +
           std::to_string(maxWidth) + "x" + std::to_string(maxHeight);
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
    const std::string extension = lowerExtension(path);
    if (extension == "heic" || extension == "heif") return decodeWithLibheif(path);
    if (extension == "gif") return decodeWithVideoReader(path);
    return decodeWithOpenCV(path, extension);
}

}  // namespace veltrin
