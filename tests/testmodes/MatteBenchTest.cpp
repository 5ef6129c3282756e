/*
 * Runs the matte benchmark from arguments and environment variables to its report, and checks exit
 * code, printed lines and files: 0 with a last line "OK", 1 with a "FAIL" line, 2 with the usage
 * text. BenchHarness supplies engine, renderer, clock and memory figures with fixed values, so
 * timings can be compared as text; some tests switch it to real engines or the real renderer. The
 * fixture clears the benchmark's variables, shares one twelve-frame clip among its tests and gives
 * each test its own output folder. As many settings are process-wide, tests with several rows
 * build a new harness per row and scope the variables they change.
 */
#include "testmodes/MatteBench.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/FileIO.h"
#include "i18n/Localization.h"
#include "matte/ModelCatalog.h"
#include "support/BenchFakes.h"
#include "support/BoundedChild.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "support/TestClips.h"
#include "testmodes/BenchText.h"
#include "testmodes/MatteBenchOptions.h"

using namespace veltrin;
using veltrin::test::BenchHarness;
using veltrin::test::ScopedEnvironment;
using veltrin::test::TempDir;

namespace {

// SetUp clears exactly these. A variable the benchmark reads but this list lacks keeps the value
// of the developer's shell and can change the expected lines.
const char* const benchVariables[] = {
    "VELTRIN_CAPTURE_AT", "VELTRIN_PLATE",   "VELTRIN_GPULOAD", "VELTRIN_PACE_FPS",
    "VELTRIN_EVERY",      "VELTRIN_MASKDIR", "VELTRIN_MASKSRC", "VELTRIN_ENGINE",
    "VELTRIN_PHANTOM",    "VELTRIN_LED",     "VELTRIN_VISION_QUALITY", "VELTRIN_LONGSIDE"};

// A folder that does not exist gives an empty set instead of an exception. Names come without
// their path, and subfolders count as well.
std::set<std::string> filesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) names.insert(entry.path().filename());
    return names;
}

/// Each test starts with none of the benchmark's variables set and no fixed frame interval.
class MatteBenchTest : public ::testing::Test {
protected:
    // Made once for the suite, as each clip starts an ffmpeg process. Tests only read it; at the
    // default rate of 25 its twelve frames last 0.48 s.
    static void SetUpTestSuite() {
        s_clips = new TempDir;
        s_clip = test::makeClip(s_clips->path(), "twelve", {.width = 64, .height = 48, .frames = 12});
    }
    static void TearDownTestSuite() {
        // Deleting the object also removes the clip's folder from disk.
        delete s_clips;
        s_clips = nullptr;
    }
    void SetUp() override {
        for (const char* name : benchVariables) m_cleared.push_back(std::make_unique<ScopedEnvironment>(name, nullptr));
        // The interval is static and a run sets it from its clip, so it is cleared before and
        // after a test; otherwise the next test would see the value left by the last.
        PhantomFilter::setFixedFrameInterval(std::nullopt);
    }
    void TearDown() override { PhantomFilter::setFixedFrameInterval(std::nullopt); }

    // Holds until the fixture is destroyed. Rows that need a different value each time use a
    // ScopedEnvironment inside the loop instead.
    void set(const char* name, const char* value) { m_set.push_back(std::make_unique<ScopedEnvironment>(name, value)); }
    // The extra arguments are the frame count and then the number of passes, both optional.
    std::vector<std::string> args(std::vector<std::string> extra = {}) const {
        std::vector<std::string> result{"--mattetest", s_clip.string(), m_out.string()};
        result.insert(result.end(), extra.begin(), extra.end());
        return result;
    }
    std::string report() const { return readFile(m_out / "report.txt").value_or("<none>"); }

    static inline TempDir* s_clips = nullptr;
    static inline std::filesystem::path s_clip;
    TempDir m_dir;
    // Built from m_dir, which therefore has to be declared first. Neither "out" nor "run" exists
    // at the start, so finding the folder proves that a run created it.
    std::filesystem::path m_out = m_dir.path() / "out" / "run";
    BenchHarness m_bench;

private:
    // Declared before m_set so that it is destroyed after it: first a test's own values go, back
    // to unset, then the developer's values return. In the other order the developer's values
    // would be restored and then removed.
    std::vector<std::unique_ptr<ScopedEnvironment>> m_cleared;
    std::vector<std::unique_ptr<ScopedEnvironment>> m_set;
};

}  // namespace

TEST_F(MatteBenchTest, TooFewArgumentsPrintUsageAndCreateNothing) {
    // The mode word needs two arguments after it. Its place matters: with clip and folder in front
    // of it, the usage is printed as well.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"--mattetest"}, {"--mattetest", s_clip.string()},
          {s_clip.string(), m_out.string(), "--mattetest"}, {s_clip.string(), m_out.string()}}) {
        BenchHarness bench;
        EXPECT_EQ(bench.run(arguments), 2);
        EXPECT_EQ(bench.out.str(), std::string(MatteBench::usageText) + "\n");
    }
    EXPECT_FALSE(std::filesystem::exists(m_out));
}

