#pragma once
// The format and the picture size that a still image file announces in its header, read
// from its bytes before any decoder sees them, so that a picture too large to hold is refused
// before anything is allocated for it.
//
// Formats are told by their content, never by the file's name: a decoder picks its format
// by content too, so a TIFF named ".png" is a TIFF here as well. JPEG is walked segment by
// segment to its frame header wherever that lies; TIFF (classic and BigTIFF, either byte
// order) is read from its first directory, which is the picture decoders read; PNG, BMP,
// GIF and WebP have the size at a fixed place. HEIF (an ISO media file) is only recognised:
// libheif reads its size from the file's boxes.
//
// Hostile bytes: every read is bounds-checked; a header that is cut short or contradicts
// itself gives a problem, never a guess. Stateless; any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace veltrin {

struct PictureHeader {
    enum class Format { unknown, png, jpeg, bmp, gif, webp, tiff, heif };

    Format format = Format::unknown;
    int64_t width = 0;   ///< 0 for HEIF and when the header gives no size
    int64_t height = 0;
    std::string problem;  ///< why the header cannot be used (short English), empty when it can

    /// Reads the header of a whole file's bytes.
    static PictureHeader read(std::string_view bytes);
};

}  // namespace veltrin
