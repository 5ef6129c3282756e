#pragma once
// PlateKernels: the per-pixel work on MatteSolver's clean plate, on runs of mask pixels,
// and the per-cell comparisons with it.
//
// A run is `count` consecutive mask pixels. Where their frame pixels are consecutive too,
// `top` and `bottom` point at the first pixel's bytes in the frame row under the run and in
// the row below it; a pixel's frame sample is the mean of the 2×2 frame pixels there, so
// the frame pixel right of the run's last one must exist. Elsewhere (a mask at another size
// than the frame, the frame's clamped edges) the caller gathers each pixel's sums and
// passes those instead.
//
// Every path gives the same bytes as the plain per-pixel code: the wide one does the same
// integer or float operations in the same order, without fused multiply-adds.
//
// Threading: the kernels keep no state; one object may serve many threads at once, each
// on its own pixels.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace veltrin {

namespace plate {

// Colours travel as four-lane vectors in the frame's byte order: B, G, R and an unused lane,
// so a frame pixel, a plate pixel and a plate-picture pixel line up lane for lane, one
// 16-byte vector each.
using Vec4 = float __attribute__((vector_size(16)));
using Int4 = int32_t __attribute__((vector_size(16)));
using Byte4 = uint8_t __attribute__((vector_size(4)));
using Bytes8 = uint8_t __attribute__((vector_size(8)));
using Bytes16 = uint8_t __attribute__((vector_size(16)));
using Shorts4 = uint16_t __attribute__((vector_size(8)));
using Shorts8 = uint16_t __attribute__((vector_size(16)));

// Lane shuffles below reinterpret wider lanes as pairs of narrower ones, low half first.
static_assert(std::endian::native == std::endian::little, "lane layout assumes a little-endian machine");

// The plate is stored in 16-bit fixed point: units of 1/16384 up to 2.0, room for a plate
// divided by a gain as low as 0.6; four lanes per pixel like the frame. A float plate of a
// 1080p mask would be 24 MB that every frame reads and mostly rewrites; this is two thirds
// of that, and its steps are far below what an 8-bit picture can show.
constexpr float plateUnit = 16384.0f;
constexpr float plateLimit = 32767.0f;
using PlatePixel = Shorts4;

/// Share of the way a maintained plate pixel moves toward the frame per frame.
constexpr float blendRate = 0.04f;

// The blend and the plate picture run on every plate pixel of every frame, so they work in
// the plate's own 16-bit steps rather than in floats: a frame sample's target is its
// 2×2 byte sum × 64 × the target factor (inverse gain × plateUnit / 1020 × 1024) / 65536;
// the blend moves a plate step by round((target − plate) × 1311 / 32768), 0.04 of the
// way; a picture byte is ((plate × 2 × the picture factor (gain × 255 × 64)) / 65536 + 16)
// / 32, that is round(plate × gain × 255 / plateUnit). Each is within one step of the
// same sums worked in floats. The factors must fit 16 bits: inverse gains below 3.98 and
// gains below 4 (the solver keeps its gain within 0.6 … 1.6); larger ones are held at the
// largest that fits.
constexpr int blendRateQ15 = 1311;
static_assert(blendRateQ15 == int(blendRate * 32768.0f + 0.5f));
constexpr float targetFactorScale = plateUnit / 1020.0f * 1024.0f;
constexpr float pictureFactorScale = 64.0f;

// A cell's colour is kept as per-lane sums over its four samples' bytes (4080 is white).
constexpr float cellColourScale = 1.0f / (4.0f * 1020.0f);

// Exposure gain histograms: frame / plate per channel in bins of 0.005 from 0.4; the plate
// is taken as at least 0.02 so that a black plate does not divide by zero.
constexpr int gainBins = 320;
constexpr float gainBinFirst = 0.4f;
constexpr float gainBinWidth = 0.005f;
constexpr float gainPlateFloor = 0.02f;

// Lane-width changes spelled as shuffles: the compiler's own conversions between these
// widths fall back to one lane at a time on the baseline instruction set.
inline Int4 widen(Shorts4 s) { return std::bit_cast<Int4>(__builtin_shufflevector(s, Shorts4{}, 0, 4, 1, 5, 2, 6, 3, 7)); }

inline Int4 widen(Byte4 b) { return widen(std::bit_cast<Shorts4>(__builtin_shufflevector(b, Byte4{}, 0, 4, 1, 5, 2, 6, 3, 7))); }

#if defined(__SSE2__)
/// Lanes already in [0, 32767].
inline Shorts4 narrowToShorts(Int4 v) {
    const auto packed = std::bit_cast<Shorts8>(_mm_packs_epi32(std::bit_cast<__m128i>(v), _mm_setzero_si128()));
    return __builtin_shufflevector(packed, packed, 0, 1, 2, 3);
}
#else
inline Shorts4 narrowToShorts(Int4 v) {
    const auto halves = std::bit_cast<Shorts8>(v);
    return __builtin_shufflevector(halves, halves, 0, 2, 4, 6);
}
#endif

/// A cell's colour sums as B, G, R in [0, 1].
inline Vec4 cellColour(Shorts4 sums) { return __builtin_convertvector(widen(sums), Vec4) * cellColourScale; }

inline Vec4 loadPlate(const PlatePixel& p) { return __builtin_convertvector(widen(p), Vec4) * (1.0f / plateUnit); }

inline Vec4 clampVec(Vec4 v, float low, float high) {
    v = v > low ? v : low;  // also NaN
    return v < high ? v : high;
}

/// Stores v rounded to the nearest step (clamped) and returns what was stored, so later
/// use sees exactly the kept value.
inline Vec4 storePlate(PlatePixel& p, Vec4 v) {
    p = narrowToShorts(__builtin_convertvector(clampVec(v * plateUnit + 0.5f, 0.0f, plateLimit), Int4));
    return loadPlate(p);
}

inline Int4 loadPixel(const uint8_t* p) {
    Byte4 b;
    std::memcpy(&b, p, sizeof b);
    return widen(b);
}

inline float max3(Vec4 v) { return std::max({v[0], v[1], v[2]}); }

inline Vec4 absolute(Vec4 v) { return v < 0.0f ? -v : v; }

inline float smoothstep(float t) {
    t = std::clamp(t, 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

/// Largest channel difference, scaled down for a darker copy of the plate with the same hue
/// (a shadow on the background still counts as background).
inline float plateDistance(Vec4 c, Vec4 p) {
    float d = max3(absolute(c - p));
    const float sc = c[0] + c[1] + c[2];
    const float sp = p[0] + p[1] + p[2];
    // Brightness ratio sc/sp in (0.4, 0.93) and chromaticity |c/sc - p/sp| below 0.022,
    // multiplied out: both sums are positive here, and this runs for every keyed pixel.
    if (sp > 0.03f && sc > 0.003f && sc > 0.4f * sp && sc < 0.93f * sp &&
        max3(absolute(c * sp - p * sc)) < 0.022f * sc * sp) {
        d *= 0.35f;
    }
    return d;
}

/// trunc(scaled + 0.5) clamped to a byte; NaN gives 0.
inline uint8_t roundToByte(float scaled) {
    const float v = scaled + 0.5f;
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return uint8_t(v);
}

/// Per lane the sum of the bytes of the 2×2 frame pixels at top + 4x and bottom + 4x under
/// run pixel x, 0…1020.
inline Int4 runSampleSum(const uint8_t* top, const uint8_t* bottom, int x) {
    const size_t at = 4 * size_t(x);
    return loadPixel(top + at) + loadPixel(top + at + 4) + loadPixel(bottom + at) + loadPixel(bottom + at + 4);
}

/// The frame sample of run pixel x: per lane the mean of those 2×2 frame pixels, B, G, R
/// (and the frame's alpha) in [0, 1].
inline Vec4 runSample(const uint8_t* top, const uint8_t* bottom, int x) {
    return __builtin_convertvector(runSampleSum(top, bottom, x), Vec4) * (1.0f / 1020.0f);
}

}  // namespace plate

class PlateKernels {
public:
    /// How many pixels a kernel works on at once: `one` is the plain loop every processor
    /// runs, `eight` needs AVX2. Both give the same bytes.
    enum class Lanes { one = 1, eight = 8 };

    /// The widest lanes this processor runs.
    static Lanes widestLanes();

    /// Kernels of at most `lanes` (narrowed to widestLanes()).
    explicit PlateKernels(Lanes lanes = widestLanes());

    Lanes lanes() const { return m_lanes; }

    /// One run of the plate's per-frame pass, in 16-bit steps (see targetFactorScale). When
    /// `blend`, every plate pixel moves blendRate of the way toward the frame sample ×
    /// `inverse` (the inverse gain) and is stored; when `picture` is not null (the run's
    /// first BGRA pixel), each pixel there gets B, G, R of the (blended) plate × `toPicture`
    /// (gain × 255) rounded to bytes, ORed with `alphaWord`. Lane 3 of `inverse` and
    /// `toPicture` is 0. The frame is read only when `blend`.
    void blendAndPicture(plate::PlatePixel* plate, const uint8_t* top, const uint8_t* bottom, int count, bool blend,
                         plate::Vec4 inverse, uint8_t* picture, plate::Vec4 toPicture, uint32_t alphaWord) const;

    /// Sets every plate pixel of the run to the frame sample × `inverse`.
    void capture(plate::PlatePixel* plate, const uint8_t* top, const uint8_t* bottom, int count,
                 plate::Vec4 inverse) const;

    /// Corrects the run's mask bytes `alpha` against the plate × `gain`: pixels far from the
    /// plate become opaque; pixels matching it fade out unless the run is `nearCore` (near
    /// the person's solid core), where alpha is only ever raised.
    void key(const plate::PlatePixel* plate, const uint8_t* top, const uint8_t* bottom, int count, plate::Vec4 gain,
             bool nearCore, uint8_t* alpha) const;

    // The same three on gathered samples, for runs whose pixels do not map one to one onto
    // frame pixels (a mask at another size than the frame, or the frame's clamped edges):
    // `sums` holds per pixel the sums of its 2×2 frame block's bytes per lane, 0…1020.
    void blendAndPicture(plate::PlatePixel* plate, const plate::Shorts4* sums, int count, bool blend,
                         plate::Vec4 inverse, uint8_t* picture, plate::Vec4 toPicture, uint32_t alphaWord) const;
    void capture(plate::PlatePixel* plate, const plate::Shorts4* sums, int count, plate::Vec4 inverse) const;
    void key(const plate::PlatePixel* plate, const plate::Shorts4* sums, int count, plate::Vec4 gain, bool nearCore,
             uint8_t* alpha) const;

    // Per cell: `colour` holds cell colour sums (see cellColour), `plateCell` the cells'
    // plate colours (B, G, R, 0).

    /// For the `count` cells with valid[i] set: d = plateDistance of the cell colour to its
    /// plate colour × `gain`; match[i] = d < matchBelow, differ[i] = d > differAbove. The
    /// other cells' bytes are left as they are.
    void compareCells(const plate::Shorts4* colour, const plate::Vec4* plateCell, const uint8_t* valid, int count,
                      plate::Vec4 gain, float matchBelow, float differAbove, uint8_t* match, uint8_t* differ) const;

    /// Counts the cells with chosen[i] set into `histogram`: gainBins bins of lane 0, then of
    /// lane 1, then of lane 2; a cell's bin per lane is trunc((colour / max(plate,
    /// gainPlateFloor) − gainBinFirst) / gainBinWidth), clamped to the bins. Returns how
    /// many cells were counted.
    int64_t countGainBins(const plate::Shorts4* colour, const plate::Vec4* plateCell, const uint8_t* chosen,
                          int count, int32_t* histogram) const;

private:
    template <class Source>
    void blendAndPictureFrom(plate::PlatePixel* plate, const Source& source, int count, bool blend,
                             plate::Vec4 inverse, uint8_t* picture, plate::Vec4 toPicture, uint32_t alphaWord) const;
    template <class Source>
    void captureFrom(plate::PlatePixel* plate, const Source& source, int count, plate::Vec4 inverse) const;
    template <class Source>
    void keyFrom(const plate::PlatePixel* plate, const Source& source, int count, plate::Vec4 gain, bool nearCore,
                 uint8_t* alpha) const;

    Lanes m_lanes;
};

}  // namespace veltrin
