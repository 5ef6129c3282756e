/*
 * Writes lines through a diagnostics log and reads diag.log, and after a rotation diag.1.log, back
 * from a temporary folder. Writing only queues a line, so each test calls flush or destroys the
 * log before it looks at the files. A fixed clock makes the timestamps predictable, and files
 * filled beforehand bring the log close to its size limit without thousands of writes. Other tests
 * cover a folder that cannot be created, several threads writing at once, a full queue and the
 * shared log.
 */
#include "diagnostics/DiagnosticsLog.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "base/FileIO.h"
#include "support/TempDir.h"

using namespace veltrin;
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// 10 characters of date, a space, 8 of time and 4 for the point and milliseconds make 23; the size
// sums in the rotation test rely on it.
constexpr size_t kTimestampLength = 23;  // "yyyy-MM-dd HH:mm:ss.SSS"

std::string fileText(const fs::path& path) { return readFile(path).value_or(""); }

std::vector<std::string> fileLines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The filler has no line break, so the first line the log appends continues the same text line.
// Tests therefore compare line endings and not whole lines.
void fillFile(const fs::path& path, size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    out << std::string(bytes, 'x');
}

/// Log whose clock stands at a fixed wall time, 7 ms past a whole second.
DiagnosticsLog::Options fixedTime(system_clock::time_point* at = nullptr) {
    const auto when = system_clock::from_time_t(1'700'000'000) + std::chrono::milliseconds(7);
    if (at) *at = when;
    DiagnosticsLog::Options options;
    // The clock captures the time by value, because it is called after this function has returned.
    options.wallClock = [when] { return when; };
    return options;
}

}  // namespace

TEST(DiagnosticsLog, CreatesMissingFoldersAndAppendsAcrossRuns) {
    test::TempDir dir;
    const fs::path folder = dir.path() / "state" / "Veltrin";
    {
        // The inner scope matters: destroying the log writes what is queued, so the second log,
        // and later the reader, find the line in the file.
        DiagnosticsLog log(folder);
        log.write("first run");
    }
    {
        DiagnosticsLog log(folder);
        log.write("second run");
    }
    const auto lines = fileLines(folder / "diag.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(" first run"));
    EXPECT_TRUE(lines[1].ends_with(" second run"));
}

TEST(DiagnosticsLog, LineIsLocalTimestampSpaceAndTheMessageUnchanged) {
    test::TempDir dir;
    system_clock::time_point when;
    DiagnosticsLog log(dir.path(), fixedTime(&when));

    const time_t seconds = system_clock::to_time_t(when);
    tm local{};
    // The expected stamp is computed in the machine's own time zone, so the test passes in any
    // zone.
    localtime_r(&seconds, &local);
    char expectedStamp[32];
    std::strftime(expectedStamp, sizeof expectedStamp, "%Y-%m-%d %H:%M:%S", &local);
    const std::string stamp = std::string(expectedStamp) + ".007";

    // Messages must pass through untouched: percent signs and braces are not treated as a format,
    // a line break stays inside the message, and an empty message still gives a stamp, a space and
    // a line end.
    const struct {
        std::string message;
        std::string expected;
    } cases[] = {
        {"[Cam 1] mất tín hiệu, thử kết nối lại", stamp + " [Cam 1] mất tín hiệu, thử kết nối lại\n"},
        {"100% %@ {not a format}", stamp + " 100% %@ {not a format}\n"},
        {"two\nlines", stamp + " two\nlines\n"},  // the second line has no timestamp
        {"", stamp + " \n"},
    };
    std::string expected;
    for (const auto& c : cases) {
        log.write(c.message);
        expected += c.expected;
    }
    log.flush();
    EXPECT_EQ(fileText(dir.path() / "diag.log"), expected);
}

TEST(DiagnosticsLog, RotatesAfterTheLineThatPassesTheLimit) {
    test::TempDir dir;
    const fs::path current = dir.path() / "diag.log";
    const fs::path previous = dir.path() / "diag.1.log";
    const std::string message = "reaches the limit exactly";
    // Leaves exactly room for one line: 23 for the stamp, 1 for the space, 25 for the message and
    // 1 for the line end, so the file starts 50 bytes below the limit.
    fillFile(current, size_t(DiagnosticsLog::rotationSize) - (kTimestampLength + 1 + message.size() + 1));
    // An older file of 10 bytes shows whether a rotation took place: its size stays the same until
    // one replaces it.
    fillFile(previous, 10);

    DiagnosticsLog log(dir.path(), fixedTime());
    log.write(message);
    log.flush();
    EXPECT_EQ(fs::file_size(current), uint64_t(DiagnosticsLog::rotationSize)) << "exactly at the limit: no rotation";
    EXPECT_EQ(fs::file_size(previous), 10u);

    log.write("crosses");
    log.flush();
    const auto older = fileLines(previous);
    ASSERT_GE(older.size(), 2u);
    EXPECT_TRUE(older[older.size() - 2].ends_with(" " + message));
    EXPECT_TRUE(older.back().ends_with(" crosses")) << "the crossing line ends the older file";
    // The line " crosses" with its line end takes 9 bytes after the stamp, so the older file ends
    // 32 bytes above the limit, and its previous 10 bytes are gone.
    EXPECT_EQ(fs::file_size(previous), uint64_t(DiagnosticsLog::rotationSize) + kTimestampLength + 9);
    ASSERT_TRUE(fs::exists(current));
    EXPECT_EQ(fs::file_size(current), 0u) << "a fresh file starts empty";

    log.write("after");
    log.flush();
    const auto lines = fileLines(current);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" after"));
}

