#include "diagnostics/CrashHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/Paths.h"

namespace veltrin {
namespace fs = std::filesystem;

namespace {

// Everything below runs inside the signal handler unless said otherwise: only
// async-signal-safe calls, fixed buffers, no allocation.

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr size_t kPathCapacity = 4096;
constexpr int kMaxFrames = 128;
constexpr size_t kAltStackSize = 128 * 1024;

char g_folder[kPathCapacity];      // written by install() only
char g_executable[kPathCapacity];  // written by install() only
std::atomic<long> g_crashingThread{0};

size_t textLength(const char* text) {
    size_t n = 0;
    while (text[n] != '\0') ++n;
    return n;
}

/// A fixed-size text; appending past the end fails instead of cutting silently.
template <size_t Capacity>
struct FixedText {
    char data[Capacity];
    size_t length = 0;
    bool ok = true;

    FixedText() { data[0] = '\0'; }
    void clear() {
        length = 0;
        ok = true;
        data[0] = '\0';
    }
    FixedText& add(const char* text, size_t n) {
        if (!ok || length + n + 1 > Capacity) {
            ok = false;
            return *this;
        }
        for (size_t i = 0; i < n; ++i) data[length + i] = text[i];
        length += n;
        data[length] = '\0';
        return *this;
    }
    FixedText& add(const char* text) { return add(text, textLength(text)); }
    FixedText& add(int64_t value) {
        char digits[24];
        size_t n = 0;
        // Work on the negative side so INT64_MIN needs no special case.
        int64_t rest = value < 0 ? value : -value;
        do {
            digits[n++] = char('0' - rest % 10);
            rest /= 10;
        } while (rest != 0);
        if (value < 0) add("-", 1);
        char ordered[24];
        for (size_t i = 0; i < n; ++i) ordered[i] = digits[n - 1 - i];
        return add(ordered, n);
    }
    FixedText& addPadded(int64_t value, size_t width) {
        for (int64_t limit = 10; width > 1; --width, limit *= 10) {
            if (value < limit) add("0", 1);
        }
        return add(value);
    }
    FixedText& addHex(uintptr_t value) {
        char digits[2 * sizeof(uintptr_t)];
        size_t n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value & 0xf];
            value >>= 4;
        } while (value != 0);
        add("0x", 2);
        for (size_t i = 0; i < n; ++i) add(&digits[n - 1 - i], 1);
        return *this;
    }
};

void writeAll(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += size_t(n);
    }
}

const char* signalName(int signal) {
    switch (signal) {
        case SIGSEGV: return "SIGSEGV";
        case SIGABRT: return "SIGABRT";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        default: return "signal";
    }
}

/// "yyyy-MM-dd HH:mm:ss UTC" from seconds since 1970, by civil-calendar arithmetic
/// (gmtime_r is not async-signal-safe).
void addUtcDate(FixedText<256>& out, int64_t seconds) {
    int64_t days = seconds / 86400;
    int64_t secondOfDay = seconds % 86400;
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    const int64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    out.addPadded(year, 4).add("-").addPadded(month, 2).add("-").addPadded(day, 2).add(" ");
    out.addPadded(secondOfDay / 3600, 2).add(":").addPadded(secondOfDay / 60 % 60, 2).add(":");
    out.addPadded(secondOfDay % 60, 2).add(" UTC");
}