TEST_F(MatteBenchTest, AFullRunReportsInOrderAndMatchesItsFile) {
    ASSERT_EQ(m_bench.run(args()), 0);
    const auto lines = m_bench.lines();
    const std::vector<std::string> expected = {
        "Máy: fake renderer · test machine · 16 GB",
        "Học nền: BẬT · chụp nền ở khung -1 · tải GPU giả lập: không",
        "fake: model",
        "Nạp fake: 0 ms",
        "  note",
        "Chống nhấp nháy: BẬT · màn LED: tắt",
        "Video: 64×48 @ 25.00 fps",
        "Khung: 12 · ảnh ghi: 2 · khung thiếu hướng dẫn: 12",
        "Model + bộ giải (CPU/ANE): TB 20.0 · p95 20.0 · max 20.0 ms",
        "GPU dựng hình: TB 5.0 · p95 5.0 · max 5.0 ms",
        "Tổng mỗi khung: TB 25.0 · p95 25.0 · max 25.0 ms",
    };
    // The four further lines are overlay, memory, engine timing and "OK". Checking the size first
    // keeps the indexing below within bounds.
    ASSERT_GE(lines.size(), expected.size() + 4);
    // The figures follow from the harness: 20 ms for the engine and 5 ms for the renderer make 25
    // ms per frame. All frames cost the same, so mean, p95 and maximum agree.
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]);
    EXPECT_EQ(lines[expected.size()].rfind("Đè lên chính camera: lệch lớn nhất ", 0), 0u);
    EXPECT_EQ(lines[expected.size() + 1], "Bộ nhớ: đầu 64 MB · sau vòng 1 64 MB · cuối 64 MB");
    EXPECT_EQ(lines[expected.size() + 2], "fake timing");
    EXPECT_EQ(lines.back(), "OK");
    // What is printed and what is stored must not drift apart, down to the last line.
    EXPECT_EQ(report(), m_bench.out.str());
    EXPECT_EQ(filesIn(m_out), (std::set<std::string>{"report.txt", "frame_0000.jpg", "frame_0006.jpg"}));
    EXPECT_EQ(m_bench.engine.plateLearning, true);
    // One second divided by the clip's 25 fps. The run leaves this interval set, which is why the
    // fixture resets it.
    EXPECT_DOUBLE_EQ(PhantomFilter::fixedFrameInterval().value_or(0), 0.04);
}

TEST_F(MatteBenchTest, TheMiddleColumnOfTheMatteCountsAsEdgeInTheOverlayLine) {
    ASSERT_EQ(m_bench.run(args()), 0);
    // Frames 0, 5 and 10 are measured; the fake renderer keys exactly, so every deviation is
    // a rounding of the premultiplication, below half a level.
    const std::string line = m_bench.line("Đè lên chính camera");
    EXPECT_NE(line.find("(288 điểm biên)"), std::string::npos) << line;  // 3 frames × 2 columns × 48 rows
    EXPECT_NE(line.find("lệch lớn nhất 0.4/255"), std::string::npos) << line;
}

TEST_F(MatteBenchTest, BadCountsPathsAndPacesAreUsageErrorsThatCreateNothing) {
    struct Row {
        std::vector<std::string> arguments;
        const char* pace;
        std::string problem;  ///< the first printed line
        const char* longSide = nullptr;
    };
    const std::string clip = s_clip.string();
    const std::string out = m_out.string();
    // The row with "\nOK" expects the line break printed as a backslash and an n. Printed raw, the
    // argument would put a line "OK" of its own into the output of a failed run.
    const Row rows[] = {
        {{"--mattetest", clip, out, "0"}, nullptr, "số khung phải là số nguyên dương: 0"},
        {{"--mattetest", clip, out, "-3"}, nullptr, "số khung phải là số nguyên dương: -3"},
        {{"--mattetest", clip, out, "many"}, nullptr, "số khung phải là số nguyên dương: many"},
        {{"--mattetest", clip, out, "1.5"}, nullptr, "số khung phải là số nguyên dương: 1.5"},
        {{"--mattetest", clip, out, "99999999999999999999"}, nullptr,
         "số khung phải là số nguyên dương: 99999999999999999999"},
        {{"--mattetest", clip, out, "5", "0"}, nullptr, "số vòng phải là số nguyên dương: 0"},
        {{"--mattetest", clip, out, "5", "-1"}, nullptr, "số vòng phải là số nguyên dương: -1"},
        {{"--mattetest", clip, out, "5", "twice"}, nullptr, "số vòng phải là số nguyên dương: twice"},
        {{"--mattetest", clip, out, "\nOK"}, nullptr, "số khung phải là số nguyên dương: \\nOK"},
        {{"--mattetest", clip, ""}, nullptr, "thiếu thư mục ra"},
        {{"--mattetest", "", out}, nullptr, "thiếu đường dẫn video"},
    };
    std::vector<Row> all(std::begin(rows), std::end(rows));
    // 0.05 and 1e9 lie just below and far above the range 0.1 to 1000. Text that is no number and
    // an empty value are errors too; only an unset variable or 0 means no pace.
    for (const char* pace : {"1e-30", "0.05", "-5", "nan", "inf", "1e9", "abc", ""}) {
        all.push_back({{"--mattetest", clip, out}, pace,
                       std::string("VELTRIN_PACE_FPS phải là 0 (tắt) hoặc số khung/giây từ 0.1 đến 1000: ") + pace});
    }
    // 63 and 8193 are the first values outside the range on either side, and a unit after the
    // number is refused.
    for (const char* side : {"0", "63", "8193", "1024px", "-1024", ""}) {
        all.push_back({{"--mattetest", clip, out}, nullptr,
                       std::string("VELTRIN_LONGSIDE phải là cạnh dài từ 64 đến 8192 px: ") + side, side});
    }
    for (const Row& row : all) {
        // A null entry removes the variable for the row, so each row has one problem and its
        // message must come first.
        ScopedEnvironment pace("VELTRIN_PACE_FPS", row.pace);
        ScopedEnvironment longSide("VELTRIN_LONGSIDE", row.longSide);
        BenchHarness bench;
        EXPECT_EQ(bench.run(row.arguments), 2) << row.problem;
        EXPECT_EQ(bench.out.str(), row.problem + "\n" + MatteBench::usageText + "\n");
        // The refusal comes before the engine has seen a frame.
        EXPECT_EQ(bench.engine.frames, 0);
    }
    EXPECT_FALSE(std::filesystem::exists(m_out));
}