TEST(DiagnosticsLog, OversizedFileFromAnEarlierRunIsRotatedAfterTheFirstLine) {
    test::TempDir dir;
    // The file is already 100 bytes over the limit. The size is checked after a line is written,
    // so the first line still goes to the old file before that is moved aside.
    fillFile(dir.path() / "diag.log", size_t(DiagnosticsLog::rotationSize) + 100);
    DiagnosticsLog log(dir.path());
    log.write("first of this run");
    log.flush();
    EXPECT_TRUE(fileText(dir.path() / "diag.1.log").ends_with(" first of this run\n"));
    EXPECT_EQ(fs::file_size(dir.path() / "diag.log"), 0u);
}

TEST(DiagnosticsLog, UnwritableFolderLosesLinesQuietlyAndEveryLineTriesAgain) {
    test::TempDir dir;
    const fs::path blocker = dir.path() / "state";
    fillFile(blocker, 1);  // a file where the folder should be
    const fs::path folder = blocker / "Veltrin";

    DiagnosticsLog log(folder);
    log.write("lost");
    log.write("lost too");
    log.flush();
    EXPECT_FALSE(fs::exists(folder));

    // With the obstacle gone, the same log object creates the folder for its next line; the two
    // lost lines are not kept for later.
    fs::remove(blocker);
    log.write("kept");
    log.flush();
    const auto lines = fileLines(folder / "diag.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" kept"));
}

TEST(DiagnosticsLog, ConcurrentWritersKeepWholeLinesInEachThreadsOrder) {
    test::TempDir dir;
    constexpr int kThreads = 8;
    constexpr int kLinesEach = 400;
    {
        DiagnosticsLog log(dir.path());
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop changes it, while log may be captured by
            // reference, since the threads are joined before it is destroyed.
            writers.emplace_back([&log, t] {
                for (int i = 0; i < kLinesEach; ++i) {
                    // The run of x has a length that follows from t and i, between 20 and 109, so
                    // the reader can recompute it. For t = 3 and i = 13 it is 20 + 94 % 90 = 24.
                    log.write("[Cam " + std::to_string(t) + "] line " + std::to_string(i) + " " +
                              std::string(size_t(20 + (i * 7 + t) % 90), 'x'));
                }
            });
        }
        for (auto& writer : writers) writer.join();
    }  // destruction writes what is still queued

    const std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[Cam (\d+)\] line (\d+) (x+))");
    // Holds the next line number expected from each thread. Lines of different threads may mix
    // freely, but within one thread the numbers must rise by one without a gap.
    std::vector<int> next(kThreads, 0);
    const auto lines = fileLines(dir.path() / "diag.log");
    for (const auto& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, shape)) << "torn or mixed line: " << line;
        const int t = std::stoi(match[1]);
        const int i = std::stoi(match[2]);
        ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
        EXPECT_EQ(match[3].length(), 20 + (i * 7 + t) % 90);
        ++next[t];
    }
    EXPECT_EQ(lines.size(), size_t(kThreads * kLinesEach));
}

TEST(DiagnosticsLog, FloodBeyondTheQueueBoundIsDroppedAndCounted) {
    test::TempDir dir;
    DiagnosticsLog::Options options;
    // Three of the ten lines fit in the queue and the other seven are dropped. The first flush
    // empties the queue, so the last line is accepted again, which gives 3 + 1 notice + 1 = 5
    // lines.
    options.maxPendingLines = 3;
    options.threading = SerialQueue::Threading::manual;  // nothing drains until flush()
    DiagnosticsLog log(dir.path(), options);
    for (int i = 0; i < 10; ++i) log.write("line " + std::to_string(i));
    log.flush();
    log.write("after the flood");
    log.flush();

    const auto lines = fileLines(dir.path() / "diag.log");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(lines[0].ends_with(" line 0"));
    EXPECT_TRUE(lines[2].ends_with(" line 2"));
    EXPECT_TRUE(lines[3].ends_with(" diagnostics: 7 lines dropped, the log queue was full")) << lines[3];
    EXPECT_TRUE(lines[4].ends_with(" after the flood"));
}

TEST(DiagnosticsLog, SharedLogWritesIntoTheCurrentLogFolder) {
    // Each pass redirects the paths to a new folder, and the one shared log must follow. The flush
    // comes before the pass ends, so the line is written while its folder is still the current
    // one.
    for (const char* message : {"[Cam 1] started", "[Cam 2] started"}) {
        test::PathsRedirect paths;
        DiagnosticsLog::shared().write(message);
        DiagnosticsLog::shared().flush();
        const auto lines = fileLines(paths.root() / "state" / "Veltrin" / "diag.log");
        ASSERT_EQ(lines.size(), 1u) << "each redirection gets its own file";
        EXPECT_TRUE(lines[0].ends_with(std::string(" ") + message));
    }
}
