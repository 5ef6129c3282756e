#pragma once
// Decodes one still image file into an 8-bit BGRA pixel buffer with premultiplied alpha
// (opaque pictures come out with alpha 255), for the media file source.
//
// The format is told by the file's content (PictureHeader), not its name. HEIC and HEIF go
// through libheif (the primary picture, with its transformations applied); GIF through the
// video file reader (its first frame: OpenCV reads no GIF); PNG, JPEG, BMP, TIFF and WebP
// through OpenCV's imgcodecs (JPEG turned as its EXIF orientation says), from the same bytes
// that were checked.
//
// Hostile files: only a regular file of at most 256 MB is read, once; pictures above
// maxWidth x maxHeight are refused from their header before any decoder allocates for them
// (libheif and the GIF reader ask the file); content of any other format is refused; a file
// that decodes to nothing is refused. A refused file is remembered with its device, inode,
// size and modification time, and refused again without being read until one of them
// changes: a channel that retries a broken picture costs nothing.
//
// Threads: reentrant; any thread.

#include <filesystem>
#include <string>

#include "base/PixelBuffer.h"

namespace veltrin {

struct StillImage {
    PixelBufferRef buffer;  ///< null when the file was refused
    std::string reason;     ///< why it was refused: short English, no path
    bool repeated = false;  ///< refused as before, the unchanged file not read again
};

StillImage decodeStillImage(const std::filesystem::path& path);

}  // namespace veltrin
