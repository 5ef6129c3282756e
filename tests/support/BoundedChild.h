#pragma once
// Runs one piece of a test in a child process that may neither hang the test nor grow
// without bound: for hostile inputs whose fault would be a hang or a blow-up. The child is
// killed when its resident memory passes the bound, when the processor time it spent passes
// the time bound, or when it spends none for waitBound (blocked on something that will not
// come, such as a FIFO without a writer). The time bound is processor time, not time on the
// wall: a child starved by a busy machine still finishes, and one that spins is still killed
// after the same work. A wall bound of four times the time bound is the last guard, for a
// child that wakes now and then for nothing. The piece's own checks run in the child and
// come back as text.

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "support/WaitUntil.h"

namespace veltrin::test {

struct ChildOutcome {
    bool finished = false;          ///< ended by itself, with `problems` read
    bool killedForMemory = false;
    bool killedForTime = false;     ///< spent more processor time than the bound, or outlived the wall bound
    bool killedAsBlocked = false;   ///< spent no processor time for waitBound
    std::string problems;           ///< what the piece found wrong; empty when all held
    int64_t peakResidentBytes = 0;  ///< the child's peak resident set
    double processorSeconds = 0;    ///< what the child spent, its threads together

    /// Why the child was killed, for a failure's message; "" when it was not.
    std::string killedWhy() const {
        if (killedForMemory) return "killed above the memory bound";
        if (killedForTime) return "killed after " + std::to_string(processorSeconds) + " s of processor time";
        if (killedAsBlocked) return "killed blocked: no processor time spent in " + std::to_string(waitBound.count()) + " ms";
        return "";
    }
};

namespace detail {
inline int64_t residentBytes(pid_t pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    int64_t size = 0, resident = 0;
    if (!(statm >> size >> resident)) return 0;
    return resident * int64_t(sysconf(_SC_PAGESIZE));
}

/// The processor time of a live child, its threads together; -1 once it cannot be read.
inline double processorSeconds(clockid_t clock) {
    timespec spent{};
    if (clock_gettime(clock, &spent) != 0) return -1;
    return double(spent.tv_sec) + double(spent.tv_nsec) * 1e-9;
}
}  // namespace detail

/// `piece` returns the problems it found ("" when none). Memory is bounded by `maxResidentBytes`,
/// processor time by `maxSeconds`.
inline ChildOutcome runBoundedChild(const std::function<std::string()>& piece,
                                    int64_t maxResidentBytes = int64_t(1) << 30, double maxSeconds = 60.0) {
    ChildOutcome outcome;
    std::fflush(nullptr);
    int channel[2];
    if (pipe(channel) != 0) return outcome;
    const pid_t child = fork();
    if (child < 0) return outcome;
    if (child == 0) {
        close(channel[0]);
        const std::string problems = piece();
        size_t written = 0;
        while (written < problems.size()) {
            const ssize_t n = write(channel[1], problems.data() + written, problems.size() - written);
            if (n <= 0) break;
            written += size_t(n);
        }
        _exit(0);
    }
    close(channel[1]);
    using Wall = std::chrono::steady_clock;
    const auto start = Wall::now();
    const auto wallDeadline = start + std::chrono::duration<double>(4 * maxSeconds);
    // Without the child's processor clock, time on the wall stands in for it.
    clockid_t clock{};
    const bool clocked = clock_getcpuclockid(child, &clock) == 0;
    auto lastProgress = Wall::now();
    double lastSpent = 0;
    int status = 0;
    struct rusage usage {};
    bool ended = false;
    char buffer[4096];
    // Drained as it comes, so that a child with much to say never waits on a full pipe.
    auto drain = [&](int timeoutMs) {
        pollfd wait{channel[0], POLLIN, 0};
        if (poll(&wait, 1, timeoutMs) <= 0) return;
        if (const ssize_t n = read(channel[0], buffer, sizeof buffer); n > 0) outcome.problems.append(buffer, size_t(n));
    };
    for (;;) {
        ended = wait4(child, &status, WNOHANG, &usage) == child;
        if (ended) break;
        if (detail::residentBytes(child) > maxResidentBytes) {
            outcome.killedForMemory = true;
            break;
        }
        const double spent = clocked ? detail::processorSeconds(clock)
                                     : std::chrono::duration<double>(Wall::now() - start).count();
        if (spent > lastSpent) {
            lastSpent = spent;
            outcome.processorSeconds = spent;
            lastProgress = Wall::now();
        }
        if (spent > maxSeconds || Wall::now() > wallDeadline) {
            outcome.killedForTime = true;
            break;
        }
        if (Wall::now() - lastProgress > waitBound) {
            outcome.killedAsBlocked = true;
            break;
        }
        drain(5);
    }
    if (!ended) {
        kill(child, SIGKILL);
        wait4(child, &status, 0, &usage);
    }
    outcome.peakResidentBytes = int64_t(usage.ru_maxrss) * 1024;
    if (ended) {
        outcome.processorSeconds = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) * 1e-6 +
                                   double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) * 1e-6;
    }
    for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;) outcome.problems.append(buffer, size_t(n));
    close(channel[0]);
    outcome.finished = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return outcome;
}

}  // namespace veltrin::test
