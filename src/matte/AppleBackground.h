#pragma once
// What the solid-backdrop keyer (AppleBackgroundEngine) shares with the rest of the program:
// the attachment that carries the key colour on every keyed mask, the reader of that
// attachment (the renderer uses a mask that carries it as full-resolution alpha and learns
// the colour for its spill work), and the writer of the green key picture that the settings
// panel shows the user.
//
// Threading: every member keeps no state and may run on any thread. Errors: the reader and
// the writer give nothing on failure and write no message.

#include <filesystem>
#include <optional>

#include "base/PixelBuffer.h"

namespace veltrin {

/// A key colour, each channel 0 … 1.
struct KeyColor {
    float red = 0.0f;
    float green = 0.0f;
    float blue = 0.0f;

    friend bool operator==(const KeyColor&, const KeyColor&) = default;
};

class AppleBackground {
public:
    AppleBackground() = delete;

    /// Attachment on a keyed mask (never on the frame): three 32-bit floats, red, green, blue.
    static constexpr const char* keyAttachment = "Veltrin.keyColor";

    /// Side and file of the key picture: every pixel pure green, no alpha.
    static constexpr int keyImageWidth = 1920;
    static constexpr int keyImageHeight = 1080;
    static constexpr const char* keyImageFileName = "Veltrin-nen-xanh.png";

    /// "Veltrin" in the user's pictures folder, then keyImageFileName.
    static std::filesystem::path keyImageLocation();

    /// The key picture's location, written first when nothing usable is there; nothing when
    /// it cannot be written. A file already at the path is returned untouched whatever it
    /// holds, unless it is a PNG cut short (an interrupted copy): that one is rewritten. The
    /// picture is written to a temporary file and renamed into place, so the path never
    /// holds a partial picture of ours.
    static std::optional<std::filesystem::path> ensureKeyImage();

    /// The key colour a buffer carries under keyAttachment, or nothing when the attachment
    /// is missing or is not exactly three finite numbers.
    static std::optional<KeyColor> keyColor(const PixelBuffer& buffer);
};

}  // namespace veltrin
