/*
 * Executes one recorded pass on the CPU, picking the kernel function from the pass and handing it
 * textures and parameters by slot number. The kernels here return without writing if a required
 * texture is missing, treat motion as optional where it only adjusts a filter, and otherwise run
 * per texel through forGrid and forRows in parallel bands. The temporal ones keep their memory in
 * textures that they read and then overwrite at the same texel. Those passes therefore have to run
 * once per frame and in frame order, with the reset flag set when the stored contents must not be
 * used.
 */
#include "render/ReferenceKernels.h"

#include <algorithm>
#include <cmath>

#include "base/Parallel.h"
#include "render/KernelMath.h"

namespace veltrin {

using namespace kernelmath;

namespace reference {

// Bands may run at the same time, so a body should write only to its own row and share nothing
// mutable with other rows. The std::function call is paid once per row, not per texel.
void forRows(int rows, const std::function<void(int)>& body) {
    forEachBand(rows, 64, [&](int first, int end) {
        for (int y = first; y < end; ++y) body(y);
    });
}

void copyTexture(const Texture& source, Texture& destination) {
    const int width = std::min(source.width(), destination.width());
    const int channels = std::max(source.channels(), destination.channels());
    forRows(std::min(source.height(), destination.height()), [&](int y) {
        // With equal storage the row's bytes are copied as they are, which keeps values exact.
        // Otherwise each value goes through the float read and write, which convert between
        // storages.
        if (source.storage() == destination.storage()) {
            std::memcpy(destination.row(y), source.row(y), size_t(width) * bytesPerTexel(source.storage()));
            return;
        }
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) destination.write(x, y, c, source.read(x, y, c));
    });
}

namespace {

// Runs body(x, y) over the pass grid clipped to `out` (threads outside the output do
// nothing, as on a GPU).
template <class Body> void forGrid(const Pass& pass, const Texture& out, Body body) {
    const int width = std::min(pass.gridWidth, out.width());
    forRows(std::min(pass.gridHeight, out.height()), [&](int y) {
        for (int x = 0; x < width; ++x) body(x, y);
    });
}

void matteLevels(const Pass& pass) {
    const auto& in = pass.texture(0);
    const auto& out = pass.texture(1);
    if (!in || !out) return;
    const float threshold = pass.floatAt(0), width = pass.floatAt(1), gamma = pass.floatAt(2, 1.0f);
    forGrid(pass, *out, [&](int x, int y) { out->write(x, y, 0, levels(in->readClamped(x, y), threshold, width, gamma)); });
}

void solidify(const Pass& pass) {
    const auto& in = pass.texture(0);
    const auto& out = pass.texture(1);
    if (!in || !out) return;
    forGrid(pass, *out, [&](int x, int y) { out->write(x, y, 0, solid(in->readClamped(x, y))); });
}

// A recursive blend: the value written to history is the blended one, so older frames keep fading
// out. With strength 0.9, still content and history 0, a new alpha of 1 gives 0.1, then 0.19 on
// the next frame.
void temporalStabilise(const Pass& pass) {
    const auto& in = pass.texture(0);
    const auto& history = pass.texture(1);
    const auto& out = pass.texture(2);
    const auto& motion = pass.texture(3);
    if (!in || !history || !out) return;
    // The cap leaves the new frame at least 2 percent of the weight, so the output cannot freeze
    // on old history.
    const float strength = std::clamp(pass.floatAt(0), 0.0f, 0.98f);
    const float motionBreak = pass.floatAt(1);
    const bool reset = pass.intAt(2) != 0;
    forGrid(pass, *out, [&](int x, int y) {
        const float a = in->readClamped(x, y);
        float value = a;
        if (!reset) {
            const float m = motion ? motion->readClamped(x, y) : 0.0f;
            // History loses weight linearly as motion grows and has none once m reaches the break
            // value: with a break of 0.2, m = 0.1 halves k. A break of zero or less turns this off
            // and also avoids the division.
            const float k = strength * (motionBreak > 0.0f ? clamp01(1.0f - m / motionBreak) : 1.0f);
            value = a + k * (history->readClamped(x, y) - a);
        }
        out->write(x, y, 0, value);
        history->write(x, y, 0, value);
    });
}

// Removes flicker that lasts a single frame: with p1 = p2 = 0 and a sudden a = 1 the median is 0,
// so full strength without motion outputs 0. A change that stays wins the median on its second
// frame.
void temporalMedian(const Pass& pass) {
    const auto& in = pass.texture(0);
    const auto& prev1 = pass.texture(1);
    const auto& prev2 = pass.texture(2);
    const auto& out = pass.texture(3);
    const auto& motion = pass.texture(4);
    if (!in || !prev1 || !prev2 || !out) return;
    const float strength = clamp01(pass.floatAt(0));
    const bool reset = pass.intAt(1) != 0;
    forGrid(pass, *out, [&](int x, int y) {
        const float a = in->readClamped(x, y);
        float value = a;
        if (reset) {
            // Reset fills both history textures with the current alpha, as prev1 is written below
            // in either case, so the next frame's median has valid inputs.
            prev2->write(x, y, 0, a);
        } else {
            const float p1 = prev1->readClamped(x, y), p2 = prev2->readClamped(x, y);
            const float m = motion ? clamp01(motion->readClamped(x, y)) : 0.0f;
            value = a + strength * (1.0f - m) * (median3(a, p1, p2) - a);
            // Moves the history along by one frame using p1 as read above, before prev1 is
            // overwritten. The unfiltered alpha is what gets stored, so filtered results do not
            // feed back.
            prev2->write(x, y, 0, p1);
        }
        prev1->write(x, y, 0, a);
        out->write(x, y, 0, value);
    });
}

void temporalPersistence(const Pass& pass) {
    const auto& in = pass.texture(0);
    const auto& state = pass.texture(1);
    const auto& out = pass.texture(2);
    const auto& motion = pass.texture(3);
    if (!in || !state || !out) return;
    // The age is stored as age / 256, so capping the hold at 255 keeps the stored fraction below
    // 1.
    const float hold = std::clamp(std::floor(pass.floatAt(0)), 0.0f, 255.0f);
    const bool reset = pass.intAt(1) != 0;
    forGrid(pass, *out, [&](int x, int y) {
        const float a = in->readClamped(x, y);
        float held = a;
        float age = 0.0f;
        if (!reset) {
            const float previous = state->read(x, y, 0);
            // Rounding turns the stored fraction back into a whole frame count for the comparison
            // with hold.
            const float previousAge = std::round(state->read(x, y, 1) * 256.0f);
            const float m = motion ? motion->readClamped(x, y) : 0.0f;
            // With hold 3 and a held value of 0.9, an alpha falling to 0.2 is overridden for three
            // frames at ages 1, 2 and 3. On the fourth, 3 < 3 fails and the output drops to 0.2
            // with age 0. Rises and drops of up to 0.02 pass at once.
            if (a < previous - 0.02f && m <= 0.1f && previousAge < hold) {
                held = previous;
                age = previousAge + 1.0f;
            }
        }
        state->write(x, y, 0, held);
        state->write(x, y, 1, age / 256.0f);
        out->write(x, y, 0, held);
    });
}

void frameMotionPass(const Pass& pass) {
    const auto& luma = pass.texture(0);
    const auto& previous = pass.texture(1);
    const auto& out = pass.texture(2);
    if (!luma || !previous || !out) return;
    const float threshold = pass.floatAt(0, 0.06f);
    const bool reset = pass.intAt(1) != 0;
    forGrid(pass, *out, [&](int x, int y) {
        const float current = luma->readClamped(x, y);
        const float m = reset ? 0.0f : frameMotion(std::fabs(current - previous->readClamped(x, y)), threshold);
        out->write(x, y, 0, m);
        // Stored on reset as well, so the following frame has a real predecessor. It comes after
        // the difference above, which still needs the old value.
        previous->write(x, y, 0, current);
    });
}

// Unlike frameMotionPass, this leaves the previous texture untouched, so it must be brought up to
// date separately, after this pass has read it.
void blockMotionPass(const Pass& pass) {
    const auto& current = pass.texture(0);
    const auto& previous = pass.texture(1);
    const auto& out = pass.texture(2);
    if (!current || !previous || !out) return;
    const bool reset = pass.intAt(0) != 0;
    forGrid(pass, *out, [&](int x, int y) {
        const float d = std::fabs(current->readClamped(x, y) - previous->readClamped(x, y));
        out->write(x, y, 0, reset ? 0.0f : blockMotion(d));
    });
}

void motionHarden(const Pass& pass) {
    const auto& in = pass.texture(0);
    const auto& blocks = pass.texture(1);
    const auto& out = pass.texture(2);
    if (!in || !blocks || !out) return;
    const float strength = clamp01(pass.floatAt(0));
    forGrid(pass, *out, [&](int x, int y) {
        const float a = in->readClamped(x, y);
        // Integer division finds the block holding the texel, matching lumaBlock8's layout: texels
        // 8 to 15 use block 1. The value is not interpolated, so the strength changes in steps at
        // block borders.
        const float k = strength * clamp01(blocks->readClamped(x / 8, y / 8));
        out->write(x, y, 0, a + k * (hardened(a) - a));
    });
}

}  // namespace
}  // namespace reference

