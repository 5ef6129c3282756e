/*
 * Drives AppleKeyTest::run from its arguments to its exit code on the camera and clock of a
 * CameraRig, and compares the printed lines and the files left behind with exact expectations. The
 * fixture's run() builds the services around m_rig, sends all output to m_out and puts a program
 * name before the arguments; lines() then splits what was printed. A test that needs a failing
 * engine sets m_engineError before it calls run(). The last two tests check the score and rate
 * figures alone, with neither camera nor fixture.
 */
#include "testmodes/AppleKeyTest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/BenchFakes.h"
#include "support/CameraRig.h"
#include "support/TempDir.h"

using namespace veltrin;
namespace fs = std::filesystem;
using test::FakeV4l2Device;

namespace {

/// The keyer's fallback: gives nothing, so only frames with a backdrop are keyed.
class NoMatteEngine final : public MatteEngine {
public:
    std::string displayName() const override { return "none"; }
    std::optional<MatteResult> makeMatte(const PixelBufferRef&) override { return std::nullopt; }
    void reset() override {}
};

class AppleKeyTestTest : public testing::Test {
protected:
    // The two sizes set rate against nearness to 1920×1080. By the scores checked further down,
    // 640×480 at 60 Hz gets 60 − 17664 = −17604 and 1280×720 at 30 Hz gets 30 − 11520 = −11490, so
    // the larger size is chosen.
    void SetUp() override {
        m_rig.device->addNode(test::CameraRig::camera(
            "/dev/video0", "USB Camera", "usb-1",
            {{640, 480, FakeV4l2Device::rates({60}), std::nullopt}, {1280, 720, FakeV4l2Device::rates({30, 15}), std::nullopt}}));
        m_rig.fill(1280, 720, 173, 42, 26);  // a green backdrop filling the picture
    }

    int run(std::vector<std::string> arguments) {
        AppleKeyTest::Services services;
        // Services, renderer and engine all share the rig's clock. With a second clock the
        // measured times and the camera rate would no longer come out as exact numbers.
        services.clock = m_rig.clock;
        services.sleepUntil = [this](double due) { m_rig.sleepUntil(due); };
        services.device = m_rig.device;
        services.out = &m_out;
        services.afterFrame = [this] { m_rig.afterFrame(); };
        services.findRenderer = [this]() -> std::optional<RendererBackend> {
            return RendererBackend{"fake", [this]() -> std::unique_ptr<BenchRenderer> {
                                       // The 4.0 comes back as mean, p95 and max in the line of
                                       // total frame times.
                                       return std::make_unique<test::FakeRenderer>(m_rig.clock, 4.0, std::vector<int>{});
                                   }};
        };
        services.makeEngine = [this]() -> std::unique_ptr<AppleBackgroundEngine> {
            // Read when the engine is made, inside the run, so the failure takes the same path as
            // a model that cannot be loaded.
            if (!m_engineError.empty()) throw std::runtime_error(m_engineError);
            AppleBackgroundEngine::Options options;
            options.clock = m_rig.clock;
            options.makeFallback = [] { return KeyerFallback{std::make_unique<NoMatteEngine>(), "none", [] { return ""; }}; };
            return std::make_unique<AppleBackgroundEngine>(options);
        };
        // The tool expects the program name in front, as in argv; tests start their lists at
        // "--keytest".
        arguments.insert(arguments.begin(), "veltrin");
        return AppleKeyTest::run(arguments, services);
    }

    // Empty lines are kept as empty strings, but the newline that ends the output adds none, so
    // back() is the last printed line.
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(m_out.str());
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }

    test::CameraRig m_rig;
    test::TempDir m_dir;
    std::ostringstream m_out;
    std::string m_engineError;
    // Not created by the fixture: a test that calls run() without making it relies on the tool to
    // create it.
    fs::path folder() const { return m_dir.path() / "out"; }
};

}  // namespace

TEST_F(AppleKeyTestTest, ReportsTheFormatsKeysTheCameraAndLeavesItsFiles) {
    fs::create_directories(folder());
    // This run ends at frame 24, so it cannot overwrite picture 30. The stale file has to survive
    // and be counted in the line before "OK".
    std::ofstream(folder() / "frame_0030.jpg") << "from a longer run";
    EXPECT_EQ(run({"--keytest", "2.5", folder().string()}), 0) << m_out.str();
    const std::vector<std::string> got = lines();
    // The checks below index up to got[10], so a shorter output must stop the test here.
    ASSERT_GE(got.size(), 12u) << m_out.str();
    EXPECT_EQ(got[0], "Camera: USB Camera");
    EXPECT_EQ(got[1], "Dùng: USB Camera");
    EXPECT_EQ(got[2], "Hiệu ứng Nền bật cho Veltrin (Trung tâm điều khiển): KHÔNG");
    // Only formats 1280 wide or more are listed; the nearer size beats the faster rate.
    EXPECT_EQ(got[3], "  định dạng 1280×720 tối đa 30 Hz · hiệu ứng Nền: không (tối đa 0 Hz khi bật)");
    EXPECT_EQ(got[4], "Đặt định dạng 1280×720");
    EXPECT_EQ(got[5], "ĐANG CHẠY 2 giây…");
    EXPECT_EQ(got[6], "khung đầu: 1280×720");
    // One progress line, 2 s after the start, with the frames of the first twenty slices.
    EXPECT_EQ(got[7].rfind("  hiệu ứng Nền đang chạy trên camera: KHÔNG · 20 khung · tách màu 20 · ", 0), 0u) << got[7];
    // rfind(text, 0) == 0 asks whether the line starts with the text; the rest of the line is left
    // open. The numbers fit together: 25 frames in 2.5 s are 10.0 fps, although the line above
    // announces the time as whole seconds, 2.
    EXPECT_EQ(got[8].rfind("Khung: 25 · camera đo được 10.0 fps · tách màu (hiệu ứng Nền) 25/25 khung", 0), 0u)
        << got[8];
    EXPECT_EQ(got[9].rfind("Tách nền (engine): TB ", 0), 0u) << got[9];
    EXPECT_EQ(got[10], "Tổng mỗi khung: TB 4.0 · p95 4.0 · max 4.0 ms");
    EXPECT_EQ(got[got.size() - 2], "Thư mục ra còn 1 ảnh frame_*.jpg cũ của lần chạy trước");
    EXPECT_EQ(got.back(), "OK");

    std::ifstream report(folder() / "report.txt");
    std::stringstream text;
    text << report.rdbuf();
    // The report file must equal the printed output byte for byte, the closing "OK" included.
    EXPECT_EQ(text.str(), m_out.str());
    EXPECT_TRUE(fs::exists(folder() / "raw.mov"));
    EXPECT_TRUE(fs::exists(folder() / "frame_0000.jpg"));
    EXPECT_TRUE(fs::exists(folder() / "frame_0015.jpg"));
    // Pictures are a sample of the frames: 0 and 15 are written, 5 lies between them.
    EXPECT_FALSE(fs::exists(folder() / "frame_0005.jpg"));
}

