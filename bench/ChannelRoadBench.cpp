// Channels from source to outputs on the real clock: media-file sources paced at their frame
// rate (a street clip of people, scaled), the default engine choice on the real person model,
// the CPU renderer, frame sharing on through a private PipeWire daemon that no receiver
// joins, and NDI outputs that take the frames without sending them. Per channel: frames
// delivered per second, source frames not delivered (of the clip's 30 a second), frames the
// road dropped (stale results and results without a mask), and the latency from a frame's
// arrival to its publishing (median, 95th percentile). Over all channels: the CPU time per
// delivered frame (the whole process, and by thread), where frames wait, stage by stage
// (median, p95 and worst): for a slot ("to engine"; a channel that follows another's engine
// run waits here for its mask), in the engine, for the work queue, in the renderer and in
// publishing; the resident memory of the first channel and of each further one; and per
// channel its engine's model rate and the step it settled on (the lowest model rate should be
// at least a third of the highest: engine time is shared fairly).
//
// - One 1080p30 channel on 2 cores: should hold 30 fps without drops.
// - Eight 720p30 channels on 8 cores: each should deliver >= 25 fps with p95 <= 100 ms.
//   Measured on one shared clip, and again with a clip of its own for each channel, so that
//   eight engines run at once.
// - CPU per delivered 720p frame, all stages: <= 20 ms (eight 720p30 channels then use at
//   most 5 of 8 cores). Each 720p channel after the first: <= 150 MB.
// The cores are the first n of the affinity set the process was started with (taskset's
// choice holds); the machine's load is printed beside the figures.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>


#include "base/Clock.h"
#include "channel/Channel.h"
#include "matte/AppleBackgroundEngine.h"
#include "matte/VisionCompositeEngine.h"
#include "matte/OpenCvLoops.h"
#include "render/CpuBackend.h"
#include "video/OutputStatusBoard.h"
#include "video/SyphonOutput.h"
#include "video/framesharing/PipeWireDaemon.h"
#include "video/framesharing/SYBSyphon.h"

namespace veltrin {
namespace {

const char* const peopleClip = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
constexpr double warmUpSeconds = 4;
constexpr double measureSeconds = 10;

/// VELTRIN_ROAD_STRETCH=N runs warm-up and measurement N times longer: under a profiler,
/// which slows the process many times over, the channels still reach their steady state.
double stretch() {
    const char* value = std::getenv("VELTRIN_ROAD_STRETCH");
    const double factor = value ? std::atof(value) : 1.0;
    return factor >= 1.0 ? factor : 1.0;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

/// The process's resident memory in megabytes (VmRSS).
double residentMegabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0;
}

/// CPU seconds so far of the process's threads, by the part of the road their name says they
/// serve (threads that ended are not counted).
std::map<std::string, double> cpuByRole() {
    std::map<std::string, double> roles;
    const double tick = double(sysconf(_SC_CLK_TCK));
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream commFile(task.path() / "comm");
        std::ifstream statFile(task.path() / "stat");
        std::string name, stat;
        std::getline(commFile, name);
        std::getline(statFile, stat);
        // utime and stime are the 14th and 15th fields, counted after the name's closing parenthesis.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i >= 14) ticks += std::atof(field.c_str());
        std::string role = "other";
        if (name.rfind("media.", 0) == 0) role = "decode";
        else if (name.rfind("matte.", 0) == 0) role = "engine";
        else if (name.rfind("channel.", 0) == 0) role = "road (render, publish)";
        else if (name == "veltrin.bands") role = "render bands";
        roles[role] += ticks / tick;
    }
    return roles;
}

std::string clip(int width, int height) {
    const auto file = std::filesystem::temp_directory_path() /
                      ("veltrin-road-" + std::to_string(width) + "x" + std::to_string(height) + ".mkv");
    if (std::filesystem::exists(file)) return file.string();
    const std::string command = std::string("ffmpeg -nostdin -v error -y -i ") + peopleClip + " -vf scale=" +
                                std::to_string(width) + ":" + std::to_string(height) +
                                ",fps=30 -t 20 -c:v libx264 -preset ultrafast -g 30 '" + file.string() + "'";
    if (std::system(command.c_str()) != 0) return {};
    return file.string();
}

class SilentOutput final : public OutputSink {
public:
    bool isRunning() const override { return m_running; }
    void start(const std::string&) override { m_running = true; }
    void stop() override { m_running = false; }

private:
    std::atomic<bool> m_running{false};
};

// Where a frame spends its time: stage i is the wait from one stamp of RoadTimes to the next.
constexpr const char* stageNames[] = {"to engine", "engine", "to work queue", "render", "publish"};
constexpr size_t stageCount = std::size(stageNames);

struct Probe {
    std::mutex lock;
    bool measuring = false;
    int published = 0;
    double modelFpsSum = 0;  ///< the channel's model rate at each statistics update while measuring
    int modelFpsCount = 0;
    /// The engines the channel's keyer installed (its fallback keys people here).
    std::vector<std::weak_ptr<AppleBackgroundEngine>> keyers;
    std::vector<double> latencies;
    std::array<std::vector<double>, stageCount> stages;
    ChannelStats last;
};

/// Narrows the process to the first `cores` CPUs of the set it was started with (taskset's
/// choice holds: the case never runs on a CPU it was not given). Answers how many it has.
int limitCores(int cores) {
    static const cpu_set_t inherited = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0) {
            for (int i = 0; i < int(std::thread::hardware_concurrency()); ++i) CPU_SET(i, &set);
        }
        return set;
    }();
    cpu_set_t set;
    CPU_ZERO(&set);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
        if (!CPU_ISSET(cpu, &inherited)) continue;
        CPU_SET(cpu, &set);
        ++taken;
    }
    sched_setaffinity(0, sizeof set, &set);
    return taken;
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(share * double(values.size())))];
}

