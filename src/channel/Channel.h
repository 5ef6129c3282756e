#pragma once
// One running chain of the application: a channel subscribes to one video source through the
// shared source registry, hands every frame to its own MattePipeline, composites the results
// with its own MatteRenderer and publishes the keyed picture to its outputs.
//
// The type is written in stages, one file each: lifecycle (creation, start, source switch,
// stop, destruction, the observed notifications: ChannelLifecycle.cpp), recovery (watchdog,
// reconnect with back-off, waiting for a held port or for camera permission: ChannelRecovery.cpp),
// the frame road (ChannelFrameRoad.cpp), its statistics (ChannelStatistics.cpp), engines and
// live settings updates (ChannelEngines.cpp) and outputs (ChannelOutputs.cpp).
//
// Generation: start(), switchSource() and stop() each move to a new generation under the
// lifecycle lock; the start and switch items, performStart() and the source's frame and
// failure handlers carry the generation they were made for and do nothing once it is old.
// The stop item, the watchdog, the delayed retries and the polls carry none: they test
// wantsRunning, the connected state or their own waiting flag.
//
// Recovery never stops a channel: every failure of its source becomes a state that a retry,
// a poll or a may-be-free notice leaves (reconnect after 2, 4, 8, 15, 15 ... s, or 1 s for
// NDI and frame sharing; waiting for the port with a 2 s poll; waiting for camera permission
// with a 2 s poll). All times come from the injected clock.
//
// Ownership: create() gives the only owner. The owner stops and drains the channel
// (stopAndDrain()) before it lets the last reference go. Queued items, timers, observers and
// the source's handlers hold the channel weakly; should one of them, on a source's delivery
// thread or a notification's posting thread, hold the last reference, the channel is not
// torn down there but on its own work queue.
//
// Threads
// - [[thread_safe]]: start(), switchSource(), stop(), retryNow(), startIfDisconnected(),
//   cameraPermissionGranted(), primaryMayBeFree(), settingsCopy(), isWantedRunning(),
//   generation(). They touch only lock-guarded fields and queue work.
// - The work queue ("com.ordwell.veltrin.channel." + the id) runs every lifecycle and
//   recovery item, the pipeline's results, the watchdog and every retry and poll. Fields in
//   the "work queue" group below are touched only there.
// - The source's delivery thread runs the frame handler: one generation read, then
//   receive(), which stamps and submits and never waits for the work queue or a lock held
//   across work. lastFrameTime is the one channel field it writes (atomic).
// - update() runs on the main thread: the settings under their lock, the pipeline's flag
//   under the pipeline's lock and the two output flags as atomics that the work queue hands
//   to the outputs before it publishes; everything slower is queued.
// - preview() may be read on any thread (the window's preview timer) under the preview lock.
// Lock order: the lifecycle and settings locks are held only for a copy or an assignment,
// never while another lock is taken or another component is called.

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/Clock.h"
#include "base/NotificationCenter.h"
#include "base/SerialQueue.h"
#include "base/Uuid.h"
#include "base/PixelBufferPool.h"
#include "pipeline/FrameRateEstimator.h"
#include "channel/CameraProbe.h"
#include "channel/ChannelStats.h"
#include "pipeline/MattePipeline.h"
#include "render/MatteRenderer.h"
#include "settings/ChannelSettings.h"
#include "video/OutputSink.h"
#include "video/SharedSourceRegistry.h"

namespace veltrin {

class RenderBackend;
class FrameSync;
class OutputStatusBoard;

class Channel : public std::enable_shared_from_this<Channel> {
public:
    /// Why a held capture port may be free; carried as the "trigger" of the may-be-free notice.
    enum class PortTrigger { poll, appQuit, resolumeQuit, device, manual };

    /// The eight outputs, in the order they are stopped.
    enum class OutputRole { syphon, ndi, rawSyphon, rawNDI, pairSyphon, pairNDI, cameraSyphon, cameraNDI };
    static constexpr size_t outputRoleCount = 8;

    /// Makes the output of one role; null leaves the role without an output.
    using OutputFactory = std::function<std::shared_ptr<OutputSink>(OutputRole)>;
    /// Installs the engines for a model file name in the pipeline; throws when it cannot.
    using EngineInstaller = std::function<void(MattePipeline&, const std::optional<std::string>& modelFileName)>;
    using DiagnosticsWriter = std::function<void(const std::string&)>;
    using StatsHandler = std::function<void(const ChannelStats&)>;

