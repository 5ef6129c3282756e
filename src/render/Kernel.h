#pragma once
// The nineteen compute kernels of the renderer, in the order the renderer creates their
// pipelines, with their names and how each one uses its texture slots. The arithmetic of
// every kernel is defined by its scalar reference in ReferenceKernels.h; other backends
// must reproduce it within the renderer's tolerance.

#include <array>
#include <string_view>

namespace veltrin {

enum class Kernel {
    extractLuma,
    jointBilateralUpsample,
    bilinearUpsample,
    matteLevels,
    morphologyStep,
    separableBlur,
    temporalStabilise,
    temporalMedian,
    temporalPersistence,
    compositeMatte,
    frameMotion,
    motionHarden,
    solidify,
    lumaBlock8,
    blockMotion,
    applyGrade,
    crossfadeOutput,
    proMatte,
    refineMatteEdges,
};

inline constexpr int kernelCount = 19;

inline constexpr std::array<Kernel, kernelCount> allKernels{
    Kernel::extractLuma,        Kernel::jointBilateralUpsample, Kernel::bilinearUpsample,
    Kernel::matteLevels,        Kernel::morphologyStep,         Kernel::separableBlur,
    Kernel::temporalStabilise,  Kernel::temporalMedian,         Kernel::temporalPersistence,
    Kernel::compositeMatte,     Kernel::frameMotion,            Kernel::motionHarden,
    Kernel::solidify,           Kernel::lumaBlock8,             Kernel::blockMotion,
    Kernel::applyGrade,         Kernel::crossfadeOutput,        Kernel::proMatte,
    Kernel::refineMatteEdges};

/// The kernel's function name in a shader library.
std::string_view kernelName(Kernel kernel);

/// How a pass uses a texture slot; the pass graph orders passes from it.
enum class Access { read, write, readWrite };

/// Access of texture slot `index` of `kernel`. Slots not listed read.
Access slotAccess(Kernel kernel, int index);

}  // namespace veltrin
