#include "pipeline/MattePipeline.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "base/Parallel.h"
#include "base/SystemLog.h"
#include "matte/InferenceLanes.h"
#include "pipeline/FrameArrival.h"
#include "pipeline/MattePipelineSlot.h"
#include "pipeline/SyncClock.h"

namespace veltrin {

namespace {
std::atomic<uint64_t> g_nextPipelineId{1};

constexpr size_t maxWaiting = 2;
constexpr size_t maxWaitingLowLatency = 1;
constexpr double followMaxAgeSeconds = 0.3;
constexpr double giveUpSeconds = 0.5;
constexpr double dueSpacingSeconds = 0.0005;
}  // namespace

std::shared_ptr<MattePipeline> MattePipeline::create(std::shared_ptr<SerialQueue> deliveryQueue) {
    return create(std::move(deliveryQueue), Environment{});
}

std::shared_ptr<MattePipeline> MattePipeline::create(std::shared_ptr<SerialQueue> deliveryQueue,
                                                     Environment environment) {
    return std::shared_ptr<MattePipeline>(new MattePipeline(std::move(deliveryQueue), std::move(environment)));
}

MattePipeline::MattePipeline(std::shared_ptr<SerialQueue> deliveryQueue, Environment environment)
    : m_id(g_nextPipelineId.fetch_add(1)),
      m_deliveryQueue(std::move(deliveryQueue)),
      m_clock(environment.clock ? std::move(environment.clock) : Clock::system()),
      m_syncClock(environment.syncClock ? *environment.syncClock : SyncClock::shared()),
      m_maskShare(environment.maskShare ? *environment.maskShare : MaskShare::shared()),
      m_makeSlotQueue(std::move(environment.makeSlotQueue)),
      m_processorCount(environment.processorCount > 0 ? environment.processorCount : usableCores()),
      m_features(std::move(environment.features)),
      m_afterCopy(std::move(environment.afterCopy)),
      m_gate(std::make_shared<Gate>()) {
    if (!m_makeSlotQueue) {
        m_makeSlotQueue = [clock = m_clock](const std::string& label) {
            return std::make_shared<SerialQueue>(label, clock);
        };
    }
    m_windowStart = m_clock->now();
    m_recentLatencies.reserve(maxRecentLatencies);
    // Each list holds at most one entry over its limit, and only until the next trim.
    m_waiting.reserve(maxWaiting + 1);
    m_follow.reserve(maxFollow + 1);
}

MattePipeline::~MattePipeline() {
    m_gate->close();
    m_syncClock.remove(m_id);
    m_maskShare.leave(m_id);
}

void MattePipeline::setOnResult(ResultHandler handler) {
    auto shared = handler ? std::make_shared<const ResultHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(m_lock);
    m_onResult = std::move(shared);
}

void MattePipeline::refreshShareKeyLocked() {
    auto key = std::make_shared<std::string>(composeShareKeyLocked());
    if (*key != *m_shareKey) m_shareKey = std::move(key);
}

std::string MattePipeline::composeShareKeyLocked() const {
    if (m_syncGroup.empty()) return {};
    std::string key;
    key.reserve(m_syncGroup.size() + m_shareModel.size() + m_ledZoneKey.size() + 16);
    key += m_syncGroup;
    key += '|';
    key += m_shareModel;
    key += "|rvm";
    if (m_coreFilter) key += "|f";
    if (m_keepAttached) key += "|k";
    key += m_ledZoneKey;
    if (m_antiFlicker) key += "|af";
    return key;
}

std::string MattePipeline::shareKey() const {
    std::lock_guard lock(m_lock);
    return *m_shareKey;
}

bool MattePipeline::isLeaderLocked(const std::string& key) {
    if (key.empty()) {
        if (m_inShareGroup) m_maskShare.resign(m_id);
        m_inShareGroup = false;
        return true;
    }
    m_inShareGroup = true;
    return m_maskShare.isLeader(m_id, key);
}

void MattePipeline::registerSinkLocked() {
    if (m_sinkSet) return;
    m_maskShare.setSink(m_id, [gate = m_gate, self = this](const MaskShare::Published& published) {
        if (const Gate::Pass pass{*gate}) self->followResult(published);
    });
    m_sinkSet = true;
}

void MattePipeline::submit(const PixelBufferRef& frame, bool wantsMatte) {
    if (!frame) return;
    const double now = m_clock->now();
    const double arrival = std::min(FrameArrival::current().value_or(now), now);
    const uint64_t serial = FrameArrival::serial().value_or(0);

    std::unique_lock lock(m_lock);
    ++m_arrived;
    static const std::string noKey;
    const std::string& key = wantsMatte ? *m_shareKey : noKey;

    if (!wantsMatte && m_inShareGroup) {
        // Passthrough asks for no matte: leave the group now so a follower takes over at once.
        m_maskShare.resign(m_id);
        m_inShareGroup = false;
        m_wasLeader = false;
    }

    if (wantsMatte && !key.empty() && !isLeaderLocked(key) && serial != 0) {
        registerSinkLocked();
        const uint64_t sequence = m_nextSequence++;
        m_pendingNodes.emplace(m_pending, sequence, arrival);
        m_follow.push_back({sequence, serial, frame, arrival});
        while (m_follow.size() > maxFollow || m_follow.front().arrival < arrival - followMaxAgeSeconds) {
            dropOldestLocked(m_follow);
        }
        drainLocked();
        return;
    }

    if (wantsMatte && !m_slots.empty()) {
        const uint64_t sequence = m_nextSequence++;
        m_pendingNodes.emplace(m_pending, sequence, arrival);
        // A frame that cannot start at once waits as a copy of its own, so that its source may
        // reuse its buffer meanwhile; a failed copy waits as it was submitted.
        const bool direct = m_activeWorkers == 1 && m_waiting.empty() && !m_slots.front()->busy;
        PixelBufferRef work = frame;
        if (!direct) {
            lock.unlock();
            if (auto copy = m_copier.copy(*frame)) work = std::move(copy);
            if (m_afterCopy) m_afterCopy();
            lock.lock();
            if (!m_pending.count(sequence)) return;  // a reset came in between
        }
        // Another source thread may have queued a later frame while this one was copied.
        const auto at = std::find_if(m_waiting.begin(), m_waiting.end(),
                                     [sequence](const Waiting& w) { return w.sequence > sequence; });
        m_waiting.insert(at, Waiting{sequence, std::move(work), arrival, serial});
        const size_t limit = m_lowLatency ? maxWaitingLowLatency : maxWaiting;
        // At most one frame over the limit: the newest was just added.
        uint64_t droppedSerial = 0;
        while (m_waiting.size() > limit) {
            droppedSerial = m_waiting.front().serial;
            dropOldestLocked(m_waiting);
        }
        dispatchLocked();
        drainLocked();
        if (droppedSerial != 0 && !m_shareKey->empty()) {
            // Followers hold that frame for this pipeline's mask: let them drop it now.
            const std::shared_ptr<const std::string> shareKey = m_shareKey;
            lock.unlock();
            announceDropped(*shareKey, droppedSerial);
            lock.lock();
        }
        if (m_activeWorkers == 1 && m_features.prefetch && !m_slots.empty()) {
            const auto waiting = std::find_if(m_waiting.begin(), m_waiting.end(),
                                              [sequence](const Waiting& w) { return w.sequence == sequence; });
            if (waiting != m_waiting.end()) {
                auto engine = m_slots.front()->engine;
                PixelBufferRef waitingFrame = waiting->frame;
                lock.unlock();
                m_features.prefetch(*engine, waitingFrame);
            }
        }
        return;
    }

    const uint64_t sequence = m_nextSequence++;
    Result result;
    result.frame = frame;
    result.arrivalTime = arrival;
    m_doneNodes.emplace(m_done, sequence, std::move(result));
    drainLocked();
}

void MattePipeline::dispatchLocked() {
    while (!m_waiting.empty()) {
        const size_t candidates = std::min(size_t(std::max(m_activeWorkers, 0)), m_slots.size());
        std::shared_ptr<Slot> chosen;
        for (size_t i = 0; i < candidates; ++i) {
            const auto& slot = m_slots[i];
            if (!slot->busy && (!chosen || slot->averageMs < chosen->averageMs)) chosen = slot;
        }
        if (!chosen) return;
        Waiting entry = std::move(m_waiting.front());
        m_waiting.erase(m_waiting.begin());
        chosen->busy = true;
        ++m_accepted;
        std::shared_ptr<const std::string> key = m_shareKey;
        const bool leader = isLeaderLocked(*key);
        const bool becameLeader = leader && !m_wasLeader;
        m_wasLeader = leader;
        // The job holds its slot: replacing the engines meanwhile cannot free the one it runs.
        auto job = [chosen, entry = std::move(entry), leader, becameLeader, key = std::move(key)] {
            runJob(chosen, entry, leader, becameLeader, *key);
        };
        static_assert(SerialQueue::Task::fitsInline<decltype(job)>, "a slot job would allocate");
        chosen->queue->async(std::move(job));
    }
}

void MattePipeline::runJob(const std::shared_ptr<Slot>& slot, const Waiting& entry, bool leader, bool becameLeader,
                           const std::string& key) {
    // Inside the gate for the whole job, so the pipeline's owner that lets it go waits here
    // for the engine run. Owning the pipeline instead would make this thread end it when
    // the owner let go meanwhile, and leave the other slots' runs going on behind the
    // owner's back.
    const Gate::Pass pass{*slot->gate};
    if (!pass) return;
    MattePipeline* const self = slot->pipeline;
    const std::shared_ptr<Clock>& clock = self->m_clock;
    const uint64_t owner = uint64_t(reinterpret_cast<uintptr_t>(self));
    const double start = clock->now();
    std::optional<MatteResult> result;
    std::optional<std::string> failure;
    // An engine is outside code: one that throws costs its frame, not the show.
    try {
        // Every slot of this pipeline takes its turn in the process's inference lanes as
        // this one channel.
        const InferenceLanes::OwnerScope lanesOwner(owner);
        if (becameLeader) slot->engine->reset();
        result = slot->engine->makeMatte(entry.frame);
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "an unknown error";
    }
    if (failure) {
        if (leader) self->announceDropped(key, entry.serial);
        self->fail(entry.sequence, *slot, *failure);
        return;
    }
    const double inference = result ? result->inferenceMilliseconds : (clock->now() - start) * 1000.0;
    if (leader && entry.serial != 0) {
        MaskShare::Published published;
        published.serial = entry.serial;
        published.arrival = entry.arrival;
        if (result) {
            published.mask = result->mask;
            published.guide = result->guide;
            published.plate = result->plate;
        }
        published.inferenceMilliseconds = inference;
        self->m_maskShare.publish(self->m_id, key, published);
    }
    self->complete(entry.sequence, *slot, entry.frame, entry.arrival, result, inference);
}

void MattePipeline::announceDropped(const std::string& key, uint64_t serial) {
    if (serial == 0 || key.empty()) return;
    MaskShare::Published dropped;
    dropped.serial = serial;
    dropped.keyed = false;
    m_maskShare.publish(m_id, key, dropped);
}

void MattePipeline::fail(uint64_t sequence, Slot& slot, const std::string& what) {
    std::string engineName;
    {
        std::lock_guard lock(m_lock);
        slot.busy = false;
        erasePendingLocked(sequence);  // the drain passes over it as dropped
        ++m_dropped;
        if (!m_engineFailing) {
            m_engineFailing = true;
            engineName = slot.engine->displayName();
        }
        dispatchLocked();
        drainLocked();
    }
    if (!engineName.empty()) {
        SystemLog::write("matte pipeline: the engine \"" + engineName + "\" failed (" + what +
                         "); its frames are dropped until it runs again");
    }
}

void MattePipeline::complete(uint64_t sequence, Slot& slot, const PixelBufferRef& frame, double arrival,
                             const std::optional<MatteResult>& result, double inference) {
    std::lock_guard lock(m_lock);
    slot.busy = false;
    m_engineFailing = false;
    slot.averageMs = slot.averageMs == 0 ? inference : 0.2 * inference + 0.8 * slot.averageMs;
    erasePendingLocked(sequence);
    m_inferenceTotal += inference;
    ++m_inferenceCount;
    if (sequence >= m_emitSequence) {
        const double latency = (m_clock->now() - arrival) * 1000.0;
        Result done;
        done.frame = frame;
        if (result) {
            done.mask = result->mask;
            done.guide = result->guide;
            done.plate = result->plate;
        }
        done.wantsMatte = true;
        done.inferenceMilliseconds = inference;
        done.latencyMilliseconds = latency;
        done.arrivalTime = arrival;
        m_doneNodes.emplace(m_done, sequence, std::move(done));
        recordLatencyLocked(latency);
    }
    dispatchLocked();
    drainLocked();
}

void MattePipeline::followResult(const MaskShare::Published& published) {
    std::lock_guard lock(m_lock);
    // A leader with several slots may finish frames out of order: only the serial names the
    // frame, and entries for frames the leader never saw age out on submission.
    const auto match = std::find_if(m_follow.begin(), m_follow.end(),
                                    [&](const Follow& f) { return f.serial == published.serial; });
    if (match == m_follow.end()) return;
    Follow entry = std::move(*match);
    m_follow.erase(match);
    erasePendingLocked(entry.sequence);
    if (!published.keyed) {
        // Dropped as the leader dropped it; the drain passes over it.
        ++m_repeated;
        ++m_dropped;
        drainLocked();
        return;
    }
    if (entry.sequence < m_emitSequence) return;
    const double latency = (m_clock->now() - entry.arrival) * 1000.0;
    Result done;
    done.frame = std::move(entry.frame);
    done.mask = published.mask;
    done.guide = published.guide;
    done.plate = published.plate;
    done.wantsMatte = true;
    done.inferenceMilliseconds = published.inferenceMilliseconds;
    done.latencyMilliseconds = latency;
    done.arrivalTime = entry.arrival;
    m_doneNodes.emplace(m_done, entry.sequence, std::move(done));
    recordLatencyLocked(latency);
    drainLocked();
}

void MattePipeline::recordLatencyLocked(double milliseconds) {
    if (m_recentLatencies.size() < maxRecentLatencies) {
        m_recentLatencies.push_back(milliseconds);
    } else {
        m_recentLatencies[m_recentFirst] = milliseconds;
        m_recentFirst = (m_recentFirst + 1) % maxRecentLatencies;
    }
}

void MattePipeline::erasePendingLocked(uint64_t sequence) { m_pendingNodes.erase(m_pending, sequence); }

template <class List>
void MattePipeline::dropOldestLocked(List& list) {
    erasePendingLocked(list.front().sequence);
    list.erase(list.begin());
    ++m_repeated;
    ++m_dropped;
}

void MattePipeline::drainLocked() {
    const double now = m_clock->now();
    while (true) {
        if (auto done = m_done.find(m_emitSequence); done != m_done.end()) {
            Result result = std::move(done->second);
            m_doneNodes.erase(m_done, done);
            ++m_emitSequence;
            deliverLocked(std::move(result));
            continue;
        }
        if (auto pending = m_pending.find(m_emitSequence); pending != m_pending.end()) {
            if (pending->second < now - giveUpSeconds && !m_done.empty()) {
                m_pendingNodes.erase(m_pending, pending);
                ++m_emitSequence;
                ++m_dropped;
                continue;
            }
            return;
        }
        if (m_emitSequence < m_nextSequence) {
            ++m_emitSequence;  // dropped earlier, and counted then
            continue;
        }
        return;
    }
}

void MattePipeline::deliverLocked(Result result) {
    if (m_deliveryBacklog >= maxDeliveryBacklog) {
        ++m_dropped;
        return;
    }
    const double delay = m_lowLatency ? 0.0 : m_syncClock.delay(m_syncGroup);
    const double due = std::max(result.arrivalTime + delay, m_lastScheduledDue + dueSpacingSeconds);
    m_lastScheduledDue = due;
    ++m_deliveryBacklog;
    const double wait = due - m_clock->now();
    std::weak_ptr<MattePipeline> weak = weak_from_this();
    auto handOver = [weak, result = std::move(result)] {
        if (auto self = weak.lock()) self->handOver(result);
    };
    static_assert(SerialQueue::Task::fitsInline<decltype(handOver)>, "a hand-over would allocate");
    // By absolute due time: a relative wait would be measured again from whenever the queue
    // reads its clock, and a stall in between would put this result behind a later one
    // queued for now. A result handed over at once was due no later than that reading.
    if (wait > dueSpacingSeconds) m_deliveryQueue->asyncAt(due, std::move(handOver));
    else m_deliveryQueue->async(std::move(handOver));
}

void MattePipeline::handOver(const Result& result) {
    std::shared_ptr<const ResultHandler> handler;
    {
        std::lock_guard lock(m_lock);
        handler = m_onResult;
    }
    if (handler && *handler) (*handler)(result);
    std::lock_guard lock(m_lock);
    --m_deliveryBacklog;
    ++m_emitted;
    m_latencyTotal += result.latencyMilliseconds;
}

bool MattePipeline::newerResultDue() const {
    std::lock_guard lock(m_lock);
    // The hand-over being made still counts in the backlog; due times only grow, so the
    // last one scheduled is the latest.
    return m_deliveryBacklog > 1 && m_lastScheduledDue <= m_clock->now() + dueSpacingSeconds;
}

void MattePipeline::reset() {
    std::lock_guard lock(m_lock);
    m_pending.clear();
    m_done.clear();
    m_waiting.clear();
    m_follow.clear();
    m_emitSequence = m_nextSequence;
    m_lastScheduledDue = 0;
    m_recentLatencies.clear();
    m_recentFirst = 0;
}

}  // namespace veltrin