    /// The engines the choice may install, and what it asks of the system. Empty members
    /// take the real engines and checks.
    struct EngineChoice {
        /// The system-effect keyer (the solid-backdrop keyer with its fallback road).
        std::function<std::shared_ptr<MatteEngine>()> systemKeyer;
        /// The MatAnyone 2 model folder exists.
        std::function<bool()> matAnyoneModels;
        std::function<std::shared_ptr<MatteEngine>()> matAnyone;
        /// One of the RVM model files exists.
        std::function<bool()> rvmAvailable;
        std::function<std::shared_ptr<MatteEngine>(int slot)> rvm;
        std::function<std::shared_ptr<MatteEngine>()> composite;
    };

    /// When a published frame passed each stage of the road, on the channel's clock.
    struct RoadTimes {
        double arrival = 0;      ///< the source delivered it
        double engineStart = 0;  ///< its mask was ready less the engine's own inference time
                                 ///< (a follower, which runs no engine: when the mask came)
        double engineEnd = 0;    ///< its mask was ready
        double renderStart = 0;  ///< the work queue took the result
        double rendered = 0;     ///< the renderer composited it
        double published = 0;    ///< the outputs had it
    };

    /// What the channel runs on. Empty members take the process's services.
    struct Environment {
        std::shared_ptr<Clock> clock;                 ///< null: Clock::system()
        SharedSourceRegistry* registry = nullptr;     ///< null: SharedSourceRegistry::shared(); must outlive the channel
        NotificationCenter* center = nullptr;         ///< null: NotificationCenter::shared(); must outlive the channel
        std::shared_ptr<CameraProbe> cameraProbe;     ///< null: CameraProbe::system()
        std::function<bool()> hostRunning;            ///< null: ResolumeDetector::isRunning()
        std::function<void()> startDeviceWatcher;     ///< null: CaptureDeviceWatcher::shared().start()
        DiagnosticsWriter diagnostics;                ///< null: DiagnosticsLog::shared()
        std::shared_ptr<RenderBackend> renderBackend; ///< null: the renderer's automatic choice
        MattePipeline::Environment pipeline;
        EngineInstaller installEngines;               ///< null: the engine choice of loadEngine()
        EngineChoice engines;                         ///< what the engine choice builds and asks
        FrameSync* frameSync = nullptr;               ///< null: FrameSync::shared(); must outlive the channel
        OutputStatusBoard* statusBoard = nullptr;     ///< null: OutputStatusBoard::shared(); must outlive the channel
        OutputFactory makeOutput;                     ///< null: NDIOutput and SyphonOutput by role
        SerialQueue::Threading queueThreading = SerialQueue::Threading::ownThread;
        /// Called on the work queue after each published frame with its stage times
        /// (benchmarks measure the road with it).
        std::function<void(const RoadTimes&)> onPublished;
    };

    /// The frame road's state, for tests. Work queue only.
    struct RoadState {
        int64_t dropped = 0;
        int consecutiveMaskFailures = 0;
        float matteMixLinear = 0;
        double transitionStart = 0;
        std::optional<std::string> engineFallbackNote;
        std::array<std::optional<std::string>, outputRoleCount> runningNames;
    };

    /// The picture the window shows, and a serial that moves with every new one.
    struct Preview {
        TextureRef texture;
        uint64_t serial = 0;
    };

    /// The work-queue state, for tests and the statistics stage.
    struct RecoveryState {
        ChannelStats stats;
        std::optional<SourceDescriptor> subscribedSource;
        bool watchdogRunning = false;
        bool waitingForRelease = false;
        bool primaryPollActive = false;
        bool waitingForPermission = false;
        bool permissionPollActive = false;
        bool engineLoaded = false;
        int reconnectAttempts = 0;
    };

    struct Deleter {
        void operator()(Channel* channel) const;
    };

    static constexpr const char* captureBackgroundNotification = "Veltrin.captureBackground";
    static constexpr const char* queueLabelPrefix = "com.ordwell.veltrin.channel.";

