#pragma once
// MattePipeline: a channel's engine scheduler. The channel submits every source frame; the
// pipeline runs matte engines on its slots (each with its own serial queue), keeps at most
// two frames waiting for an idle slot (one in low-latency mode) and drops the oldest beyond
// that, lets channels with the same share key use one engine run (MaskShare), and hands the
// results back strictly in submission order on the delivery queue (the channel's work
// queue), each at its arrival time plus its sync group's output delay (SyncClock). Once a
// second evaluate() closes a statistics window and adapts the number of active workers.
//
// Sharing: a follower holds each source frame until its leader hands over that frame's mask
// or says it dropped the frame; frames are matched by their delivery serial (FrameArrival),
// never by buffer, which a pool reuses. A frame delivered without a stamp cannot be matched
// to the leader's, so the pipeline keys it itself.
//
// Lost frames: every frame that does not reach onResult is counted as dropped: waiting or
// follow entries pushed out, frames the leader dropped, stale follow entries, engine runs
// that threw, sequences given up in order (more than 0.5 s old while a later result is
// ready) and results discarded because 13 hand-overs are outstanding. `emitted` counts
// hand-overs only. An engine that throws is logged once per run of failures.
//
// Ownership: create() gives a shared pipeline; deliveries hold it weakly and do nothing once
// it is gone. Slot jobs and masks handed over by a leader never hold it: they pass its gate
// (MattePipelineSlot.h), and the destructor waits for those inside, so an engine run that
// started ends before the pipeline does and later ones do nothing. A queued or running slot
// job holds its slot (engine and queue) strongly until its queue has run it, so replacing the
// engines meanwhile is safe. Its SyncClock need and MaskShare membership are keyed by id(), a
// number never reused in the process.
//
// Memory: a steady stream of frames allocates nothing: the waiting and follow lists keep
// their room, the pending and done tables reuse their nodes, and queued jobs and hand-overs
// fit inside their queue items.
//
// Clock: arrivals, latencies, give-ups, due times and evaluation windows are on the injected
// Clock; tests drive a manual clock with manual queues.
// Threads: every public call is [[thread_safe]]. One lock guards all state; engine runs,
// copies, prefetch, onResult, engine configuration and MaskShare::publish run outside it.
// Lock order: pipeline, then MaskShare; pipeline, then SyncClock. The destructor waits for
// the slot jobs running (an engine run at most).
// Errors: setEngines() throws the factory's error (first slot, or any slot of stateless
// engines) and leaves the running slots in place; nothing else throws.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/MapNodeReserve.h"
#include "base/PixelBuffer.h"
#include "base/SerialQueue.h"
#include "matte/MatteEngine.h"
#include "matte/PhantomFilter.h"
#include "pipeline/EngineFeatures.h"
#include "pipeline/FrameCopier.h"
#include "pipeline/MaskShare.h"

namespace veltrin {

class PerformanceProfile;
class SyncClock;

class MattePipeline : public std::enable_shared_from_this<MattePipeline> {
public:
    struct Result {
        PixelBufferRef frame;
        PixelBufferRef mask;
        PixelBufferRef guide;
        bool wantsMatte = false;
        /// How long the engine run that made the mask took; for a follower, the leader's run.
        double inferenceMilliseconds = 0;
        double latencyMilliseconds = 0;  ///< arrival to completion, before the output delay
        double arrivalTime = 0;
        PixelBufferRef plate;
    };

    struct Evaluation {
        double outputFps = 0;
        double dropRate = 0;
        int workers = 1;
        double avgLatencyMs = 0;
        double avgInferenceMs = 0;
        double repeatRate = 0;
        double delayMs = 0;
        bool saturated = false;
    };

    using QueueFactory = std::function<std::shared_ptr<SerialQueue>(const std::string& label)>;

