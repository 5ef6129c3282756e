#pragma once
// Decodes one still image file into an 8-bit BGRA pixel buffer with premultiplied alpha
// (opaque pictures come out with alpha 255), for the media file source.
//
// HEIC and HEIF go through libheif (the primary picture, with its transformations applied);
// GIF through the video file reader (its first frame: OpenCV reads no GIF); every other
// format through OpenCV's imgcodecs (JPEG turned as its EXIF orientation says).
//
// Hostile files: only a regular file is read; pictures above maxWidth x maxHeight are
// refused before decoding (libheif and the GIF reader ask the file; for PNG, JPEG, BMP and
// WebP the header is read here; TIFF is held by OpenCV's own size cap and checked after); a
// file that decodes to nothing is refused.
//
// Threads: reentrant; any thread.

#include <filesystem>
#include <string>

#include "base/PixelBuffer.h"

namespace veltrin {

struct StillImage {
    PixelBufferRef buffer;  ///< null when the file was refused
    std::string reason;     ///< why it was refused: short English, no path
};

StillImage decodeStillImage(const std::filesystem::path& path);

}  // namespace veltrin
