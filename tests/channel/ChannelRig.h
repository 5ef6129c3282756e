/*
 * Wires a real Channel to fakes so that a test decides what each device, engine and output does. A
 * test sets a presence, builds a channel through make() with the environment() hooks, and the
 * registry's factory then creates a RigSource that consults the rig when started. Frames enter
 * through emit(), and diagnostics and made objects collect in lists under one lock. With manual
 * threading, queued work waits until drain() or advance() runs it; with own threads, the queues
 * the rig makes are not listed for draining. Channels hold references into the rig, so it must
 * outlive them.
 */
#pragma once
// Channels on a manual clock: a private registry whose fake sources are "present" (start and
// deliver when told), "busy" (held by another program), "absent" (unplugged) or "denied" (no
// permission), as the test sets them per identifier; a fake camera probe; fake engines; the
// recording renderer; fake outputs; a private notification centre; and the channel's
// diagnostics lines with the clock time each was written at.

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/NotificationCenter.h"
#include "base/SerialQueue.h"
#include "base/Uuid.h"
#include "channel/AppState.h"
#include "channel/Channel.h"
#include "pipeline/MaskShare.h"
#include "pipeline/PipelineRig.h"
#include "pipeline/SyncClock.h"
#include "render/RecordingBackend.h"
#include "video/SharedSourceRegistry.h"
#include "video/SourceError.h"
#include "video/VideoSource.h"

namespace veltrin::test {

// Read when a source starts, so a change affects the next start and leaves a running source alone.
enum class Presence { present, busy, absent, denied };

// Declared ahead because RigSource keeps a reference to the rig, while start() needs the whole
// class and is therefore defined at the end.
class ChannelRig;

/// Starts according to its identifier's presence in the rig; delivers on the caller's thread.
class RigSource final : public VideoSource {
public:
    RigSource(SourceDescriptor descriptor, ChannelRig& rig) : VideoSource(std::move(descriptor)), m_rig(rig) {}
    ~RigSource() override { stop(); }
    bool isRunning() const override { return m_running.load(); }
    void start() override;
    void stop() override {
        // The exchange lets one caller through per run, so delivery is closed once however often
        // stop() is called, and not at all after a start that threw.
        if (!m_running.exchange(false)) return;
        closeDelivery();
    }
    void emit() {
        if (m_running.load()) deliverFrame(PixelBuffer::create(4, 4, PixelFormat::bgra), 0);
    }
    // Leaves m_running as it is: reporting a failure does not by itself stop this source.
    void fail(const SourceError& error) { deliverFailure(std::make_exception_ptr(error)); }

private:
    ChannelRig& m_rig;
    std::atomic<bool> m_running{false};
};

// Gives the same answers for every descriptor. The fields are atomic so a test can change them
// while a channel reads them on another thread.
class FakeCameraProbe final : public CameraProbe {
public:
    Authorization authorization(const SourceDescriptor&) override { return status.load(); }
    bool isPresent(const SourceDescriptor&) override { return present.load(); }
    bool isInUseByAnotherApplication(const SourceDescriptor&) override { return inUse.load(); }
    // Counts the request without changing the status; a test that wants access granted sets
    // `status` itself.
    void requestAccessIfNeeded() override { ++requests; }

    std::atomic<Authorization> status{Authorization::authorized};
    std::atomic<bool> present{true};
    std::atomic<bool> inUse{false};
    std::atomic<int> requests{0};
};

class FakeOutput final : public OutputSink {
public:
    bool isRunning() const override { return m_running.load(); }
    void start(const std::string& name) override {
        // Counted before the failure check, so `starts` is the number of attempts, including those
        // that throw and leave m_running untouched.
        ++starts;
        if (failStart.load()) throw OutputError(OutputError::Kind::createFailed, name);
        m_running = true;
    }
    std::atomic<int> starts{0};
    std::atomic<bool> failStart{false};
    void stop() override {
        m_running = false;
        // Counts calls, even when the output was not running.
        ++stops;
    }
    std::atomic<int> stops{0};
    OutputState liveState() const override {
        std::lock_guard guard(m_stateLock);
        return m_liveState;
    }
    // The reported state comes from here alone; start() and stop() do not alter it.
    void setLiveState(OutputState state) {
        std::lock_guard guard(m_stateLock);
        m_liveState = std::move(state);
    }

private:
    std::atomic<bool> m_running{false};
    mutable std::mutex m_stateLock;
    OutputState m_liveState;
};

struct LogLine {
    double time = 0;
    std::string text;
};

class ChannelRig {
public:
    explicit ChannelRig(SerialQueue::Threading threading = SerialQueue::Threading::manual) : threading(threading) {
        // Must exist before the registry, which is handed this queue.
        utility = std::make_shared<SerialQueue>("test.utility", clock, threading);
        registry = SharedSourceRegistry::create(
            {clock, utility, [this](const SourceDescriptor& descriptor, const SourceOptions&) {
                 auto source = std::make_shared<RigSource>(descriptor, *this);
                 std::lock_guard guard(m_lock);
                 // Holds a weak reference, so the rig does not prolong a source's life. A newer
                 // source for the same identifier replaces the entry.
                 m_sources[descriptor.identifier] = source;
                 // Counts creations, which lets a test tell a shared or reused source from a newly
                 // made one.
                 ++m_made[descriptor.identifier];
                 return source;
             },
             {}});
    }