    /// What the pipeline runs on; the defaults are the process's services.
    struct Environment {
        std::shared_ptr<Clock> clock;    ///< null: Clock::system()
        SyncClock* syncClock = nullptr;  ///< null: SyncClock::shared()
        MaskShare* maskShare = nullptr;  ///< null: MaskShare::shared()
        QueueFactory makeSlotQueue;      ///< null: own-thread queues on the clock
        int processorCount = 0;          ///< 0: the CPUs of the process's affinity mask
        EngineFeatures features = EngineFeatures::standard();
        /// Called between a waiting frame's copy and the re-taken lock (tests interleave there).
        std::function<void()> afterCopy;
    };

    /// Frames a follower holds for its leader: enough for the leader's waiting frames and a
    /// run on each of its slots.
    static constexpr size_t maxFollow = 8;

    using EngineFactory = std::function<std::shared_ptr<MatteEngine>(int slot)>;
    using ResultHandler = std::function<void(const Result&)>;

    static constexpr const char* slotQueuePrefix = "com.ordwell.veltrin.matte.";
    static constexpr size_t maxRecentLatencies = 240;
    static constexpr int maxDeliveryBacklog = 13;

    static std::shared_ptr<MattePipeline> create(std::shared_ptr<SerialQueue> deliveryQueue);
    static std::shared_ptr<MattePipeline> create(std::shared_ptr<SerialQueue> deliveryQueue,
                                                 Environment environment);
    ~MattePipeline();
    MattePipeline(const MattePipeline&) = delete;
    MattePipeline& operator=(const MattePipeline&) = delete;

    /// Stable identity for SyncClock and MaskShare.
    uint64_t id() const { return m_id; }

    /// Set before the first submit; called on the delivery queue, in submission order.
    void setOnResult(ResultHandler handler);

    void setEngines(EngineFactory factory, bool stateless, int interleave);
    void setEngine(std::function<std::shared_ptr<MatteEngine>()> factory, bool stateless);

    /// One source frame, on the source's delivery thread. wantsMatte is false for passthrough.
    void submit(const PixelBufferRef& frame, bool wantsMatte);

    void reset();
    void resetEngines();
    void trimWorkers(int count);
    /// Undoes trimWorkers(): rebuilds the slots the last setEngines() built. Does nothing when
    /// nothing was trimmed.
    void restoreWorkers();
    /// trimWorkers(1) while the profile reports memory pressure or heat, else restoreWorkers().
    void followPerformance(const PerformanceProfile& profile);

    void setLowLatency(bool on);
    void setSyncGroup(const std::string& sourceKey);
    void setShareModel(const std::string& modelFileName);
    void setCoreFilter(bool on);
    void setKeepAttached(bool on);
    void setAntiFlicker(bool on);
    /// Edges are fractions of the picture; a non-finite edge disables the zone.
    void setLedZone(bool enabled, float left, float top, float right, float bottom);
    void pushPhantomConfiguration();
    void forEachEngine(const std::function<void(MatteEngine&)>& body);
    /// (coverage, captured) of the first engine with a plate solver, or none.
    std::optional<std::pair<float, float>> plateStatus();

    /// True while a later result than the one being handed over already waits on the
    /// delivery queue and is due: a live road that drops the older one shows the newer one
    /// sooner. Meant for onResult. [[thread_safe]]
    bool newerResultDue() const;

    int activeWorkers() const;
    int slotCount() const;
    std::string shareKey() const;

    Evaluation evaluate();

    struct Slot;
    class Gate;

private:
    struct Waiting {
        uint64_t sequence = 0;
        PixelBufferRef frame;
        double arrival = 0;
        uint64_t serial = 0;  ///< the delivery serial; 0 when the frame came without a stamp
    };
    struct Follow {
        uint64_t sequence = 0;
        uint64_t serial = 0;
        PixelBufferRef frame;
        double arrival = 0;
    };

    MattePipeline(std::shared_ptr<SerialQueue> deliveryQueue, Environment environment);