    static constexpr double watchdogInterval = 1;
    static constexpr double silenceLimit = 3;          ///< seconds without a frame before the source is lost
    static constexpr double failureRetryDelay = 1;     ///< from a failure to the reconnect attempt
    static constexpr double networkRetryDelay = 1;     ///< NDI and frame-sharing reconnects
    static constexpr double longestBackoff = 15;
    static constexpr double dropSilence = 2;           ///< dropForReconnect closes sources silent this long
    static constexpr double pollInterval = 2;          ///< port and permission polls
    static constexpr double grantedRestartDelay = 0.3;
    static constexpr double pollRetrySpacing = 5;      ///< poll-triggered port retries at least this far apart
    static constexpr double deliveringWithin = 1;
    /// Keyed results in a row without a mask before the engine error shows.
    static constexpr int maskFailureLimit = 30;

    /// Builds a stopped channel. Throws RenderError when the renderer cannot be made.
    static std::shared_ptr<Channel> create(const ChannelSettings& settings, Environment environment);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    const Uuid& id() const { return m_id; }
    const std::shared_ptr<SerialQueue>& workQueue() const { return m_workQueue; }

    /// Set once by the owner before start(); called on the work queue.
    void setOnStats(StatsHandler handler);

    void start();
    void switchSource(bool fade);
    void stop();
    /// stop(), then waits until the work queue has run it (a manual queue: runs it). Not from
    /// the work queue itself.
    void stopAndDrain();
    /// True when the work queue is a manual one (tests), which only runs when told to.
    bool isManuallyQueued() const { return m_environment.queueThreading == SerialQueue::Threading::manual; }

    void retryNow();
    void startIfDisconnected();
    /// Camera access arrived late: restarts the channel only when it waits for permission,
    /// never one the user or a panic stopped.
    void cameraPermissionGranted();
    void primaryMayBeFree(PortTrigger trigger);

    /// Replaces the settings (the processing copy is kept) and nothing else. [[thread_safe]]
    void replaceSettings(const ChannelSettings& settings);
    /// Applies new settings to the channel: flags at once; a restart, an engine reload or
    /// the outputs as the change needs them, queued. Main thread; returns at once.
    void update(const ChannelSettings& settings);
    /// [[thread_safe]]
    Preview preview() const;
    /// Shows the unkeyed picture in the preview instead of the keyed one. [[thread_safe]]
    void setPreviewOriginal(bool original) { m_previewOriginal = original; }
    RoadState roadState() const;
    ChannelSettings settingsCopy() const;
    /// Patches the matte switch of the running copy alone (a hotkey's toggle). [[thread_safe]]
    void setMatteEnabled(bool enabled);
    bool isWantedRunning() const;
    int64_t generation() const;
    /// Work queue only (or while nothing runs it: a test between drains of a manual queue).
    RecoveryState recoveryState() const;

    /// The raw word of a trigger, and back (nothing for any other word).
    static std::string_view word(PortTrigger trigger);
    static std::optional<PortTrigger> portTrigger(std::string_view word);
    /// The registry's pixel limit for a quality preset.
    static int64_t maxPixels(QualityPreset quality);
    /// The diagnostic text of an error: its kind and payload.
    static std::string diagnosticText(const std::exception_ptr& error);

private:
    Channel(const ChannelSettings& settings, Environment environment);
    /// What needs the channel's own reference: the pipeline's results and the observers.
    void wire();
    std::string name() const;
    void diagnostics(const std::string& message) const;
    void publishStats();
    static std::string maskFailureText();

    // Lifecycle stage (work queue).
    int64_t advanceGeneration(bool wantsRunning);
    void runStart(int64_t token);
    void runSwitch(int64_t token, bool fade);
    void performStart(int64_t token);
    void performStop(bool keepOutputs);
    void captureBackground(const Notification& notification);

    // Recovery stage (work queue).
    void startWatchdog();
    void watchdogTick();
    void handleFailure(const std::exception_ptr& error);
    void attemptReconnect();
    void enterWaitingForPermission(const std::exception_ptr& error);
    void enterWaitingForPort(const std::exception_ptr& error);
    void pollPrimaryLater();
    void pollPermissionLater();
    void portRetry(PortTrigger trigger);
    void dropSubscribedSource();
    bool hostIsRunning() const;
    /// After `delay` on the work queue: start() when still wanted and not connected.
    void restartLater(double delay);
    /// Runs `body` on the work queue while the channel lives.
    void onWorkQueue(std::function<void(Channel&)> body);
    void onWorkQueueAfter(double delay, std::function<void(Channel&)> body);

