/*
 * Runs up to two helper mattes beside the RVM model for each frame and fuses what they deliver
 * into the model's mask. The constructor settles which helpers exist; later calls only test the
 * pointers and m_visionEnabled. start() puts the work on the helpers' queues and hands back
 * completions, and joinAndFuse() waits on those before it touches any result. prefetch() can begin
 * a segmentation ahead of time: it meets start() in a single slot, m_prefetched, where a newer
 * entry replaces the older one.
 */
#include "matte/RVMAssists.h"

#include <algorithm>
#include <cctype>

#include "base/Environment.h"
#include "base/SystemLog.h"
#include "base/TextFormat.h"
#include "base/UserDefaults.h"
#include "matte/Completion.h"
#include "matte/RVMEngine.h"
#include "matte/Veltrin.h"
#include "matte/VeltrinEngine.h"

namespace veltrin {

namespace {

constexpr double prefetchMaximumAge = 0.25;  // s

std::string lowercaseCopy(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which bytes from 0x80 up become where char is signed.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

/// The environment variable, else the user default, else nothing.
std::optional<std::string> setting(const std::string& variable, const std::string& defaultsKey) {
    // A variable that is set wins whatever it holds: VELTRIN_VISION_FILL=1 overrides a stored "0".
    if (auto value = Environment::value(variable)) return value;
    return UserDefaults::shared().string(defaultsKey);
}

std::string secondsAsMilliseconds(double seconds) { return formatDecimal(seconds * 1000.0, 0); }

/// Stands for the backend in the texts while none is known.
constexpr const char* neutralSegmentationName = "person segmentation";

}  // namespace

/// A segmentation job and the signal that its queue has passed it.
struct RVMAssists::Jobs::Vision {
    // `passed` tells only that the queue got beyond the job, not that the job made a mask.
    PersonAssist::JobRef job;
    Completion passed;
};

/// One own-engine run: written by the worker before it signals.
struct RVMAssists::Jobs::Veltrin {
    // `mask` and `milliseconds` are plain fields, to be read only after a wait on `finished`
    // succeeded; after a timeout the worker may still be writing them.
    Completion finished;
    PixelBufferRef mask;
    double milliseconds = 0;
};

struct RVMAssists::Prefetched {
    // Weak, so a waiting entry does not itself keep the frame alive; an expired one locks to null
    // and cannot match a real frame.
    std::weak_ptr<PixelBuffer> frame;
    int64_t serial = 0;
    std::shared_ptr<Jobs::Vision> vision;
    double started = 0;
};

RVMAssists::RVMAssists(Setup setup)
    : m_clock(setup.clock ? setup.clock : Clock::system()),
      m_waitLimit(setup.waitLimit),
      m_segmentationName(neutralSegmentationName) {
    const auto fuse = Environment::value("VELTRIN_FUSE");
    // An unset variable and a text that names no mode both end as fused.
    const auto mode = (fuse ? PersonAssist::modeFromRawValue(lowercaseCopy(*fuse)) : std::nullopt)
                          .value_or(PersonAssist::Mode::fused);
    if (mode == PersonAssist::Mode::rvm) {
        RVMEngine::report("RVM only (no " + m_segmentationName + ")");
        // Leaves m_assist, m_veltrin and the queue null, so start() hands out empty jobs and
        // joinAndFuse() returns its defaults.
        return;
    }
    PersonAssist::Options assistOptions = setup.assistOptions;
    if (!assistOptions.clock) assistOptions.clock = m_clock;
    m_assist = std::make_unique<PersonAssist>(mode, setup.segmenters, assistOptions);
    if (auto backend = m_assist->backendName(); !backend.empty()) m_segmentationName = std::move(backend);
    std::string quality = "balanced";
    if (const auto forced = PersonAssist::forcedQuality()) {
        quality = *forced == SegmentationQuality::fast ? "fast"
                  : *forced == SegmentationQuality::accurate ? "accurate" : "balanced";
    }
    RVMEngine::report(m_segmentationName + " person segmentation (" + quality + ", " + m_assist->qualityText() + " · " +
                      m_assist->hardwareNote() + ") + RVM: " + std::string(PersonAssist::rawValue(mode)));
    if (mode == PersonAssist::Mode::vision) return;
    // Only the exact text "0" switches the own engine off; an unset setting compares unequal to it
    // and leaves it on.
    if (!Veltrin::isAvailable() || setting("VELTRIN_RVMVELTRIN", RVMEngine::veltrinAssistDefaultsKey) == "0") return;

    const std::string units = setting("VELTRIN_RVMVELTRIN_UNITS", "Veltrin.rvmVeltrinUnits").value_or("ane");
    try {
        if (setup.makeVeltrin) {
            m_veltrin = setup.makeVeltrin(units);
        } else {
            VeltrinEngine::Options options;
            options.units = units;
            options.grid = Veltrin::Grid::fast;
            m_veltrin = std::make_unique<VeltrinEngine>(std::move(options));
        }
    } catch (const std::exception&) {
        // A throwing load and a factory that returns null end in the same fallback below: the
        // assist runs alone.
        m_veltrin.reset();
    }
    if (!m_veltrin) {
        RVMEngine::report("veltrin + RVM: veltrin failed to load - RVM + " + m_segmentationName + " as 1.0.4");
        return;
    }
    // Its filter would only fight the engine's own: off, and never configured by the pipeline.
    m_veltrin->phantom().configure(false, std::nullopt);
    // Made only once the engine exists, so engine and queue are both set or both null;
    // startVeltrin() and reset() rely on that and test the engine alone.
    m_veltrinQueue = std::make_unique<SerialQueue>("com.ordwell.veltrin.rvmVeltrin");
    RVMEngine::report("veltrin + RVM: fused (" + units + "); " + m_segmentationName +
                      " only fills people veltrin misses");
    // Read only after the own engine has loaded, so without it segmentation stays on. m_assist is
    // kept even when segmentation is off, because its fuse() still blends the own engine's mask.
    if (setting("VELTRIN_VISION_FILL", "Veltrin.visionFill") == "0") {
        m_visionEnabled = false;
        RVMEngine::report(m_segmentationName + " off (veltrin + RVM only)");
    }
}

RVMAssists::~RVMAssists() {
    // The queue goes while m_veltrin is still alive, since queued blocks hold a raw pointer to it.
    cancelPrefetched();
    m_veltrinQueue.reset();
}

void RVMAssists::warmUp() {
    if (m_assist) m_assist->warmUp();
}

// --- jobs ---------------------------------------------------------------------------------

std::shared_ptr<RVMAssists::Jobs::Vision> RVMAssists::startVision(const PixelBufferRef& frame) {
    // Needs m_assist; both callers test it first.
    auto vision = std::make_shared<Jobs::Vision>();
    vision->job = m_assist->start(frame);
    // The queue runs in order: this marker runs once the job has.
    m_assist->queue().async([vision] { vision->passed.set(); });
    return vision;
}

std::shared_ptr<RVMAssists::Jobs::Veltrin> RVMAssists::startVeltrin(const PixelBufferRef& frame) {
    if (!m_veltrin) return nullptr;
    auto job = std::make_shared<Jobs::Veltrin>();
    // The block shares ownership of the job and the frame, so a join that timed out can drop its
    // Jobs while the run goes on.
    m_veltrinQueue->async([job, frame, engine = m_veltrin.get(), clock = m_clock] {
        const double start = clock->now();
        auto result = engine->makeMatte(frame);
        // A run without a result leaves the mask null but still signals, so the join need not sit
        // out the whole limit.
        job->mask = result ? result->mask : nullptr;
        job->milliseconds = (clock->now() - start) * 1000.0;
        job->finished.set();
    });
    return job;
}

RVMAssists::Jobs RVMAssists::start(const PixelBufferRef& frame) {
    Jobs jobs;
    if (m_visionEnabled && m_assist) {
        jobs.vision = takePrefetched(frame);
        if (!jobs.vision) jobs.vision = startVision(frame);
    }
    jobs.veltrin = startVeltrin(frame);
    return jobs;
}

// The waits follow one another, so the worst case is twice the limit: 0.5 s at the default 0.25 s.
RVMAssists::Joined RVMAssists::joinAndFuse(const Jobs& jobs, const PixelBufferRef& mask, const PixelBufferRef& guide) {
    Joined joined;
    PixelBufferRef veltrinMask;
    if (jobs.veltrin) {
        if (jobs.veltrin->finished.waitFor(m_waitLimit)) {
            veltrinMask = jobs.veltrin->mask;
            joined.veltrinMilliseconds = jobs.veltrin->milliseconds;
        } else {
            SystemLog::write("RVM: own-engine assist gave nothing within " + secondsAsMilliseconds(m_waitLimit) +
                             " ms; the frame goes on without it");
        }
    }
    if (!m_assist) return joined;

    PixelBufferRef visionMask;
    if (jobs.vision) {
        if (jobs.vision->passed.waitFor(m_waitLimit)) {
            visionMask = jobs.vision->job->mask();
            joined.visionMilliseconds = jobs.vision->job->milliseconds();
        } else {
            // Only segmentation can be cancelled here; a late own-engine run continues to its end
            // on its queue.
            jobs.vision->job->cancel();
            SystemLog::write("RVM: person segmentation gave nothing within " + secondsAsMilliseconds(m_waitLimit) +
                             " ms; the frame goes on without it");
        }
    }
    // Taken after both waits, so the fuse figure holds no waiting time.
    const double t = m_clock->now();
    if (veltrinMask) {
        // visionMask may be null here, when segmentation is off, late or empty. With neither mask,
        // the RVM mask stays as it came.
        m_assist->fuse(mask, visionMask, veltrinMask, guide);
    } else if (visionMask) {
        m_assist->fuse(mask, visionMask, guide);
    }
    joined.fuseMilliseconds = (m_clock->now() - t) * 1000.0;
    return joined;
}

// --- prefetch -----------------------------------------------------------------------------

void RVMAssists::prefetch(const PixelBufferRef& frame) {
    if (!m_assist || !m_visionEnabled || !frame) return;
    auto vision = startVision(frame);
    // Pool buffers come back as the same object for another frame, so the buffer alone
    // does not tell frames apart: the serial, cleared when the buffer is recycled, does.
    const int64_t serial = ++m_prefetchSerial;
    // Stamped before the entry is published under the lock, so whoever takes the entry finds a
    // stamp to compare.
    frame->setAttachment(RVMEngine::prefetchSerialAttachment, serial);
    auto entry = std::make_unique<Prefetched>();
    entry->frame = frame;
    entry->serial = serial;
    entry->vision = std::move(vision);
    entry->started = m_clock->now();
    std::lock_guard guard(m_prefetchLock);
    if (m_prefetched) m_prefetched->vision->job->cancel();
    m_prefetched = std::move(entry);
}

std::shared_ptr<RVMAssists::Jobs::Vision> RVMAssists::takePrefetched(const PixelBufferRef& frame) {
    std::unique_ptr<Prefetched> entry;
    {
        std::lock_guard guard(m_prefetchLock);
        // The slot is emptied whatever the outcome below: an entry is offered to one frame and
        // then used or cancelled.
        entry = std::move(m_prefetched);
    }
    if (!entry) return nullptr;
    const auto serial = frame->attachment(RVMEngine::prefetchSerialAttachment);
    const bool sameFrame = entry->frame.lock() == frame && serial &&
                           std::holds_alternative<int64_t>(*serial) && std::get<int64_t>(*serial) == entry->serial;
    // Started at 10.00 s, a job is taken at 10.20 s but not at 10.25 s.
    if (sameFrame && m_clock->now() - entry->started < prefetchMaximumAge) return entry->vision;
    entry->vision->job->cancel();
    return nullptr;
}

void RVMAssists::cancelPrefetched() {
    std::lock_guard guard(m_prefetchLock);
    if (m_prefetched) m_prefetched->vision->job->cancel();
    m_prefetched.reset();
}

void RVMAssists::reset() {
    cancelPrefetched();
    // Queued behind runs already handed out, so those finish with the old state and later ones
    // start fresh.
    if (m_veltrin) m_veltrinQueue->async([engine = m_veltrin.get()] { engine->reset(); });
}

}  // namespace veltrin
