// Frame sharing through PipeWire at 1080p BGRA: the CPU that publishing one frame costs the
// publishing process, and that receiving it costs the receiving process (a second process,
// this executable started with "--receiver"), each against R, a BGRA copy of the same frame
// on frames not all in cache. Targets: ≤ 3 R on each side; no heap allocation per frame.
//
// The benchmark starts its own PipeWire daemon. Frames go in lock step (the receiver
// acknowledges each delivered frame before the next is published), so every published frame
// is received and both sides' CPU time divides by the same count.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/PixelBuffer.h"
#include "video/SyphonOutput.h"
#include "video/SyphonSource.h"
#include "video/framesharing/SYBSyphon.h"
#include "video/framesharing/PipeWireDaemon.h"

// Every heap allocation of the process, C and C++ (libstdc++'s operator new calls malloc),
// worker threads and libpipewire included. Not in sanitizer builds, whose runtime owns malloc.
#if !defined(__SANITIZE_ADDRESS__)
static std::atomic<long long> g_allocations{0};
extern "C" {
// glibc's own entry points beneath the public names. The replacements below forward to them, since
// calling malloc from inside malloc would recurse without end.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
// Relaxed order is enough: the counter is a plain tally and no other data is published through it.
void* malloc(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
// Counts one for each call, whether the block grows in place, moves, or is new because p is null.
void* realloc(void* p, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, size);
}
void* memalign(size_t alignment, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, size);
}
// Reports failure through its return value, unlike the other replacements, and leaves *out
// untouched in that case.
int posix_memalign(void** out, size_t alignment, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    void* p = __libc_memalign(alignment, size);
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}
}
static long long allocations() { return g_allocations.load(); }
#else
// With the address sanitizer the count stays 0, so the allocation figures of such a build mean
// "not measured", not "none".
static long long allocations() { return 0; }
#endif

namespace {

using namespace veltrin;

// One BGRA frame is 1920 × 1080 × 4 = 8,294,400 bytes, so a set of eight takes about 66 MB.
constexpr int width = 1920, height = 1080, rotation = 8;
// Both processes rely on this name: the publisher starts its output under it and the receiver
// searches the server list for it.
constexpr const char* serverName = "Veltrin Bench";

// Sums the CPU time of every thread in this process. Time spent blocked in poll, read or sleep
// adds nothing, so waiting for the other side is not charged as work.
double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

std::vector<PixelBufferRef> frames() {
    std::vector<PixelBufferRef> list;
    for (int i = 0; i < rotation; ++i) {
        list.push_back(PixelBuffer::create(width, height, PixelFormat::bgra));
        // The values run from 1 to 218 (7 × 31 + 1), so they fit a byte and no two frames of a set
        // are alike.
        list.back()->fill(uint8_t(i * 31 + 1));
    }
    return list;
}

// ---- the receiving process ---------------------------------------------------------------
// Commands on standard input: 'r' resets its counters; 's' answers "<cpu seconds> <frames>
// <allocations>\n". Each delivered frame is acknowledged with one byte on standard output.

int runReceiver() {
    std::optional<SYBSyphon::ServerEntry> server;
    // The published server may take a while to appear in the list: 200 tries with 10 ms pauses
    // allow at least two seconds before giving up.
    for (int tries = 0; tries < 200 && !server; ++tries) {
        for (const auto& entry : SYBSyphon::serverList())
            if (entry.name == serverName) server = entry;
        if (!server) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!server) return 2;
    SyphonSource source({SourceKind::syphon, server->uuid, server->appName + " — " + server->name});
    std::atomic<long long> received{0};
    source.setOnFrame([&](const PixelBufferRef&, double) {
        // Counted before the acknowledgement is written, so once the publisher has read the byte,
        // a report it asks for already includes this frame. The counter is atomic because the
        // command loop reads it while frames arrive.
        ++received;
        const char ack = 'f';
        if (write(1, &ack, 1) != 1) return;
    });
    source.start();
    double cpuStart = processCpuSeconds();
    long long framesStart = 0, allocationsStart = allocations();
    char command = 0;
    // Blocks without using CPU between commands. When the publisher closes its end of the pipe,
    // read returns 0 and the loop ends, which is how this process is told to quit.
    while (read(0, &command, 1) == 1) {
        if (command == 'r') {
            cpuStart = processCpuSeconds();
            framesStart = received.load();
            allocationsStart = allocations();
        } else if (command == 's') {
            char line[128];
            const int n = std::snprintf(line, sizeof line, "%.9f %lld %lld\n", processCpuSeconds() - cpuStart,
                                        received.load() - framesStart, allocations() - allocationsStart);
            // The report goes to standard error because standard output carries the
            // acknowledgement bytes, and mixing the two would garble both.
            if (write(2, line, size_t(n)) != n) break;
        }
    }
    // The source was declared before the counter and so outlives it; it is stopped here, while the
    // counter its callback refers to still exists.
    source.stop();
    return 0;
}

// ---- the publishing process --------------------------------------------------------------

struct Receiver {
    pid_t pid = -1;
    int commands = -1, acks = -1, reports = -1;

