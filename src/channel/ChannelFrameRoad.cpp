// The channel's frame road: frames from the source into the pipeline, results from the
// pipeline to the renderer, the preview and the outputs.
//
// The source's delivery thread only stamps the arrival and submits: the pipeline never
// waits there, so a slow or blocked work queue never holds a source back. Everything after
// the pipeline runs on the work queue: the per-frame settings push, the passthrough wait for
// the keyed channel of the same source (the only wait of the road, at most 0.3 s, and only
// on a passthrough channel's own queue), the matte fade, the crossfade of a source switch,
// compositing and publishing. A live road shows the newest picture: when the work queue
// falls behind and a newer result is already due behind the one it takes, the older one is
// dropped and counted rather than drawn late. The frame's buffers and the renderer's textures of the frame
// are kept by shared references in the completion of a release command buffer, so nothing
// the backend may still read is let go before it is done.

#include <algorithm>
#include <cmath>

#include "channel/Channel.h"
#include "matte/MatAnyoneEngine.h"
#include "matte/RVMEngine.h"
#include "pipeline/FrameSync.h"
#include "video/NDIOutput.h"
#include "video/SyphonOutput.h"

namespace veltrin {

namespace {

constexpr double matteFadeSeconds = 0.35;
constexpr double longestFadeStep = 0.1;
constexpr double shortestSourceFade = 0.05;

std::string sourceKey(const ChannelSettings& settings) { return settings.source ? settings.source->id() : std::string(); }

}  // namespace

void Channel::receive(const PixelBufferRef& frame, double /*presentationTime*/) {
    const double now = m_environment.clock->now();
    m_lastFrameTime.store(now);
    m_rateEstimator.record(now);
    bool passthrough = false;
    {
        std::lock_guard guard(m_settingsLock);
        passthrough = m_settings.backgroundMode == BackgroundMode::passthrough;
    }
    m_pipeline->submit(frame, !passthrough);
}

void Channel::pushFrameSettings(const ChannelSettings& settings) {
    m_pipeline->setSyncGroup(sourceKey(settings));
    m_pipeline->setShareModel(settings.modelFileName.value_or(""));
    m_pipeline->setCoreFilter(true);
    m_pipeline->setKeepAttached(true);
    m_pipeline->setAntiFlicker(settings.antiFlicker);
    m_pipeline->setLedZone(settings.ledZoneEnabled, float(settings.ledZoneLeft), float(settings.ledZoneTop),
                           float(settings.ledZoneRight), float(settings.ledZoneBottom));
    m_pipeline->forEachEngine([&](MatteEngine& engine) {
        MatteSolver* solver = nullptr;
        if (auto* rvm = dynamic_cast<RVMEngine*>(&engine)) {
            if (rvm->preferFastest() != settings.lowLatency) rvm->setPreferFastest(settings.lowLatency);
            solver = &rvm->solver();
        } else if (auto* matAnyone = dynamic_cast<MatAnyoneEngine*>(&engine)) {
            solver = &matAnyone->solver();
        }
        if (solver && solver->plateEnabled.load() != settings.backgroundLearning) {
            solver->plateEnabled = settings.backgroundLearning;
        }
    });
}

void Channel::render(const MattePipeline::Result& result) {
    // A result the pipeline handed over before a stop or a failed start: the road runs only
    // while the channel is subscribed.
    if (!m_subscribedSource) return;
    const ChannelSettings settings = settingsCopy();
    const std::string key = sourceKey(settings);
    const bool passthrough = settings.backgroundMode == BackgroundMode::passthrough;
    if (m_pipeline->newerResultDue()) {
        // The road fell behind: drawing this result would only hold the newer one back.
        ++m_dropped;
        if (!passthrough && !key.empty()) m_frameSync.keyedRendered(key, result.arrivalTime);
        evaluatePipelineIfDue();
        return;
    }
    const double engineEnd = result.arrivalTime + result.latencyMilliseconds / 1000.0;
    m_drawing = RoadTimes{result.arrivalTime, engineEnd - result.inferenceMilliseconds / 1000.0, engineEnd,
                          m_environment.clock->now()};
    pushFrameSettings(settings);

    if (passthrough) {
        if (!key.empty() && !m_frameSync.waitForKeyed(key, result.arrivalTime)) {
            ++m_dropped;
        } else {
            draw(result.frame, nullptr, nullptr, nullptr, settings);
        }
        evaluatePipelineIfDue();
        return;
    }

    if (result.mask) {
        if (m_consecutiveMaskFailures >= maskFailureLimit) m_stats.engineError.reset();
        m_consecutiveMaskFailures = 0;
        recordInference(result.inferenceMilliseconds);
        draw(result.frame, result.mask, result.guide, result.plate, settings);
    } else {
        // The outputs keep the last picture.
        ++m_dropped;
        if (++m_consecutiveMaskFailures == maskFailureLimit) {
            m_stats.engineError = maskFailureText();
            publishStats();
        }
    }
    // Also without a mask, so that a passthrough twin is not held back.
    if (!key.empty()) m_frameSync.keyedRendered(key, result.arrivalTime);
    evaluatePipelineIfDue();
}

void Channel::advanceTransition(const ChannelSettings& settings) {
    if (!m_renderer->transitionSnapshot()) return;
    const double now = m_environment.clock->now();
    if (m_transitionStart == 0) m_transitionStart = now;
    const double t = (now - m_transitionStart) / std::max(double(settings.sourceFadeSeconds), shortestSourceFade);
    if (t >= 1 || float(t) >= 1.0f) {
        m_renderer->endTransition();
        m_transitionStart = 0;
        return;
    }
    const float f = float(t);
    m_renderer->setTransitionMix(1.0f - (3.0f - 2.0f * f) * f * f);
}

float Channel::advanceMatteMix(bool enabled) {
    const double now = m_environment.clock->now();
    const double previous = std::exchange(m_matteMixTime, now);
    const float step = previous == 0 ? 0.0f : float(std::min(now - previous, longestFadeStep) / matteFadeSeconds);
    m_matteMixLinear = enabled ? std::min(1.0f, m_matteMixLinear + step) : std::max(0.0f, m_matteMixLinear - step);
    const float l = m_matteMixLinear;
    return l * l * (3.0f - 2.0f * l);
}

void Channel::draw(const PixelBufferRef& frame, const PixelBufferRef& mask, const PixelBufferRef& guide,
                   const PixelBufferRef& plate, const ChannelSettings& frameSettings) {
    advanceTransition(frameSettings);
    ChannelSettings settings = frameSettings;
    if (!mask) settings.backgroundMode = BackgroundMode::passthrough;
    const float matteMix = advanceMatteMix(settings.matteEnabled);
    const TextureRef output = m_renderer->process(frame, mask, guide, plate, matteMix, settings);
    if (!output) return;
    m_drawing.rendered = m_environment.clock->now();

    {
        std::lock_guard guard(m_previewLock);
        const auto& base = m_renderer->lastBaseTexture();
        m_preview.texture = m_previewOriginal.load() && base ? base : output;
        ++m_preview.serial;
    }
    publish(output);
    if (m_environment.onPublished) {
        m_drawing.published = m_environment.clock->now();
        m_environment.onPublished(m_drawing);
    }

    // Keep-alive: the frame's buffers and textures live until the backend is done with them.
    struct Held {
        PixelBufferRef frame, mask, guide, plate;
        std::vector<TextureRef> textures;
    };
    auto held = std::make_shared<Held>(Held{frame, mask, guide, plate, m_renderer->takeFrameResources()});
    auto release = std::make_shared<CommandBuffer>("Veltrin.frame.release");
    release->addCompletedHandler([held](CommandBuffer&) mutable { held.reset(); });
    m_renderer->backend().commit(release);

    m_renderer->rotateOutputBuffer();
    updateStats(*frame);
}

void Channel::publish(const TextureRef& output) {
    const PixelBufferRef buffer = m_renderer->lastOutputBuffer();
    const CommandBufferRef inFlight = m_renderer->inFlightBuffer();
    auto* sharing = dynamic_cast<SyphonOutput*>(sink(OutputRole::syphon));
    if (sharing && sharing->isRunning() && buffer) {
        // Frame sharing copies the finished pixels; a backend that runs apart from the work
        // queue is waited for here (the CPU renderer has finished already).
        if (inFlight && inFlight->status() != CommandBuffer::Status::completed) inFlight->waitUntilCompleted();
        sharing->send(*buffer);
    }
    auto* ndi = dynamic_cast<NDIOutput*>(sink(OutputRole::ndi));
    if (ndi && ndi->isRunning() && buffer) {
        const bool unpremultiply = m_ndiUnpremultiply.load();
        if (ndi->unpremultiply() != unpremultiply) ndi->setUnpremultiply(unpremultiply);
        ndi->sendAsync(buffer, inFlight);
    }
    const auto& base = m_renderer->lastBaseTexture();
    auto* pairSharing = dynamic_cast<SyphonOutput*>(sink(OutputRole::pairSyphon));
    auto* pairNDI = dynamic_cast<NDIOutput*>(sink(OutputRole::pairNDI));
    // The side-by-side picture is twice the frame: it is made only for a receiver.
    const bool wantsSharing = pairSharing && pairSharing->hasClients();
    // Without a receiver the side-by-side size is still offered, so that a receiver that
    // connects is given the picture's real size rather than a guess it may not give up.
    if (pairSharing && pairSharing->isRunning() && !wantsSharing && base) {
        pairSharing->offerSize(2 * base->width(), base->height());
    }
    // hasReceivers(): a sender, no send in flight, and receivers (or a runtime that cannot
    // count them).
    const bool wantsNDI = pairNDI && pairNDI->hasReceivers();
    if (base && (wantsSharing || wantsNDI)) {
        if (inFlight && inFlight->status() != CommandBuffer::Status::completed) inFlight->waitUntilCompleted();
        publishPair(base, output);
    }
}

}  // namespace veltrin