TEST_F(MatteBenchTest, EmptyCountsStandForAbsentOnes) {
    struct Case { std::vector<std::string> extra; int frames; };
    // An empty frame count means the whole clip, 12 frames, and an empty pass count means one
    // pass. A leading plus is allowed: "+7" gives 7.
    for (const Case& c : {Case{{""}, 12}, Case{{"", ""}, 12}, Case{{"5", ""}, 5}, Case{{"+7", "1"}, 7}}) {
        BenchHarness bench;
        ASSERT_EQ(bench.run(args(c.extra)), 0);
        EXPECT_EQ(bench.engine.frames, c.frames) << c.extra[0];
        EXPECT_EQ(bench.line("vòng "), "") << "one pass logs no pass line";
    }
}

TEST_F(MatteBenchTest, ACameraPaceOfZeroIsOff) {
    set("VELTRIN_PACE_FPS", "0");
    ASSERT_EQ(m_bench.run(args({"3"})), 0);
    EXPECT_EQ(m_bench.line("Nhịp camera"), "");
    // Pacing works by sleeping until a frame is due, so no sleep at all shows that it is off.
    EXPECT_TRUE(m_bench.sleeps.empty());
}

TEST_F(MatteBenchTest, LaterPassesOnlyMeasure) {
    set("VELTRIN_MASKDIR", (m_dir.path() / "masks").c_str());
    set("VELTRIN_EVERY", "0");
    // The empty frame count keeps the whole clip while the second argument asks for three passes.
    // Frames add up over the passes, 12, 24, 36, but pictures and masks stay at the 12 of the
    // first.
    ASSERT_EQ(m_bench.run(args({"", "3"})), 0);
    const auto lines = m_bench.lines();
    EXPECT_EQ(m_bench.line("vòng 1/3"), "vòng 1/3 xong · 12 khung · bộ nhớ 64 MB");
    EXPECT_EQ(m_bench.line("vòng 2/3"), "vòng 2/3 xong · 24 khung · bộ nhớ 64 MB");
    EXPECT_EQ(m_bench.line("vòng 3/3"), "vòng 3/3 xong · 36 khung · bộ nhớ 64 MB");
    // An interval of 0 is raised to 1, hence a picture for each of the 12 frames of the first
    // pass.
    EXPECT_EQ(m_bench.line("Khung: "), "Khung: 36 · ảnh ghi: 12 · khung thiếu hướng dẫn: 36");
    EXPECT_EQ(filesIn(m_out).size(), 13u);  // every frame of pass 0, and the report
    EXPECT_EQ(filesIn(m_dir.path() / "masks").size(), 12u);
    EXPECT_TRUE(std::filesystem::exists(m_dir.path() / "masks" / "m_00011.pgm"));
}

TEST_F(MatteBenchTest, CompositeIntervalFromTheEnvironment) {
    struct Case { const char* every; std::set<std::string> composites; };
    const Case cases[] = {
        {nullptr, {"frame_0000.jpg", "frame_0006.jpg"}},
        {"abc", {"frame_0000.jpg", "frame_0006.jpg"}},
        {"5", {"frame_0000.jpg", "frame_0005.jpg", "frame_0010.jpg"}},
        {"-2", {"frame_0000.jpg", "frame_0001.jpg", "frame_0002.jpg", "frame_0003.jpg"}},  // raised to 1
    };
    for (const Case& c : cases) {
        ScopedEnvironment every("VELTRIN_EVERY", c.every);
        TempDir out;
        BenchHarness bench;
        // The negative interval runs on four frames only, which keeps its list of expected
        // pictures short. Text that is no number acts like an unset variable and gives the
        // default, frames 0 and 6.
        ASSERT_EQ(bench.run({"--mattetest", s_clip.string(), out.path().string(), c.every && *c.every == '-' ? "4" : ""}), 0);
        auto files = filesIn(out.path());
        files.erase("report.txt");
        EXPECT_EQ(files, c.composites) << (c.every ? c.every : "unset");
    }
}