    // Starts this executable again with its standard streams on three pipes: commands in,
    // acknowledgements out, reports on standard error. `self` is used as a path, with no search
    // through PATH.
    bool start(const char* self) {
        int in[2], out[2], err[2];
        if (pipe(in) || pipe(out) || pipe(err)) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        // The child must not keep the write end of its own command pipe, or closing it in the
        // parent would never give the child an end of file.
        for (int fd : {in[1], out[0], err[0]}) posix_spawn_file_actions_addclose(&actions, fd);
        char* argv[] = {const_cast<char*>(self), const_cast<char*>("--receiver"), nullptr};
        const int failed = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops the child's ends, so that its reads on acks and reports see end of file
        // once the receiver exits.
        close(in[0]);
        close(out[1]);
        close(err[1]);
        commands = in[1];
        acks = out[0];
        reports = err[0];
        // posix_spawn returns an error number directly, 0 meaning success.
        return failed == 0;
    }
    void command(char c) const {
        if (write(commands, &c, 1) != 1) std::perror("receiver");
    }
    // Waits (bounded) for one acknowledged frame.
    bool acknowledged() const {
        pollfd fd{acks, POLLIN, 0};
        // False after 200 ms without a byte. If the receiver has gone, poll reports the hang-up
        // and the read below returns 0, which is false too.
        if (poll(&fd, 1, 200) != 1) return false;
        char c;
        return read(acks, &c, 1) == 1;
    }
    // Reads byte by byte up to the newline, so nothing past this report is consumed. An early end
    // of file leaves an incomplete line, which fails to parse as three values.
    bool report(double& cpu, long long& frames, long long& allocs) const {
        command('s');
        std::string line;
        char c;
        while (read(reports, &c, 1) == 1 && c != '\n') line += c;
        return std::sscanf(line.c_str(), "%lf %lld %lld", &cpu, &frames, &allocs) == 3;
    }
    // The command pipe is closed first, since that is what makes the receiver leave its loop;
    // waiting for the process before that would block forever.
    void end() {
        if (commands >= 0) close(commands);
        if (pid > 0) waitpid(pid, nullptr, 0);
        for (int fd : {acks, reports})
            if (fd >= 0) close(fd);
        pid = -1;
    }
};

const char* g_self = nullptr;
// CPU seconds and allocations per frame, handed from the benchmarks to the summary in main. Zero
// CPU means that benchmark gave no result.
double g_referenceCpu = 0, g_publishCpu = 0, g_receiveCpu = 0;
double g_publishAllocs = 0, g_receiveAllocs = 0;

void BM_CopyReference(benchmark::State& state) {
    const auto sources = frames();
    const auto targets = frames();
    long long i = 0;
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        const PixelBuffer& from = *sources[size_t(i % rotation)];
        // Reading and writing positions stay three apart: frame 0 goes to target 3, frame 5 to
        // target 0.
        PixelBuffer& to = *targets[size_t((i + 3) % rotation)];
        for (int y = 0; y < height; ++y) std::memcpy(to.row(y), from.row(y), size_t(width) * 4);
        benchmark::DoNotOptimize(to.data());
        ++i;
    }
    // The library may run this function several times with growing iteration counts; the last
    // run's figure is the one that stays.
    g_referenceCpu = (processCpuSeconds() - cpuStart) / double(state.iterations());
    state.counters["cpu_ms"] = g_referenceCpu * 1e3;
}

