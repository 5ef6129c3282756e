#pragma once
// The two halves of keying a solid backdrop: finding its colour on the border of a BGRA
// frame, and turning every pixel's colour difference into mask alpha through a lookup table.
//
// Detection reads a sparse, fixed set of border pixels (a top band and two side strips; the
// bottom 30 % is never read, since people stand there), sorts them by their dominant channel
// and accepts a colour only when one class holds at least 40 % of all samples and 40 % lie
// close to its mean. Keying maps, per pixel, d = primary − max(other two) of the key's
// channels through a 511-entry table: d at most `lo` is person (255), falling linearly to 0
// at lo + width.
//
// Threading: every member is stateless and may run on any thread; apply() runs its row bands
// on the process's parallel loop. Errors: a frame that is not BGRA, or a mask of another
// size or format, gives no key or is left untouched (apply() then returns false).

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/PixelBuffer.h"
#include "matte/AppleBackground.h"

namespace veltrin {

class SolidBackdropKey {
public:
    SolidBackdropKey() = delete;

    /// Fewer samples than this never give a key.
    static constexpr size_t minimumSamples = 21;
    /// Dominance a sample's channel needs over the other two to join that channel's class.
    static constexpr float dominance = 0.35f;
    /// Samples closer than this (RGB distance, 0 … 1 units) to the class mean count as the key.
    static constexpr float closeness = 0.12f;
    /// Row chunks of the keying pass: several per thread, so that a thread the machine's
    /// other work holds up leaves its rows to the others instead of delaying the frame.
    static constexpr int rowChunks = 48;

    /// The border samples of a BGRA frame in reading order: the top band's rows, then the
    /// side strips' rows, each side pixel followed by its mirror. Positions outside the
    /// frame are skipped. Empty for any other format.
    static std::vector<KeyColor> borderSamples(const PixelBuffer& frame);

    /// The key that a set of samples shows, or nothing.
    static std::optional<KeyColor> pickKey(const std::vector<KeyColor>& samples);

    /// pickKey(borderSamples(frame)).
    static std::optional<KeyColor> detect(const PixelBuffer& frame);

    /// Byte offsets of the channels within a BGRA pixel.
    enum Channel : int { blue = 0, green = 1, red = 2 };

    struct Table {
        Channel primary = green;
        Channel other1 = red;
        Channel other2 = blue;
        /// Entry j holds the alpha for the difference (j − 255) / 255.
        std::array<uint8_t, 511> alpha{};
    };

    /// The table for a key with the given tolerances (fractions of the key's spread).
    static Table table(KeyColor key, float personTolerance, float backgroundTolerance);

    /// How many pixels the keying body handles at once: the plain body, or eight (AVX2).
    enum class Lanes { one = 1, eight = 8 };
    static Lanes widestLanes();

    /// Writes alpha for every pixel of a BGRA frame into a one-component 8-bit mask of the
    /// same size, with a body of at most `lanes` (both give the same bytes). False, with the
    /// mask untouched, when either does not fit.
    static bool apply(const Table& table, const PixelBuffer& frame, PixelBuffer& mask,
                      Lanes lanes = widestLanes());
};

}  // namespace veltrin
