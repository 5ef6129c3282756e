#pragma once
// A channel's compositor: turns one frame and the matte the engines made for it into the
// keyed picture, in one command buffer of passes run by a RenderBackend.
//
// process() grades the picture, turns the mask into full-resolution alpha by one of four
// routes (P passthrough, D direct alpha, G solver guide, N standard), cleans it in space and
// time, composites it over the chosen background into the current output buffer and, while
// a source switch fades, crossfades it with a snapshot of the old source. The output is
// premultiplied BGRA: colour bytes are already multiplied by the alpha byte (opaque in
// every background mode but alpha and a translucent colour). It is complete in
// lastOutputBuffer() once inFlightBuffer() has completed.
//
// Output buffers come from a pool of at least 4; rotateOutputBuffer() moves on to a fresh
// one after the caller has handed the last one to outputs, so the next frame never writes
// a buffer an output may still read. When no buffer can be had, the frame gives no output
// (process returns null) and counts as dropped; a previous buffer is never written again.
//
// Temporal state (history, median inputs, persistence, previous luma and block luma)
// starts cleared whenever it is (re)allocated and its first frame passes the current alpha
// through. A change of frame size reallocates everything; a change of mask size only what
// depends on it. Route N coming back after other routes restarts its motion state.
//
// The textures of passes that only some settings run (the grade, the blurred background,
// the temporal passes and the motion they read) are made the first time a frame's settings
// ask for them, not with the frame size: a channel whose settings never ask does not hold
// them, and the standard route computes no motion nobody reads nor stabilises against a
// history it never mixes in. Once made they stay until the frame size changes.
//
// Threads: everything but lastGPUMilliseconds() runs on the owning thread (a channel's work
// queue or a test-mode worker), never overlapping. lastGPUMilliseconds() is written by the
// completion of a frame (possibly on another thread) and may be read from any thread
// [[thread_safe]]. The renderer never waits for its backend.
//
// Errors: the constructor throws RenderError (codes 11, 12, 13). process() never throws:
// a missing prerequisite returns null, a pass whose textures are missing is skipped.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/PixelBufferPool.h"
#include "matte/AppleBackground.h"
#include "render/CommandBuffer.h"
#include "render/GPUColorGrade.h"
#include "render/RenderBackend.h"
#include "render/RenderError.h"
#include "render/RenderParameters.h"
#include "settings/ChannelSettings.h"

namespace veltrin {

/// The composite's code for a background mode (maskOnly 4, passthrough 5).
int32_t backgroundModeCode(BackgroundMode mode);

class MatteRenderer {
public:
    enum class Route { none, passthrough, direct, guide, standard };

    struct Options {
        /// Replace the environment's edge-refinement vectors (tests).
        std::optional<Float4> edgeRefine;
        std::optional<Float4> proEdgeRefine;
        /// Output buffers beyond this many in use are refused (the frame is dropped).
        size_t outputPoolMaximum = 16;
        std::shared_ptr<Clock> clock;
    };

    /// Working textures; null until the first frame allocates them (the optional ones until
    /// a frame's settings first ask for them).
    struct WorkingTextures {
        TextureRef gradedTexture, guideFull, guideLow, alphaA, alphaB, history, medianPrev1, medianPrev2,
            medianOut, prevLuma, motionTex, alphaHard, lumaSmall, lumaSmallPrev, motionSmallTex, persistState,
            persistOut, blurTemp, blurBG;
    };

    static constexpr size_t frameResourceCap = 48;
    static constexpr uint64_t flushInterval = 120;
    static constexpr size_t outputPoolMinimum = 4;
    /// Mask attachment of the solid-backdrop keyer: its key colour, three numbers.
    static constexpr const char* keyColorAttachment = AppleBackground::keyAttachment;

    /// Creates the renderer on `backend` (the automatic choice when null). Throws RenderError.
    explicit MatteRenderer(std::shared_ptr<RenderBackend> backend = nullptr);
    MatteRenderer(std::shared_ptr<RenderBackend> backend, Options options);
    ~MatteRenderer();
    MatteRenderer(const MatteRenderer&) = delete;
    MatteRenderer& operator=(const MatteRenderer&) = delete;

    /// Encodes and commits one frame; returns the output texture, or null when nothing
    /// could be encoded (no source texture, working textures or output buffer).
    TextureRef process(const PixelBufferRef& source, const PixelBufferRef& mask, const PixelBufferRef& guide,
                       const PixelBufferRef& plate, float matteMix, const ChannelSettings& settings);

    /// Takes a fresh output buffer from the pool. When the pool refuses, there is no output
    /// buffer until a later process() call can draw one.
    void rotateOutputBuffer();

    /// Snapshots the last presented picture and sets the transition mix to 1; nothing
    /// before a first frame.
    void beginTransition();
    /// Drops the snapshot and sets the mix to 0.
    void endTransition();
    float transitionMix() const { return m_transitionMix; }
    /// Weight of the old picture; the channel lowers it each frame of a fade.
    void setTransitionMix(float mix) { m_transitionMix = mix; }
    const TextureRef& transitionSnapshot() const { return m_transitionSnapshot; }
    const TextureRef& crossfadeTemp() const { return m_crossfadeTemp; }