/// One clip shared by every channel (one engine run keys it for all: the others follow), or a
/// clip of its own for each channel (each runs its own engine).
enum class Sources { shared, own };

void run(benchmark::State& state, int channels, int width, int height, int wantedCores, Sources sources = Sources::shared) {
    const int cores = limitCores(wantedCores);
    OpenCvLoops::install();  // as the application does at start
    const std::string file = clip(width, height);
    if (file.empty()) {
        state.SkipWithError("no clip (ffmpeg or the opencv-doc clip is missing)");
        return;
    }
    // Without a daemon or the backend the case runs without frame sharing, and says so.
    static test::PipeWireDaemon daemon(test::PipeWireDaemon::SessionManager::none);
    const bool sharing = daemon.ready() && SYBSyphon::loadFramework();
    auto clock = Clock::system();
    auto boardQueue = std::make_shared<SerialQueue>("board", clock, SerialQueue::Threading::manual);
    OutputStatusBoard board({clock, boardQueue, [] { return std::filesystem::temp_directory_path() / "veltrin-road-outputs.json"; },
                             [] { return 0.0; }});
    for (auto _ : state) {
        const double startMegabytes = residentMegabytes();
        double firstChannelMegabytes = 0;
        std::vector<std::unique_ptr<Probe>> probes;
        std::vector<std::shared_ptr<Channel>> running;
        for (int c = 0; c < channels; ++c) {
            auto probe = std::make_unique<Probe>();
            Probe* p = probe.get();
            probes.push_back(std::move(probe));
            auto settings = ChannelSettings::makeDefault(c);
            std::string path = file;
            if (sources == Sources::own && c > 0) {
                // A copy under another name is another source to the registry.
                path = file + "." + std::to_string(c) + ".mkv";
                if (!std::filesystem::exists(path)) std::filesystem::copy_file(file, path);
            }
            settings.source = SourceDescriptor{SourceKind::media, path, "clip"};
            // Frame sharing publishes through the private PipeWire daemon (no receiver
            // connects); NDI goes to outputs that take the frames without sending them.
            settings.syphonEnabled = sharing;
            settings.ndiEnabled = true;
            Channel::Environment environment;
            environment.renderBackend = std::make_shared<CpuBackend>();
            environment.statusBoard = &board;
            environment.hostRunning = [] { return false; };
            environment.startDeviceWatcher = [] {};
            environment.diagnostics = [](const std::string&) {};
            // The channel's own choice of engine, kept at hand to read the step it settled on.
            environment.engines.systemKeyer = [p]() -> std::shared_ptr<MatteEngine> {
                auto keyer = std::make_shared<AppleBackgroundEngine>();
                std::lock_guard guard(p->lock);
                p->keyers.push_back(keyer);
                return keyer;
            };
            environment.makeOutput = [sharing](Channel::OutputRole role) -> std::shared_ptr<OutputSink> {
                const bool sharingRole = role == Channel::OutputRole::syphon || role == Channel::OutputRole::rawSyphon ||
                                         role == Channel::OutputRole::pairSyphon || role == Channel::OutputRole::cameraSyphon;
                if (sharing && sharingRole) return std::make_shared<SyphonOutput>();
                return std::make_shared<SilentOutput>();
            };
            environment.onPublished = [p](const Channel::RoadTimes& t) {
                std::lock_guard guard(p->lock);
                if (!p->measuring) return;
                ++p->published;
                p->latencies.push_back((t.published - t.arrival) * 1000);
                const double stamps[] = {t.arrival, t.engineStart, t.engineEnd, t.renderStart, t.rendered, t.published};
                for (size_t s = 0; s < stageCount; ++s) p->stages[s].push_back((stamps[s + 1] - stamps[s]) * 1000);
            };
            auto channel = Channel::create(settings, environment);
            channel->setOnStats([p](const ChannelStats& stats) {
                std::lock_guard guard(p->lock);
                p->last = stats;
                if (!p->measuring) return;
                p->modelFpsSum += stats.modelFPS;
                p->modelFpsCount += 1;
            });
            channel->start();
            running.push_back(channel);
            if (c == 0) {
                // The first channel alone, settled, so that what each further one adds shows.
                std::this_thread::sleep_for(std::chrono::duration<double>(warmUpSeconds * stretch()));
                firstChannelMegabytes = residentMegabytes() - startMegabytes;
            }
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(warmUpSeconds * stretch()));
        std::vector<int64_t> droppedBefore;
        for (auto& p : probes) {
            std::lock_guard guard(p->lock);
            p->measuring = true;
            droppedBefore.push_back(p->last.dropped);
        }
        const double allMegabytes = residentMegabytes() - startMegabytes;
        const auto rolesStart = cpuByRole();
        const double cpuStart = cpuSeconds();
        std::this_thread::sleep_for(std::chrono::duration<double>(measureSeconds * stretch()));
        const double cpu = cpuSeconds() - cpuStart;
        auto roles = cpuByRole();
        for (auto& [role, seconds] : roles) {
            const auto before = rolesStart.find(role);
            if (before != rolesStart.end()) seconds -= before->second;
        }
        for (auto& p : probes) {
            std::lock_guard guard(p->lock);
            p->measuring = false;
        }
        for (auto& channel : running) channel->stopAndDrain();
        // Where each channel's engine stands at the end of the measurement (read once its
        // engines have stopped).
        std::vector<std::string> steps;
        for (auto& p : probes) {
            std::lock_guard guard(p->lock);
            std::string step = "no composite engine";
            for (auto& weak : p->keyers) {
                auto keyer = weak.lock();
                auto* composite = keyer ? dynamic_cast<VisionCompositeEngine*>(&keyer->fallback()) : nullptr;
                if (!composite) continue;
                step = std::to_string(composite->resolution().longSide()) + " px, " +
                       std::to_string(composite->lastViewCount()) + " views";
            }
            steps.push_back(step);
        }
        running.clear();

        const int offered = int(measureSeconds * stretch() * 30);
        std::array<std::vector<double>, stageCount> stages;
        double minFps = 1e9, worstP95 = 0, worstMedian = 0, lowestModel = 1e9, highestModel = 0;
        int total = 0, notDelivered = 0;
        int64_t droppedTotal = 0;
        double load[3] = {0, 0, 0};
        getloadavg(load, 3);
        std::printf("\n%d x %dx%d at 30 fps on %d cores, %s, frame sharing %s (nproc %u, load %.1f %.1f %.1f)\n",
                    channels, width, height, cores, sources == Sources::shared ? "one shared clip" : "a clip each",
                    sharing ? "on" : "unavailable",
                    std::thread::hardware_concurrency(), load[0], load[1], load[2]);
        for (size_t c = 0; c < probes.size(); ++c) {
            auto& p = *probes[c];
            std::lock_guard guard(p.lock);
            const double fps = p.published / (measureSeconds * stretch());
            const double median = percentile(p.latencies, 0.5), p95 = percentile(p.latencies, 0.95);
            const int64_t dropped = p.last.dropped - droppedBefore[c];
            const double model = p.modelFpsCount ? p.modelFpsSum / p.modelFpsCount : 0;
            lowestModel = std::min(lowestModel, model);
            highestModel = std::max(highestModel, model);
            std::printf("  channel %zu: %.1f fps, %d of %d frames not delivered, road drops %lld, workers %d, "
                        "latency median %.1f ms, p95 %.1f ms; model %.1f fps, engine at %s\n",
                        c + 1, fps, std::max(0, offered - p.published), offered, static_cast<long long>(dropped),
                        p.last.workers, median, p95, model, steps[c].c_str());
            for (size_t s = 0; s < stageCount; ++s) stages[s].insert(stages[s].end(), p.stages[s].begin(), p.stages[s].end());
            minFps = std::min(minFps, fps);
            worstP95 = std::max(worstP95, p95);
            worstMedian = std::max(worstMedian, median);
            total += p.published;
            notDelivered += std::max(0, offered - p.published);
            droppedTotal += dropped;
        }
        std::printf("  model rate: lowest %.1f fps, highest %.1f fps (the lowest should be at least a third)\n",
                    lowestModel, highestModel);
        std::printf("  stages over all channels (median / p95 / max ms):");
        for (size_t s = 0; s < stageCount; ++s) {
            std::printf("%s %s %.1f / %.1f / %.1f", s ? "," : "", stageNames[s], percentile(stages[s], 0.5),
                        percentile(stages[s], 0.95), percentile(stages[s], 1.0));
        }
        std::printf("\n  CPU %.1f ms per delivered frame (all threads, all channels)\n", total ? cpu * 1000 / total : 0);
        std::printf("  of which, by thread:");
        bool first = true;
        for (const auto& [role, seconds] : roles) {
            std::printf("%s %s %.1f", first ? "" : ",", role.c_str(), total ? seconds * 1000 / total : 0);
            first = false;
        }
        std::printf(" ms\n");
        const double furtherMegabytes = channels > 1 ? (allMegabytes - firstChannelMegabytes) / (channels - 1) : 0;
        std::printf("  memory: %.0f MB for the first channel, %.0f MB for each further one (resident)\n",
                    firstChannelMegabytes, furtherMegabytes);
        state.counters["fps_min"] = minFps;
        state.counters["first_channel_mb"] = firstChannelMegabytes;
        state.counters["further_channel_mb"] = furtherMegabytes;
        state.counters["dropped"] = double(droppedTotal);
        state.counters["not_delivered"] = double(notDelivered);
        state.counters["cpu_ms_per_frame"] = total ? cpu * 1000 / total : 0;
        state.counters["latency_median_ms"] = worstMedian;
        state.counters["latency_p95_ms"] = worstP95;
        state.counters["load1"] = load[0];
        state.counters["model_fps_min"] = lowestModel;
        state.counters["model_fps_max"] = highestModel;
    }
}

