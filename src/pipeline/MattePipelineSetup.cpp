// MattePipeline: building and trimming the slots, and the settings the channel hands in.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/SystemLog.h"
#include "matte/MatteSolver.h"
#include "pipeline/MattePipeline.h"
#include "pipeline/MattePipelineSlot.h"
#include "pipeline/PerformanceProfile.h"

namespace veltrin {

// Builds every slot before taking `m_lock`, so a throwing factory leaves the present slots and
// settings as they were. An empty factory clears the slots but still sets the worker counts to 1.
void MattePipeline::setEngines(EngineFactory factory, bool stateless, int interleave) {
    std::vector<std::shared_ptr<Slot>> built;
    if (factory) {
        // Stateless sets scale with the processors: 4 give 2 slots, 16 give 4, and 32 stop at 6.
        // Stateful sets use `interleave`, with at least one slot.
        const int count = stateless ? (m_processorCount < 8 ? 2 : std::min(m_processorCount / 4, 6))
                                    : std::max(1, interleave);
        for (int i = 0; i < count; ++i) {
            std::shared_ptr<MatteEngine> engine;
            try {
                engine = factory(i);
                if (!engine) throw std::runtime_error("the engine factory gave no engine");
            } catch (...) {
                // The first engine, or any of a stateless set, is needed; later stateful
                // slots are extras.
                if (i == 0 || stateless) throw;
                // The failed index is skipped, so `built` stays dense while queue names keep the
                // factory's index. The worker counts below follow the slots actually built.
                continue;
            }
            auto slot = std::make_shared<Slot>();
            slot->engine = std::move(engine);
            slot->queue = m_makeSlotQueue(slotQueuePrefix + std::to_string(i));
            slot->pipeline = this;
            slot->gate = m_gate;
            built.push_back(std::move(slot));
        }
    }
    const int n = factory ? int(built.size()) : 1;
    std::lock_guard lock(m_lock);
    m_slots = std::move(built);
    // The new engines have not been given the phantom settings yet. Clearing this makes the next
    // setAntiFlicker() or setLedZone() push them even when its value is unchanged.
    m_phantomPushed = false;
    m_maxWorkers = m_effectiveCap = n;
    m_roundRobin = !stateless && n >= 2;
    // A stateless set starts with two workers and evaluate() may probe upwards to `n`; a stateful
    // set uses all its slots in turn from the start.
    m_activeWorkers = n < 2 ? 1 : (stateless ? 2 : n);
    m_probing = false;
    // Kept so that restoreWorkers() can build the same set again after a trim.
    m_factory = std::move(factory);
    m_stateless = stateless;
    m_interleave = interleave;
    m_trimmed = false;
}

void MattePipeline::setEngine(std::function<std::shared_ptr<MatteEngine>()> factory, bool stateless) {
    EngineFactory indexed;
    // An empty factory must stay empty here: wrapped in a lambda it would look usable to
    // setEngines() and fail when called.
    if (factory) indexed = [factory = std::move(factory)](int) { return factory(); };
    setEngines(std::move(indexed), stateless, 1);
}

// Keeps the first slots and drops the rest, never going below one worker. A dropped slot lives on
// while a queued job still holds it. `m_trimmed` is set only when slots were really removed, since
// that flag is what lets restoreWorkers() rebuild.
void MattePipeline::trimWorkers(int count) {
    const int keep = std::max(1, count);
    std::lock_guard lock(m_lock);
    if (int(m_slots.size()) > keep) {
        m_slots.resize(size_t(keep));
        m_trimmed = true;
    }
    m_maxWorkers = keep;
    // The cap and the active count can only go down here, so a limit found by an earlier probe is
    // not lifted by a trim.
    m_effectiveCap = std::min(m_effectiveCap, keep);
    m_activeWorkers = std::min(m_activeWorkers, keep);
    m_roundRobin = m_roundRobin && keep > 1;
}

// Does nothing unless a trim removed slots. Otherwise it rebuilds the whole set, including the
// slots that were kept, so the engines are new ones. The settings are copied out first because
// setEngines() takes `m_lock` itself.
void MattePipeline::restoreWorkers() {
    EngineFactory factory;
    bool stateless = false;
    int interleave = 1;
    {
        std::lock_guard lock(m_lock);
        if (!m_trimmed || !m_factory) return;
        factory = m_factory;
        stateless = m_stateless;
        interleave = m_interleave;
    }
    // When building fails, setEngines() has not yet touched any member: the trimmed slots keep
    // working and `m_trimmed` stays set, so a later call tries again.
    try {
        setEngines(std::move(factory), stateless, interleave);
    } catch (const std::exception& error) {
        SystemLog::write(std::string("không dựng lại được các slot engine: ") + error.what());
    } catch (...) {
        SystemLog::write("không dựng lại được các slot engine");
    }
}

// Can be called repeatedly with the same state: trimming a single slot removes nothing, and
// restoring returns early when nothing was trimmed.
void MattePipeline::followPerformance(const PerformanceProfile& profile) {
    if (profile.memoryPressure() != MemoryPressure::normal || profile.hot()) trimWorkers(1);
    else restoreWorkers();
}

void MattePipeline::resetEngines() {
    std::vector<std::shared_ptr<Slot>> slots;
    {
        std::lock_guard lock(m_lock);
        slots = m_slots;
    }
    for (const auto& slot : slots) {
        // The reset goes through the slot's own serial queue, so it does not run in the middle of
        // another job there. The job holds the slot, and the gate skips the reset once the
        // pipeline has closed. This method returns without waiting for the resets.
        slot->queue->async([slot] {
            if (const Gate::Pass pass{*slot->gate}) slot->engine->reset();
        });
    }
}

// The copies share ownership, so callers can work on the engines without `m_lock` even if
// setEngines() or trimWorkers() replaces the slots meanwhile.
std::vector<std::shared_ptr<MatteEngine>> MattePipeline::enginesCopy() const {
    std::lock_guard lock(m_lock);
    std::vector<std::shared_ptr<MatteEngine>> engines;
    engines.reserve(m_slots.size());
    for (const auto& slot : m_slots) engines.push_back(slot->engine);
    return engines;
}

// Runs `body` on the calling thread, not on the slots' queues, and without holding `m_lock`.
void MattePipeline::forEachEngine(const std::function<void(MatteEngine&)>& body) {
    for (const auto& engine : enginesCopy()) body(*engine);
}

int MattePipeline::activeWorkers() const {
    std::lock_guard lock(m_lock);
    return m_activeWorkers;
}

int MattePipeline::slotCount() const {
    std::lock_guard lock(m_lock);
    return int(m_slots.size());
}

void MattePipeline::setLowLatency(bool on) {
    std::lock_guard lock(m_lock);
    m_lowLatency = on;
}

void MattePipeline::setSyncGroup(const std::string& sourceKey) {
    std::lock_guard lock(m_lock);
    // An unchanged value returns before the share key is refreshed; the setters below do the same.
    // refreshShareKeyLocked() is called with `m_lock` held.
    if (m_syncGroup == sourceKey) return;
    m_syncGroup = sourceKey;
    refreshShareKeyLocked();
}

void MattePipeline::setShareModel(const std::string& modelFileName) {
    std::lock_guard lock(m_lock);
    if (m_shareModel == modelFileName) return;
    m_shareModel = modelFileName;
    refreshShareKeyLocked();
}

void MattePipeline::setCoreFilter(bool on) {
    std::lock_guard lock(m_lock);
    if (m_coreFilter == on) return;
    m_coreFilter = on;
    refreshShareKeyLocked();
}

void MattePipeline::setKeepAttached(bool on) {
    std::lock_guard lock(m_lock);
    if (m_keepAttached == on) return;
    m_keepAttached = on;
    refreshShareKeyLocked();
}

void MattePipeline::setAntiFlicker(bool on) {
    bool push = false;
    {
        std::lock_guard lock(m_lock);
        // Decided under the lock but acted on after it, because pushPhantomConfiguration() locks
        // `m_lock` again. Engines that have not had the settings get them even when `on` is
        // unchanged.
        push = on != m_antiFlicker || !m_phantomPushed;
        if (on != m_antiFlicker) {
            m_antiFlicker = on;
            refreshShareKeyLocked();
        }
    }
    if (push) pushPhantomConfiguration();
}

namespace {
// Edges in thousandths, truncated; far-out values are clamped first so the conversion is defined.
long long thousandths(float edge) { return (long long)(std::clamp(edge, -1e6f, 1e6f) * 1000.0f); }
}  // namespace

// A zone with any non-finite edge counts as no zone, even when enabled.
void MattePipeline::setLedZone(bool enabled, float left, float top, float right, float bottom) {
    const bool finite = std::isfinite(left) && std::isfinite(top) && std::isfinite(right) && std::isfinite(bottom);
    // Stored edges may come from a hand-edited file: nothing downstream sees one outside the
    // picture or out of order.
    if (finite) {
        const PhantomFilter::Zone clamped = PhantomFilter::Zone{left, top, right, bottom}.clamped();
        left = clamped.left;
        top = clamped.top;
        right = clamped.right;
        bottom = clamped.bottom;
    }
    std::optional<PhantomFilter::Zone> zone;
    if (enabled && finite) zone = PhantomFilter::Zone{left, top, right, bottom};
    bool push = false;
    {
        std::lock_guard lock(m_lock);
        if (zone != m_phantomZone || m_ledZoneKey.empty() != !zone) {
            // Edges 0.25, 0, 0.75 and 1 give "|led250,0,750,1000". A change smaller than a
            // thousandth can leave the key the same, yet the exact zone is still pushed to the
            // filters.
            m_ledZoneKey = zone ? "|led" + std::to_string(thousandths(left)) + "," + std::to_string(thousandths(top)) +
                                      "," + std::to_string(thousandths(right)) + "," +
                                      std::to_string(thousandths(bottom))
                                : std::string();
            refreshShareKeyLocked();
        }
        // Must be worked out before the next line overwrites the old zone, or a change would go
        // unnoticed.
        push = zone != m_phantomZone || !m_phantomPushed;
        m_phantomZone = zone;
    }
    // Finite edges reach the solvers even when the zone is disabled. This runs after `m_lock` is
    // released, so the solver's own lock is never taken inside it here.
    if (finite && m_features.ledZoneSolver) {
        for (const auto& engine : enginesCopy()) {
            if (MatteSolver* solver = m_features.ledZoneSolver(*engine)) {
                std::lock_guard lock(solver->requestLock);
                solver->ledZone = MatteSolver::LedZone{left, top, right, bottom};
                // The zone reaches the false-blob filters through the phantom configuration.
                solver->ledZoneEnabled = false;
            }
        }
    }
    if (push) pushPhantomConfiguration();
}

void MattePipeline::pushPhantomConfiguration() {
    bool antiFlicker = true;
    std::optional<PhantomFilter::Zone> zone;
    {
        std::lock_guard lock(m_lock);
        antiFlicker = m_antiFlicker;
        zone = m_phantomZone;
        // Set together with the snapshot, before the engines are visited. If setEngines() swaps
        // slots during the push, it clears the flag afterwards and the next setter pushes again.
        m_phantomPushed = true;
    }
    if (!m_features.phantom) return;
    for (const auto& engine : enginesCopy()) {
        if (PhantomFilter* filter = m_features.phantom(*engine)) filter->configure(antiFlicker, zone);
    }
}

// Reports the first engine that has a plate solver, reading coverage and trust under one hold of
// its lock. Gives nothing when the feature is absent or no engine has such a solver.
std::optional<std::pair<float, float>> MattePipeline::plateStatus() {
    if (!m_features.plateSolver) return std::nullopt;
    for (const auto& engine : enginesCopy()) {
        if (MatteSolver* solver = m_features.plateSolver(*engine)) {
            std::lock_guard lock(solver->requestLock);
            return std::pair{solver->coverageValue, solver->trustedValue};
        }
    }
    return std::nullopt;
}

}  // namespace veltrin
