#pragma once
// Evidence the headless test modes leave behind, frame by frame: reduced greyscale dumps
// of masks and rendered alphas (binary PGM), a half-size side-by-side JPEG of the camera
// picture and the keyed picture over a neutral background, and how far the keyed colour
// departs from the camera colour under the same alpha.
//
// The keyed picture is premultiplied BGRA: its colour bytes are read as colour × alpha.
// Rows are always addressed through each buffer's own bytes per row.
//
// Threads: every operation runs on the caller's thread and touches only the buffers it is
// given; solidBackground() is read once, whichever thread asks first. [[thread_safe]]
//
// Errors: none are thrown. An input that does not fit (wrong format, sizes that differ, a
// picture too small) writes nothing or gives zeros. A writer returns whether it wrote its
// file; when it could not (no folder, no permission, a full disk, the encoder failed) the
// file is left as it was (files are replaced atomically, never half written) and `error`,
// when given, says why, so that the caller can count what exists and report what failed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/PixelBuffer.h"

namespace veltrin::MatteBench {

/// How far a keyed picture departs from its camera picture, on the 0-255 scale.
struct OverlayError {
    double max = 0.0;        ///< largest per-pixel deviation
    double edgeSum = 0.0;    ///< sum of deviations over edge pixels (0 < alpha < 255)
    int64_t edgeCount = 0;   ///< number of edge pixels
    bool operator==(const OverlayError&) const = default;
};

/// Binary PGM of an 'L008' mask, at most 480 pixels wide (aspect kept, nearest sample);
/// nothing for another format.
bool writeMaskPGM(const PixelBuffer& mask, const std::filesystem::path& file, std::string* error = nullptr);

/// The same dump of the alpha bytes of a 'BGRA' keyed picture; nothing for another format.
bool writeAlphaPGM(const PixelBuffer& output, const std::filesystem::path& file, std::string* error = nullptr);

/// JPEG (quality 0.85) at half size: the camera picture on the left, the keyed picture over
/// solidBackground() or a 12-pixel grey checkerboard on the right. Both buffers are read as
/// 4 bytes per pixel; nothing is written when their sizes differ or either is smaller than
/// 2 × 2 pixels.
bool writeComposite(const PixelBuffer& output, const PixelBuffer& original, const std::filesystem::path& file,
                    std::string* error = nullptr);
/// The same over a background chosen by the caller: a grey level, or none for the
/// checkerboard.
bool writeComposite(const PixelBuffer& output, const PixelBuffer& original, const std::filesystem::path& file,
                    std::optional<float> background, std::string* error = nullptr);

/// Deviation of the keyed colour from the camera colour under the same alpha; zeros when
/// the sizes differ.
OverlayError overlayError(const PixelBuffer& output, const PixelBuffer& original);

/// The composite's background grey level from "VELTRIN_COMPBG" when its whole text is a
/// number (neither clamped nor checked); none gives the checkerboard. Read once.
std::optional<float> solidBackground();

}  // namespace veltrin::MatteBench
