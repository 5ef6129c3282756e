#pragma once
// What the machine offers, read from the system: memory, the fast cores of a hybrid CPU, the
// GPU's name, the kernel's memory pressure and whether the CPU is at a thermal trip point.
//
// PerformanceProfile asks one probe for everything, so tests give it a scripted one. The
// system probe reads sysconf, /sys and /proc below roots that tests may point at a folder of
// their own; the GPU name comes from the GL renderer string of a headless EGL context when a
// GL driver can be loaded at run time.
//
// Threads: a probe is asked from one thread at a time (creation, then the watch queue).
// Errors: nothing throws; an unreadable file reads as "no value".

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin {

enum class MemoryPressure { normal, warning, critical };

std::string_view caseName(MemoryPressure pressure);

class PerformanceProbe {
public:
    virtual ~PerformanceProbe() = default;
    virtual double physicalMemoryBytes() = 0;
    /// Physical cores of the fastest kind on a CPU that has several kinds; none otherwise.
    virtual std::optional<int> performanceCores() = 0;
    virtual int activeProcessorCount() = 0;
    /// None without a GPU driver.
    virtual std::optional<std::string> gpuName() = 0;
    virtual bool appleSilicon() { return false; }
    virtual MemoryPressure memoryPressure() = 0;
    /// True while any thermal zone is at or above its first cooling trip point.
    virtual bool hot() = 0;

    /// The probe of this machine, reading the real /sys and /proc.
    static std::shared_ptr<PerformanceProbe> system();
};

class SystemPerformanceProbe final : public PerformanceProbe {
public:
    SystemPerformanceProbe(std::filesystem::path sysRoot = "/sys", std::filesystem::path procRoot = "/proc");

    double physicalMemoryBytes() override;
    std::optional<int> performanceCores() override;
    int activeProcessorCount() override;
    std::optional<std::string> gpuName() override;
    MemoryPressure memoryPressure() override;
    bool hot() override;

    /// The level for the text of /proc/pressure/memory: critical when "full avg10" is 5 or
    /// more, warning when "some avg10" is 10 or more, else normal (also for unreadable text).
    static MemoryPressure pressureFromStallText(std::string_view text);

private:
    std::filesystem::path m_sys;
    std::filesystem::path m_proc;
};

}  // namespace veltrin
