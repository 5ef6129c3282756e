#pragma once
// What the matte benchmark and its load thread need of a renderer, behind one small
// interface: the benchmark drives the real renderer through it, and its tests drive a
// renderer of their own. A RendererBackend names the backend that will run (for the report)
// and makes renderers on it; without one the benchmark cannot run.
//
// Threads: one BenchRenderer is used by one thread at a time. makeRenderer may be called
// from any thread (the load thread makes its own renderer). [[thread_safe]]
//
// Errors: makeRenderer throws an exception whose what() describes the failure; the other
// calls never throw.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/PixelBuffer.h"
#include "settings/ChannelSettings.h"

namespace veltrin {

class BenchRenderer {
public:
    virtual ~BenchRenderer() = default;

    /// Starts one frame's work. False when the renderer gave no output for it (a texture it
    /// needs could not be made); the output is complete only after waitForFrame().
    virtual bool process(const PixelBufferRef& source, const PixelBufferRef& mask, const PixelBufferRef& guide,
                         const PixelBufferRef& plate, float matteMix, const ChannelSettings& settings) = 0;
    /// Waits until the frame in flight, if any, has completed, then forgets it.
    virtual void waitForFrame() = 0;
    /// The premultiplied BGRA picture of the last completed frame, or null.
    virtual PixelBufferRef lastOutputBuffer() const = 0;
    /// Render time of the last completed frame, in milliseconds.
    virtual double lastGPUMilliseconds() const = 0;
    /// The next frame renders into a fresh buffer; the last output stays with its holders.
    virtual void rotateOutputBuffer() = 0;
};

struct RendererBackend {
    std::string name;  ///< shown on the report's machine line
    std::function<std::unique_ptr<BenchRenderer>()> makeRenderer;
};

/// The backend the matte renderer would run on here, or none when it can make none.
std::optional<RendererBackend> defaultRendererBackend();

}  // namespace veltrin