/// Creates the report file without ever replacing one: "Veltrin-<s>-<pid>.crash", then
/// "…-2.crash", "…-3.crash" when taken.
int createReportFile(int64_t seconds, pid_t pid) {
    for (int64_t attempt = 1; attempt <= 100; ++attempt) {
        FixedText<kPathCapacity> path;
        path.add(g_folder).add("/Veltrin-").add(seconds).add("-").add(int64_t(pid));
        if (attempt > 1) path.add("-").add(attempt);
        path.add(".crash");
        if (!path.ok) return -1;
        const int fd = ::open(path.data, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

void writeReport(int signal, const siginfo_t* info, long thread) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const pid_t pid = getpid();
    const int fd = createReportFile(int64_t(now.tv_sec), pid);
    if (fd < 0) return;

    char threadName[17] = {};
    prctl(PR_GET_NAME, threadName, 0, 0, 0);

    FixedText<256> line;
    line.add("Veltrin crash report\nSignal: ").add(int64_t(signal)).add(" (").add(signalName(signal)).add(")\n");
    writeAll(fd, line.data, line.length);
    if (info) {
        line.clear();
        line.add("Code: ").add(int64_t(info->si_code)).add("\n");
        if (signal != SIGABRT) line.add("Address: ").addHex(reinterpret_cast<uintptr_t>(info->si_addr)).add("\n");
        writeAll(fd, line.data, line.length);
    }
    line.clear();
    line.add("Time: ");
    addUtcDate(line, int64_t(now.tv_sec));
    line.add(" (").add(int64_t(now.tv_sec)).add(")\nProcess: ").add(int64_t(pid)).add(" ");
    writeAll(fd, line.data, line.length);
    writeAll(fd, g_executable, textLength(g_executable));
    line.clear();
    line.add("\nThread: ").add(int64_t(thread)).add(" ").add(threadName).add("\nBacktrace:\n");
    writeAll(fd, line.data, line.length);

    void* frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);
    backtrace_symbols_fd(frames, count, fd);
    ::close(fd);
}

[[noreturn]] void raiseWithDefaultAction(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    // The signal stays blocked until the handler returns; unblock it so it acts now.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    raise(signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + signal);  // only when the default action did not end the process
}

void onFatalSignal(int signal, siginfo_t* info, void*) {
    const long self = long(syscall(SYS_gettid));
    long expected = 0;
    if (!g_crashingThread.compare_exchange_strong(expected, self)) {
        if (expected != self) {
            // Another thread is writing its report and will end the process; wait for it,
            // but not forever.
            for (int i = 0; i < 500; ++i) {
                timespec pause{0, 10'000'000};
                nanosleep(&pause, nullptr);
            }
        }
        raiseWithDefaultAction(signal);
    }
    writeReport(signal, info, self);
    raiseWithDefaultAction(signal);
}

// Not in the handler: runs at install time.
bool copyPath(char (&target)[kPathCapacity], const std::string& text) {
    if (text.size() + 1 > kPathCapacity) return false;
    text.copy(target, text.size());
    target[text.size()] = '\0';
    return true;
}

// Not in the handler. Stack overflows run the handler on an alternate stack; only the
// installing thread gets one, and only when it has none yet (sanitizers bring their own).
void ensureAlternateStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
    static char* memory = new char[kAltStackSize];  // kept for the life of the process
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kAltStackSize;
    sigaltstack(&stack, nullptr);
}

}  // namespace

fs::path CrashHandler::reportsFolder() { return Paths::logFolder() / "DiagnosticReports"; }

bool CrashHandler::install() { return install(reportsFolder()); }

bool CrashHandler::install(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!fs::is_directory(folder, ec)) return false;
    const fs::path absolute = fs::absolute(folder, ec);
    if (ec || !copyPath(g_folder, absolute.string())) return false;
    const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !copyPath(g_executable, executable.string())) copyPath(g_executable, "(unknown executable)");

    // backtrace() loads the unwinder on its first call, which allocates: do it now.
    void* frames[4];
    const int count = backtrace(frames, 4);
    if (const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC); devNull >= 0) {
        backtrace_symbols_fd(frames, count, devNull);
        ::close(devNull);
    }
    ensureAlternateStack();

    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // While one report is written, a second fatal signal on the same thread takes its
    // default action at once instead of re-entering the handler.
    sigemptyset(&action.sa_mask);
    for (int signal : kFatalSignals) sigaddset(&action.sa_mask, signal);
    bool installed = true;
    for (int signal : kFatalSignals) installed = sigaction(signal, &action, nullptr) == 0 && installed;
    return installed;
}

}  // namespace veltrin
