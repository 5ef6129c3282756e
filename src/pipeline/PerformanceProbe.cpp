/*
 * Answers questions about the machine: memory, cores, GPU name, memory pressure and heat. Most
 * answers come from small text files under the sysfs and procfs roots, through shared helpers that
 * turn an unreadable file into an empty result; the rest come from sysconf and from an EGL library
 * loaded on demand. Each query reads afresh, with nothing cached here between calls. When a source
 * is missing, a query falls back to a neutral answer such as no value, normal pressure or not hot,
 * so callers need no error handling for it.
 */
#include "pipeline/PerformanceProbe.h"

#include <dlfcn.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "base/FileIO.h"

namespace veltrin {

namespace fs = std::filesystem;

std::string_view caseName(MemoryPressure pressure) {
    switch (pressure) {
        case MemoryPressure::normal: return "normal";
        case MemoryPressure::warning: return "warning";
        case MemoryPressure::critical: return "critical";
    }
    // Reached only by a value outside the three cases, for instance one cast from an integer.
    return "normal";
}

namespace {

// Leading blanks are skipped by hand because std::from_chars does not do it. Text after the number
// is ignored, so "45000\n" gives 45000; an empty file, a non-number or an overflowing value gives
// nothing.
std::optional<long long> readInteger(const fs::path& path) {
    const auto text = readFile(path);
    if (!text) return std::nullopt;
    long long value = 0;
    const char* begin = text->data();
    while (begin < text->data() + text->size() && (*begin == ' ' || *begin == '\n')) ++begin;
    const auto [end, ec] = std::from_chars(begin, text->data() + text->size(), value);
    if (ec != std::errc() || end == begin) return std::nullopt;
    return value;
}

// A missing file and a blank one both give an empty word, which hot() takes as the end of a zone's
// trip points.
std::string readWord(const fs::path& path) {
    const auto text = readFile(path);
    if (!text) return {};
    std::istringstream in(*text);
    std::string word;
    in >> word;
    return word;
}

// "0-3,8,10-11" → {0,1,2,3,8,10,11}; malformed parts are skipped.
std::vector<int> parseCpuList(const std::string& text) {
    std::vector<int> cpus;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        int first = 0, last = 0;
        const char* b = part.data();
        const char* e = b + part.size();
        auto r = std::from_chars(b, e, first);
        if (r.ec != std::errc()) continue;
        // A lone number is treated as a range of one, so "8" passes through the same loop as
        // "0-3".
        last = first;
        if (r.ptr < e && *r.ptr == '-') {
            auto r2 = std::from_chars(r.ptr + 1, e, last);
            if (r2.ec != std::errc()) continue;
        }
        // A reversed range such as "5-3" adds nothing, and the 4096 limit keeps a corrupt upper
        // bound from filling memory.
        for (int cpu = first; cpu <= last && cpu - first < 4096; ++cpu) cpus.push_back(cpu);
    }
    return cpus;
}

// Physical cores (package, core) among the logical CPUs given.
int physicalCores(const fs::path& cpuRoot, const std::vector<int>& cpus) {
    // Hardware threads of one core share the same pair and collapse in the set: CPUs 0 and 1, both
    // in package 0 and core 0, count once. Without a readable `core_id`, the CPU's own number is
    // used and it counts as a separate core.
    std::set<std::pair<long long, long long>> cores;
    for (int cpu : cpus) {
        const fs::path topology = cpuRoot / ("cpu" + std::to_string(cpu)) / "topology";
        const auto package = readInteger(topology / "physical_package_id").value_or(0);
        const auto core = readInteger(topology / "core_id").value_or(cpu);
        cores.insert({package, core});
    }
    return int(cores.size());
}

// Mesa and the other GL drivers are loaded at run time, so a machine without them (or a build
// without their headers) still starts; the few EGL entry points are declared here by hand.
std::optional<std::string> glRendererName() {
#if defined(__SANITIZE_ADDRESS__)
    // Mesa keeps a few blocks from eglInitialize past eglTerminate, after its driver is gone;
    // they are the driver's, not ours, so the leak checker is told to pass over them.
    __lsan::ScopedDisabler driverAllocations;
#endif
    using Display = void*;
    using Config = void*;
    using Context = void*;
    using GetProc = void* (*)(const char*);
    void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!egl) return std::nullopt;
    const auto getProc = reinterpret_cast<GetProc>(dlsym(egl, "eglGetProcAddress"));
    // Looks in the library first, then asks eglGetProcAddress, which can supply functions that
    // libEGL does not export itself, such as glGetString.
    auto bind = [&](const char* name) {
        void* f = dlsym(egl, name);
        return f ? f : (getProc ? getProc(name) : nullptr);
    };
    const auto getPlatformDisplay =
        reinterpret_cast<Display (*)(uint32_t, void*, const intptr_t*)>(bind("eglGetPlatformDisplay"));
    const auto getDisplay = reinterpret_cast<Display (*)(void*)>(bind("eglGetDisplay"));
    const auto initialize = reinterpret_cast<uint32_t (*)(Display, int32_t*, int32_t*)>(bind("eglInitialize"));
    const auto bindApi = reinterpret_cast<uint32_t (*)(uint32_t)>(bind("eglBindAPI"));
    const auto chooseConfig =
        reinterpret_cast<uint32_t (*)(Display, const int32_t*, Config*, int32_t, int32_t*)>(bind("eglChooseConfig"));
    const auto createContext =
        reinterpret_cast<Context (*)(Display, Config, Context, const int32_t*)>(bind("eglCreateContext"));
    const auto makeCurrent = reinterpret_cast<uint32_t (*)(Display, void*, void*, Context)>(bind("eglMakeCurrent"));
    const auto destroyContext = reinterpret_cast<uint32_t (*)(Display, Context)>(bind("eglDestroyContext"));
    const auto terminate = reinterpret_cast<uint32_t (*)(Display)>(bind("eglTerminate"));
    const auto getString = reinterpret_cast<const unsigned char* (*)(uint32_t)>(bind("glGetString"));
    std::optional<std::string> name;
    // The two display getters are left out of this test because either one is enough.
    if (initialize && bindApi && chooseConfig && createContext && makeCurrent && destroyContext && terminate &&
        getString) {
        constexpr uint32_t platformSurfaceless = 0x31DD;
        // The surfaceless platform needs no window system, so the name can be read without a
        // desktop session. The default display is only the second choice.
        Display display = getPlatformDisplay ? getPlatformDisplay(platformSurfaceless, nullptr, nullptr) : nullptr;
        if (!display && getDisplay) display = getDisplay(nullptr);
        int32_t major = 0, minor = 0;
        if (display && initialize(display, &major, &minor)) {
            constexpr int32_t renderableType = 0x3040, openGLBit = 0x0008, surfaceType = 0x3033, none = 0x3038;
            // A surface type mask of 0 asks for no window or pbuffer support, since the context is
            // later made current without a surface.
            const int32_t attributes[] = {renderableType, openGLBit, surfaceType, 0, none};
            Config config = nullptr;
            int32_t count = 0;
            constexpr uint32_t openGLApi = 0x30A2;
            if (bindApi(openGLApi) && chooseConfig(display, attributes, &config, 1, &count) && count > 0) {
                if (Context context = createContext(display, config, nullptr, nullptr)) {
                    if (makeCurrent(display, nullptr, nullptr, context)) {
                        constexpr uint32_t glRenderer = 0x1F01;
                        if (const unsigned char* text = getString(glRenderer)) {
                            // Copied at once, because the text belongs to the driver and the
                            // context and display are torn down below.
                            name = std::string(reinterpret_cast<const char*>(text));
                        }
                        // Released first, since EGL puts off destroying a context for as long as
                        // it is current.
                        makeCurrent(display, nullptr, nullptr, nullptr);
                    }
                    destroyContext(display, context);
                }
            }
            terminate(display);
        }
    }
    // The driver stays loaded: unloading Mesa while its threads wind down is not safe.
    if (name && name->empty()) name.reset();
    return name;
}

}  // namespace

