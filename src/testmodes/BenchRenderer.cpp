#include "testmodes/BenchRenderer.h"

#include "render/MatteRenderer.h"

namespace veltrin {

namespace {

/// The channel renderer, driven one frame at a time.
class MatteBenchRenderer final : public BenchRenderer {
public:
    MatteBenchRenderer() : m_renderer(makeRenderBackend()) {}

    bool process(const PixelBufferRef& source, const PixelBufferRef& mask, const PixelBufferRef& guide,
                 const PixelBufferRef& plate, float matteMix, const ChannelSettings& settings) override {
        return m_renderer.process(source, mask, guide, plate, matteMix, settings) != nullptr;
    }
    void waitForFrame() override {
        if (const CommandBufferRef& inFlight = m_renderer.inFlightBuffer()) {
            inFlight->waitUntilCompleted();
            m_renderer.clearInFlightBuffer();
        }
        // Nobody else collects the wrapped frames here; holding them would keep every
        // decoded frame alive until the renderer's cap.
        m_renderer.dropFrameResources();
    }
    PixelBufferRef lastOutputBuffer() const override { return m_renderer.lastOutputBuffer(); }
    double lastGPUMilliseconds() const override { return m_renderer.lastGPUMilliseconds(); }
    void rotateOutputBuffer() override { m_renderer.rotateOutputBuffer(); }

private:
    MatteRenderer m_renderer;
};

}  // namespace

std::optional<RendererBackend> defaultRendererBackend() {
    const std::shared_ptr<RenderBackend> backend = makeRenderBackend();
    if (!backend) return std::nullopt;
    return RendererBackend{backend->name(), [] { return std::make_unique<MatteBenchRenderer>(); }};
}

}  // namespace veltrin