void OneChannel1080p(benchmark::State& state) { run(state, 1, 1920, 1080, 2); }
void EightChannels720p(benchmark::State& state) { run(state, 8, 1280, 720, 8); }
// One channel of the eight alone on one core: its CPU per frame without the others' contention.
void OneChannel720pOneCore(benchmark::State& state) { run(state, 1, 1280, 720, 1); }
// One channel with room: where its CPU goes when nothing else competes for the cores.
void OneChannel720p(benchmark::State& state) { run(state, 1, 1280, 720, 4); }
void EightChannels720pOwnClips(benchmark::State& state) { run(state, 8, 1280, 720, 8, Sources::own); }
// What each further channel adds to the resident memory, with a clip and an engine of its own;
// seven channels also make the load beside a paced matte benchmark (VELTRIN_ROAD_STRETCH
// lengthens them to its run).
void Channels720pOwnClips(benchmark::State& state) { run(state, int(state.range(0)), 1280, 720, 8, Sources::own); }

BENCHMARK(OneChannel1080p)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(EightChannels720p)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(OneChannel720pOneCore)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(OneChannel720p)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(EightChannels720pOwnClips)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(Channels720pOwnClips)->Arg(2)->Arg(4)->Arg(7)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace veltrin
BENCHMARK_MAIN();
