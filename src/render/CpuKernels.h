#pragma once
// The fast CPU backend's loops (private to CpuBackend). Each returns false when it has no
// fast path for the pass's textures or values; the backend then runs the reference kernel.

#include <cstdint>
#include <functional>
#include <vector>

#include "base/Parallel.h"
#include "render/CommandBuffer.h"

// Row loops are written once and compiled twice, plain and for AVX2, chosen at run time;
// both do the same operations in the same order (no fused multiply-add), so they give the
// same bytes. Use: VELTRIN_ROW_LOOP(loop, body, (parameters), (arguments)) after an
// always-inline `body`.
#define VELTRIN_ROW_INLINE static inline __attribute__((always_inline))
#define VELTRIN_ROW_LOOP(name, body, params, args)                                   \
    __attribute__((target("avx2"))) static void name##Avx2 params { body args; }     \
    static void name##Plain params { body args; }                                  \
    static void name params {                                                       \
        static const bool wide = __builtin_cpu_supports("avx2");                    \
        if (wide) name##Avx2 args;                                                  \
        else name##Plain args;                                                      \
    }

namespace veltrin::cpu {

/// Memory kept between frames; grows to the largest size seen.
struct Scratch {
    int maxBands = 64;
    // Guided upsampling at the low-luma size.
    std::vector<float> guidedPlanes;
    std::vector<double> guidedColumns;  ///< window widths per column, then their reciprocals
    std::vector<float> guidedInverseColumns;
    std::vector<int> columnIndex;
    std::vector<float> columnWeight;
    // Its spread by lanes: per eight columns the first texel of each tap, and the lanes.
    std::vector<int> spreadBases, spreadLanes;
    bool spreadByLanes = false;
    // The solver guide's sampling at the output size.
    std::vector<int> guideColumnIndex;
    std::vector<float> guideColumnWeight;
    // The composite's plate sampling at the output size.
    std::vector<int> plateColumnIndex;
    std::vector<float> plateColumnWeight;
    // Lookup tables of pointwise 16-bit kernels, rebuilt when their values change.
    std::vector<uint16_t> levelsTable;
    Float4 levelsKey{-1, -1, -1, -1};
    std::vector<uint16_t> solidTable;
    /// Two tables in a row as one (levels then solidify), and what it was made from.
    std::vector<uint16_t> fusedTable;
    const uint16_t* fusedFirst = nullptr;
    const uint16_t* fusedSecond = nullptr;
    Float4 fusedLevelsKey{-1, -1, -1, -1};
    // Background blur at a quarter of the size.
    std::vector<int16_t> quarter;  ///< blurred along rows, in 1/64 byte steps
    std::vector<uint16_t> quarterWords;  ///< the blurred quarter picture, in 1/32 byte steps
    int quarterWidth = 0, quarterHeight = 0;
    /// The picture whose scale-up from quarterWords is still to be written (its reader,
    /// the composite, may scale up row by row itself).
    Texture* deferredBackground = nullptr;
};

inline constexpr float wordUnit = 1.0f / 65535.0f;  ///< one 16-bit step
inline constexpr float byteUnit = 1.0f / 255.0f;

inline bool sameSize(const TextureRef& a, const TextureRef& b) {
    return a && b && a->width() == b->width() && a->height() == b->height();
}

inline bool isCompute(const Pass& pass, Kernel kernel) {
    return pass.type == Pass::Type::compute && pass.kernel == kernel;
}

bool isWord(const TextureRef& t);   ///< 16-bit fixed-point one-channel
bool isPicture(const TextureRef& t);  ///< BGRA bytes
/// Luma (BT.709) of a row of BGRA bytes as 16-bit words.
void pictureLumaRow(const uint8_t* picture, uint16_t* out, int n);
/// forEachBand over rows with the scratch's band cap; the body gets (first, end). The
/// closure handed on holds one pointer, so no call allocates.
template <class Body> void bands(const Scratch& s, int rows, const Body& body) {
    forEachBand(rows, s.maxBands, [&body](int first, int end) { body(first, end); });
}

bool extractLuma(const Pass& pass, Scratch& s);
/// A picture's luma at full size and then at a smaller size (and the frame motion of the
/// full-size luma when that pass comes next), in one sweep; returns how many passes it
/// ran (0: passes[index] does not start one).
size_t lumaSweep(const std::vector<Pass>& passes, size_t index, Scratch& s);
bool frameMotion(const Pass& pass, Scratch& s);
bool bilinearUpsample(const Pass& pass, Scratch& s);
bool guidedUpsample(const Pass& pass, Scratch& s);
bool matteLevels(const Pass& pass, Scratch& s);
bool solidify(const Pass& pass, Scratch& s);
bool morphologyStep(const Pass& pass, Scratch& s);
bool separableBlur(const Pass& pass, Scratch& s);
/// The run of alpha passes from passes[index] that can go through memory once (each
/// reading what the one before wrote), as one sweep; returns how many passes it ran (0:
/// passes[index] cannot start one).
/// Passes among them that the run does not need, nor they it, may run before it, through
/// `runAlone`; they count in the passes it ran.
size_t alphaChain(const std::vector<Pass>& passes, size_t index, Scratch& s,
                  const std::function<void(const Pass&)>& runAlone);
bool temporalStabilise(const Pass& pass, Scratch& s);
/// Whether motionHarden, temporalStabilise, temporalMedian or temporalPersistence fits
/// pointwiseRow(); those read their alpha and write their output at the same texel only.
bool pointwiseFits(const Pass& pass);
/// Output row y of such a pass from its alpha row `in` (its own input's or a chain's);
/// its kept state (history, previous alphas) at row y is read and written as the pass
/// would. `in` is not `out`.
void pointwiseRow(const Pass& pass, int y, const uint16_t* in, uint16_t* out);
bool motionHarden(const Pass& pass, Scratch& s);
bool lumaBlock8(const Pass& pass, Scratch& s);
bool temporalMedian(const Pass& pass, Scratch& s);
bool temporalPersistence(const Pass& pass, Scratch& s);
bool proMatte(const Pass& pass, Scratch& s);
bool refineMatteEdges(const Pass& pass, Scratch& s);
bool compositeMatte(const Pass& pass, Scratch& s);
bool crossfadeOutput(const Pass& pass, Scratch& s);
bool applyGrade(const Pass& pass, Scratch& s);
bool copy(const Pass& pass, Scratch& s);
/// One blur direction of a BGRA picture at full size.
bool pictureBlur(const Pass& pass, Scratch& s);
/// Both directions of a large blur of a picture, at a quarter of the size: `first` blurs
/// the picture into a temporary, `second` the temporary into the result. With
/// `deferScaleUp` the result is left in the scratch for the next pass, which must read it
/// through scaleUpBackgroundRow or call settleBackground. Declines (false) a sigma below
/// quarterBlurMinimumSigma or a side that is not a multiple of four: run the passes alone.
constexpr float quarterBlurMinimumSigma = 8.0f;
bool backgroundBlur(const Pass& first, const Pass& second, Scratch& s, bool deferScaleUp = false);
/// Row y (`width` texels, BGRA) of the deferred background, scaled up.
void scaleUpBackgroundRow(const Scratch& s, int y, int width, uint8_t* out);
/// Writes a deferred background into its texture, if one is waiting.
void settleBackground(Scratch& s);

}  // namespace veltrin::cpu
