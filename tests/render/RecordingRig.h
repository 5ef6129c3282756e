/*
 * Drives a MatteRenderer through single frames and hands the recorded passes to the test.
 * RecordingRig shares one backend with its renderer, so run can read the passes from what the
 * backend recorded last. passesOf, firstPass and has then search that list by kernel, while
 * directMask and guideBuffer build inputs for run.
 */
#pragma once
// A renderer on the recording backend, with helpers to find recorded passes.

#include <memory>
#include <vector>

#include "render/MatteRenderer.h"
#include "render/RecordingBackend.h"
#include "render/RenderTestSupport.h"

namespace veltrin::rendertest {

struct RecordingRig {
    std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
    std::unique_ptr<MatteRenderer> renderer;

    // Fills in each edge-refine option only when the caller left it unset, so tests work with
    // known values and can still choose their own.
    explicit RecordingRig(MatteRenderer::Options options = {}) {
        if (!options.proEdgeRefine) options.proEdgeRefine = Float4{1.0f, 1.5f, 0.75f, 3.0f};
        if (!options.edgeRefine) options.edgeRefine = Float4{1.0f, 1.5f, 0.75f, 3.0f};
        renderer = std::make_unique<MatteRenderer>(backend, options);
    }

    /// Processes one frame and returns its recorded passes.
    std::vector<Pass> run(const PixelBufferRef& source, const PixelBufferRef& mask, const ChannelSettings& settings,
                          const PixelBufferRef& guide = nullptr, const PixelBufferRef& plate = nullptr,
                          float matteMix = 1.0f) {
        // An empty list stands for a frame that process refused; without this check the passes of
        // an earlier frame could be taken for this one's.
        if (!renderer->process(source, mask, guide, plate, matteMix, settings)) return {};
        return backend->last()->passes();
    }
};

// The pointers lead into the caller's vector, in recording order. Keep that vector alive and
// unchanged while they are used: the result of run must be stored first, not passed in directly.
inline std::vector<const Pass*> passesOf(const std::vector<Pass>& passes, Kernel kernel) {
    std::vector<const Pass*> found;
    for (const auto& pass : passes)
        if (pass.type == Pass::Type::compute && pass.kernel == kernel) found.push_back(&pass);
    return found;
}

inline const Pass* firstPass(const std::vector<Pass>& passes, Kernel kernel) {
    const auto found = passesOf(passes, kernel);
    return found.empty() ? nullptr : found.front();
}

inline bool has(const std::vector<Pass>& passes, Kernel kernel) { return firstPass(passes, kernel) != nullptr; }

/// A full-size mask carrying the own engine's direct-alpha attachment.
inline PixelBufferRef directMask(int width, int height, uint8_t value = 255) {
    auto m = mask(width, height, [&](int, int) { return value; });
    m->setAttachment("Veltrin.directAlpha", true);
    return m;
}

// Each pixel holds two bytes, keep then solid. The defaults 255 and 0 neither limit nor fill the
// matte.
inline PixelBufferRef guideBuffer(int width, int height, uint8_t keep = 255, uint8_t solid = 0) {
    auto g = PixelBuffer::create(width, height, PixelFormat::twoComponent8);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            g->row(y)[x * 2] = keep;
            g->row(y)[x * 2 + 1] = solid;
        }
    return g;
}

}  // namespace veltrin::rendertest
