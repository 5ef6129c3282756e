// The channel's lifecycle: creation, start, source switch, stop and destruction, and the
// notifications it observes.

#include <utility>

#include "base/SystemLog.h"
#include "channel/Channel.h"
#include "channel/ChannelCallbackScope.h"
#include "diagnostics/DiagnosticsLog.h"
#include "matte/MatAnyoneEngine.h"
#include "matte/RVMEngine.h"
#include "pipeline/FrameSync.h"
#include "pipeline/PerformanceProfile.h"
#include "video/OutputStatusBoard.h"
#include "video/CaptureDeviceWatcher.h"
#include "video/NDIOutput.h"
#include "video/SyphonOutput.h"
#include "video/SourceError.h"

namespace veltrin {

namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

// Runs when the last shared reference goes. Outside a callback scope, or already on the channel's
// own queue, it deletes at once; the destructor then does the full stop.
void Channel::Deleter::operator()(Channel* channel) const {
    // A handler on a source's delivery thread or a notification's posting thread may hold
    // the last reference for a moment; tearing the channel down there would stop its source
    // from inside that source's own delivery. Its own queue does it instead.
    if (ChannelCallbackScope::active() && !channel->m_workQueue->isCurrent()) {
        // The local copy holds the queue through the async() call: the queued task may delete the
        // channel, and its m_workQueue member with it, before that call returns.
        const auto queue = channel->m_workQueue;
        queue->async([channel] { delete channel; });
        return;
    }
    delete channel;
}

// Building takes two steps because weak_from_this() yields an empty pointer until a shared_ptr
// owns the object. The callbacks that need it are therefore made in wire(), not in the
// constructor.
std::shared_ptr<Channel> Channel::create(const ChannelSettings& settings, Environment environment) {
    std::shared_ptr<Channel> channel(new Channel(settings, std::move(environment)), Deleter{});
    channel->wire();
    return channel;
}

// C++ initialises members in declaration order, not in the order of this list, so m_environment
// must stay declared ahead of the members whose initialisers read it.
Channel::Channel(const ChannelSettings& settings, Environment environment)
    : m_id(settings.id),
      m_environment([&] {
          // The defaults are filled in before the move, so the later initialisers find a clock
          // set. A pipeline without its own clock takes the channel's, which puts both on one time
          // base.
          if (!environment.clock) environment.clock = Clock::system();
          if (!environment.pipeline.clock) environment.pipeline.clock = environment.clock;
          return std::move(environment);
      }()),
      m_registry(m_environment.registry ? *m_environment.registry : SharedSourceRegistry::shared()),
      m_center(m_environment.center ? *m_environment.center : NotificationCenter::shared()),
      m_cameraProbe(m_environment.cameraProbe ? m_environment.cameraProbe : CameraProbe::system()),
      m_workQueue(std::make_shared<SerialQueue>(queueLabelPrefix + settings.id.string(), m_environment.clock,
                                                m_environment.queueThreading)),
      m_settings(settings.forProcessing()),
      m_rateEstimator(m_environment.clock),
      m_frameSync(m_environment.frameSync ? *m_environment.frameSync : FrameSync::shared()),
      m_statusBoard(m_environment.statusBoard ? *m_environment.statusBoard : OutputStatusBoard::shared()) {
    // A renderer failure is logged and rethrown, so create() throws and no channel exists.
    // ChannelManager::syncChannels() catches that and shows a toast.
    try {
        MatteRenderer::Options options;
        options.clock = m_environment.clock;
        m_renderer = std::make_unique<MatteRenderer>(m_environment.renderBackend, options);
    } catch (const std::exception& error) {
        SystemLog::write(std::string("MatteRenderer lỗi (thường là thiếu kernel trong Shaders): ") +
                         error.what());
        throw;
    }
    // Each role gets a sink here. An injected factory decides for every role when present;
    // otherwise the four NDI roles get an NDIOutput and the rest a SyphonOutput.
    for (size_t role = 0; role < outputRoleCount; ++role) {
        const auto outputRole = OutputRole(role);
        if (m_environment.makeOutput) {
            m_outputs[role].sink = m_environment.makeOutput(outputRole);
        } else if (outputRole == OutputRole::ndi || outputRole == OutputRole::rawNDI ||
                   outputRole == OutputRole::pairNDI || outputRole == OutputRole::cameraNDI) {
            m_outputs[role].sink = std::make_shared<NDIOutput>();
        } else {
            m_outputs[role].sink = std::make_shared<SyphonOutput>();
        }
    }
    m_ndiUnpremultiply = m_settings.backgroundMode == BackgroundMode::alpha;
    // An injected factory may supply a sink of another type. The cast then gives null and the
    // setting is skipped.
    if (auto* ndi = dynamic_cast<NDIOutput*>(sink(OutputRole::ndi))) ndi->setUnpremultiply(m_ndiUnpremultiply);
    m_lastEvaluation = m_environment.clock->now();

    m_pipeline = MattePipeline::create(m_workQueue, m_environment.pipeline);
    // The mix starts at the end that matches the matte flag: 1 when it is enabled, 0 when it is
    // not.
    m_matteMixLinear = m_settings.matteEnabled ? 1.0f : 0.0f;
    m_pipeline->setLowLatency(m_settings.lowLatency);
    m_stats.activeFormat = ActiveFormat{};
}

void Channel::wire() {
    std::weak_ptr<Channel> weak = weak_from_this();
    // The channel owns the pipeline, so a strong capture here would form a cycle and the channel
    // would never be destroyed.
    m_pipeline->setOnResult([weak](const MattePipeline::Result& result) {
        if (auto self = weak.lock()) self->render(result);
    });
    // Observers run on the posting thread and hold the channel weakly.
    auto observe = [&](const std::string& notification, std::function<void(Channel&, const Notification&)> body) {
        return ObserverRegistration(
            m_center, m_center.addObserver(notification, [weak, body = std::move(body)](const Notification& n) {
                // The scope is opened before the lock so that it outlives `self`. If `self` turns
                // out to be the last reference, the Deleter still sees an active scope and hands
                // the deletion to the work queue.
                ChannelCallbackScope scope;
                if (auto self = weak.lock()) body(*self, n);
            }));
    };
    m_performanceObserver =
        observe(PerformanceProfile::changed, [](Channel& self, const Notification&) { self.m_pipeline->trimWorkers(1); });
    m_backgroundObserver = observe(captureBackgroundNotification,
                                   [](Channel& self, const Notification& n) { self.captureBackground(n); });
    if (m_environment.startDeviceWatcher) {
        m_environment.startDeviceWatcher();
    } else {
        CaptureDeviceWatcher::shared().start();
    }
    // A missing or unknown trigger word is treated as PortTrigger::device, so the notification
    // still leads to a call of primaryMayBeFree().
    m_releaseObserver = observe(CaptureDeviceWatcher::mayBeFree, [](Channel& self, const Notification& n) {
        const auto word = n.string("trigger");
        const auto trigger = word ? portTrigger(*word) : std::nullopt;
        self.primaryMayBeFree(trigger.value_or(PortTrigger::device));
    });
}

// The observers go first, then the stop runs directly. It can't go through onWorkQueue(): the weak
// reference has expired by now, so the queued body would be skipped and the source would stay
// subscribed.
Channel::~Channel() {
    m_releaseObserver.reset();
    m_performanceObserver.reset();
    m_backgroundObserver.reset();
    performStop(false);
}

// Set the handler before start(), as the manager does: it is stored without a lock, and
// publishStats() reads it on the work queue during a start.
void Channel::setOnStats(StatsHandler handler) { m_onStats = std::move(handler); }

std::string Channel::name() const {
    std::lock_guard guard(m_settingsLock);
    return m_settings.name;
}

void Channel::diagnostics(const std::string& message) const {
    if (m_environment.diagnostics) {
        m_environment.diagnostics(message);
    } else {
        DiagnosticsLog::shared().write(message);
    }
}

// The output reports are refreshed first, so the handler gets them together with the other figures
// in one value.
void Channel::publishStats() {
    m_stats.outputs = outputReports();
    if (m_onStats) m_onStats(m_stats);
}

ChannelSettings Channel::settingsCopy() const {
    std::lock_guard guard(m_settingsLock);
    return m_settings;
}

void Channel::replaceSettings(const ChannelSettings& settings) {
    // The conversion is done before the lock is taken, so readers of the settings wait only for
    // the move.
    auto processing = settings.forProcessing();
    std::lock_guard guard(m_settingsLock);
    m_settings = std::move(processing);
}

void Channel::setMatteEnabled(bool enabled) {
    std::lock_guard guard(m_settingsLock);
    m_settings.matteEnabled = enabled;
}

// Tells what was last asked for, not what is connected: it is true after start() even while the
// channel has no source or its source has failed.
bool Channel::isWantedRunning() const { return m_wantsRunning.load(); }
int64_t Channel::generation() const { return m_generation.load(); }

Channel::RecoveryState Channel::recoveryState() const {
    // The values are matched to the fields by position, so their order must follow the declaration
    // of RecoveryState.
    return RecoveryState{m_stats,
                         m_subscribedSource,
                         m_watchdog.isValid() && !m_watchdog.isCancelled(),
                         m_waitingForRelease,
                         m_primaryPollActive,
                         m_waitingForPermission,
                         m_permissionPollActive,
                         m_engineLoaded,
                         m_reconnectAttempts};
}

int64_t Channel::advanceGeneration(bool wantsRunning) {
    {
        std::lock_guard guard(m_lifecycleLock);
        m_wantsRunning = wantsRunning;
    }
    std::lock_guard guard(m_lifecycleLock);
    // The new number becomes the token of the work queued next. If a start gets 4 and a switch
    // then gets 5, runStart(4) finds generation() at 5 and returns without touching the source.
    return ++m_generation;
}

// The queued item holds the channel weakly, so waiting work doesn't prolong its life. If the
// channel is gone when the turn comes, the body is dropped.
void Channel::onWorkQueue(std::function<void(Channel&)> body) {
    m_workQueue->async([weak = weak_from_this(), body = std::move(body)] {
        if (auto self = weak.lock()) body(*self);
    });
}

void Channel::onWorkQueueAfter(double delay, std::function<void(Channel&)> body) {
    m_workQueue->asyncAfter(delay, [weak = weak_from_this(), body = std::move(body)] {
        if (auto self = weak.lock()) body(*self);
    });
}

void Channel::start() {
    // The number is taken on the calling thread, so older work, queued or running, is outdated at
    // once and not only when this start gets its turn.
    const int64_t token = advanceGeneration(true);
    diagnostics("[" + name() + "] start requested (gen " + std::to_string(token) + ")");
    onWorkQueue([token](Channel& self) { self.runStart(token); });
}

void Channel::switchSource(bool fade) {
    const int64_t token = advanceGeneration(true);
    diagnostics("[" + name() + "] switch requested (gen " + std::to_string(token) + ")");
    onWorkQueue([token, fade](Channel& self) { self.runSwitch(token, fade); });
}

void Channel::stop() {
    // Raising the number also makes a start that is already running give up at its next generation
    // check, so the queued stop has less to wait for.
    advanceGeneration(false);
    // Carries no generation: every queued stop runs.
    onWorkQueue([](Channel& self) { self.performStop(false); });
}

// Returns once the queued stop has run. A manual queue is run right here; otherwise the empty
// sync() item gets its turn behind the stop.
void Channel::stopAndDrain() {
    stop();
    if (m_environment.queueThreading == SerialQueue::Threading::manual) {
        m_workQueue->runUntilIdle();
    } else {
        m_workQueue->sync([] {});
    }
}

void Channel::runStart(int64_t token) {
    if (generation() != token) return;
    diagnostics("[" + name() + "] start running (gen " + std::to_string(token) + ")");
    // A restart keeps the outputs open, so receivers don't lose them while the source is reopened.
    // The generation is checked again afterwards, since a newer request may have come during the
    // teardown.
    performStop(true);
    if (generation() != token) return;
    try {
        performStart(token);
    } catch (...) {
        const auto error = std::current_exception();
        SystemLog::write("kênh " + name() + " khởi động lỗi: " + diagnosticText(error));
        diagnostics("[" + name() + "] start failed: " + diagnosticText(error));
        // A start that a newer stop, start or switch overtook has nothing left to recover.
        if (generation() == token) handleFailure(error);
    }
}

// Unlike runStart(), this doesn't call performStop() first: the old source stays subscribed while
// the new one opens, and the outputs stay up.
void Channel::runSwitch(int64_t token, bool fade) {
    if (generation() != token) return;
    diagnostics("[" + name() + "] switch running (gen " + std::to_string(token) + ")");
    // A fade begins a renderer transition and resets its start time. A hard switch instead ends a
    // transition left over from an earlier fade, if its snapshot still exists.
    if (fade) {
        m_renderer->beginTransition();
        m_transitionStart = 0;
    } else if (m_renderer->transitionSnapshot()) {
        m_renderer->endTransition();
    }
    // The old subscription stays registered until the new one is made, so a switch to the
    // same source replaces it under the same subscriber and never closes the device.
    const auto oldSource = std::exchange(m_subscribedSource, std::nullopt);
    m_pipeline->reset();
    resetFrameStatistics();
    try {
        performStart(token);
    } catch (...) {
        const auto error = std::current_exception();
        diagnostics("[" + name() + "] source switch failed: " + diagnosticText(error));
        if (generation() == token) handleFailure(error);
    }
    // From A to B, B is opened first and A released here. From A to A the values are equal and
    // nothing is released, since that would end the new subscription. After a failed or overtaken
    // start m_subscribedSource is normally empty, so the old source is released.
    if (oldSource && oldSource != m_subscribedSource) m_registry.unsubscribe(*oldSource, m_id);
}

// Works from one copy of the settings, so a change made meanwhile can't mix old and new values. It
// throws when the engine or the source fails, and its callers decide about recovery.
void Channel::performStart(int64_t token) {
    const ChannelSettings settings = settingsCopy();
    if (!settings.source) {
        diagnostics("[" + settings.name + "] no source — staying idle");
        return;
    }
    const SourceDescriptor source = *settings.source;
    // The engine is loaded once and later starts only reset it. The flag is set after loadEngine()
    // returns, so a load that throws is tried again at the next start.
    if (m_engineLoaded) {
        m_pipeline->resetEngines();
    } else {
        loadEngine(settings.modelFileName);
        m_engineLoaded = true;
    }
    // Loading can take long enough for a stop or switch to arrive. Leaving here avoids opening a
    // device nobody wants any more.
    if (generation() != token) {
        diagnostics("[" + settings.name + "] start superseded after engine load (gen " + std::to_string(token) + ")");
        return;
    }
    diagnostics("[" + settings.name + "] opening " + quoted(source.displayName));

    std::weak_ptr<Channel> weak = weak_from_this();
    // The token ties the handler to this start: a frame still delivered for an earlier
    // subscription is dropped because the generation has moved on.
    auto onFrame = [weak, token](const PixelBufferRef& frame, double presentationTime) {
        ChannelCallbackScope scope;
        const auto self = weak.lock();
        if (self && self->generation() == token) self->receive(frame, presentationTime);
    };
    auto onFailure = [weak, token](const std::exception_ptr& error) {
        ChannelCallbackScope scope;
        if (const auto self = weak.lock()) {
            // The failure is handled on the work queue, not on the delivering thread. The
            // generation is compared there, so a stop queued in between cancels the recovery.
            self->onWorkQueue([token, error](Channel& channel) {
                if (channel.generation() == token) channel.handleFailure(error);
            });
        }
    };
    const auto subscription = m_registry.subscribe(source, m_id, maxPixels(settings.quality),
                                                   settings.formatPreference, std::move(onFrame), std::move(onFailure));
    // A newer request came while the source was opening. The subscription must be undone here,
    // because m_subscribedSource isn't set yet and performStop() wouldn't know of it.
    if (generation() != token) {
        m_registry.unsubscribe(source, m_id);
        return;
    }

    m_subscribedSource = source;
    m_stats.infoText.reset();
    // The count includes this channel: 3 subscribers mean it shares the source with 2 others.
    m_stats.sharedWith = subscription.subscriberCount - 1;
    m_stats.formatOverridden = subscription.formatOverridden;
    m_stats.activeFormat = m_registry.activeFormat(source).value_or(ActiveFormat{});
    m_stats.connected = true;
    m_stats.portHeld = false;
    m_stats.cameraPermission = 0;
    m_stats.lastErrorText.reset();
    // A connection ends any recovery in progress, so the next failure counts its attempts from
    // zero.
    m_reconnectAttempts = 0;
    m_waitingForRelease = false;
    m_waitingForPermission = false;
    // Set before the watchdog starts, so the time is counted from this connection and not from the
    // last frame of an earlier source.
    m_lastFrameTime = m_environment.clock->now();

    publishStats();
    diagnostics("[" + settings.name + "] source connected " + quoted(source.displayName));
    applyOutputs();
    startWatchdog();
}

// May run repeatedly, since a second call finds no source to unsubscribe. `keepOutputs` is true
// for the stop inside a restart and false for a real stop and for destruction.
void Channel::performStop(bool keepOutputs) {
    m_watchdog.cancel();
    m_watchdog = TimerHandle();
    m_waitingForRelease = false;
    m_waitingForPermission = false;
    m_stats.infoText.reset();
    if (const auto source = std::exchange(m_subscribedSource, std::nullopt)) m_registry.unsubscribe(*source, m_id);
    m_pipeline->reset();
    resetFrameStatistics();
    if (!keepOutputs) stopOutputs();
    m_stats.connected = false;
}

// Runs on the posting thread. A notification without a "source" addresses every channel that has a
// source; one with an id addresses only the channels set to that source.
void Channel::captureBackground(const Notification& notification) {
    const auto requested = notification.string("source");
    const ChannelSettings settings = settingsCopy();
    if (!settings.source) return;
    if (requested && *requested != settings.source->id()) return;
    m_pipeline->forEachEngine([](MatteEngine& engine) {
        MatteSolver* solver = nullptr;
        // Only these two engine types expose a solver here. Other engines are passed over.
        if (auto* rvm = dynamic_cast<RVMEngine*>(&engine)) {
            solver = &rvm->solver();
        } else if (auto* matAnyone = dynamic_cast<MatAnyoneEngine*>(&engine)) {
            solver = &matAnyone->solver();
        }
        if (!solver) return;
        // The request is just a flag raised under the solver's lock, so the posting thread doesn't
        // do the capture itself.
        std::lock_guard guard(solver->requestLock);
        solver->captureRequested = true;
    });
    diagnostics("[" + settings.name + "] capture background requested");
}

// Gives the pixel ceiling passed to subscribe(): 921,600 for performance, 2,073,600 for balanced
// and 33,177,600 for quality. The products are computed as int and still fit in 32 bits.
int64_t Channel::maxPixels(QualityPreset quality) {
    switch (quality) {
        case QualityPreset::performance:
            return 1280 * 720;
        case QualityPreset::balanced:
            return 1920 * 1080;
        case QualityPreset::quality:
            break;
    }
    return 7680 * 4320;
}

}  // namespace veltrin
