#pragma once
// The guided upsampling's coefficient planes at the mask size, and their spread along the
// output rows, for the fast CPU backend's alpha chain (private to CpuBackend).
// guidedPlanes() runs its bands on the shared parallel loop and returns when the planes
// are ready; spreadPlaneRow() is called from any band at once (it only reads the
// scratch). No errors: guidedFits() says whether a pass fits.

#include "render/CpuKernels.h"

namespace veltrin::cpu {

/// The mean coefficients A and B at the mask size (width x height floats each), held in
/// the scratch until the next call.
struct GuidedPlanes {
    const float* meanA = nullptr;
    const float* meanB = nullptr;
    int width = 0, height = 0;
};

/// Whether a jointBilateralUpsample pass fits guidedPlanes(): an 8-bit mask the size of
/// the low luma, 16-bit lumas and output, the output covering its grid.
bool guidedFits(const Pass& pass);
/// The planes of the pass's mask and low luma (its slots 0 and 1).
GuidedPlanes guidedPlanes(const Pass& pass, Scratch& s);

/// Makes the tables that spreadPlaneRow() reads for rows `outWidth` texels wide, from
/// the bilinear column taps `index` (two per column).
void prepareSpread(Scratch& s, const std::vector<int>& index, int outWidth);
/// A row of one of the planes spread to the output width by the bilinear taps `index`
/// and weights `weight` (prepareSpread's, for `n` columns): low[i0] (1 - t) + low[i1] t.
void spreadPlaneRow(const Scratch& s, const float* low, const int* index, const float* weight, float* out, int n);

}  // namespace veltrin::cpu
