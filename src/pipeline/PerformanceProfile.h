#pragma once
// PerformanceProfile: the one description of the machine: installed memory, performance
// cores, GPU name and the budget of RVM model instances that follows from them. It also
// watches the system's memory pressure and heat and posts "Veltrin.performanceChanged" on
// every change, on which each channel drops back to one engine worker; while memory is short
// or the machine is hot, statusWarning() gives the text the settings panel shows.
//
// Clock and threads: the hardware figures are probed once at creation and read without a
// lock [[thread_safe]]. Pressure and heat are polled every `pollSeconds` on the profile's own
// watch queue (its clock decides when), which also posts the notification. statusWarning()
// and setMatteChannels() are [[thread_safe]]; statusWarning() translates outside the lock.
//
// Errors: none reach the caller; an unreadable probe reads as normal pressure and not hot.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/SerialQueue.h"
#include "pipeline/PerformanceProbe.h"

namespace veltrin {

class NotificationCenter;

class PerformanceProfile : public std::enable_shared_from_this<PerformanceProfile> {
public:
    using Pressure = MemoryPressure;
    static constexpr const char* changed = "Veltrin.performanceChanged";
    static constexpr double defaultPollSeconds = 1.0;

    /// The process's profile, probing this machine on first use; never freed.
    static PerformanceProfile& shared();

    /// A profile of its own (tests): probes `probe` now, then polls it on `watchQueue`.
    static std::shared_ptr<PerformanceProfile> create(std::shared_ptr<PerformanceProbe> probe,
                                                      std::shared_ptr<SerialQueue> watchQueue,
                                                      NotificationCenter& center,
                                                      double pollSeconds = defaultPollSeconds);
    ~PerformanceProfile();
    PerformanceProfile(const PerformanceProfile&) = delete;
    PerformanceProfile& operator=(const PerformanceProfile&) = delete;

    /// Physical memory in GiB.
    double ramGB() const { return m_ramGB; }
    int performanceCores() const { return m_performanceCores; }
    bool appleSilicon() const { return m_appleSilicon; }
    /// The GL renderer's name, "?" without a GPU driver.
    const std::string& gpuName() const { return m_gpuName; }
    int totalRVMBudget() const { return m_totalRVMBudget; }

    /// RVM instances the machine carries at once, from memory, performance cores and the GPU.
    static int rvmBudget(double ramGB, int performanceCores, bool appleSilicon);

    /// The translated warning while memory is short or the machine is hot, else none.
    std::optional<std::string> statusWarning() const;
    Pressure memoryPressure() const;
    bool hot() const;

    /// Set by the channel manager to the number of channels (at least 1); the caller posts
    /// `changed` when it returns true (the value changed).
    bool setMatteChannels(int channels);
    int matteChannels() const;

    /// Vietnamese keys of the warnings, looked up by statusWarning().
    static constexpr const char* memoryWarningText =
        "Hệ điều hành báo sắp thiếu RAM — đã giảm về 1 bản model mỗi kênh để không văng app.";
    static constexpr const char* memoryCriticalText =
        "Hệ điều hành báo THIẾU RAM nghiêm trọng — đã giảm về 1 bản model mỗi kênh. Bớt kênh hoặc đóng app khác.";
    static constexpr const char* hotText = "Máy đang nóng — đã giảm về 1 bản model mỗi kênh để không giật.";

private:
    PerformanceProfile(std::shared_ptr<PerformanceProbe> probe, std::shared_ptr<SerialQueue> watchQueue,
                       NotificationCenter& center);
    void startWatching(double pollSeconds);
    void poll();

    // Written once at creation, then only read.
    std::shared_ptr<PerformanceProbe> m_probe;
    std::shared_ptr<SerialQueue> m_watchQueue;
    NotificationCenter& m_center;
    double m_ramGB = 0;
    int m_performanceCores = 1;
    bool m_appleSilicon = false;
    std::string m_gpuName = "?";
    int m_totalRVMBudget = 1;
    TimerHandle m_watchTimer;

    // Guarded by m_lock.
    mutable std::mutex m_lock;
    int m_matteChannels = 1;
    Pressure m_memoryPressure = Pressure::normal;
    bool m_hot = false;
};

}  // namespace veltrin
