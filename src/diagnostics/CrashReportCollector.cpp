#include "diagnostics/CrashReportCollector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <utility>

#include "base/Paths.h"
#include "base/SystemLog.h"
#include "base/TextFormat.h"
#include "base/UserDefaults.h"
#include "diagnostics/CrashHandler.h"
#include "diagnostics/DiagnosticsLog.h"
#include "i18n/Localization.h"

namespace veltrin {
namespace fs = std::filesystem;

namespace {

// A report whose date cannot be read counts as this old (year 1 of the calendar).
constexpr double kDistantPast = -62135769600.0;

bool isReportName(const fs::path& path) {
    const std::string extension = path.extension().string();
    return path.filename().string().starts_with("Veltrin") && (extension == ".ips" || extension == ".crash");
}

// Reports are a few hundred kilobytes; anything far larger is no report of ours.
constexpr off_t kMaxReportBytes = 16 << 20;

/// A regular file (a link to one included): a FIFO would block the copy, a device never end.
bool isRegularFile(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

double modificationTime(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return kDistantPast;
    return double(info.st_mtim.tv_sec) + double(info.st_mtim.tv_nsec) * 1e-9;
}

double currentTime() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

/// Whole seconds of `time`, truncated toward zero; nothing when that is no 64-bit value
/// (never for real file dates, but a stored time must not stop the program).
std::optional<int64_t> wholeSeconds(double time) {
    const double whole = std::trunc(time);
    if (!std::isfinite(whole) || whole < -9.2e18 || whole > 9.2e18) return std::nullopt;
    return int64_t(whole);
}

enum class CopyResult { copied, nameTaken, failed };

/// Copies into a file that this call creates; anything already at `target` stays untouched.
CopyResult copyToNewFile(const fs::path& source, const fs::path& target) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (in < 0) return CopyResult::failed;
    struct stat info {};
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxReportBytes) {
        ::close(in);
        return CopyResult::failed;
    }
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        const bool taken = errno == EEXIST;
        ::close(in);
        return taken ? CopyResult::nameTaken : CopyResult::failed;
    }
    bool ok = true;
    off_t copied = 0;
    char buffer[64 * 1024];
    while (ok) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        copied += n;
        ok = copied <= kMaxReportBytes;  // a file still growing is cut off, not followed
        if (!ok) break;
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(out, buffer + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            if (ok) done += w;
        }
    }
    ::close(in);
    ok = ::close(out) == 0 && ok;
    if (!ok) ::unlink(target.c_str());  // our own partial copy
    return ok ? CopyResult::copied : CopyResult::failed;
}

}  // namespace

CrashReportCollector& CrashReportCollector::shared() {
    static CrashReportCollector* instance = new CrashReportCollector();  // lives until the process ends
    return *instance;
}

CrashReportCollector::CrashReportCollector() : m_queue("com.ordwell.veltrin.crashreports") {}

CrashReportCollector::CrashReportCollector(Folders folders, UserDefaults& defaults)
    : m_folders(std::move(folders)), m_defaults(&defaults), m_queue("com.ordwell.veltrin.crashreports") {}

CrashReportCollector::~CrashReportCollector() = default;

CrashReportCollector::Folders CrashReportCollector::currentFolders() const {
    if (m_folders) return *m_folders;
    return Folders{CrashHandler::reportsFolder(), Paths::desktopFolder()};
}

UserDefaults& CrashReportCollector::defaults() const { return m_defaults ? *m_defaults : UserDefaults::shared(); }

void CrashReportCollector::collectAndNotify() {
    m_queue.async([this] { collectAndNotifyNow(); });
}

void CrashReportCollector::waitUntilIdle() { m_queue.runUntilIdle(); }

std::optional<fs::path> CrashReportCollector::collectAndNotifyNow() {
    auto copy = collect();
    if (copy) notify(*copy);
    return copy;
}

std::optional<fs::path> CrashReportCollector::collect() {
    const Folders folders = currentFolders();

    std::optional<fs::path> chosen;
    double chosenTime = kDistantPast;
    std::error_code ec;
    for (fs::directory_iterator it(folders.reports, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        if (!isReportName(path) || !isRegularFile(path)) continue;
        const double time = modificationTime(path);
        // Listing order decides between equal dates: the first one stays.
        if (!chosen || chosenTime < time) {
            chosen = path;
            chosenTime = time;
        }
    }
    if (ec || !chosen) return std::nullopt;

    // A report dated in the future (a clock set wrong when it was written) must not hide
    // every later one: the stored time never passes the present, and such a report is
    // redated to now once handled, so that it is not handled again.
    const double now = currentTime();
    const double seen = std::min(defaults().number(lastSeenKey).value_or(0.0), now);
    if (!(chosenTime > seen)) return std::nullopt;
    // Marked before copying, so a report whose copy fails is not tried at every start.
    defaults().set(lastSeenKey, std::min(chosenTime, now));
    if (chosenTime > now) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(now), long((now - std::floor(now)) * 1e9)}};
        ::utimensat(AT_FDCWD, chosen->c_str(), times, 0);  // failing, it is copied again next time
    }

    const std::optional<int64_t> seconds = wholeSeconds(chosenTime);
    if (!seconds) return std::nullopt;
    const std::string stem = "Veltrin-van-app-" + std::to_string(*seconds);
    const std::string extension = chosen->extension().string();
    for (int attempt = 1; attempt <= 100; ++attempt) {
        // Appended piece by piece: GCC 12 warns (wrongly) about "-" + std::to_string(…).
        std::string name = stem;
        if (attempt > 1) name.append("-").append(std::to_string(attempt));
        const fs::path target = folders.desktop / name.append(extension);
        switch (copyToNewFile(*chosen, target)) {
            case CopyResult::copied: return target;
            case CopyResult::failed: return std::nullopt;
            case CopyResult::nameTaken: break;
        }
    }
    return std::nullopt;
}

void CrashReportCollector::notify(const fs::path& copy) {
    SystemLog::write("lần trước app bị văng — đã lưu báo cáo: " + copy.string());

    const Localization& texts = Localization::shared();
    CrashAlert alert;
    alert.title = texts.string("Lần trước Veltrin bị văng");
    alert.body = formatText(texts.string("Đã lưu báo cáo lỗi ra Desktop: %@. Gửi file này để sửa đúng chỗ lỗi."),
                            {copy.filename().string()});
    alert.button = "OK";
    alert.copy = copy;
    alert.delaySeconds = alertDelaySeconds;

    std::shared_ptr<CrashAlertPresenter> presenter;
    {
        std::lock_guard guard(m_lock);
        presenter = m_presenter;
        if (!presenter) m_waitingAlert = alert;
    }
    if (presenter) {
        presenter->presentCrashAlert(alert);
    } else {
        DiagnosticsLog::shared().write("crash report of an earlier run copied to " + copy.string() +
                                       "; no window to show the alert yet");
    }
}

void CrashReportCollector::setPresenter(std::shared_ptr<CrashAlertPresenter> presenter) {
    std::optional<CrashAlert> waiting;
    {
        std::lock_guard guard(m_lock);
        m_presenter = presenter;
        if (presenter) waiting = std::exchange(m_waitingAlert, std::nullopt);
    }
    if (waiting) presenter->presentCrashAlert(*waiting);
}

}  // namespace veltrin