    ~ChannelRig() {
        // Runs what is left on the manual slot queues while the rig's members still exist, since
        // those tasks may refer to them. The list is empty with own threads.
        for (auto& queue : slotQueues()) queue->runUntilIdle();
    }

    ChannelSettings settings(const std::optional<SourceDescriptor>& source, const std::string& name = "Cam A") {
        ChannelSettings settings;
        // A new id on each call, so two channels on the same source remain distinct.
        settings.id = Uuid::random();
        settings.name = name;
        settings.source = source;
        return settings;
    }

    Channel::Environment environment() {
        Channel::Environment e;
        e.clock = clock;
        // The registry, centre, sync clock and mask share are passed as raw pointers and the hooks
        // capture `this`; none of them keeps the rig alive.
        e.registry = registry.get();
        e.center = &center;
        e.cameraProbe = probe;
        e.hostRunning = [this] { return hostRunning.load(); };
        e.startDeviceWatcher = [] {};
        e.diagnostics = [this](const std::string& line) {
            // The mutex is not recursive, so rig code must not hold it while running anything that
            // could write a diagnostics line.
            std::lock_guard guard(m_lock);
            m_lines.push_back({clock->now(), line});
        };
        // A new backend per environment() call, so channels built by make() do not share
        // recordings.
        e.renderBackend = std::make_shared<RecordingBackend>();
        e.pipeline.clock = clock;
        e.pipeline.syncClock = &sync;
        e.pipeline.maskShare = &share;
        e.pipeline.processorCount = 2;
        e.pipeline.makeSlotQueue = [this](const std::string& label) {
            auto queue = std::make_shared<SerialQueue>(label, clock, threading);
            std::lock_guard guard(m_lock);
            // Only manual queues are listed, because drain() and the destructor run the listed
            // ones on the calling thread.
            if (threading == SerialQueue::Threading::manual) m_slotQueues.push_back(queue);
            return queue;
        };
        e.installEngines = [this](MattePipeline& pipeline, const std::optional<std::string>&) {
            // Counts attempts: a load made to fail is included, but it throws before the hook and
            // before an engine is set.
            ++engineLoads;
            if (failEngineLoad.load()) throw SourceError(SourceError::Kind::runtimeFailure, "engine");
            if (duringEngineLoad) duringEngineLoad();
            pipeline.setEngine(
                [this] {
                    auto engine = std::make_shared<FakeEngine>(clock, engineLatency);
                    // Takes the current flag, so engines made after setEnginesFail(true) fail as
                    // well as those that already existed.
                    engine->fail = enginesFail.load();
                    std::lock_guard guard(m_lock);
                    engines.push_back(engine);
                    return engine;
                },
                true);
        };
        e.makeOutput = [this](Channel::OutputRole) {
            auto output = std::make_shared<FakeOutput>();
            std::lock_guard guard(m_lock);
            // The role is ignored and only creation order is kept; output() depends on that order.
            outputs.push_back(output);
            return output;
        };
        e.queueThreading = threading;
        return e;
    }

    std::shared_ptr<Channel> make(const ChannelSettings& settings) {
        auto channel = Channel::create(settings, environment());
        std::lock_guard guard(m_lock);
        // Without this entry drain() would never run the channel's own queue, and a manual channel
        // would stay idle after start().
        if (threading == SerialQueue::Threading::manual) m_workQueues.push_back(channel->workQueue());
        return channel;
    }

    /// A channel made, started and drained.
    std::shared_ptr<Channel> started(const ChannelSettings& settings) {
        auto channel = make(settings);
        channel->start();
        drain();
        return channel;
    }

