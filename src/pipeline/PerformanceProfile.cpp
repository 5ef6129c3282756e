/*
 * Reads the hardware figures in the constructor, derives the model-instance budget from them, then
 * polls memory pressure and heat on the watch queue. poll() stores both readings under m_lock and
 * posts a notification when either differs from the stored one; the getters and statusWarning()
 * read the same fields under that lock. The hardware figures need no lock because they are set
 * before any poll is queued.
 */
#include "pipeline/PerformanceProfile.h"

#include <algorithm>

#include "base/NotificationCenter.h"
#include "base/SystemLog.h"
#include "base/TextFormat.h"
#include "i18n/Localization.h"

namespace veltrin {

PerformanceProfile& PerformanceProfile::shared() {
    // Held for the whole process: the watch queue's polls reach it through a weak reference.
    static const std::shared_ptr<PerformanceProfile>* const profile = [] {
        auto queue = std::make_shared<SerialQueue>("com.ordwell.veltrin.performance");
        return new std::shared_ptr<PerformanceProfile>(
            create(PerformanceProbe::system(), std::move(queue), NotificationCenter::shared()));
    }();
    return **profile;
}

std::shared_ptr<PerformanceProfile> PerformanceProfile::create(std::shared_ptr<PerformanceProbe> probe,
                                                               std::shared_ptr<SerialQueue> watchQueue,
                                                               NotificationCenter& center, double pollSeconds) {
    // The constructor is private, so std::make_shared could not call it.
    std::shared_ptr<PerformanceProfile> profile(
        new PerformanceProfile(std::move(probe), std::move(watchQueue), center));
    // This has to follow the construction of the shared_ptr: inside the constructor
    // weak_from_this() would still be empty and no poll would ever run.
    profile->startWatching(pollSeconds);
    return profile;
}

PerformanceProfile::PerformanceProfile(std::shared_ptr<PerformanceProbe> probe,
                                       std::shared_ptr<SerialQueue> watchQueue, NotificationCenter& center)
    : m_probe(std::move(probe)), m_watchQueue(std::move(watchQueue)), m_center(center) {
    // A negative reading counts as 0 and so lands in the lowest memory tier.
    m_ramGB = std::max(0.0, m_probe->physicalMemoryBytes()) / double(1ull << 30);
    const auto cores = m_probe->performanceCores();
    // Without a usable count of fast cores, half the active processors stand in, but at least 1: 8
    // processors give 4, and 1 gives 0, raised to 1.
    m_performanceCores = cores && *cores > 0 ? *cores : std::max(1, m_probe->activeProcessorCount() / 2);
    m_appleSilicon = m_probe->appleSilicon();
    m_gpuName = m_probe->gpuName().value_or("?");
    m_totalRVMBudget = rvmBudget(m_ramGB, m_performanceCores, m_appleSilicon);
    SystemLog::write(formatText("máy %.0f GB, %d nhân P, %@ → tối đa %d bản RVM",
                                {m_ramGB, m_performanceCores, m_gpuName, m_totalRVMBudget}));
}

PerformanceProfile::~PerformanceProfile() { m_watchTimer.cancel(); }

// The limits are exclusive, so exactly 20 falls in the second tier. With 32 GB, 8 fast cores give
// 2, or 4 with appleSilicon; 4 fast cores give 2, or 3. Below 20 the core count has no effect, and
// from 40 up fewer than 6 fast cores give 3 either way.
int PerformanceProfile::rvmBudget(double ramGB, int performanceCores, bool appleSilicon) {
    const int as = appleSilicon ? 1 : 0;
    const bool many = performanceCores >= 6;
    if (ramGB < 20) return 1 + as;
    if (ramGB < 40) return many ? 2 + 2 * as : 2 + as;
    if (ramGB < 80) return many ? (appleSilicon ? 8 : 4) : 3;
    return many ? (appleSilicon ? 12 : 6) : 3;
}

void PerformanceProfile::startWatching(double pollSeconds) {
    // The queued work holds a weak reference, so polling does not keep a released profile alive.
    std::weak_ptr<PerformanceProfile> weak = weak_from_this();
    // Queues one poll right away, so the first reading does not depend on when the timer first
    // fires.
    m_watchQueue->async([weak] {
        if (auto self = weak.lock()) self->poll();
    });
    m_watchTimer = m_watchQueue->repeating(pollSeconds, [weak] {
        if (auto self = weak.lock()) self->poll();
    });
}

void PerformanceProfile::poll() {
    // The probe is asked before the lock is taken, so a slow read does not hold up the getters.
    const Pressure pressure = m_probe->memoryPressure();
    const bool hot = m_probe->hot();
    bool pressureChanged = false;
    bool hotChanged = false;
    {
        std::lock_guard lock(m_lock);
        pressureChanged = pressure != m_memoryPressure;
        hotChanged = hot != m_hot;
        m_memoryPressure = pressure;
        m_hot = hot;
    }
    if (pressureChanged) SystemLog::write("áp lực bộ nhớ → " + std::string(caseName(pressure)));
    // Posted after the lock is released: an observer that calls memoryPressure() or
    // statusWarning() here would otherwise block on m_lock. If both readings changed, one
    // notification covers them.
    if (pressureChanged || hotChanged) m_center.post(changed);
}

std::optional<std::string> PerformanceProfile::statusWarning() const {
    const char* key = nullptr;
    {
        std::lock_guard lock(m_lock);
        // Memory comes before heat, so a machine that is both short of memory and hot shows the
        // memory text.
        if (m_memoryPressure == Pressure::warning) key = memoryWarningText;
        else if (m_memoryPressure == Pressure::critical) key = memoryCriticalText;
        else if (m_hot) key = hotText;
    }
    if (!key) return std::nullopt;
    return Localization::shared().string(key);
}

PerformanceProfile::Pressure PerformanceProfile::memoryPressure() const {
    std::lock_guard lock(m_lock);
    return m_memoryPressure;
}

bool PerformanceProfile::hot() const {
    std::lock_guard lock(m_lock);
    return m_hot;
}

bool PerformanceProfile::setMatteChannels(int channels) {
    std::lock_guard lock(m_lock);
    const int value = std::max(1, channels);
    // Compared after the clamp, so asking for 0 while 1 is stored returns false.
    const bool changedValue = value != m_matteChannels;
    m_matteChannels = value;
    return changedValue;
}

int PerformanceProfile::matteChannels() const {
    std::lock_guard lock(m_lock);
    return m_matteChannels;
}

}  // namespace veltrin