std::shared_ptr<PerformanceProbe> PerformanceProbe::system() { return std::make_shared<SystemPerformanceProbe>(); }

// File-based queries go through these roots, so another directory tree can take the place of the
// live one. The sysconf and EGL queries are not affected.
SystemPerformanceProbe::SystemPerformanceProbe(fs::path sysRoot, fs::path procRoot)
    : m_sys(std::move(sysRoot)), m_proc(std::move(procRoot)) {}

// Returns 0 when the size is unknown. Both factors become doubles before multiplying, so a narrow
// `long` cannot overflow.
double SystemPerformanceProbe::physicalMemoryBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return double(pages) * double(pageSize);
}

std::optional<int> SystemPerformanceProbe::performanceCores() {
    const fs::path cpuRoot = m_sys / "devices/system/cpu";
    // A hybrid x86 CPU lists its performance cores as a PMU of their own.
    if (const auto list = readFile(m_sys / "devices/cpu_core/cpus")) {
        const int cores = physicalCores(cpuRoot, parseCpuList(*list));
        if (cores > 0) return cores;
    }
    // Elsewhere (big.LITTLE) cores of different kinds report different capacities.
    const auto online = readFile(cpuRoot / "online");
    if (!online) return std::nullopt;
    std::map<long long, std::vector<int>> byCapacity;
    for (int cpu : parseCpuList(*online)) {
        const auto capacity = readInteger(cpuRoot / ("cpu" + std::to_string(cpu)) / "cpu_capacity");
        // One CPU without a capacity makes the comparison incomplete, so no count is given rather
        // than a partial one.
        if (!capacity) return std::nullopt;
        byCapacity[*capacity].push_back(cpu);
    }
    // The map is ordered by capacity, so its last entry holds the strongest cores. Capacity 446
    // for CPUs 0-3 and 1024 for CPUs 4-7 gives the cores behind 4-7. A single capacity means there
    // is no separate performance group.
    if (byCapacity.size() < 2) return std::nullopt;
    const int cores = physicalCores(cpuRoot, byCapacity.rbegin()->second);
    return cores > 0 ? std::optional<int>(cores) : std::nullopt;
}

