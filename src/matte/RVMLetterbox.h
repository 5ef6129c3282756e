#pragma once
// The RVM engine's picture road around the model: a BGRA frame is fitted into the model's
// input with black bars (letterbox), brought towards a mid-grey exposure by a gamma that a
// sparse luminance probe measures on every tenth frame, and written as the model's "src"
// tensor (RGB planes, 0 … 1); afterwards the matte of the picture area is cut out of "pha"
// into an 8-bit mask.
//
// Owned by one engine and used on its queue only: no lock. The row passes fan out on the
// process's parallel loop. Working buffers are made once per picture size.
//
// Never throws; every call that cannot do its work returns false or nothing.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "base/PixelBuffer.h"
#include "base/PixelBufferPool.h"
#include "matte/ModelRuntime.h"

namespace veltrin {

class RVMLetterbox {
public:
    /// The picture's place in the model input, in pixels, origin top-left.
    struct Rect {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        bool operator==(const Rect&) const = default;
    };

    /// Where a frame lands in a model input: scaled by min(Hm / fh, Wm / fw), sides rounded
    /// (halves away from zero), centred (offsets rounded down). Nothing for an empty frame
    /// or a side that rounds to 0 (a very wide or tall frame).
    static std::optional<Rect> fit(int frameWidth, int frameHeight, int modelWidth, int modelHeight);

    /// Writes the letterboxed, exposure-corrected frame into `src` ([1, 3, Hm, Wm]) and
    /// runs the exposure probe. False for a frame that is not BGRA or a failed scaling.
    bool fill(const PixelBuffer& frame, int modelWidth, int modelHeight, const Rect& rect, Tensor& src);

    /// Cuts the `rect` part of `pha` ([1, 1, Hm, Wm], 0 … 1) into the 'L008' `mask`; a mask
    /// of another size than the rectangle is sampled from it. NaN and infinities become 0.
    /// False when `pha` does not have the model's size.
    static bool cutMatte(const Tensor& pha, int modelWidth, int modelHeight, const Rect& rect, PixelBuffer& mask);

    /// Gamma that moves a mean luminance (0 … 1) onto the band 0.22 … 0.72, within
    /// 0.5 … 1.8; 1 inside the band.
    static double gamma(double meanLuma);

    double exposureGamma() const { return m_exposureGamma; }
    int exposureFrames() const { return m_exposureFrames; }
    /// The byte table of the current gamma (identity while no correction runs).
    const std::array<uint8_t, 256>& gammaTable() const { return m_gammaTable; }

private:
    /// Mean luminance (0 … 1) of every 16th pixel of every 16th row; nothing when empty.
    static std::optional<double> probe(const uint8_t* pixels, size_t stride, int width, int height);
    void updateExposure(const uint8_t* pixels, size_t stride, int width, int height);

    std::map<std::pair<int, int>, std::unique_ptr<PixelBufferPool>> m_pools;  // by content size
    double m_exposureGamma = 1.0;
    int m_exposureFrames = 0;
    double m_gammaTableValue = -1.0;
    std::array<uint8_t, 256> m_gammaTable{};
    std::array<float, 256> m_levels{};  ///< byte → model input value through the gamma
    std::array<float, 256> m_plain{};   ///< byte → model input value
    bool m_correcting = false;
};

}  // namespace veltrin
