#pragma once
// What one makeMatte() call hands on: the mask and, from engines that own a temporal
// solver, its guide and clean plate. A value record; the pipeline passes it on unchanged.
//
// Each buffer is held by one reference. A mask drawn from an engine's MaskBufferPool goes
// back to that pool when the last holder lets go; the engine never writes into a mask it
// has handed out.

#include "base/PixelBuffer.h"

namespace veltrin {

struct MatteResult {
    /// 'L008', 255 = person, 0 = background, at the engine's working size (which need not
    /// be the frame's: the renderer scales it).
    PixelBufferRef mask;
    /// Wall time from entering makeMatte() until the mask was finished.
    double inferenceMilliseconds = 0.0;
    /// '2C08' guide at the solver's cell grid; null unless the engine owns a solver.
    PixelBufferRef guide;
    /// BGRA clean background plate at mask size; null unless the engine owns a solver.
    PixelBufferRef plate;
};

}  // namespace veltrin