    // Frame road (delivery thread, work queue).
    void receive(const PixelBufferRef& frame, double presentationTime);
    void render(const MattePipeline::Result& result);
    void pushFrameSettings(const ChannelSettings& settings);
    void draw(const PixelBufferRef& frame, const PixelBufferRef& mask, const PixelBufferRef& guide,
              const PixelBufferRef& plate, const ChannelSettings& settings);
    float advanceMatteMix(bool enabled);
    void advanceTransition(const ChannelSettings& settings);
    void publish(const TextureRef& output);
    /// Forgets the frame-rate and inference stamps of the statistics (a stop or a switch).
    void resetFrameStatistics();

    // Statistics (work queue).
    void updateStats(const PixelBuffer& frame);
    void evaluatePipelineIfDue();
    void recordInference(double milliseconds);

    // Engines and outputs (work queue).
    void loadEngine(const std::optional<std::string>& modelFileName);
    void installChoice(const std::optional<std::string>& modelFileName);
    void applyOutputs();
    void stopOutputs();
    /// What each output the settings ask for does now (work queue).
    std::vector<OutputReport> outputReports() const;
    /// Starts again, every few seconds while pictures flow, the outputs whose start failed.
    void retryFailedOutputsIfDue(double now);
    void publishPair(const TextureRef& base, const TextureRef& keyed);
    OutputSink* sink(OutputRole role) const { return m_outputs[size_t(role)].sink.get(); }

    // Set at creation, then read-only.
    const Uuid m_id;
    const Environment m_environment;
    SharedSourceRegistry& m_registry;
    NotificationCenter& m_center;
    const std::shared_ptr<CameraProbe> m_cameraProbe;
    const std::shared_ptr<SerialQueue> m_workQueue;
    std::unique_ptr<MatteRenderer> m_renderer;
    std::shared_ptr<MattePipeline> m_pipeline;
    struct Output {
        std::shared_ptr<OutputSink> sink;
        std::optional<std::string> runningName;
        /// Why the last start failed, in the interface language; nil once one succeeds.
        std::optional<std::string> startError;
    };
    std::array<Output, outputRoleCount> m_outputs;
    ObserverRegistration m_releaseObserver;
    ObserverRegistration m_performanceObserver;
    ObserverRegistration m_backgroundObserver;

    // Guarded by m_settingsLock: every reader copies the whole value.
    mutable std::mutex m_settingsLock;
    ChannelSettings m_settings;

    // Guarded by m_lifecycleLock; atomic so that readers need no lock.
    mutable std::mutex m_lifecycleLock;
    std::atomic<int64_t> m_generation{0};
    std::atomic<bool> m_wantsRunning{false};

    // Written on the delivery thread, read by the watchdog.
    std::atomic<double> m_lastFrameTime{0};
    FrameRateEstimator m_rateEstimator;  // [[thread_safe]]

    // Written by update() on the main thread; the work queue hands them to the outputs. The
    // stored "syphonFlip" is not among them: the renderer's pictures are top-down, which is
    // how frame sharing over PipeWire carries them, so a flip would stand people on their heads.
    std::atomic<bool> m_ndiUnpremultiply{false};
    std::atomic<bool> m_previewOriginal{false};

    FrameSync& m_frameSync;
    OutputStatusBoard& m_statusBoard;

    mutable std::mutex m_previewLock;
    Preview m_preview;

    // Guarded by m_maskLock (engine loads empty it).
    std::mutex m_maskLock;
    std::vector<double> m_inferenceTimestamps;

    // Set once before start().
    StatsHandler m_onStats;

    // Work queue only.
    ChannelStats m_stats;
    std::optional<SourceDescriptor> m_subscribedSource;
    bool m_engineLoaded = false;
    TimerHandle m_watchdog;
    int m_reconnectAttempts = 0;
    double m_lastPortAttempt = 0;
    bool m_waitingForRelease = false;
    bool m_primaryPollActive = false;
    bool m_waitingForPermission = false;
    bool m_permissionPollActive = false;
    float m_matteMixLinear = 0;
    double m_matteMixTime = 0;
    double m_transitionStart = 0;
    int64_t m_dropped = 0;
    RoadTimes m_drawing;  // the stages of the result being drawn
    int m_consecutiveMaskFailures = 0;
    std::optional<std::string> m_engineFallbackNote;
    std::vector<double> m_frameTimestamps;
    double m_lastStatsPublish = 0;
    double m_lastOutputRetry = 0;
    double m_lastEvaluation = 0;
    double m_lastDiagnostics = 0;
    std::unique_ptr<PixelBufferPool> m_pairPool;
};

using ChannelRef = std::shared_ptr<Channel>;

}  // namespace veltrin