    std::string composeShareKeyLocked() const;
    /// Recomposes the share key after one of its parts changed; the key is shared with the
    /// queued jobs, so a steady stream of frames copies no text.
    void refreshShareKeyLocked();
    bool isLeaderLocked(const std::string& key);
    void registerSinkLocked();
    void dispatchLocked();
    void drainLocked();
    void deliverLocked(Result result);
    void handOver(const Result& result);
    void recordLatencyLocked(double milliseconds);
    /// Forgets a sequence that waits, runs or waits for a shared mask.
    void erasePendingLocked(uint64_t sequence);
    /// Gives up the oldest entry of the waiting or follow list: it counts as repeated and dropped.
    template <class List>
    void dropOldestLocked(List& list);
    /// Tells the followers of `key` that the frame of `serial` will not be keyed.
    void announceDropped(const std::string& key, uint64_t serial);
    static void runJob(const std::shared_ptr<Slot>& slot, const Waiting& entry, bool leader, bool becameLeader,
                       const std::string& key);
    void complete(uint64_t sequence, Slot& slot, const PixelBufferRef& frame, double arrival,
                  const std::optional<MatteResult>& result, double inference);
    /// A run that threw: the frame is dropped.
    void fail(uint64_t sequence, Slot& slot, const std::string& what);
    void followResult(const MaskShare::Published& published);
    std::vector<std::shared_ptr<MatteEngine>> enginesCopy() const;

    // Fixed at creation.
    const uint64_t m_id;
    std::shared_ptr<SerialQueue> m_deliveryQueue;
    std::shared_ptr<Clock> m_clock;
    SyncClock& m_syncClock;
    MaskShare& m_maskShare;
    QueueFactory m_makeSlotQueue;
    int m_processorCount;
    EngineFeatures m_features;
    std::function<void()> m_afterCopy;
    FrameCopier m_copier;
    const std::shared_ptr<Gate> m_gate;

    // Guarded by m_lock.
    mutable std::mutex m_lock;
    std::shared_ptr<const ResultHandler> m_onResult;
    std::vector<std::shared_ptr<Slot>> m_slots;
    int m_activeWorkers = 1;
    int m_effectiveCap = 1;
    int m_maxWorkers = 1;
    bool m_roundRobin = false;
    uint64_t m_nextSequence = 0;
    uint64_t m_emitSequence = 0;
    using PendingMap = std::map<uint64_t, double>;
    using DoneMap = std::map<uint64_t, Result>;
    PendingMap m_pending;
    DoneMap m_done;
    // More than a handful of entries means a stalled engine; those nodes need not be kept.
    MapNodeReserve<PendingMap> m_pendingNodes{16};
    MapNodeReserve<DoneMap> m_doneNodes{16};
    int m_deliveryBacklog = 0;
    double m_windowStart = 0;
    int m_arrived = 0;
    int m_accepted = 0;
    int m_dropped = 0;
    int m_emitted = 0;
    double m_latencyTotal = 0;
    double m_inferenceTotal = 0;
    int m_inferenceCount = 0;
    bool m_probing = false;
    double m_throughputBeforeProbe = 0;
    int m_repeated = 0;
    std::vector<Waiting> m_waiting;  // oldest first; room reserved at creation
    std::vector<Follow> m_follow;
    bool m_sinkSet = false;
    bool m_inShareGroup = false;
    bool m_coreFilter = true;
    bool m_keepAttached = false;
    std::string m_ledZoneKey;
    bool m_antiFlicker = true;
    std::optional<PhantomFilter::Zone> m_phantomZone;
    bool m_phantomPushed = false;
    bool m_wasLeader = false;
    bool m_lowLatency = false;
    std::string m_syncGroup;
    std::string m_shareModel;
    std::shared_ptr<const std::string> m_shareKey = std::make_shared<const std::string>();
    double m_lastScheduledDue = 0;
    std::vector<double> m_recentLatencies;  // ring of maxRecentLatencies, oldest at m_recentFirst
    size_t m_recentFirst = 0;
    // What the last setEngines() built, so a trim can be undone.
    EngineFactory m_factory;
    bool m_stateless = false;
    int m_interleave = 1;
    bool m_trimmed = false;
    bool m_engineFailing = false;  // the last run threw; the next throw is not logged again
};

}  // namespace veltrin