TEST_F(MatteBenchTest, MaskDumpsHoldEngineMasksOrRenderedAlphas) {
    const auto masks = m_dir.path() / "deep" / "masks";
    set("VELTRIN_MASKDIR", masks.c_str());
    struct Case { const char* source; std::string header; };
    // The size tells the source: the engine's mask is 32×24, the rendered alpha has the clip's
    // 64×48. Both rows write to the same folder, so the second must overwrite the first row's
    // files to pass.
    for (const Case& c : {Case{"engine", "P5\n32 24\n255\n"}, Case{"alpha", "P5\n64 48\n255\n"}}) {
        ScopedEnvironment source("VELTRIN_MASKSRC", c.source);
        BenchHarness bench;
        ASSERT_EQ(bench.run(args({"2"})), 0);
        const auto dump = readFile(masks / "m_00001.pgm");
        ASSERT_TRUE(dump) << c.source;
        EXPECT_EQ(dump->substr(0, c.header.size()), c.header) << c.source;
        // Two frames are numbered 0 and 1, so a file number 2 would mean that the frame limit was
        // passed.
        EXPECT_FALSE(std::filesystem::exists(masks / "m_00002.pgm"));
    }
}

TEST_F(MatteBenchTest, SwitchesReadFromTheEnvironment) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> variables;
        std::string lineStart;
        std::string line;
    };
    // Learning and flicker removal go off for the exact text "0" only: "false", "00" and "off"
    // leave them on. The load needs "1"; "yes" is not enough. In the last row the blank piece and
    // "x" are dropped, which leaves the four numbers 0, 0.5, 1 and 1.
    const Case cases[] = {
        {{{"VELTRIN_PLATE", "0"}}, "Học nền", "Học nền: TẮT · chụp nền ở khung -1 · tải GPU giả lập: không"},
        {{{"VELTRIN_PLATE", "false"}, {"VELTRIN_GPULOAD", "yes"}}, "Học nền",
         "Học nền: BẬT · chụp nền ở khung -1 · tải GPU giả lập: không"},
        {{{"VELTRIN_PLATE", "00"}, {"VELTRIN_GPULOAD", "1"}, {"VELTRIN_CAPTURE_AT", "+4"}}, "Học nền",
         "Học nền: BẬT · chụp nền ở khung 4 · tải GPU giả lập: CÓ"},
        {{{"VELTRIN_PHANTOM", "0"}, {"VELTRIN_LED", " 0.1, 0.2 ,0.9,0.95 "}}, "Chống",
         "Chống nhấp nháy: TẮT · màn LED: 0.1,0.2,0.9,0.95"},
        {{{"VELTRIN_PHANTOM", "off"}, {"VELTRIN_LED", "0.1,0.2,0.9"}}, "Chống",
         "Chống nhấp nháy: BẬT · màn LED: tắt"},
        {{{"VELTRIN_LED", "0,0.5,,1,x,1"}}, "Chống", "Chống nhấp nháy: BẬT · màn LED: 0.0,0.5,1.0,1.0"},
    };
    for (const Case& c : cases) {
        // Destroyed at the end of each row, so no row sees the variables of the one before.
        // Pointers are used because a ScopedEnvironment cannot be copied.
        std::vector<std::unique_ptr<ScopedEnvironment>> scoped;
        for (const auto& [name, value] : c.variables) scoped.push_back(std::make_unique<ScopedEnvironment>(name, value));
        BenchHarness bench;
        ASSERT_EQ(bench.run(args({"1"})), 0);
        EXPECT_EQ(bench.line(c.lineStart), c.line);
    }
}

TEST_F(MatteBenchTest, EngineControlsFollowTheSwitches) {
    set("VELTRIN_PLATE", "0");
    set("VELTRIN_PHANTOM", "0");
    set("VELTRIN_LED", "0.1,0.2,0.9,0.95");
    set("VELTRIN_GPULOAD", "1");
    set("VELTRIN_ENGINE", "vision");
    set("VELTRIN_VISION_QUALITY", "fast");
    set("VELTRIN_LONGSIDE", "1024");
    ASSERT_EQ(m_bench.run(args({"1"})), 0);
    // The printed lines alone would not prove that a switch has any effect, so this reads what the
    // engine was actually given.
    EXPECT_EQ(m_bench.engine.plateLearning, false);
    ASSERT_TRUE(m_bench.engine.phantom);
    // first is the on/off switch and second the LED zone. The zone is passed on even while the
    // filter is off.
    EXPECT_FALSE(m_bench.engine.phantom->first);
    EXPECT_EQ(m_bench.engine.phantom->second, (PhantomFilter::Zone{0.1f, 0.2f, 0.9f, 0.95f}));
    ASSERT_TRUE(m_bench.engine.request);
    EXPECT_EQ(m_bench.engine.request->kind, BenchEngineKind::vision);
    EXPECT_EQ(m_bench.engine.request->visionQualityLevel, 2);
    EXPECT_EQ(m_bench.engine.request->heldLongSide, 1024);
    EXPECT_EQ(m_bench.loadsStarted, 1);
    EXPECT_EQ(m_bench.line("Tải GPU giả lập: "), "Tải GPU giả lập: 0.0 ms/lượt");
}

TEST_F(MatteBenchTest, PlateCaptureIsRequestedOnceInTheFirstPass) {
    set("VELTRIN_CAPTURE_AT", "3");
    ASSERT_EQ(m_bench.run(args({"", "2"})), 0);
    // Frame 3 occurs in both passes, but a second capture would change the background in the
    // middle of the measurement. The printed note must also appear once.
    EXPECT_EQ(m_bench.engine.captureRequests, 1);
    const auto lines = m_bench.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "  → chụp nền ở khung 3"), 1);
}

