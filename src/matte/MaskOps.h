#pragma once
// CPU operations shared by the engines on one-channel masks.
//
// Masks are 'L008' (255 = person); Vision-style sources may be 'L00f' (0 … 1). Every
// operation works in place on pixel buffers, keeps no state and never throws; it may run
// on any thread as long as no other thread writes the same buffers meanwhile.
//
// removeSmallRegions and gatedUnion look at masks in cells of 4 × 4 pixels: a W × H mask
// has ceil(W/4) × ceil(H/4) cells (the last column and row may be partial), and a cell is
// "on" when one of its pixels is 128 or more.

#include <cstddef>
#include <cstdint>

#include "base/PixelBuffer.h"

namespace veltrin {

class MaskOps {
public:
    /// A rectangle in source pixels. A negative width or height extends left or up from
    /// the origin, as the rectangle's standard form.
    struct Rect {
        double x = 0.0;
        double y = 0.0;
        double width = 0.0;
        double height = 0.0;
    };

    MaskOps() = delete;

    /// Writes `source` ('L008' or 'L00f', any size) into the 'L008' `destination`,
    /// converting and resampling as needed. False, with a developer log line, for any
    /// other source format.
    static bool copy(const PixelBuffer& source, PixelBuffer& destination);

    /// Writes the part of `source` inside `rect` into the whole 'L008' `destination`,
    /// resampling when the sizes differ. The rectangle is clamped into the source (at
    /// least one column and row; NaN and infinities clamp to the source's edges). An
    /// 'L00f' source is converted first, then cropped; other formats fall back to copy().
    static bool crop(const PixelBuffer& source, const Rect& rect, PixelBuffer& destination);

    /// The value (0 … 1) at the normalised position (u, v) of a buffer whose first byte is
    /// `base`: 'L00f' reads the float, every other format the byte divided by 255.
    /// Positions outside 0 … 1 (and NaN) clamp to the edge. 0 for a null base or an empty size.
    static float sample(const uint8_t* base, size_t stride, int width, int height, uint32_t format,
                        double u, double v);

    /// Clears connected regions (8-connected on-cells) of an 'L008' mask that are too small:
    /// fewer than max(1, tinyFraction × cells) cells always; fewer than
    /// max(2, minFraction × cells) cells when a `support` ('L008' or 'L00f', any size)
    /// averages strictly below `supportThreshold` over the region's cell centres. Cleared
    /// regions lose every non-zero pixel of their cells; pixels of off cells never change.
    static void removeSmallRegions(PixelBuffer& mask, const PixelBuffer* support, double minFraction,
                                   double tinyFraction, float supportThreshold);

    /// Merges `detail` into `person` (both 'L008', same size; otherwise nothing happens).
    /// Near the detail's on-cells (grown by ceil(nearRadius / 4) cells, at least 1) the
    /// person value becomes the detail's; elsewhere the larger of the two is kept.
    static void gatedUnion(PixelBuffer& person, const PixelBuffer& detail, int nearRadius);

    /// Resamples one 8-bit plane into another of any size with the mask kernels (area
    /// averaging when shrinking, bicubic otherwise, saturated). False when either plane is
    /// empty, a stride is shorter than its row, or the resampler fails; never throws.
    static bool scalePlane(const uint8_t* source, size_t sourceStride, int sourceWidth, int sourceHeight,
                           uint8_t* destination, size_t destinationStride, int width, int height);

private:
    static bool scalePlanar8(const PixelBuffer& source, PixelBuffer& destination);
};

}  // namespace veltrin
