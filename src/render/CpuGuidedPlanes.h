#pragma once
// The guided upsampling's coefficient planes at the mask size, for the fast CPU backend's
// alpha chain (private to CpuBackend). Runs its bands on the shared parallel loop;
// returns when the planes are ready. No errors: guidedFits() says whether a pass fits.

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

}  // namespace veltrin::cpu