TEST_F(MatteBenchTest, ASlowClipLeavesTheFixedFrameIntervalUnset) {
    TempDir clips;
    const auto slow = test::makeClip(clips.path(), "slow", {.frames = 2, .rate = "1"});
    // One frame per second would mean an interval of a whole second. The run still succeeds but
    // leaves the interval unset.
    ASSERT_EQ(m_bench.run({"--mattetest", slow.string(), m_out.string()}), 0);
    EXPECT_EQ(m_bench.line("Video: "), "Video: 64×48 @ 1.00 fps");
    EXPECT_FALSE(PhantomFilter::fixedFrameInterval());
}

TEST_F(MatteBenchTest, CameraPaceHoldsTheScheduleAndCountsSlowFrames) {
    struct Case { double engineMs; std::string line; size_t sleeps; };
    // At 30 fps a frame is due each 33.3 ms. At 40 + 5 ms the rate is 1000 / 45 = 22.2 fps. At 15
    // + 5 ms the twelfth frame starts at 11 · 33.3 = 366.7 ms and ends at 386.7 ms, so 12 frames
    // give 31.0 fps, slightly above the pace because no wait follows the last one.
    const Case cases[] = {
        // 45 ms per frame against 33.3 ms: never early, every frame slow.
        {40.0, "Nhịp camera 30 fps: ra thật 22.2 fps · 12/12 khung chậm hơn nhịp", 0},
        // 20 ms per frame: each frame after the first waits for its due time.
        {15.0, "Nhịp camera 30 fps: ra thật 31.0 fps · 0/12 khung chậm hơn nhịp", 11},
    };
    for (const Case& c : cases) {
        ScopedEnvironment pace("VELTRIN_PACE_FPS", "30");
        BenchHarness bench;
        bench.engineMilliseconds = c.engineMs;
        ASSERT_EQ(bench.run(args()), 0);
        EXPECT_EQ(bench.line("Nhịp camera"), c.line);
        EXPECT_EQ(bench.sleeps.size(), c.sleeps);
        // The engine steers by the budget a live 30 fps channel with one worker gives it.
        EXPECT_EQ(bench.line("Ngân sách engine"), "Ngân sách engine theo nhịp camera: 26.7 ms");
        // 80 % of the frame interval: 33.33 · 0.8 = 26.67 ms, printed as 26.7.
        EXPECT_NEAR(bench.engine.budgetMilliseconds, 1000.0 / 30.0 * 0.8, 1e-9);
    }
    // Unpaced, the engine keeps its own budget.
    ASSERT_EQ(m_bench.run(args()), 0);
    EXPECT_EQ(m_bench.engine.budgetMilliseconds, 33.0);
    EXPECT_EQ(m_bench.line("Ngân sách engine"), "");
}

TEST_F(MatteBenchTest, FramesWithoutRendererOutputAddNoTimings) {
    // A refused frame still counts in the totals but gives neither a timing nor a picture. Frame 0
    // is among them, so of the pictures due at 0 and 6 only the second is written.
    m_bench.refusedFrames = {0, 1, 2, 3, 4, 5};
    ASSERT_EQ(m_bench.run(args()), 0);
    EXPECT_EQ(m_bench.line("Khung: "), "Khung: 12 · ảnh ghi: 1 · khung thiếu hướng dẫn: 12");
    EXPECT_EQ(m_bench.line("Tổng mỗi"), "Tổng mỗi khung: TB 25.0 · p95 25.0 · max 25.0 ms");  // 6 kept, 5 warm-up
    EXPECT_EQ(filesIn(m_out), (std::set<std::string>{"report.txt", "frame_0006.jpg"}));
}

TEST_F(MatteBenchTest, AFailingRunLeavesItsReportUpToTheFailLine) {
    struct Case { std::function<void(BenchHarness&)> arrange; std::string failLine; size_t linesBefore; };
    const std::string missing = (m_dir.path() / "missing.mp4").string();
    // The number of lines shows how far the run came: nothing before the renderer is found, two
    // lines before the engine is made, six before the renderer is built.
    const Case cases[] = {
        {[](BenchHarness& b) { b.noRenderer = true; }, "FAIL không có renderer", 0},
        {[](BenchHarness& b) { b.engineError = "không có model"; }, "FAIL nạp engine/renderer: không có model", 2},
        {[](BenchHarness& b) { b.rendererError = "no buffers"; }, "FAIL nạp engine/renderer: no buffers", 6},
    };
    for (const Case& c : cases) {
        // A new folder per row, so that the report read back cannot be one left by an earlier row.
        TempDir out;
        BenchHarness bench;
        c.arrange(bench);
        EXPECT_EQ(bench.run({"--mattetest", s_clip.string(), out.path().string()}), 1);
        const auto lines = bench.lines();
        ASSERT_EQ(lines.size(), c.linesBefore + 1) << c.failLine;
        EXPECT_EQ(lines.back(), c.failLine);
        // A failed run must store its FAIL line too, so that the report explains itself without
        // the console.
        EXPECT_EQ(readFile(out.path() / "report.txt"), bench.out.str());
    }
    EXPECT_EQ(m_bench.run({"--mattetest", missing, m_out.string()}), 1);
    EXPECT_EQ(m_bench.lines().back(), "FAIL không đọc được video " + missing + ": No such file or directory");
    EXPECT_EQ(report(), m_bench.out.str());
}

