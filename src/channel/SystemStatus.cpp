/*
 * Polls keyboard access on the probe queue and publishes changes on the main queue. A refresh()
 * from another thread is moved to the main queue, where it starts one probe that ends in
 * publish(), which lets the next one start. Queued work holds m_self weakly, so it is skipped once
 * the status is destroyed.
 */
#include "channel/SystemStatus.h"

namespace veltrin {

SystemStatus& SystemStatus::shared() {
    static SystemStatus* status = new SystemStatus(Options{HIDKeyMonitor::sharedMainQueue(), nullptr, nullptr});
    return *status;
}

SystemStatus::SystemStatus(Options options)
    : m_mainQueue(std::move(options.mainQueue)),
      m_probeQueue(options.probeQueue ? std::move(options.probeQueue)
                                      : std::make_shared<SerialQueue>("com.ordwell.veltrin.systemstatus")),
      m_monitor(options.monitor ? *options.monitor : HIDKeyMonitor::shared()),
      m_self(std::make_shared<SystemStatus*>(this)) {
    // Starts from the cached access, so the first probe is announced only if it differs.
    m_hidAccess = m_monitor.access();
    refresh();
    std::weak_ptr<SystemStatus*> weak = m_self;
    m_timer = m_mainQueue->repeating(options.refreshInterval, [weak] {
        if (auto self = weak.lock()) (*self)->refresh();
    });
}

SystemStatus::~SystemStatus() {
    m_timer.cancel();
    m_self.reset();
}

void SystemStatus::watch(const std::string& device) {
    if (device.empty() || !m_watched.insert(device).second) return;
    refresh();
}

void SystemStatus::refresh() {
    std::weak_ptr<SystemStatus*> weak = m_self;
    if (!m_mainQueue->isCurrent()) {
        m_mainQueue->async([weak] {
            if (auto self = weak.lock()) (*self)->refresh();
        });
        return;
    }
    if (m_refreshing) return;
    m_refreshing = true;
    // The probe may outlive this object, so it takes the monitor's address and not this.
    HIDKeyMonitor* monitor = &m_monitor;
    // The system camera background effect does not exist here: the probe reports it off and
    // finds no watched camera with a status, so it needs no copy of the watched cameras.
    m_probeQueue->async([weak, monitor, mainQueue = m_mainQueue] {
        // Only access is filled in: the other two fields keep their defaults, which equal the
        // published ones, and so are never announced.
        Probe probe;
        probe.access = monitor->checkAccess();
        monitor->storeAccess(probe.access);
        mainQueue->async([weak, probe = std::move(probe)] {
            if (auto self = weak.lock()) (*self)->publish(probe);
        });
    });
}

void SystemStatus::publish(const Probe& probe) {
    // Cleared before the observers run, so a refresh() from one of them starts a probe instead of
    // being dropped.
    m_refreshing = false;
    if (probe.access != m_hidAccess) {
        m_hidAccess = probe.access;
        m_observers.callAll(Field::hidAccess);
    }
    if (probe.appleBackgroundEnabled != m_appleBackgroundEnabled) {
        m_appleBackgroundEnabled = probe.appleBackgroundEnabled;
        m_observers.callAll(Field::appleBackgroundEnabled);
    }
    if (probe.deviceStatuses != m_deviceStatuses) {
        m_deviceStatuses = probe.deviceStatuses;
        m_observers.callAll(Field::deviceStatuses);
    }
}

}  // namespace veltrin