// An engine that cannot be made does not fail the run: the exit code stays 0 and the recording is
// still written, while the figures fall back to zeros and dashes.
TEST_F(AppleKeyTestTest, AnEngineThatCannotBeMadeStillRecordsAndEndsWithZeroFigures) {
    m_engineError = "không có model";
    EXPECT_EQ(run({"--keytest", "1", folder().string()}), 0) << m_out.str();
    const std::string out = m_out.str();
    EXPECT_NE(out.find("FAIL nạp engine/renderer: không có model\n"), std::string::npos) << out;
    // One search over several lines also fixes their order and the empty line before "OK".
    EXPECT_NE(out.find("Khung: 0 · camera đo được 0.0 fps · tách màu (hiệu ứng Nền) 0/0 khung\n"
                       "Tách nền (engine): —\nTổng mỗi khung: —\n\nOK\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(fs::exists(folder() / "raw.mov"));
}

// The output folder is missing here, one argument short, and the run ends with code 2 and nothing
// but the usage text.
TEST_F(AppleKeyTestTest, TooFewArgumentsPrintTheUsage) {
    EXPECT_EQ(run({"--keytest", "3"}), 2);
    EXPECT_EQ(m_out.str(), std::string(AppleKeyTest::usageText) + "\n");
}

// Both sizes have 921600 pixels, so at 30 Hz both score 30 − 11520 = −11490 and the one listed
// first stays. At 31 Hz the later one scores −11489 and takes its place.
TEST_F(AppleKeyTestTest, OnlyAStrictlyHigherScoreReplacesTheEarlierFormat) {
    using test::CameraRig;
    // 960×960 and 1280×720 hold the same number of pixels: at one rate their scores are equal.
    const std::pair<std::vector<FakeV4l2Device::Size>, const char*> rows[] = {
        {{CameraRig::mode(960, 960, 30), CameraRig::mode(1280, 720, 30)}, "Đặt định dạng 960×960"},
        {{CameraRig::mode(1280, 720, 30), CameraRig::mode(960, 960, 30)}, "Đặt định dạng 1280×720"},
        {{CameraRig::mode(1280, 720, 30), CameraRig::mode(960, 960, 31)}, "Đặt định dạng 960×960"},
    };
    for (const auto& [modes, chosen] : rows) {
        m_rig.useOneCamera(modes);
        // Drops the text of the row before, which could otherwise hold the line searched for.
        m_out.str("");
        run({"--keytest", "0", folder().string()});  // sets the format, keys nothing
        // The newlines on both sides make this a match of a whole line.
        EXPECT_NE(m_out.str().find(std::string("\n") + chosen + "\n"), std::string::npos) << m_out.str();
    }
}

// The expected scores follow rate − |pixels − 1920·1080| / 100, plus 1000000 with the effect. For
// 1280×720 that is (2073600 − 921600) / 100 = 11520 off; for 3840×2160 it is (8294400 − 2073600) /
// 100 = 62208 off. Even that size with the effect beats any row without it.
TEST(AppleKeyTestFigures, ScoresWeighNearnessAgainstRateAndTheEffectAboveAll) {
    EXPECT_EQ(AppleKeyTest::formatScore(1920, 1080, 30, true), 1000030);
    EXPECT_EQ(AppleKeyTest::formatScore(1920, 1080, 60, false), 60);
    EXPECT_EQ(AppleKeyTest::formatScore(1280, 720, 60, false), 60 - 11520);
    EXPECT_EQ(AppleKeyTest::formatScore(3840, 2160, 30, true), 1000030 - 62208);
    EXPECT_EQ(AppleKeyTest::formatScore(640, 480, 30, false), 30 - 17664);
}

// The rate counts intervals, not frames: three times from 1.0 to 2.0 are two intervals in one
// second, so 2.0. No time, one time or two equal times leave no span to divide by and give 0.
TEST(AppleKeyTestFigures, MeasuredRateIsZeroWithoutASpanOfTime) {
    EXPECT_EQ(AppleKeyTest::measuredRate({}), 0.0);
    EXPECT_EQ(AppleKeyTest::measuredRate({5.0}), 0.0);
    EXPECT_EQ(AppleKeyTest::measuredRate({5.0, 5.0}), 0.0);
    EXPECT_DOUBLE_EQ(AppleKeyTest::measuredRate({1.0, 1.5, 2.0}), 2.0);
}