TEST_F(MatteBenchTest, AnEngineWithoutItsModelEndsTheRunWithItsOwnError) {
    // The redirect empties the user's model folder for this test and VELTRIN_RESOURCES leads to an
    // empty Models folder, so a model installed on the machine cannot make the engines load.
    test::PathsRedirect paths;
    const auto emptyResources = m_dir.path() / "resources";
    std::filesystem::create_directories(emptyResources / "Models");
    set("VELTRIN_RESOURCES", emptyResources.c_str());
    for (const char* engine : {"rvm", "velt", "matanyone"}) {
        ScopedEnvironment choice("VELTRIN_ENGINE", engine);
        BenchHarness bench;
        bench.realEngines = true;
        EXPECT_EQ(bench.run(args({"1"})), 1) << engine;
        const std::string last = bench.lines().back();
        EXPECT_EQ(last.rfind("FAIL nạp engine/renderer: ", 0), 0u) << last;
        // The prefix must be followed by more than five characters of reason, whose wording is
        // left to the engine.
        EXPECT_GT(last.size(), std::string("FAIL nạp engine/renderer: ").size() + 5) << last;
    }
}

TEST_F(MatteBenchTest, WithoutAChoiceTheBenchRunsWhatANewChannelRuns) {
    // The comparison is exact: "auto" or no value gives the automatic choice, but "Auto" is not
    // recognised and falls to rvm.
    const std::pair<const char*, BenchEngineKind> cases[] = {
        {nullptr, BenchEngineKind::automatic}, {"auto", BenchEngineKind::automatic},
        {"rvm", BenchEngineKind::rvm},         {"Auto", BenchEngineKind::rvm},
        {"vision", BenchEngineKind::vision},   {"velt", BenchEngineKind::veltrin},
    };
    for (const auto& [value, kind] : cases) {
        ScopedEnvironment choice("VELTRIN_ENGINE", value);
        EXPECT_EQ(MatteBench::Tuning::fromEnvironment().engine.kind, kind) << (value ? value : "unset");
    }

    // A damaged RVM file in the user's folder: the keyer's chain skips it and keys with the
    // segmenter's engine.
    test::PathsRedirect paths;
    // Asked for after the redirect is in place; before it, the damaged file would land in the
    // user's own model folder.
    const auto damaged = ModelCatalog::userModelsFolder() / "rvm720.onnx";
    std::filesystem::create_directories(damaged.parent_path());
    std::ofstream(damaged, std::ios::binary) << std::string(2048, '\x7f');
    m_bench.realEngines = true;
    ASSERT_EQ(m_bench.run(args({"2"})), 0);
    EXPECT_EQ(m_bench.engine.request->kind, BenchEngineKind::automatic);
    const Localization& texts = Localization::shared();
    // The names are looked up in the same translations as the report uses, so the check does not
    // depend on the language. The arrow separates the links of the chain in the order they are
    // tried.
    EXPECT_EQ(m_bench.line("auto: "), "auto: " + texts.string("Tách nền phông màu đặc") + " → " +
                                          texts.string("Trừ nền (chỉ với camera đứng yên)"));
    EXPECT_EQ(m_bench.lines().back(), "OK");
}

TEST_F(MatteBenchTest, AVisionRunNamesItsBackendAndEndsItsEngineSectionWithAnEmptyLine) {
    set("VELTRIN_ENGINE", "vision");
    set("VELTRIN_VISION_QUALITY", "fast");
    m_bench.realEngines = true;
    ASSERT_EQ(m_bench.run(args({"2"})), 0);
    const auto lines = m_bench.lines();
    const auto memory = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Bộ nhớ: ", 0) == 0; });
    // Exactly the memory line, an empty line and "OK" may remain. This also protects memory[1] and
    // memory[2]: if no memory line is found, the distance is 0 and the test stops.
    ASSERT_EQ(lines.end() - memory, 3);
    EXPECT_EQ(memory[1], "");
    EXPECT_EQ(memory[2], "OK");
    const std::string load = m_bench.line("Nạp ");
    // The backend's name is taken from the load line, between "Nạp " and the colon, and not
    // written out here. Both offsets count bytes, so the accented letter does no harm.
    const std::string backend = load.substr(std::string("Nạp ").size(), load.find(':') - std::string("Nạp ").size());
    EXPECT_FALSE(backend.empty());
    EXPECT_EQ(m_bench.line(backend + ": "), backend + ": fast");
}

// A 64 × 48 clip: one view resolves it at any working size.
TEST_F(MatteBenchTest, ACompositeRunReportsTheViewsAndWorkingSizesItUsed) {
    set("VELTRIN_ENGINE", "composite");
    m_bench.realEngines = true;
    // Three frames are all the run has, so the closing section about the last frames covers the
    // same 3 of 3.
    ASSERT_EQ(m_bench.run(args({"3"})), 0);
    EXPECT_EQ(m_bench.line("Góc nhìn mỗi khung: "), "Góc nhìn mỗi khung: 1 góc × 3 khung");
    EXPECT_EQ(m_bench.line("Cạnh dài làm việc: "), "Cạnh dài làm việc: 1280 px × 3 khung");
    EXPECT_EQ(m_bench.line("Cuối bài: "), "Cuối bài: 1 góc nhìn ở cạnh dài 1280 px");
    EXPECT_EQ(m_bench.line("Bước cuối: "), "Bước cuối: cạnh dài 1280 px · 1.0 góc nhìn mỗi khung · giữ 3 khung cuối / 3");
    EXPECT_EQ(m_bench.lines().back(), "OK");
}

