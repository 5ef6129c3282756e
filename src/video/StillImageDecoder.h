#pragma once
// Decodes one still image file into an 8-bit BGRA pixel buffer with premultiplied alpha
// (opaque pictures come out with alpha 255), for the media file source.
//
// HEIC and HEIF go through libheif (the primary picture, with its transformations applied);
// GIF through the video file reader (its first frame: OpenCV reads no GIF); every other
// format through OpenCV's imgcodecs (JPEG turned as its EXIF orientation says).
//
// Hostile files: only a regular file is read; pictures above maxWidth x maxHeight are
// refused (libheif and the GIF reader before decoding; OpenCV, which has its own cap on
// sizes, after); a file that decodes to nothing is refused.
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