int SystemPerformanceProbe::activeProcessorCount() {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? int(count) : 1;
}

std::optional<std::string> SystemPerformanceProbe::gpuName() { return glRendererName(); }

// Reads the ten-second averages from the kernel's pressure stall text. "some avg10=12.50" with
// "full avg10=1.00" gives warning; a full value of 5 or more gives critical whatever `some` says,
// which is why it is tested first. Missing or malformed fields count as 0.
MemoryPressure SystemPerformanceProbe::pressureFromStallText(std::string_view text) {
    double some = 0, full = 0;
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, field;
        words >> kind;
        while (words >> field) {
            if (field.rfind("avg10=", 0) != 0) continue;
            double value = 0;
            const char* b = field.data() + 6;
            const auto [end, ec] = std::from_chars(b, field.data() + field.size(), value);
            // Written as a negated comparison so that NaN, which std::from_chars accepts, is
            // rejected along with negative numbers.
            if (ec != std::errc() || end == b || !(value >= 0)) continue;
            if (kind == "some") some = value;
            if (kind == "full") full = value;
        }
    }
    if (full >= 5.0) return MemoryPressure::critical;
    if (some >= 10.0) return MemoryPressure::warning;
    return MemoryPressure::normal;
}

MemoryPressure SystemPerformanceProbe::memoryPressure() {
    const auto text = readFile(m_proc / "pressure/memory");
    // A kernel without pressure stall information has no such file and reads as normal.
    return text ? pressureFromStallText(*text) : MemoryPressure::normal;
}

// True as soon as one thermal zone reaches its lowest passive, hot or critical trip point. With
// trips at 85000 and 95000, a reading of 86000 is hot; both sides are in thousandths of a degree
// Celsius. Zones without a readable temperature or a usable trip are passed over.
bool SystemPerformanceProbe::hot() {
    std::error_code ec;
    const fs::path root = m_sys / "class/thermal";
    // The error-code overloads make a missing or failing directory end the loop instead of
    // throwing.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string zone = it->path().filename().string();
        if (zone.rfind("thermal_zone", 0) != 0) continue;
        const auto temperature = readInteger(it->path() / "temp");
        if (!temperature) continue;
        std::optional<long long> firstTrip;
        for (int trip = 0; trip < 64; ++trip) {
            const std::string stem = "trip_point_" + std::to_string(trip) + "_";
            const std::string type = readWord(it->path() / (stem + "type"));
            // Trip points are taken as numbered without gaps, so the first missing type ends the
            // search.
            if (type.empty()) break;
            if (type != "passive" && type != "hot" && type != "critical") continue;
            const auto tripTemperature = readInteger(it->path() / (stem + "temp"));
            // A trip at zero or below is ignored, since it would make nearly any reading count as
            // hot.
            if (!tripTemperature || *tripTemperature <= 0) continue;
            firstTrip = std::min(firstTrip.value_or(*tripTemperature), *tripTemperature);
        }
        if (firstTrip && *temperature >= *firstTrip) return true;
    }
    return false;
}

}  // namespace veltrin