// Every row is a run whose evidence cannot be written: it must not end with "OK".
TEST_F(MatteBenchTest, ARunWhoseWritesFailEndsWithFailNamingWhatCouldNotBeWritten) {
    // A plain file where a folder is expected: creating a folder at this path or below it has to
    // fail.
    std::ofstream(m_dir.path() / "file") << "x";
    // A folder in which even root cannot create a file.
    const std::filesystem::path readOnly = geteuid() == 0 ? std::filesystem::path("/sys") : m_dir.path() / "ro";
    // Permission bits do not stop root, hence the other folder for that case. Here the owner may
    // list and enter the folder but not write to it.
    if (geteuid() != 0) {
        std::filesystem::create_directory(readOnly);
        std::filesystem::permissions(readOnly, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    }
    const std::string file = (m_dir.path() / "file").string();
    struct Row {
        std::string name;
        std::string output;
        const char* maskFolder;
        size_t fileBytes;      ///< 0: no bound; otherwise no file may grow past this many bytes
        std::string failStart;
    };
    const std::string out = (m_dir.path() / "out").string();
    const Row rows[] = {
        {"output folder is a file", file, nullptr, 0, "FAIL không tạo được thư mục ra " + file + ": "},
        {"output folder below a file", file + "/out", nullptr, 0, "FAIL không tạo được thư mục ra " + file + "/out: "},
        {"read-only output folder", readOnly.string(), nullptr, 0,
         "FAIL không ghi được " + (readOnly / "report.txt").string() + ": "},
        {"mask folder is a file", out + "1", file.c_str(), 0, "FAIL không tạo được thư mục mặt nạ " + file + ": "},
        {"read-only mask folder", out + "2", readOnly.c_str(), 0,
         "FAIL không ghi được " + (readOnly / "m_00000.pgm").string() + ": "},
        // The first composite is larger than the report is by then.
        {"full disk", out + "3", nullptr, 600, "FAIL không ghi được " + out + "3/frame_0000.jpg: File too large"},
    };
    // The limit and the signal setting below hold for a whole process, so each row runs in a child
    // and leaves the later tests alone.
    for (const Row& row : rows) {
        ScopedEnvironment masks("VELTRIN_MASKDIR", row.maskFolder);
        const auto outcome = test::runBoundedChild([&]() -> std::string {
            if (row.fileBytes > 0) {
                std::signal(SIGXFSZ, SIG_IGN);  // a write past the bound fails instead of ending the process
                const struct rlimit bound {row.fileBytes, row.fileBytes};
                // Sets the hard limit as well as the soft one. With 600 bytes the short report
                // still fits, while the first composite does not.
                setrlimit(RLIMIT_FSIZE, &bound);
            }
            BenchHarness bench;
            const int code = bench.run({"--mattetest", s_clip.string(), row.output});
            // Failures are collected as text and handed back, since an expectation that fails
            // inside the child would not be counted by the parent's test run.
            std::string problems;
            if (code != 1) problems += "exit code " + std::to_string(code) + "; ";
            const auto lines = bench.lines();
            // Only the start is compared, up to the path and colon; the system's own reason
            // follows it.
            if (lines.empty() || lines.back().rfind(row.failStart, 0) != 0) {
                problems += "last line '" + (lines.empty() ? std::string() : lines.back()) + "'";
            }
            // Looks through all lines, as an "OK" before the FAIL line would mislead just as much.
            if (std::count(lines.begin(), lines.end(), "OK") != 0) problems += "; an OK line";
            return problems;
        });
        EXPECT_TRUE(outcome.finished) << row.name;
        EXPECT_EQ(outcome.problems, "") << row.name;
    }
}

TEST_F(MatteBenchTest, VideosThatGiveNoFrameFailWithTheReaderReason) {
    TempDir clips;
    const auto& d = clips.path();
    std::filesystem::create_directory(d / "folder.mkv");
    // A link to itself: opening it fails with a loop error, not as a missing file.
    std::filesystem::create_symlink("loop.mkv", d / "loop.mkv");
    // Sound without a picture: a readable media file that still has no video track.
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=0.1 -c:a aac '" + (d / "tone.m4a").string() + "'").c_str()), 0);
    struct Row { std::filesystem::path video; std::string reason; };
    // The index-only clip announces ten frames and holds none, so it must fail like an unreadable
    // file instead of reporting zero figures. The last name contains a line break.
    const Row rows[] = {
        {d / "folder.mkv", "Is a directory"},
        {d / "loop.mkv", "Too many levels of symbolic links"},
        {d / "tone.m4a", "no video track"},
        {test::makeCutClip(d, "index-only", test::indexOnly), "the file ends after 0 of 10 frames"},
        {d / "missing\nOK", "No such file or directory"},
    };
    for (const Row& row : rows) {
        TempDir out;
        BenchHarness bench;
        EXPECT_EQ(bench.run({"--mattetest", row.video.string(), out.path().string()}), 1) << row.video;
        const auto lines = bench.lines();
        ASSERT_FALSE(lines.empty());
        // printableText keeps the path on one line. Printed raw, "missing\nOK" would start a new
        // line with "OK".
        EXPECT_EQ(lines.back(), "FAIL không đọc được video " + printableText(row.video.string()) + ": " + row.reason);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "OK"), 0) << row.video;
        EXPECT_EQ(readFile(out.path() / "report.txt"), bench.out.str());
    }
}