void runReferencePass(const Pass& pass) {
    using namespace reference;
    // Copy passes are handled before the switch because their kernel field plays no part.
    if (pass.type == Pass::Type::copy) {
        const auto& source = pass.texture(0);
        const auto& destination = pass.texture(1);
        if (source && destination) copyTexture(*source, *destination);
        return;
    }
    // There is no default case, so a kernel added to the enum does nothing here until it gets its
    // own case.
    switch (pass.kernel) {
    case Kernel::extractLuma: extractLuma(pass); break;
    case Kernel::jointBilateralUpsample: jointBilateralUpsample(pass); break;
    case Kernel::bilinearUpsample: bilinearUpsample(pass); break;
    case Kernel::matteLevels: matteLevels(pass); break;
    case Kernel::morphologyStep: morphologyStep(pass); break;
    case Kernel::separableBlur: separableBlur(pass); break;
    case Kernel::temporalStabilise: temporalStabilise(pass); break;
    case Kernel::temporalMedian: temporalMedian(pass); break;
    case Kernel::temporalPersistence: temporalPersistence(pass); break;
    case Kernel::compositeMatte: compositeMatte(pass); break;
    case Kernel::frameMotion: frameMotionPass(pass); break;
    case Kernel::motionHarden: motionHarden(pass); break;
    case Kernel::solidify: solidify(pass); break;
    case Kernel::lumaBlock8: lumaBlock8(pass); break;
    case Kernel::blockMotion: blockMotionPass(pass); break;
    case Kernel::applyGrade: applyGrade(pass); break;
    case Kernel::crossfadeOutput: crossfadeOutput(pass); break;
    case Kernel::proMatte: proMatte(pass); break;
    case Kernel::refineMatteEdges: refineMatteEdges(pass); break;
    }
}

}  // namespace veltrin