    /// Hands over the textures wrapped around pixel buffers since the last call.
    std::vector<TextureRef> takeFrameResources();
    /// Lets go of those textures, keeping the list's memory for the next frames (callers
    /// that do not hold them: no allocation per frame).
    void dropFrameResources() { m_frameResources.clear(); }
    size_t frameResourceCount() const { return m_frameResources.size(); }

    const PixelBufferRef& lastOutputBuffer() const { return m_lastOutputBuffer; }
    const TextureRef& outputTexture() const { return m_outputTexture; }
    /// The graded (or plain) picture of the last frame, before keying.
    const TextureRef& lastBaseTexture() const { return m_lastBaseTexture; }
    /// The last committed frame; callers may wait on it, then clear it.
    const CommandBufferRef& inFlightBuffer() const { return m_inFlightBuffer; }
    void clearInFlightBuffer() {
        m_inFlightBuffer.reset();
        releaseFinishedBuffers();
    }
    /// Run time of the last completed frame in milliseconds. [[thread_safe]]
    double lastGPUMilliseconds() const;

    /// Which backend runs the passes ("cpu", "reference", ...).
    std::string backendName() const { return m_backend->name(); }
    RenderBackend& backend() { return *m_backend; }
    Route lastRoute() const { return m_lastRoute; }
    /// Frames that gave no output for want of an output buffer.
    uint64_t droppedFrames() const { return m_droppedFrames; }
    bool persistNeedsReset() const { return m_persistNeedsReset; }
    uint64_t flushCounter() const { return m_flushCounter; }

    int width() const { return m_width; }
    int height() const { return m_height; }
    int maskWidth() const { return m_maskWidth; }
    int maskHeight() const { return m_maskHeight; }
    const WorkingTextures& workingTextures() const { return m_textures; }
    const TextureRef& dummyTexture() const { return m_dummyTexture; }

private:
    struct Frame;
    void allocateFrame(int width, int height);
    void allocateMask(int maskWidth, int maskHeight);
    /// `slot`, made at the frame size (cleared) when it does not exist yet.
    const TextureRef& madeOnUse(TextureRef& slot, TextureFormat format, const char* label);
    /// Makes the standard route's temporal textures these settings run passes with.
    void makeTemporalTextures(const ChannelSettings& settings);
    TextureRef wrap(const PixelBufferRef& buffer, TextureFormat format);
    bool acquireOutput();
    bool encode(CommandBuffer& buffer, Kernel kernel, int width, int height,
                std::initializer_list<std::pair<int, TextureRef>> textures,
                std::initializer_list<BytesBinding> bytes = {});
    struct FrameTiming;
    /// A command buffer to record the next frame into: a kept one nobody holds any more, or
    /// a new one (kept while fewer than frameBufferCap are).
    std::pair<CommandBufferRef, FrameTiming*> frameBuffer();
    /// Drops what finished kept buffers still bind, so that no frame's textures outlive it.
    void releaseFinishedBuffers();
    TextureRef encodeGrade(CommandBuffer& buffer, const TextureRef& source, const ChannelSettings& settings);
    void encodeLuma(Frame& frame);
    void encodeDirect(Frame& frame, const std::optional<Float4>& keyColor);
    void encodeGuide(Frame& frame, const TextureRef& guide, const PixelBufferRef& plate);
    void encodeStandard(Frame& frame);
    void encodeBlurPair(Frame& frame, const TextureRef& input, const TextureRef& middle, const TextureRef& target,
                        float sigma);
    void encodeMorphologyPair(Frame& frame, const TextureRef& input, const TextureRef& target, float radius,
                              float motionAmount);
    void encodeBackgroundAndComposite(Frame& frame, const TextureRef& alpha, const TextureRef& plate,
                                      const std::optional<Float4>& keyColor, bool keepSourceColor);
    void encodePassthrough(Frame& frame);
    void encodeCrossfade(CommandBuffer& buffer);

    std::shared_ptr<RenderBackend> m_backend;
    Options m_options;
    std::shared_ptr<Clock> m_clock;
    Float4 m_edgeRefine;
    Float4 m_proEdgeRefine;
    TextureRef m_dummyTexture;

    int m_width = 0, m_height = 0, m_maskWidth = 0, m_maskHeight = 0;
    WorkingTextures m_textures;
    bool m_persistNeedsReset = true;
    bool m_historyValid = false;
    bool m_medianValid = false;
    bool m_prevLumaValid = false;
    bool m_lumaSmallPrevValid = false;

    TextureRef m_transitionSnapshot, m_crossfadeTemp, m_lastPresented;
    float m_transitionMix = 0.0f;

    std::unique_ptr<PixelBufferPool> m_outputPool;
    PixelBufferRef m_lastOutputBuffer;
    TextureRef m_outputTexture;
    TextureRef m_lastBaseTexture;
    CommandBufferRef m_inFlightBuffer;
    RenderParameters m_frameParameters;  ///< the frame being encoded; kept for its memory
    struct KeptBuffer {
        CommandBufferRef buffer;
        std::shared_ptr<FrameTiming> timing;
    };
    static constexpr size_t frameBufferCap = 4;
    std::vector<KeptBuffer> m_keptBuffers;
    std::shared_ptr<std::atomic<double>> m_lastGPUMilliseconds;
    std::vector<TextureRef> m_frameResources;
    uint64_t m_flushCounter = 0;
    uint64_t m_droppedFrames = 0;
    Route m_lastRoute = Route::none;
};

}  // namespace veltrin