    void setPresence(const std::string& identifier, Presence presence) {
        std::lock_guard guard(m_lock);
        m_presence[identifier] = presence;
    }
    Presence presence(const std::string& identifier) {
        std::lock_guard guard(m_lock);
        const auto found = m_presence.find(identifier);
        // An identifier the test never set counts as present.
        return found == m_presence.end() ? Presence::present : found->second;
    }

    std::shared_ptr<RigSource> source(const std::string& identifier) {
        std::lock_guard guard(m_lock);
        const auto found = m_sources.find(identifier);
        // Null both when no source was made for the identifier and when the last one has been
        // released.
        return found == m_sources.end() ? nullptr : found->second.lock();
    }
    int sourcesMade(const std::string& identifier) {
        std::lock_guard guard(m_lock);
        return m_made[identifier];
    }
    /// Subscribers of the open source with this descriptor's key; -1 when it is not open.
    int subscribers(const SourceDescriptor& descriptor) {
        for (const auto& active : registry->activeSources()) {
            if (active.id == descriptor.id()) return active.count;
        }
        return -1;
    }
    void emit(const std::string& identifier) {
        // The returned pointer keeps the source alive during delivery, and m_lock is already
        // released, so code reached by the frame can call back into the rig.
        if (auto running = source(identifier)) running->emit();
    }

    /// Runs everything due now on the manual queues, until nothing is left.
    void drain() {
        // A task on one queue may post to another already passed in this round, so only a full
        // round that ran nothing ends the loop. The queue lists are copied again each round, which
        // picks up queues made meanwhile.
        for (;;) {
            size_t ran = utility->runUntilIdle();
            for (auto& queue : workQueues()) ran += queue->runUntilIdle();
            for (auto& queue : slotQueues()) ran += queue->runUntilIdle();
            if (ran == 0) return;
        }
    }
    /// drain(), `mainQueue` and the work queues of the channels `running()` lists, in turn,
    /// until all are idle (channels made by a manager run on queues the rig does not list).
    template <typename Running>
    void drainWith(SerialQueue& mainQueue, Running running) {
        for (;;) {
            drain();
            size_t ran = mainQueue.runUntilIdle();
            // running() is asked again each round, after the main queue, because tasks there may
            // have added or removed channels.
            for (auto& channel : running()) ran += channel->workQueue()->runUntilIdle();
            if (ran == 0) return;
        }
    }
    /// An application state on `mainQueue`, with the rig's utility queue as its work queue, no
    /// plug-in install and no control bus.
    std::shared_ptr<AppState> makeAppState(std::shared_ptr<SerialQueue> mainQueue) {
        AppState::Environment environment;
        // drain() does not run this queue; pass it to drainWith() or run it separately.
        environment.mainQueue = std::move(mainQueue);
        environment.workQueue = utility;
        environment.installPlugin = [] {};
        environment.listenForControl = false;
        return AppState::create(std::move(environment));
    }
    /// Moves the clock in steps of 1/16 s (exact in binary, so due times are met exactly),
    /// draining after each; `frames` names a source that delivers one frame per step.
    void advance(double seconds, const std::string& frames = {}) {
        // Rounds up to whole steps: advance(0.1) from 1000 goes to 1000.0625, then 1000.125, and
        // ends there. Zero or less takes no step and drains nothing.
        const double end = clock->now() + seconds;
        while (clock->now() < end) {
            clock->advance(step);
            // Sent after the clock moves and before the drain, so the frame and any timers now due
            // are handled in the same step.
            if (!frames.empty()) emit(frames);
            drain();
        }
    }

    std::vector<LogLine> lines() {
        std::lock_guard guard(m_lock);
        return m_lines;
    }
    /// Times of the lines containing `text` written from `since` on, relative to it.
    std::vector<double> timesOf(const std::string& text, double since = 0) {
        std::vector<double> times;
        for (const auto& line : lines()) {
            // With `since` at 1002, a line written at 1002.5 gives 0.5. The default of 0 gives
            // plain clock times, which begin at 1000.
            if (line.time >= since && line.text.find(text) != std::string::npos) times.push_back(line.time - since);
        }
        return times;
    }
    // Counts lines, so a line that contains the text twice counts once.
    size_t count(const std::string& text) { return timesOf(text).size(); }
    void clearLines() {
        std::lock_guard guard(m_lock);
        m_lines.clear();
    }

    static constexpr double step = 1.0 / 16;

