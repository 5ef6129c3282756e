#pragma once
// At every start, looks for the newest crash report of this program that has not been
// handled yet (CrashHandler writes them), copies it to the desktop under a plain name
// ("Veltrin-van-app-<whole seconds of its modification time>.<extension>") and tells the
// user through an alert that the file is there and should be sent in.
//
// Reports considered: files in the reports folder whose name begins with "Veltrin" and
// whose extension is exactly "ips" or "crash". The modification time of the last report
// handled is kept in the user defaults under lastSeenKey; a report is handled at most once,
// even when its copy fails. The copy never replaces anything already on the desktop: a
// taken name gets a "-2", "-3"… suffix.
//
// Threading and lifecycle
// - collectAndNotify() returns at once; the work runs on the collector's own utility queue.
// - The window registers a CrashAlertPresenter whenever it is ready; an alert found before
//   that waits for it. Without one (headless runs) a diagnostics line says where the copy is.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/SerialQueue.h"

namespace veltrin {

class UserDefaults;

struct CrashAlert {
    std::string title;  ///< looked-up text
    std::string body;   ///< looked-up text, filled with the copy's file name
    std::string button; ///< "OK", the only button
    std::filesystem::path copy;
    /// Show it this long after receiving it, so that it comes after the main window.
    double delaySeconds = 0;
};

/// Implemented by the main window.
class CrashAlertPresenter {
public:
    virtual ~CrashAlertPresenter() = default;
    /// Called on a background thread; shows `alert` as a modal alert on the GUI thread,
    /// alert.delaySeconds after the call. [[thread_safe]]
    virtual void presentCrashAlert(const CrashAlert& alert) = 0;
};

class CrashReportCollector {
public:
    struct Folders {
        std::filesystem::path reports;
        std::filesystem::path desktop;
    };

    static constexpr const char* lastSeenKey = "Veltrin.lastCrashReportSeen";
    static constexpr double alertDelaySeconds = 1.5;

    /// CrashHandler::reportsFolder(), Paths::desktopFolder() and UserDefaults::shared(),
    /// looked up at each collection (so it follows Paths::setRootForTesting).
    static CrashReportCollector& shared();

    /// A collector on explicit folders and store (tests). `defaults` must outlive it.
    CrashReportCollector(Folders folders, UserDefaults& defaults);
    ~CrashReportCollector();
    CrashReportCollector(const CrashReportCollector&) = delete;
    CrashReportCollector& operator=(const CrashReportCollector&) = delete;

    /// Looks for a new report on the background queue and, when one was copied, logs the
    /// copy's path to the system log and offers the alert. Returns at once. [[thread_safe]]
    void collectAndNotify();
    /// The same work on the calling thread; the copy's path, or nothing when there was
    /// nothing new or a step failed.
    std::optional<std::filesystem::path> collectAndNotifyNow();
    /// Waits until the work queued by collectAndNotify() is done (tests, shutdown).
    void waitUntilIdle();

    /// Registers the window's presenter (null to remove it); an alert waiting for a
    /// presenter is handed over at once. [[thread_safe]]
    void setPresenter(std::shared_ptr<CrashAlertPresenter> presenter);

private:
    CrashReportCollector();
    std::optional<std::filesystem::path> collect();
    void notify(const std::filesystem::path& copy);
    Folders currentFolders() const;
    UserDefaults& defaults() const;

    std::optional<Folders> m_folders;  // absent: the shared collector, on Paths' folders
    UserDefaults* m_defaults = nullptr;

    std::mutex m_lock;  // guards the two members below
    std::shared_ptr<CrashAlertPresenter> m_presenter;
    std::optional<CrashAlert> m_waitingAlert;

    SerialQueue m_queue;  // last: its tasks use the members above
};

}  // namespace veltrin
