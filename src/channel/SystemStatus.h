#pragma once
// Facts about the machine that the channel settings panel shows: whether keyboards may be
// read (the HID key monitor needs it), and the system camera background effect with its
// per-camera state. That effect does not exist here: it always reads as off and no camera
// has a status. Probes run on a queue of their own; results are published on the main
// queue, each field only when it changed, so observers hear only of real changes.
//
// Lifecycle: shared() lives for the whole process; it refreshes every 2 s and when a new
// camera is watched. An instance of its own (tests) stops its timer when destroyed.
//
// Threads: refresh() is [[thread_safe]]; everything else, the published fields and the
// observers, on the main queue. One probe at a time: a refresh asked for during a probe is
// dropped. The probe writes the key monitor's cached access through its [[thread_safe]] call.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/CallbackList.h"
#include "base/SerialQueue.h"
#include "channel/HIDKeyMonitor.h"

namespace veltrin {

class SystemStatus {
public:
    struct DeviceStatus {
        bool active = false;     ///< the effect runs on the camera
        bool supported = false;  ///< the camera's format supports it
        double maxRate = 0;      ///< highest frame rate with the effect; 0 when none
        bool operator==(const DeviceStatus&) const = default;
    };

    enum class Field { hidAccess, appleBackgroundEnabled, deviceStatuses };

    struct Options {
        std::shared_ptr<SerialQueue> mainQueue;
        /// null: a queue of its own, "com.ordwell.veltrin.systemstatus"
        std::shared_ptr<SerialQueue> probeQueue;
        HIDKeyMonitor* monitor = nullptr;  ///< null: HIDKeyMonitor::shared(); must outlive the status
        double refreshInterval = 2.0;
    };

    /// On HIDKeyMonitor::sharedMainQueue().
    static SystemStatus& shared();
    explicit SystemStatus(Options options);
    ~SystemStatus();
    SystemStatus(const SystemStatus&) = delete;
    SystemStatus& operator=(const SystemStatus&) = delete;

    /// Adds a camera by its unique identifier and refreshes; empty or known ones change nothing.
    void watch(const std::string& device);
    /// Starts one probe. [[thread_safe]]: off the main queue it is passed on to it.
    void refresh();

    HIDKeyMonitor::Access hidAccess() const { return m_hidAccess; }
    bool appleBackgroundEnabled() const { return m_appleBackgroundEnabled; }
    const std::map<std::string, DeviceStatus>& deviceStatuses() const { return m_deviceStatuses; }

    /// `observer` hears which field changed, after the change.
    CallbackList<Field>::Id addObserver(std::function<void(Field)> observer) { return m_observers.add(std::move(observer)); }
    void removeObserver(CallbackList<Field>::Id id) { m_observers.remove(id); }

private:
    struct Probe {
        HIDKeyMonitor::Access access = HIDKeyMonitor::Access::unknown;
        bool appleBackgroundEnabled = false;
        std::map<std::string, DeviceStatus> deviceStatuses;
    };
    void publish(const Probe& probe);

    std::shared_ptr<SerialQueue> m_mainQueue;
    std::shared_ptr<SerialQueue> m_probeQueue;
    HIDKeyMonitor& m_monitor;
    std::shared_ptr<SystemStatus*> m_self;  ///< lets queued work see that the status is gone
    TimerHandle m_timer;
    CallbackList<Field> m_observers;

    // Main queue only.
    HIDKeyMonitor::Access m_hidAccess = HIDKeyMonitor::Access::unknown;
    bool m_appleBackgroundEnabled = false;
    std::map<std::string, DeviceStatus> m_deviceStatuses;
    std::set<std::string> m_watched;
    bool m_refreshing = false;
};

}  // namespace veltrin