    SerialQueue::Threading threading;
    // Must stay above `sync` and `share`: members are initialised in declaration order and both
    // are built from this pointer.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000);
    SyncClock sync{clock};
    MaskShare share{clock};
    NotificationCenter center;
    std::shared_ptr<SerialQueue> utility;
    std::shared_ptr<SharedSourceRegistry> registry;
    std::shared_ptr<FakeCameraProbe> probe = std::make_shared<FakeCameraProbe>();
    std::atomic<bool> hostRunning{false};
    std::atomic<int> engineLoads{0};
    std::atomic<bool> failEngineLoad{false};
    // Runs inside an engine load, before the engine is set. A plain function without a lock, so
    // assign it before other threads can load engines.
    std::function<void()> duringEngineLoad;
    // Runs before the presence is read, so the hook can still change the outcome of the very start
    // that called it.
    std::function<void()> duringSourceStart;
    std::vector<std::shared_ptr<FakeOutput>> outputs;
    std::vector<std::shared_ptr<FakeEngine>> engines;
    std::atomic<bool> enginesFail{false};
    // Read when an engine is made; changing it does not affect engines that already exist.
    double engineLatency = 0;

    /// Every engine made so far gives no mask from now on (or masks again).
    void setEnginesFail(bool fail) {
        // Set before the loop, so later engines start with the new value while the loop updates
        // the existing ones. Locks are taken in the order rig, then engine.
        enginesFail = fail;
        std::lock_guard guard(m_lock);
        for (auto& engine : engines) {
            std::lock_guard engineGuard(engine->m_lock);
            engine->fail = fail;
        }
    }
    FakeOutput& output(Channel::OutputRole role, size_t channelIndex = 0) {
        // Relies on each channel having made one output per role, in role order, before the next
        // channel made any. Channel 1 with role value 0 is then the element at outputRoleCount; an
        // index past the end throws.
        return *outputs.at(channelIndex * Channel::outputRoleCount + size_t(role));
    }

private:
    // Returns a copy so that the queues run without m_lock held; their tasks take that lock
    // themselves, for example to write diagnostics, and would otherwise deadlock.
    std::vector<std::shared_ptr<SerialQueue>> workQueues() {
        std::lock_guard guard(m_lock);
        return m_workQueues;
    }
    std::vector<std::shared_ptr<SerialQueue>> slotQueues() {
        std::lock_guard guard(m_lock);
        return m_slotQueues;
    }

    // Guards the maps and lists below, and also the additions to `outputs` and `engines`.
    std::mutex m_lock;
    std::map<std::string, Presence> m_presence;
    std::map<std::string, std::weak_ptr<RigSource>> m_sources;
    std::map<std::string, int> m_made;
    std::vector<LogLine> m_lines;
    std::vector<std::shared_ptr<SerialQueue>> m_workQueues;
    std::vector<std::shared_ptr<SerialQueue>> m_slotQueues;
};

// A refusal throws before delivery opens, so a failed source stays not running and its stop() has
// nothing to close.
inline void RigSource::start() {
    if (m_rig.duringSourceStart) m_rig.duringSourceStart();
    const auto& name = descriptor().displayName;
    switch (m_rig.presence(descriptor().identifier)) {
        case Presence::present:
            break;
        case Presence::busy:
            throw SourceError(SourceError::Kind::inUseByAnotherApp, name);
        case Presence::absent:
            // The error depends on the kind: an absent `camera` gives deviceNotFound, while an
            // absent `sender` or `shared` gives serverNotFound.
            throw SourceError(descriptor().kind == SourceKind::avfoundation ? SourceError::Kind::deviceNotFound
                                                                            : SourceError::Kind::serverNotFound,
                              name);
        case Presence::denied:
            throw SourceError(SourceError::Kind::cameraNotAuthorized, name);
    }
    // Opened before the flag is set, so an emit() on another thread that sees the source running
    // finds delivery open.
    openDelivery();
    m_running = true;
}

// Fixtures for tests: two cameras of one kind to switch between, and two sources of other kinds.
// Presence, counts and lookups in the rig go by the second field, the identifier, not by the
// display name.
inline const SourceDescriptor camera{SourceKind::avfoundation, "usb-cam-1", "USB Cam"};
inline const SourceDescriptor otherCamera{SourceKind::avfoundation, "usb-cam-2", "Side Cam"};
inline const SourceDescriptor sender{SourceKind::ndi, "STUDIO (Cam 1)", "STUDIO (Cam 1)"};
inline const SourceDescriptor shared{SourceKind::syphon, "veltrin-share", "Share"};

}  // namespace veltrin::test
