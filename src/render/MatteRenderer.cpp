// The renderer's resources and frame: creation, allocation, output buffers, source
// transitions, the frame set-up and end, the composite and the crossfade. The routes that
// make the alpha are in MatteRendererRoutes.cpp.
#include "render/MatteRenderer.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "base/SystemLog.h"
#include "i18n/Localization.h"
#include "matte/AppleBackground.h"
#include "matte/Veltrin.h"
#include "render/MatteRendererFrame.h"

namespace veltrin {

namespace {

// Looks the key up and puts the argument in place of the first "%@". A text without the
// placeholder ignores the argument, and an empty argument simply removes the placeholder.
std::string localized(std::string_view key, const std::string& argument = {}) {
    std::string text = Localization::shared().string(key);
    if (const auto at = text.find("%@"); at != std::string::npos) text.replace(at, 2, argument);
    return text;
}

// The texture format has to match the buffer's pixel layout, since the mask is wrapped and not
// converted. Formats not listed are read as one 8-bit channel.
TextureFormat maskFormat(PixelFormat format) {
    switch (format) {
    case PixelFormat::twoComponent8: return TextureFormat::rg8Unorm;
    case PixelFormat::oneComponent32Float: return TextureFormat::r32Float;
    case PixelFormat::oneComponent16Half: return TextureFormat::r16Float;
    default: return TextureFormat::r8Unorm;
    }
}

// The key colour a keyer's mask carries, as the composite's reference colour.
std::optional<Float4> keyColorOf(const PixelBuffer& mask) {
    // A mask without a key gives nullopt; process() then looks at the direct attachment, and the
    // composite gets no key reference.
    const auto key = AppleBackground::keyColor(mask);
    if (!key) return std::nullopt;
    return Float4{key->red, key->green, key->blue, 1.0f};
}

}  // namespace

MatteRenderer::MatteRenderer(std::shared_ptr<RenderBackend> backend) : MatteRenderer(std::move(backend), Options{}) {}

// m_clock reads m_options, not the parameter, which has been moved from by then. This relies on
// m_options being declared before m_clock in the class. A null backend or clock is replaced by a
// default.
MatteRenderer::MatteRenderer(std::shared_ptr<RenderBackend> backend, Options options)
    : m_backend(backend ? std::move(backend) : makeRenderBackend()),
      m_options(std::move(options)),
      m_clock(m_options.clock ? m_options.clock : Clock::system()),
      m_lastGPUMilliseconds(std::make_shared<std::atomic<double>>(0.0)) {
    if (!m_backend->makeQueue()) throw RenderError(RenderError::noQueue, localized("Không tạo được command queue."));
    if (!m_backend->loadLibrary()) throw RenderError(RenderError::noLibrary, localized("Không nạp được shader OpenGL của bộ dựng hình GPU."));
    // Checking the full list here makes a missing kernel fail at construction instead of in the
    // middle of a frame.
    for (Kernel kernel : allKernels)
        if (!m_backend->hasKernel(kernel))
            throw RenderError(RenderError::missingKernel, localized("Thiếu kernel '%@'.", std::string(kernelName(kernel))));
    m_edgeRefine = m_options.edgeRefine.value_or(edgeRefine());
    m_proEdgeRefine = m_options.proEdgeRefine.value_or(proEdgeRefine());
    // encode() refuses a pass with a null texture, so this 1 x 1 texture fills the composite's
    // plate slot when there is no plate.
    m_dummyTexture = m_backend->makeTexture(1, 1, TextureFormat::bgra8Unorm, "dummy");
    // Logged, not thrown: makeTemporalTextures() makes no median, stabilising or persistence
    // textures for this tier, and the renderer still works without them.
    if (m_backend->readWriteTier() == ReadWriteTier::none)
        SystemLog::write("GPU không hỗ trợ read-write texture — ổn định thời gian sẽ bị tắt.");
}

MatteRenderer::~MatteRenderer() = default;

// The acquire load pairs with the release store in FrameTiming::report(), which may run on another
// thread.
double MatteRenderer::lastGPUMilliseconds() const { return m_lastGPUMilliseconds->load(std::memory_order_acquire); }

// Rebuilds what depends on the frame size and forgets the temporal past. guideLow is left alone
// because it follows the mask size.
void MatteRenderer::allocateFrame(int width, int height) {
    m_width = width;
    m_height = height;
    // Rounds up, so a partly filled block at the right or bottom edge still gets a texel: 1920 x
    // 1080 gives 240 x 135 blocks, and a height of 1081 gives 136.
    const int blockW = std::max(1, (width + 7) / 8), blockH = std::max(1, (height + 7) / 8);
    auto make = [&](int w, int h, TextureFormat format, const char* label) {
        return m_backend->makeTexture(w, h, format, label);
    };
    using F = TextureFormat;
    auto& t = m_textures;
    // The optional ones come when a frame first asks for them (madeOnUse).
    for (TextureRef* optional : {&t.gradedTexture, &t.history, &t.medianPrev1, &t.medianPrev2, &t.medianOut,
                                 &t.prevLuma, &t.persistState, &t.persistOut, &t.blurTemp, &t.blurBG})
        optional->reset();
    t.guideFull = make(width, height, F::r16Float, "guideFull");
    t.alphaA = make(width, height, F::r16Float, "alphaA");
    t.alphaB = make(width, height, F::r16Float, "alphaB");
    // Bound to every grow/shrink pass, which reads it only with a motion amount.
    t.motionTex = make(width, height, F::r16Float, "motionTex");
    t.alphaHard = make(width, height, F::r16Float, "alphaHard");
    t.lumaSmall = make(blockW, blockH, F::r16Float, "lumaSmall");
    t.lumaSmallPrev = make(blockW, blockH, F::r16Float, "lumaSmallPrev");
    t.motionSmallTex = make(blockW, blockH, F::r16Float, "motionSmallTex");
    // New textures start cleared; no temporal pass may read them as if they held a past.
    m_persistNeedsReset = true;
    m_historyValid = m_medianValid = m_prevLumaValid = m_lumaSmallPrevValid = false;

    // The minimum is held down to the maximum, so an outputPoolMaximum of 2 gives a pool of 2 to 2
    // and not 4 to 2.
    m_outputPool = std::make_unique<PixelBufferPool>(width, height, PixelFormat::bgra,
                                                     std::min(outputPoolMinimum, m_options.outputPoolMaximum),
                                                     m_options.outputPoolMaximum);
    // The old buffers have the old size; never carry one over.
    m_lastOutputBuffer.reset();
    m_outputTexture.reset();
    // The result can be ignored: on failure m_outputTexture stays null and process() tries once
    // more before it drops the frame.
    acquireOutput();
}

// An existing texture is returned without a look at its size or format. That holds because
// allocateFrame() empties the optional slots when the size changes. The slot stays null while the
// frame size is unknown or when the backend makes no texture.
const TextureRef& MatteRenderer::madeOnUse(TextureRef& slot, TextureFormat format, const char* label) {
    if (!slot && m_width > 0 && m_height > 0) slot = m_backend->makeTexture(m_width, m_height, format, label);
    return slot;
}

// Works out which temporal passes the settings and the backend's tier allow, then makes just their
// textures. A validity flag is cleared only when its texture is new; clearing it on each call
// would throw away the running history.
void MatteRenderer::makeTemporalTextures(const ChannelSettings& s) {
    using F = TextureFormat;
    auto& t = m_textures;
    const ReadWriteTier tier = m_backend->readWriteTier();
    const bool median = s.deflickerStrength > 0.01f && tier != ReadWriteTier::none;
    const bool stabilise = s.temporalStrength > 0.0f && tier != ReadWriteTier::none;
    // Persistence needs tier2, while the median and the stabiliser run on any tier but none. A
    // hold below 1 asks for no persistence.
    const bool persistence = s.flickerHold >= 1.0f && tier == ReadWriteTier::tier2;
    // No flag is cleared for the median here: allocateFrame() clears m_medianValid, and so does
    // process() after a standard frame without a median pass.
    if (median) {
        madeOnUse(t.medianPrev1, F::r16Float, "medianPrev1");
        madeOnUse(t.medianPrev2, F::r16Float, "medianPrev2");
        madeOnUse(t.medianOut, F::r16Float, "medianOut");
    }
    if (stabilise && !t.history) {
        madeOnUse(t.history, F::r16Float, "history");
        m_historyValid = false;
    }
    if (persistence && !t.persistState) {
        madeOnUse(t.persistState, F::rgba16Float, "persistState");
        madeOnUse(t.persistOut, F::r16Float, "persistOut");
        m_persistNeedsReset = true;
    }
    // Motion is read by the temporal passes and by a grow/shrink with a motion amount.
    if ((median || stabilise || persistence || s.motionErode != 0.0f) && !t.prevLuma) {
        // A new texture is cleared, so a picture compared with it would differ by its own
        // brightness and pass for motion. The flag says there is no previous luma yet.
        madeOnUse(t.prevLuma, F::r16Float, "prevLuma");
        m_prevLumaValid = false;
    }
}

// The size is stored even when the texture cannot be made; process() also tests guideLow for null
// and so tries again on the next frame. Temporal textures have the frame's size and keep their
// past.
void MatteRenderer::allocateMask(int maskWidth, int maskHeight) {
    m_maskWidth = maskWidth;
    m_maskHeight = maskHeight;
    m_textures.guideLow = m_backend->makeTexture(maskWidth, maskHeight, TextureFormat::r16Float, "guideLow");
}

// Records the wrapped texture in m_frameResources, which holds it until the caller takes or drops
// the list or process() trims it. A failed wrap is returned as null and not recorded.
TextureRef MatteRenderer::wrap(const PixelBufferRef& buffer, TextureFormat format) {
    TextureRef texture = m_backend->wrap(buffer, format);
    if (texture) m_frameResources.push_back(texture);
    return texture;
}

// Replaces the output buffer and its texture together, or clears both, so the two cannot refer to
// different pictures. Before the first frame there is no pool and nothing changes.
bool MatteRenderer::acquireOutput() {
    if (!m_outputPool) return false;
    PixelBufferRef buffer = m_outputPool->acquire();
    // Not a frame resource: the renderer holds its output itself, and a caller that never
    // takes the frame resources must not keep 48 output buffers out of the pool.
    TextureRef texture = buffer ? m_backend->wrap(buffer, TextureFormat::bgra8Unorm) : nullptr;
    if (!texture) {
        // Outputs may still read the previous buffer: it is never written again.
        m_lastOutputBuffer.reset();
        m_outputTexture.reset();
        return false;
    }
    m_lastOutputBuffer = std::move(buffer);
    m_outputTexture = std::move(texture);
    return true;
}

void MatteRenderer::rotateOutputBuffer() {
    if (m_outputPool) acquireOutput();
}

void MatteRenderer::beginTransition() {
    if (!m_lastPresented) return;
    // A snapshot of the right size is reused. If a fade is still running, the last presented
    // picture is already a mix, so the new fade starts from what was on screen.
    if (!m_transitionSnapshot || m_transitionSnapshot->width() != m_lastPresented->width() ||
        m_transitionSnapshot->height() != m_lastPresented->height())
        m_transitionSnapshot = m_backend->makeTexture(m_lastPresented->width(), m_lastPresented->height(),
                                                      TextureFormat::bgra8Unorm, "transitionSnapshot");
    if (!m_transitionSnapshot) return;
    auto buffer = std::make_shared<CommandBuffer>("Veltrin.transition");
    buffer->addCopy(m_lastPresented, m_transitionSnapshot);
    m_backend->commit(buffer);
    // Set only once the copy is committed: the early returns above leave the mix as it was, so no
    // fade starts without a snapshot.
    m_transitionMix = 1.0f;
}

void MatteRenderer::endTransition() {
    m_transitionSnapshot.reset();
    m_crossfadeTemp.reset();
    m_transitionMix = 0.0f;
}

// The swap gives away the list's memory as well, so the next wrap() has to allocate again.
std::vector<TextureRef> MatteRenderer::takeFrameResources() {
    std::vector<TextureRef> taken;
    taken.swap(m_frameResources);
    return taken;
}

// Records the pass whole or not at all: the textures are checked before anything is added. A false
// return leaves the passes already in the buffer untouched.
bool MatteRenderer::encode(CommandBuffer& buffer, Kernel kernel, int width, int height,
                           std::initializer_list<std::pair<int, TextureRef>> textures,
                           std::initializer_list<BytesBinding> bytes) {
    for (const auto& binding : textures)
        if (!binding.second) return false;
    buffer.addCompute(kernel, width, height, textures, bytes);
    return true;
}

// What a frame's completion reports: its GPU time, or the time since it was encoded when
// the backend gives none.
struct MatteRenderer::FrameTiming {
    // Weak, because a frame may complete after the renderer is gone; lock() then fails and the
    // report is dropped.
    std::weak_ptr<std::atomic<double>> milliseconds;
    std::shared_ptr<Clock> clock;
    double start = 0;
    bool passthrough = false;