TEST_F(MatteBenchTest, AVideoCutShortIsMeasuredAsFarAsItGoesAndSaysSo) {
    TempDir clips;
    // The frames follow the index in this file, so 40 bytes off the end damage the last frame and
    // leave the nine before it readable.
    const auto cut = test::makeCutClip(clips.path(), "cut", [](const std::string& data) { return data.size() - 40; });
    ASSERT_EQ(m_bench.run({"--mattetest", cut.string(), m_out.string()}), 0);
    const std::string line = m_bench.line("Video dừng sớm sau ");
    // Cuts out the number between "sau " and " khung"; the 4 is the length of "sau ". The totals
    // line must then name the same count of frames.
    const std::string frames = line.substr(line.find("sau ") + 4, line.find(" khung") - line.find("sau ") - 4);
    EXPECT_NE(line.find(" khung: the file ends after 9 of 10 frames"), std::string::npos) << line;
    EXPECT_EQ(m_bench.line("Khung: ").rfind("Khung: " + frames + " · ", 0), 0u) << frames;
    EXPECT_EQ(m_bench.lines().back(), "OK");
}

TEST_F(MatteBenchTest, TheCountOfPicturesWrittenIsTheCountOfFiles) {
    TempDir clips;
    set("VELTRIN_EVERY", "1");
    // Clips one pixel wide or high cannot be halved into a composite, so no picture is written for
    // them although the interval asks for one per frame. The count in the report has to follow the
    // files, not the attempts.
    for (const auto& [width, height] : {std::pair{1, 1}, {1, 1000}, {1000, 1}, {2, 2}}) {
        const auto clip = test::makeClip(clips.path(), "c" + std::to_string(width) + "x" + std::to_string(height),
                                         {.width = width, .height = height, .frames = 3});
        TempDir out;
        BenchHarness bench;
        ASSERT_EQ(bench.run({"--mattetest", clip.string(), out.path().string()}), 0) << width << "x" << height;
        auto files = filesIn(out.path());
        files.erase("report.txt");
        EXPECT_EQ(bench.line("Khung: "), "Khung: 3 · ảnh ghi: " + std::to_string(files.size()) +
                                             " · khung thiếu hướng dẫn: 3") << width << "x" << height;
    }
}

TEST_F(MatteBenchTest, TheChannelRendererKeysTheClipWithTheEngineMask) {
    set("VELTRIN_MASKDIR", (m_dir.path() / "masks").c_str());
    // The real renderer with the harness's engine: the mask stays known while the keying is
    // genuine, so the result can be judged by position.
    m_bench.realRenderer = true;
    ASSERT_EQ(m_bench.run(args({"7"})), 0);
    EXPECT_EQ(m_bench.lines().front().rfind("Máy: " + defaultRendererBackend()->name + " · test machine", 0), 0u);
    EXPECT_EQ(m_bench.line("Khung: "), "Khung: 7 · ảnh ghi: 2 · khung thiếu hướng dẫn: 7");
    EXPECT_NE(m_bench.line("Tổng mỗi khung: TB "), "");
    // The rendered alpha follows the engine's mask: person on the left, background on the right.
    const auto dump = readFile(m_dir.path() / "masks" / "m_00006.pgm");
    ASSERT_TRUE(dump);
    const std::string header = "P5\n64 48\n255\n";
    ASSERT_EQ(dump->substr(0, header.size()), header);
    // One byte per pixel, row after row behind the header. The size must be 64×48 for this offset,
    // which the check above ensures.
    const auto alphaAt = [&](int x, int y) { return uint8_t((*dump)[header.size() + size_t(y * 64 + x)]); };
    // Both points lie well away from the boundary in the middle, and the limits leave room for
    // smoothing: near 255 counts as kept, near 0 as removed.
    EXPECT_GT(alphaAt(4, 24), 200);
    EXPECT_LT(alphaAt(60, 24), 50);
}

TEST(MatteBench, StatisticsSkipTheWarmUp) {
    struct Case { std::vector<double> values; std::string text; };
    std::vector<double> ramp(25);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = double(i);  // 5…24 kept: p95 index 19 of 20
    // The first five values are dropped, so five or fewer leave a dash. Six leave the last alone:
    // 7, untouched by the 100s. Values are ranked before p95 is taken: 3, 1, 2 give 3.0. The ramp
    // keeps 5 to 24, mean (5 + 24) / 2 = 14.5.
    const Case cases[] = {
        {{}, "—"},
        {{1, 2, 3, 4, 5}, "—"},
        {{100, 100, 100, 100, 100, 7}, "TB 7.0 · p95 7.0 · max 7.0 ms"},
        {{0, 0, 0, 0, 0, 3, 1, 2}, "TB 2.0 · p95 3.0 · max 3.0 ms"},
        {ramp, "TB 14.5 · p95 24.0 · max 24.0 ms"},
    };
    for (const Case& c : cases) EXPECT_EQ(MatteBench::stats(c.values), c.text);
}
