/*
 * Maps a kernel to its function name and tells, slot by slot, how a pass uses its textures. Both
 * functions are switches that name all nineteen enumerators and have no default, so a compiler's
 * switch warning can point out a kernel added to the enum but not here. The slot numbers are the
 * ones the renderer binds in encode(), so a change to a kernel's bindings has to be made in both
 * places.
 */
#include "render/Kernel.h"

namespace veltrin {

// The views point at string literals, so they stay valid for the whole run and can be kept without
// a copy.
std::string_view kernelName(Kernel kernel) {
    switch (kernel) {
    case Kernel::extractLuma: return "extractLuma";
    case Kernel::jointBilateralUpsample: return "jointBilateralUpsample";
    case Kernel::bilinearUpsample: return "bilinearUpsample";
    case Kernel::matteLevels: return "matteLevels";
    case Kernel::morphologyStep: return "morphologyStep";
    case Kernel::separableBlur: return "separableBlur";
    case Kernel::temporalStabilise: return "temporalStabilise";
    case Kernel::temporalMedian: return "temporalMedian";
    case Kernel::temporalPersistence: return "temporalPersistence";
    case Kernel::compositeMatte: return "compositeMatte";
    case Kernel::frameMotion: return "frameMotion";
    case Kernel::motionHarden: return "motionHarden";
    case Kernel::solidify: return "solidify";
    case Kernel::lumaBlock8: return "lumaBlock8";
    case Kernel::blockMotion: return "blockMotion";
    case Kernel::applyGrade: return "applyGrade";
    case Kernel::crossfadeOutput: return "crossfadeOutput";
    case Kernel::proMatte: return "proMatte";
    case Kernel::refineMatteEdges: return "refineMatteEdges";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "";
}

// Each case singles out the slots that are written; the rest fall to read. For compositeMatte,
// slot 3 is the output and slots 0, 1, 2 and 4 are read.
Access slotAccess(Kernel kernel, int index) {
    switch (kernel) {
    case Kernel::extractLuma:
    case Kernel::bilinearUpsample:
    case Kernel::matteLevels:
    case Kernel::morphologyStep:  // t2 is the motion it reads
    case Kernel::separableBlur:
    case Kernel::solidify:
    case Kernel::lumaBlock8:
    case Kernel::applyGrade:
        return index == 1 ? Access::write : Access::read;
    case Kernel::jointBilateralUpsample:
        return index == 3 ? Access::write : Access::read;
    case Kernel::motionHarden:
    case Kernel::blockMotion:
    case Kernel::refineMatteEdges:
    case Kernel::proMatte:
    case Kernel::crossfadeOutput:
        return index == 2 ? Access::write : Access::read;
    case Kernel::frameMotion:
        // The previous luma is the kernel's own state: read, then replaced by the current.
        return index == 2 ? Access::write : index == 1 ? Access::readWrite : Access::read;
    case Kernel::temporalStabilise:
        return index == 1 ? Access::readWrite : index == 2 ? Access::write : Access::read;
    case Kernel::temporalMedian:
        // Slots 1 and 2 are both read and replaced, slot 3 takes the result and slot 0 is just
        // read.
        return index == 1 || index == 2 ? Access::readWrite : index == 3 ? Access::write : Access::read;
    case Kernel::temporalPersistence:
        return index == 1 ? Access::readWrite : index == 2 ? Access::write : Access::read;
    case Kernel::compositeMatte:
        return index == 3 ? Access::write : Access::read;
    }
    return Access::read;
}

}  // namespace veltrin
