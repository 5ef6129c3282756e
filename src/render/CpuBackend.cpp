/*
 * Runs a command buffer's passes on the CPU, in order, on the calling thread. commit() walks the
 * pass list, and runPass() decides how many passes to take at each position: it tries the
 * multi-pass forms first, then a single fast kernel, then the reference kernel. The steps share
 * one scratch, which can carry a blurred background from the blur pair to the composite after it,
 * so passes must be run in list order.
 */
#include "render/CpuBackend.h"

#include "base/Clock.h"
#include "render/CpuKernels.h"
#include "render/ReferenceKernels.h"

namespace veltrin {

CpuBackend::CpuBackend(int maxBands) : m_scratch(std::make_unique<cpu::Scratch>()) {
    // A cap of zero or less becomes 1, so there is at least one band to work in.
    m_scratch->maxBands = std::max(1, maxBands);
}

CpuBackend::~CpuBackend() = default;

// Both one-channel float formats get the same 16-bit word storage, so asking for r32Float here
// gives no more precision than r16Float.
TexelStorage CpuBackend::workingStorage(TextureFormat format) const {
    switch (format) {
    case TextureFormat::r16Float:
    case TextureFormat::r32Float: return TexelStorage::u16x1;
    case TextureFormat::rgba16Float: return TexelStorage::u16x4;
    default: return RenderBackend::workingStorage(format);
    }
}

TextureRef CpuBackend::makeTexture(int width, int height, TextureFormat format, const std::string& label) {
    return Texture::create(width, height, format, workingStorage(format), label);
}

namespace {

// False means no fast loop took the pass, and the caller must then run the reference kernel for
// it.
bool runFast(const Pass& pass, cpu::Scratch& s) {
    if (pass.type == Pass::Type::copy) return cpu::copy(pass, s);
    switch (pass.kernel) {
    case Kernel::extractLuma: return cpu::extractLuma(pass, s);
    case Kernel::jointBilateralUpsample: return cpu::guidedUpsample(pass, s);
    case Kernel::bilinearUpsample: return cpu::bilinearUpsample(pass, s);
    case Kernel::matteLevels: return cpu::matteLevels(pass, s);
    case Kernel::morphologyStep: return cpu::morphologyStep(pass, s);
    case Kernel::separableBlur: return cpu::separableBlur(pass, s);
    case Kernel::temporalStabilise: return cpu::temporalStabilise(pass, s);
    case Kernel::compositeMatte: return cpu::compositeMatte(pass, s);
    case Kernel::frameMotion: return cpu::frameMotion(pass, s);
    case Kernel::motionHarden: return cpu::motionHarden(pass, s);
    case Kernel::solidify: return cpu::solidify(pass, s);
    case Kernel::applyGrade: return cpu::applyGrade(pass, s);
    case Kernel::crossfadeOutput: return cpu::crossfadeOutput(pass, s);
    case Kernel::proMatte: return cpu::proMatte(pass, s);
    case Kernel::refineMatteEdges: return cpu::refineMatteEdges(pass, s);
    case Kernel::lumaBlock8: return cpu::lumaBlock8(pass, s);
    case Kernel::temporalMedian: return cpu::temporalMedian(pass, s);
    case Kernel::temporalPersistence: return cpu::temporalPersistence(pass, s);
    default: return false;  // block motion works on 1/64 of the texels
    }
}

// The blurred background: two blur directions of a picture with the same large sigma,
// the second reading what the first wrote.
bool isBackgroundBlurPair(const Pass& first, const Pass& second) {
    if (!cpu::isCompute(first, Kernel::separableBlur) || !cpu::isCompute(second, Kernel::separableBlur)) return false;
    if (first.intAt(1) != 1 || second.intAt(1) != 0) return false;
    // This is only a cheap first filter: a sigma of 5 passes here, but backgroundBlur() declines
    // anything below 8 and the pair then goes on to the other paths.
    if (first.floatAt(0) != second.floatAt(0) || first.floatAt(0) < 4.0f) return false;
    return cpu::isPicture(first.texture(0)) && first.texture(1) == second.texture(0) && cpu::isPicture(second.texture(1));
}

// The composite right after the background blur reads the blurred picture as its
// background and nothing later reads it, so it can scale the quarter picture up itself.
bool compositeTakesBackground(const std::vector<Pass>& passes, size_t index, const TextureRef& blurred) {
    if (index >= passes.size()) return false;
    const Pass& next = passes[index];
    if (!cpu::isCompute(next, Kernel::compositeMatte) || next.texture(2) != blurred) return false;
    // The scan starts at the composite itself, so binding the picture in a second slot there also
    // rules out deferral, as does any binding in a later pass, read or written.
    for (size_t i = index; i < passes.size(); ++i)
        for (const auto& binding : passes[i].textures)
            if (binding.texture == blurred && !(i == index && binding.index == 2)) return false;
    return true;
}

}  // namespace

int CpuBackend::runPass(const std::vector<Pass>& passes, size_t index) {
    const Pass& pass = passes[index];
    // A blurred background left at a quarter of the size is for the composite alone.
    if (!cpu::isCompute(pass, Kernel::compositeMatte)) cpu::settleBackground(*m_scratch);
    // The size test must come first because it guards passes[index + 1]. Deferral needs a
    // composite at index + 2 of the same list, so a picture left in the scratch has its reader
    // right behind it.
    if (index + 1 < passes.size() && isBackgroundBlurPair(pass, passes[index + 1]) &&
        cpu::backgroundBlur(pass, passes[index + 1], *m_scratch,
                            compositeTakesBackground(passes, index + 2, passes[index + 1].texture(1))))
        return 2;
    if (const size_t used = cpu::lumaSweep(passes, index, *m_scratch)) return int(used);
    // Shared by the chain, for unrelated passes it moves ahead of itself, and by the single-pass
    // fallback below.
    const auto runAlone = [this](const Pass& other) {
        if (!runFast(other, *m_scratch)) runReferencePass(other);
    };
    // The count includes passes the chain ran through runAlone, so the caller's step skips them
    // too and none runs twice.
    if (const size_t used = cpu::alphaChain(passes, index, *m_scratch, runAlone)) return int(used);
    runAlone(pass);
    return 1;
}

// This file is compiled with the kernels' flags (see CMakeLists.txt).
std::string CpuBackend::kernelBuildWarning() {
    // The checks are made by the preprocessor, so the answer is fixed when this file is built.
    std::string warning;
#ifndef __OPTIMIZE__
    warning += "the CPU kernels were compiled without optimisation";
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (!warning.empty()) warning += ", ";
    warning += "the CPU kernels run under a sanitizer";
#endif
    return warning;
}

void CpuBackend::commit(const CommandBufferRef& buffer) {
    if (!buffer) return;
    buffer->markCommitted();
    const double start = Clock::system()->now();
    const auto& passes = buffer->passes();
    // The step is what runPass() consumed: a blur pair fused at i = 3 returns 2, so the next pass
    // is 5. It is at least 1, so the loop ends.
    for (size_t i = 0; i < passes.size();) i += size_t(runPass(passes, i));
    buffer->complete(start, Clock::system()->now());
}

}  // namespace veltrin