    void report(const CommandBuffer& done) const {
        const auto target = milliseconds.lock();
        if (!target) return;
        // Seconds to milliseconds: a start of 2.000 and an end of 2.004 give 4.
        double value = (done.gpuEndTime() - done.gpuStartTime()) * 1000.0;
        // Passthrough frames keep the measured time, at least 0, and never use the clock. For the
        // others the negated test also catches NaN: with no usable time, a start at 10.000 and
        // completion at 10.012 on the clock report 12 ms.
        if (passthrough) value = std::max(value, 0.0);
        else if (!(value > 0.0)) value = std::max((clock->now() - start) * 1000.0, 0.0);
        target->store(value, std::memory_order_release);
    }
};

// Frames reuse a few command buffers (their pass records and binding lists), so that a
// steady stream of frames does not allocate a graph per frame. A buffer a caller still
// holds is never reused.
std::pair<CommandBufferRef, MatteRenderer::FrameTiming*> MatteRenderer::frameBuffer() {
    // A use count of 1 means only m_keptBuffers still holds the buffer. The last frame's buffer
    // fails this test while m_inFlightBuffer refers to it.
    for (auto& kept : m_keptBuffers)
        if (kept.buffer.use_count() == 1 && kept.buffer->reset()) return {kept.buffer, kept.timing.get()};
    auto buffer = std::make_shared<CommandBuffer>("Veltrin.frame");
    auto timing = std::make_shared<FrameTiming>();
    timing->milliseconds = m_lastGPUMilliseconds;
    timing->clock = m_clock;
    // Added once, when the buffer is made; a reused buffer is returned without a second handler.
    // The handler shares ownership of the timing, so the raw pointer returned below stays valid as
    // long as the buffer does.
    buffer->addLastingCompletedHandler([timing](CommandBuffer& done) { timing->report(done); });
    // Past the cap the buffer works just the same but is freed, not reused, when its last holder
    // lets go.
    if (m_keptBuffers.size() < frameBufferCap) m_keptBuffers.push_back({buffer, timing});
    return {buffer, timing.get()};
}

void MatteRenderer::releaseFinishedBuffers() {
    for (auto& kept : m_keptBuffers)
        if (kept.buffer.use_count() == 1 && kept.buffer->status() == CommandBuffer::Status::completed)
            kept.buffer->reset();
}

// Encodes in a fixed order: grade, alpha route with composite, crossfade, commit. The early null
// returns come before a command buffer is drawn and before the temporal flags are updated at the
// end, so a refused frame does not itself count as one that skipped the temporal passes.
TextureRef MatteRenderer::process(const PixelBufferRef& source, const PixelBufferRef& mask,
                                  const PixelBufferRef& guide, const PixelBufferRef& plate, float matteMix,
                                  const ChannelSettings& settings) {
    const double start = m_clock->now();
    releaseFinishedBuffers();  // outputs may have let frames go since the last one
    // Drops the oldest entries: with 50 in the list, the first 2 go. It runs before this frame's
    // wraps, so the list can briefly exceed the cap.
    if (m_frameResources.size() > frameResourceCap)
        m_frameResources.erase(m_frameResources.begin(),
                               m_frameResources.end() - std::ptrdiff_t(frameResourceCap));
    // Counts calls, refused frames included; the first flush comes on call 120.
    if (++m_flushCounter % flushInterval == 0) m_backend->flushTextureCache();

    if (!source || source->format() != PixelFormat::bgra) return nullptr;
    const int width = source->width(), height = source->height();
    // Without a mask the last mask size is kept, so a short gap between masks does not reallocate
    // guideLow. Before any mask the size is 1 x 1.
    const int maskWidth = mask ? mask->width() : std::max(m_maskWidth, 1);
    const int maskHeight = mask ? mask->height() : std::max(m_maskHeight, 1);
    if (width != m_width || height != m_height) allocateFrame(width, height);
    if (maskWidth != m_maskWidth || maskHeight != m_maskHeight || !m_textures.guideLow)
        allocateMask(maskWidth, maskHeight);

    TextureRef sourceTexture = wrap(source, TextureFormat::bgra8Unorm);
    const auto& t = m_textures;
    if (!sourceTexture || !t.guideFull || !t.guideLow || !t.alphaA || !t.alphaB) return nullptr;
    // The output may be missing after a refused rotateOutputBuffer(), so one more attempt is made
    // before the frame counts as dropped.
    if (!m_outputTexture && !acquireOutput()) {
        ++m_droppedFrames;
        return nullptr;
    }
    if (!m_backend->makeQueue()) return nullptr;

    Frame frame;
    FrameTiming* timing = nullptr;
    std::tie(frame.buffer, timing) = frameBuffer();
    m_frameParameters.assign(settings, matteMix);
    frame.parameters = &m_frameParameters;
    frame.output = m_outputTexture;
    const ChannelSettings& s = frame.parameters->settings;

    // Graded before the route is chosen, because every route, passthrough included, starts from
    // this picture.
    frame.base = encodeGrade(*frame.buffer, sourceTexture, s);
    m_lastBaseTexture = frame.base;

    TextureRef maskTexture;
    if (mask && s.backgroundMode != BackgroundMode::passthrough) maskTexture = wrap(mask, maskFormat(mask->format()));
    frame.mask = maskTexture;
    // Three cases end here: no mask, passthrough mode, and a mask the backend could not wrap.
    if (!maskTexture) {
        frame.route = Route::passthrough;
        encodePassthrough(frame);
    } else {
        const auto keyColor = keyColorOf(*mask);
        const bool fullSize = maskTexture->width() == width && maskTexture->height() == height;
        TextureRef guideTexture;
        // Direct alpha needs a mask of exactly the frame's size. A smaller one, say 960 x 540 for
        // a 1920 x 1080 frame, goes on to the guide or standard route even if it carries a key
        // colour.
        if (fullSize && (keyColor || mask->boolAttachment(Veltrin::directAttachment))) {
            frame.route = Route::direct;
            encodeDirect(frame, keyColor);
        } else if (guide && (guideTexture = wrap(guide, TextureFormat::rg8Unorm))) {
            // The guide is wrapped inside the condition, so one that cannot be wrapped falls
            // through to the standard route.
            frame.route = Route::guide;
            encodeGuide(frame, guideTexture, plate);
        } else {
            frame.route = Route::standard;
            encodeStandard(frame);
        }
    }
    m_lastRoute = frame.route;
    // State that only this frame's passes kept current stays usable; the rest restarts.
    if (!frame.persistenceRan) m_persistNeedsReset = true;
    if (!frame.motionRan) m_prevLumaValid = false;
    if (!frame.blockMotionRan) m_lumaSmallPrevValid = false;
    // Unlike the flags above, this one survives frames of the other routes; only a standard frame
    // that ran no median clears it.
    if (frame.route == Route::standard && !frame.medianRan) m_medianValid = false;

    // Filled in before the commit, since the completion handler reads these fields and may run on
    // another thread.
    timing->start = start;
    timing->passthrough = frame.route == Route::passthrough;
    // Must come last: it reads the finished composite and writes the mix back over it.
    encodeCrossfade(*frame.buffer);
    m_inFlightBuffer = frame.buffer;
    m_lastPresented = m_outputTexture;
    m_backend->commit(frame.buffer);
    // Cannot reset the buffer just committed, because frame and m_inFlightBuffer still hold it.
    releaseFinishedBuffers();
    return m_outputTexture;
}

// Uses the composite with code 5 written out, not the settings' mode, because a frame without a
// usable mask comes here in other modes too. The base picture fills the alpha and background slots
// so that encode() finds no null texture. The ten byte slots must keep the layout used in
// encodeBackgroundAndComposite().
void MatteRenderer::encodePassthrough(Frame& frame) {
    encode(*frame.buffer, Kernel::compositeMatte, m_width, m_height,
           {{0, frame.base}, {1, frame.base}, {2, frame.base}, {3, frame.output}, {4, m_dummyTexture}},
           {bytesOf(0, 0.0f), bytesOf(1, 0.0f), bytesOf(2, int32_t(5)), bytesOf(3, Float4{0, 0, 0, 1}),
            bytesOf(4, 0.0f), bytesOf(5, 1.0f), bytesOf(6, 1.0f), bytesOf(7, int32_t(0)),
            bytesOf(8, Float4{0, 0, 0, 1}), bytesOf(9, Float4{0, 1, 0, 0})});
}

// The composite receives these numbers in byte slot 2, so they must not change unless each
// backend's kernel does. Spelling them out keeps them independent of the enum's order.
int32_t backgroundModeCode(BackgroundMode mode) {
    switch (mode) {
    case BackgroundMode::alpha: return 0;
    case BackgroundMode::green: return 1;
    case BackgroundMode::blur: return 2;
    case BackgroundMode::color: return 3;
    case BackgroundMode::maskOnly: return 4;
    case BackgroundMode::passthrough: return 5;
    }
    return 0;
}

// keepSourceColor sets spill and defringe to 0 and passes m_edgeRefine instead. Otherwise the
// vector is {0, 1, 0, 0}, whose refine of 0 makes refinedAlpha() return the alpha unchanged.
void MatteRenderer::encodeBackgroundAndComposite(Frame& frame, const TextureRef& alpha, const TextureRef& plate,
                                                 const std::optional<Float4>& keyColor, bool keepSourceColor) {
    const ChannelSettings& s = frame.parameters->settings;
    const auto& t = m_textures;
    // The blurred background is bound only in blur mode and only when this frame made it:
    // in other modes it holds whatever an earlier frame left.
    TextureRef background = frame.base;
    if (s.backgroundMode == BackgroundMode::blur) {
        madeOnUse(m_textures.blurTemp, TextureFormat::bgra8Unorm, "blurTemp");
        madeOnUse(m_textures.blurBG, TextureFormat::bgra8Unorm, "blurBG");
    }
    // If either blur texture could not be made, the background stays the unblurred base picture.
    if (s.backgroundMode == BackgroundMode::blur && t.blurTemp && t.blurBG) {
        encodeBlurPair(frame, frame.base, t.blurTemp, t.blurBG, s.blurSigma);
        background = t.blurBG;
    }
    // A colour without exactly four components becomes opaque black, which also avoids indexing
    // past its end.
    const Float4 color = s.backgroundColor.size() == 4
        ? Float4{s.backgroundColor[0], s.backgroundColor[1], s.backgroundColor[2], s.backgroundColor[3]}
        : Float4{0, 0, 0, 1};
    // A key colour takes precedence over a plate: with both, the kind is 2 although the plate is
    // still bound to slot 4.
    const int32_t referenceKind = keyColor ? 2 : plate ? 1 : 0;
    const Float4 key = keyColor ? Float4{keyColor->x, keyColor->y, keyColor->z, 1} : Float4{0, 0, 0, 1};
    encode(*frame.buffer, Kernel::compositeMatte, m_width, m_height,
           {{0, frame.base}, {1, alpha}, {2, background}, {3, frame.output}, {4, plate ? plate : m_dummyTexture}},
           {bytesOf(0, keepSourceColor ? 0.0f : s.spillStrength), bytesOf(1, s.spillRadius),
            bytesOf(2, backgroundModeCode(s.backgroundMode)), bytesOf(3, color),
            bytesOf(4, keepSourceColor ? 0.0f : s.defringe), bytesOf(5, s.defringeRadius),
            bytesOf(6, frame.parameters->matteMix), bytesOf(7, referenceKind), bytesOf(8, key),
            bytesOf(9, keepSourceColor ? m_edgeRefine : Float4{0, 1, 0, 0})});
}

void MatteRenderer::encodeCrossfade(CommandBuffer& buffer) {
    // A mix of 0.001 or less counts as a finished fade, and the negated test also stops NaN. The
    // frame then goes out as composited.
    if (!m_transitionSnapshot || !(m_transitionMix > 0.001f) || !m_outputTexture) return;
    const int w = m_outputTexture->width(), h = m_outputTexture->height();
    if (!m_crossfadeTemp || m_crossfadeTemp->width() != w || m_crossfadeTemp->height() != h)
        m_crossfadeTemp = m_backend->makeTexture(w, h, TextureFormat::bgra8Unorm, "crossfadeTemp");
    if (!m_crossfadeTemp) return;
    // The kernel reads slot 0 and writes slot 2, so the new picture is copied aside first; the
    // output texture cannot be its own input. The copy has to be recorded before the pass.
    buffer.addCopy(m_outputTexture, m_crossfadeTemp);
    encode(buffer, Kernel::crossfadeOutput, w, h,
           {{0, m_crossfadeTemp}, {1, m_transitionSnapshot}, {2, m_outputTexture}},
           {bytesOf(0, m_transitionMix)});
}

}  // namespace veltrin
