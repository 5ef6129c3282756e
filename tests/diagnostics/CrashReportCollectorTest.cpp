/*
 * Feeds a crash report collector with report files whose names, contents and modification times
 * are set by hand, then checks the copy on the desktop, the stored time of the last handled report
 * and the alerts. Most tests call the synchronous collectAndNotifyNow on a collector of their own,
 * with folders and defaults in a temporary directory. One test uses the shared collector instead,
 * which works in the background and has to be waited for. Modification times drive the logic: a
 * report counts as new when it is later than the stored time, with a special case for dates in the
 * future.
 */
#include "diagnostics/CrashReportCollector.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "base/FileIO.h"
#include "base/SystemLog.h"
#include "base/UserDefaults.h"
#include "diagnostics/CrashHandler.h"
#include "diagnostics/DiagnosticsLog.h"
#include "i18n/Localization.h"
#include "support/TempDir.h"

// The tests live in veltrin::test so that the fixture can carry the name of the type it
// tests; inside, the collector itself is spelled veltrin::CrashReportCollector.
namespace veltrin::test {
namespace fs = std::filesystem;

namespace {

constexpr const char* kKey = veltrin::CrashReportCollector::lastSeenKey;

// Stands in for the window and keeps the alerts it is given. The mutex allows presentCrashAlert to
// run on another thread than the test that reads the list.
class RecordingPresenter final : public CrashAlertPresenter {
public:
    void presentCrashAlert(const CrashAlert& alert) override {
        std::lock_guard guard(m_lock);
        m_alerts.push_back(alert);
    }
    // Returns a copy made under the lock, so the caller can go through it while more alerts
    // arrive.
    std::vector<CrashAlert> alerts() {
        std::lock_guard guard(m_lock);
        return m_alerts;
    }

private:
    std::mutex m_lock;
    std::vector<CrashAlert> m_alerts;
};

/// Writes `content` to `path` and sets its modification time to `seconds` + `nanoseconds`.
void writeReport(const fs::path& path, const std::string& content, time_t seconds, long nanoseconds = 0) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    // utimensat takes the access time first and the modification time second; both get the same
    // value. Nanoseconds are passed separately so that a test can check fractions of a second.
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The reports folder is deliberately not created here, because the first test needs it missing;
// writeReport creates it on demand. The desktop does exist from the start, so a test that wants
// copying to fail has to remove it.
class CrashReportCollector : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(desktop);
        collector.setPresenter(presenter);
    }

    // Members are initialised in this order, so dir must come before the paths built from it, and
    // the paths and defaults before the collector that receives them.
    test::TempDir dir;
    const fs::path reports = dir.path() / "DiagnosticReports";
    const fs::path desktop = dir.path() / "Desktop";
    UserDefaults defaults{dir.path() / "defaults.json"};
    veltrin::CrashReportCollector collector{{reports, desktop}, defaults};
    std::shared_ptr<RecordingPresenter> presenter = std::make_shared<RecordingPresenter>();
};

}  // namespace

