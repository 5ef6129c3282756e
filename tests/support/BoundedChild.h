#pragma once
// Runs one piece of a test in a child process that may neither hang the test nor grow
// without bound: for hostile inputs whose fault would be a hang or a blow-up. The child is
// killed when its resident memory passes the bound or when it outlives the time bound (a
// guard only: a child that behaves ends long before). The piece's own checks run in the
// child and come back as text.

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

namespace veltrin::test {

struct ChildOutcome {
    bool finished = false;          ///< ended by itself, with `problems` read
    bool killedForMemory = false;
    bool killedForTime = false;
    std::string problems;           ///< what the piece found wrong; empty when all held
    int64_t peakResidentBytes = 0;  ///< the child's peak resident set
};

namespace detail {
inline int64_t residentBytes(pid_t pid) {
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    int64_t size = 0, resident = 0;
    if (!(statm >> size >> resident)) return 0;
    return resident * int64_t(sysconf(_SC_PAGESIZE));
}
}  // namespace detail

/// `piece` returns the problems it found ("" when none). Memory is bounded by `maxResidentBytes`,
/// time by `maxSeconds`.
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
    const struct timespec step {0, 5'000'000};
    const int steps = int(maxSeconds / 0.005);
    int status = 0;
    struct rusage usage {};
    bool ended = false;
    for (int i = 0; i < steps && !ended; ++i) {
        ended = wait4(child, &status, WNOHANG, &usage) == child;
        if (ended) break;
        if (detail::residentBytes(child) > maxResidentBytes) {
            outcome.killedForMemory = true;
            break;
        }
        nanosleep(&step, nullptr);
    }
    if (!ended) {
        outcome.killedForTime = !outcome.killedForMemory;
        kill(child, SIGKILL);
        wait4(child, &status, 0, &usage);
    }
    outcome.peakResidentBytes = int64_t(usage.ru_maxrss) * 1024;
    char buffer[4096];
    for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;) outcome.problems.append(buffer, size_t(n));
    close(channel[0]);
    outcome.finished = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return outcome;
}

}  // namespace veltrin::test