void BM_PublishAndReceive(benchmark::State& state) {
    SyphonOutput output;
    // Started before the receiver, which looks for a server that is already published.
    output.start(serverName);
    Receiver receiver;
    if (!receiver.start(g_self)) {
        state.SkipWithError("receiver did not start");
        return;
    }
    const auto sources = frames();
    long long i = 0;
    // Warm-up: the format settles and both pools fill.
    for (int warm = 0; warm < 30;) {
        // Only acknowledged frames count towards the 30. Frames sent before the receiver is
        // connected time out and are followed by the next one.
        output.send(*sources[size_t(i++ % rotation)]);
        if (receiver.acknowledged()) ++warm;
    }
    receiver.command('r');
    const double cpuStart = processCpuSeconds();
    const long long allocationsStart = allocations();
    long long lost = 0;
    for (auto _ : state) {
        output.send(*sources[size_t(i++ % rotation)]);
        while (!receiver.acknowledged()) {
            ++lost;  // never expected in lock step; resent rather than counted as free
            output.send(*sources[size_t(i++ % rotation)]);
        }
    }
    // Taken before the report is requested, so that the exchange and its string are not charged to
    // publishing.
    const double publishCpu = processCpuSeconds() - cpuStart;
    const long long publishAllocs = allocations() - allocationsStart;
    double receiveCpu = 0;
    long long received = 0, receiveAllocs = 0;
    // Must come before end(), because the receiver has to be alive to answer.
    const bool reported = receiver.report(receiveCpu, received, receiveAllocs);
    output.stop();
    receiver.end();
    if (!reported || received <= 0) {
        state.SkipWithError("no report from the receiver");
        return;
    }
    // Resent frames cost CPU as well, so they join the divisor: 300 iterations with 2 resent give
    // 302. The receiving side divides by its own count of delivered frames.
    const double frames = double(state.iterations() + lost);
    g_publishCpu = publishCpu / frames;
    g_receiveCpu = receiveCpu / double(received);
    g_publishAllocs = double(publishAllocs) / frames;
    g_receiveAllocs = double(receiveAllocs) / double(received);
    state.counters["publish_cpu_ms"] = g_publishCpu * 1e3;
    state.counters["receive_cpu_ms"] = g_receiveCpu * 1e3;
    state.counters["publish_allocs/frame"] = g_publishAllocs;
    state.counters["receive_allocs/frame"] = g_receiveAllocs;
    state.counters["resent"] = double(lost);
}

}  // namespace

BENCHMARK(BM_CopyReference)->Unit(benchmark::kMillisecond);
// A fixed count makes the library skip its calibration runs, so a repetition starts one receiver
// and warms up once.
BENCHMARK(BM_PublishAndReceive)->Unit(benchmark::kMillisecond)->Iterations(300);

int main(int argc, char** argv) {
    g_self = argv[0];
    // Branches off before a daemon is started, so the child does not start a second one of its
    // own.
    if (argc > 1 && std::strcmp(argv[1], "--receiver") == 0) return runReceiver();

    // Lives until main returns, so it spans all the benchmarks. The backend is loaded only once
    // the daemon is ready.
    test::PipeWireDaemon daemon(test::PipeWireDaemon::SessionManager::none);
    if (!daemon.ready() || !SYBSyphon::loadFramework()) {
        std::fprintf(stderr, "no PipeWire daemon or no frame-sharing backend: %s\n",
                     SYBSyphon::lastError().value_or("").c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A command-line filter can leave out either benchmark; without both there is no ratio to
    // print. With R at 0.5 ms, a publish cost of 1.2 ms prints as 2.40 R.
    if (g_referenceCpu > 0 && g_publishCpu > 0) {
        const long cores = sysconf(_SC_NPROCESSORS_ONLN);
        std::printf("nproc %ld; R (1080p BGRA copy) %.3f ms CPU\n", cores, g_referenceCpu * 1e3);
        std::printf("publish: %.3f ms CPU/frame = %.2f R (target <= 3), %.2f allocations/frame\n", g_publishCpu * 1e3,
                    g_publishCpu / g_referenceCpu, g_publishAllocs);
        std::printf("receive: %.3f ms CPU/frame = %.2f R (target <= 3), %.2f allocations/frame\n", g_receiveCpu * 1e3,
                    g_receiveCpu / g_referenceCpu, g_receiveAllocs);
    }
    return 0;
}