TEST_F(CrashReportCollector, NothingIsCollectedWithoutAMatchingReport) {
    EXPECT_FALSE(collector.collectAndNotifyNow()) << "no reports folder";
    // Each name breaks the pattern in one way: an extension in capitals, an unknown extension,
    // none at all, a different prefix, and a prefix in lower case. None of them may set the stored
    // time, or a real report of the same age would be skipped later.
    for (const char* name : {"Veltrin-report.IPS", "Veltrin-report.diag", "Veltrin-report", "Other-Veltrin.crash",
                             "veltrin-report.crash"}) {
        writeReport(reports / name, "not ours", 1'700'000'000);
    }
    EXPECT_FALSE(collector.collectAndNotifyNow());
    EXPECT_FALSE(defaults.contains(kKey));
    EXPECT_TRUE(fs::is_empty(desktop));
    EXPECT_TRUE(presenter->alerts().empty());
}

TEST_F(CrashReportCollector, CopiesTheNewestReportOnceAndOffersTheAlert) {
    std::vector<std::string> systemLog;
    SystemLog::setSinkForTesting([&](const std::string& line) { systemLog.push_back(line); });
    // Report a is 100.75 seconds newer than b, so it is the one copied, although b is a valid
    // report too. The copy takes its extension from the source and its number from the whole
    // seconds, giving 1700000100.
    writeReport(reports / "Veltrin-a.ips", "report a", 1'700'000'100, 750'000'000);
    writeReport(reports / "Veltrin_b.crash", "report b", 1'700'000'000);

    const auto copy = collector.collectAndNotifyNow();
    // The sink refers to the local vector, so it is removed before the first ASSERT, which could
    // leave the test early and let the sink outlive the vector.
    SystemLog::setSinkForTesting({});
    ASSERT_TRUE(copy);
    EXPECT_EQ(*copy, desktop / "Veltrin-van-app-1700000100.ips");
    EXPECT_EQ(readFile(*copy), "report a");
    // The fraction .75 is exact in a double, so comparing for equality works. Keeping the fraction
    // matters: a stored 1700000100 would make the same report look new at the next start.
    EXPECT_EQ(defaults.number(kKey), 1'700'000'100.75);
    ASSERT_EQ(systemLog.size(), 1u);
    EXPECT_EQ(systemLog[0], "Veltrin: lần trước app bị văng — đã lưu báo cáo: " + copy->string());

    const auto alerts = presenter->alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].title, Localization::shared().string("Lần trước Veltrin bị văng"));
    EXPECT_NE(alerts[0].body.find("Veltrin-van-app-1700000100.ips"), std::string::npos) << alerts[0].body;
    EXPECT_EQ(alerts[0].button, "OK");
    EXPECT_EQ(alerts[0].copy, *copy);
    EXPECT_EQ(alerts[0].delaySeconds, 1.5);

    // The next start finds nothing new: the same report has exactly the stored time.
    EXPECT_FALSE(collector.collectAndNotifyNow());
    EXPECT_EQ(presenter->alerts().size(), 1u);

    // A later crash is handled again.
    writeReport(reports / "Veltrin-c.crash", "report c", 1'700'000'200);
    const auto next = collector.collectAndNotifyNow();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->filename(), "Veltrin-van-app-1700000200.crash");
    EXPECT_EQ(presenter->alerts().size(), 2u);
}

TEST_F(CrashReportCollector, ReportNotNewerThanTheLastHandledIsIgnored) {
    defaults.set(kKey, 1'700'000'500.0);
    // The report is 100 seconds older than the stored time, so it is neither copied nor allowed to
    // move that time back.
    writeReport(reports / "Veltrin-old.crash", "old", 1'700'000'400);
    EXPECT_FALSE(collector.collectAndNotifyNow());
    EXPECT_EQ(defaults.number(kKey), 1'700'000'500.0) << "an older report never lowers the stored time";
    EXPECT_TRUE(fs::is_empty(desktop));
}

TEST_F(CrashReportCollector, CopyNeverReplacesWhatIsOnTheDesktop) {
    // The first two candidate names are taken, one by a file and one by a folder that is not
    // empty. The collector has to count on to -3 and leave both as they were.
    ASSERT_TRUE(writeFileAtomically(desktop / "Veltrin-van-app-1700000100.crash", "the user's file"));
    fs::create_directories(desktop / "Veltrin-van-app-1700000100-2.crash" / "inside");
    writeReport(reports / "Veltrin-a.crash", "report a", 1'700'000'100);

    const auto copy = collector.collectAndNotifyNow();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->filename(), "Veltrin-van-app-1700000100-3.crash");
    EXPECT_EQ(readFile(*copy), "report a");
    EXPECT_EQ(readFile(desktop / "Veltrin-van-app-1700000100.crash"), "the user's file");
    EXPECT_TRUE(fs::is_directory(desktop / "Veltrin-van-app-1700000100-2.crash" / "inside"));
}

TEST_F(CrashReportCollector, FailedCopyStillMarksTheReportHandled) {
    // With the desktop gone the copy has no destination. The time is stored all the same, so one
    // report that cannot be copied is not tried at each start, and no alert points to a copy that
    // does not exist.
    fs::remove(desktop);
    writeReport(reports / "Veltrin-a.crash", "report a", 1'700'000'100);
    EXPECT_FALSE(collector.collectAndNotifyNow());
    EXPECT_EQ(defaults.number(kKey), 1'700'000'100.0);
    EXPECT_TRUE(presenter->alerts().empty());

    fs::create_directories(desktop);
    EXPECT_FALSE(collector.collectAndNotifyNow()) << "not retried at the next start";
    EXPECT_TRUE(fs::is_empty(desktop));
}

TEST_F(CrashReportCollector, SharedCollectorWorksInTheBackgroundAndWaitsForTheWindow) {
    // The redirection must be in place before the shared collector is used, since the reports
    // folder, the desktop and the diagnostics log are all looked for below its root.
    test::PathsRedirect paths;
    writeReport(CrashHandler::reportsFolder() / "Veltrin-1700000100-42.crash", "report", 1'700'000'100);
    fs::create_directories(paths.root() / "Desktop");
    const fs::path expectedCopy = paths.root() / "Desktop" / "Veltrin-van-app-1700000100.crash";

    auto& shared = veltrin::CrashReportCollector::shared();
    shared.collectAndNotify();
    // The work runs in the background, so nothing may be read until the collector is idle.
    shared.waitUntilIdle();
    EXPECT_EQ(readFile(expectedCopy), "report");
    EXPECT_EQ(UserDefaults::shared().number(kKey), 1'700'000'100.0);

    // Headless so far: the diagnostics log says where the copy is.
    DiagnosticsLog::shared().flush();
    const std::string log = readFile(paths.root() / "state" / "Veltrin" / "diag.log").value_or("");
    EXPECT_NE(log.find(expectedCopy.string()), std::string::npos) << log;

    // The window arrives later and still gets the alert, once.
    auto window = std::make_shared<RecordingPresenter>();
    shared.setPresenter(window);
    // Setting the same presenter again must not deliver the waiting alert twice; the count below
    // stays at one.
    shared.setPresenter(window);
    ASSERT_EQ(window->alerts().size(), 1u);
    EXPECT_EQ(window->alerts()[0].copy, expectedCopy);
    // The shared collector outlives this test, so the window is detached from it.
    shared.setPresenter(nullptr);
}


TEST_F(CrashReportCollector, OnlyRegularFilesAreReportsSoNothingBlocksOrNeverEnds) {
    writeReport(reports / "Veltrin-real.crash", "report", 1'700'000'100);
    const fs::path fifo = reports / "Veltrin-fifo.ips";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The FIFO is dated 200 seconds after the real report, so choosing by name and time alone
    // would pick it, and opening a FIFO for reading waits until a writer appears.
    const timespec times[2] = {{1'700'000'300, 0}, {1'700'000'300, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, fifo.c_str(), times, 0), 0);
    // The name matches, but reading through the link would deliver zeros without end.
    fs::create_symlink("/dev/zero", reports / "Veltrin-zero.crash");

    const auto copy = collector.collectAndNotifyNow();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->filename(), "Veltrin-van-app-1700000100.crash");
    EXPECT_EQ(readFile(*copy), "report");
}

TEST_F(CrashReportCollector, ReportDatedInTheFutureHidesNoLaterReport) {
    const time_t now = time(nullptr);
    // If this date, a year ahead, were stored as it is, every real crash in the coming year would
    // count as already handled.
    writeReport(reports / "Veltrin-future.crash", "future", now + 365 * 24 * 3600);
    ASSERT_TRUE(collector.collectAndNotifyNow());
    EXPECT_LE(defaults.number(kKey).value_or(0), double(time(nullptr)) + 1) << "the stored time never passes now";
    EXPECT_FALSE(collector.collectAndNotifyNow()) << "handled once";

    // Two seconds ahead is later than the stored time, which is at most about now, yet far earlier
    // than the future report still in the folder. The collector must therefore pass over the
    // newest file, already handled, and take this one.
    writeReport(reports / "Veltrin-later.crash", "later", now + 2);
    const auto later = collector.collectAndNotifyNow();
    ASSERT_TRUE(later);
    EXPECT_EQ(readFile(*later), "later");
    EXPECT_FALSE(collector.collectAndNotifyNow());
}

}  // namespace veltrin::test
