#pragma once
// OpenCV's picture codecs (PNG, JPEG, BMP, TIFF, WebP), loaded when the first picture is
// decoded or encoded.
//
// Linking OpenCV's imgcodecs library brings GDAL and its format libraries with it, about 120
// libraries that every process linking it would map and relocate at start, whether it ever
// opens a picture or not. Loaded on demand, only a process that touches a picture pays.
//
// Threads: any thread; the library is loaded once.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace veltrin::PictureCodecs {

/// The picture in `encoded` (a row of bytes), as cv::imdecode gives it for `flags`
/// (cv::IMREAD_*); empty when the bytes are no picture or the codecs could not be loaded.
cv::Mat decode(const cv::Mat& encoded, int flags);

/// The picture encoded in the format of `extension` (".jpg", ".png") with cv::imencode's
/// parameters; empty when encoding failed or the codecs could not be loaded.
std::vector<uint8_t> encode(const std::string& extension, const cv::Mat& picture, const std::vector<int>& parameters = {});

/// A picture file decoded as decode() does; empty when it cannot be read or decoded.
cv::Mat read(const std::filesystem::path& file, int flags);

/// Why the codecs could not be loaded; nothing once they are (or before the first use).
std::optional<std::string> loadError();

}  // namespace veltrin::PictureCodecs
