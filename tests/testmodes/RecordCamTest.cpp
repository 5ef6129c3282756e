/*
 * Runs the camera recording command end to end through one fixture, which hands it a fake video
 * device along with its own clock, sleep function and output stream. Each recording test sets up
 * the rig, calls the fixture's run helper and then checks what is left behind: the exit code, the
 * printed text, the log, the movie or the mode set on the device. The argument parser is tested
 * separately at the end, without a camera.
 */
#include "testmodes/RecordCam.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/CameraRig.h"
#include "support/TempDir.h"
#include "testmodes/TestCamera.h"

extern "C" {
#include <libavformat/avformat.h>
}

using namespace veltrin;
namespace fs = std::filesystem;
using test::FakeV4l2Device;

namespace {

std::string fileText(const fs::path& file) {
    // A file that can't be opened gives an empty string, not an error, so a missing log shows up
    // as a text mismatch.
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts packets by demuxing only, without decoding. Packets of all streams are added up, so the
// result equals the frame count only for a movie with a single video stream. Returns -1 if the
// file can't be opened, which keeps that apart from a movie with 0 packets.
int64_t moviePackets(const fs::path& file) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0) return -1;
    int64_t packets = 0;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(format, packet) >= 0) {
        packets += 1;
        // Each successful read leaves the packet holding a data reference, which must be released
        // before the packet is reused.
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    return packets;
}

class RecordCamTest : public testing::Test {
protected:
    void SetUp() override {
        m_rig.device->addNode(test::CameraRig::camera("/dev/video0", "Integrated Camera", "platform-cam",
                                                      {{160, 120, FakeV4l2Device::rates({30}), std::nullopt}}));
        // Two modes equally near 1080p: the faster one (in the second pixel format) wins.
        FakeV4l2Device::NodeSpec usb = test::CameraRig::camera(
            "/dev/video2", "USB Camera", "usb-0000:00:14.0-2",
            {{160, 120, FakeV4l2Device::rates({30}), std::nullopt}, {320, 240, FakeV4l2Device::rates({30}), std::nullopt}});
        usb.formats.push_back({V4L2_PIX_FMT_NV12, {{320, 240, FakeV4l2Device::rates({60, 30}), std::nullopt}}});
        m_rig.device->addNode(usb);
        // Must name the node the test expects to be recorded; a test that selects another camera
        // changes it before calling run.
        m_rig.streamingNode = "/dev/video2";
    }

    // Builds the services afresh from m_rig on each call, so changes a test makes to the rig
    // beforehand take effect. Output is appended to m_out, so a test that runs twice clears it in
    // between.
    int run(std::vector<std::string> arguments) {
        RecordCam::Services services;
        services.clock = m_rig.clock;
        services.sleepUntil = [this](double due) { m_rig.sleepUntil(due); };
        services.device = m_rig.device;
        services.out = &m_out;
        services.afterFrame = [this] { m_rig.afterFrame(); };
        arguments.insert(arguments.begin(), "veltrin");
        return RecordCam::run(arguments, services);
    }

    test::CameraRig m_rig;
    test::TempDir m_dir;
    std::ostringstream m_out;
    fs::path movie() const { return m_dir.path() / "take1.mov"; }
};

}  // namespace

TEST_F(RecordCamTest, TooFewArgumentsPrintTheUsageAndWriteNothing) {
    EXPECT_EQ(run({"--recordcam", "5"}), 2);
    EXPECT_EQ(m_out.str(), std::string(RecordCam::usageText) + "\n");
    EXPECT_TRUE(fs::is_empty(m_dir.path()));
}

TEST_F(RecordCamTest, RecordsTheUsbCameraAtItsFormatNearest1080pAndFastestRate) {
    EXPECT_EQ(run({"--recordcam", "1", movie().string()}), 0) << m_out.str();
    // rfind with position 0 can match only at the very start, so this is a prefix check.
    EXPECT_EQ(m_out.str().rfind("Camera: Integrated Camera | USB Camera\nĐịnh dạng: 320×240 @ 60 Hz\n", 0), 0u)
        << m_out.str();
    EXPECT_NE(m_out.str().find("ĐANG QUAY USB Camera 1 giây → " + movie().string() + "\n"), std::string::npos);
    EXPECT_NE(m_out.str().find("khung đầu: 320×240\n"), std::string::npos);
    // One frame per 0.1 s slice, the first at the start: ten frames spanning 0.9 s.
    EXPECT_NE(m_out.str().find("XONG: 10 khung, 0.9 giây\n"), std::string::npos) << m_out.str();
    EXPECT_EQ(fileText(movie().string() + ".log"), m_out.str());
    EXPECT_EQ(moviePackets(movie()), 10);
    const auto observed = m_rig.device->observed("/dev/video2");
    EXPECT_EQ(observed.format.pixelformat, uint32_t(V4L2_PIX_FMT_NV12));
    EXPECT_EQ(observed.format.width, 320u);
    // V4L2 stores the time per frame, not the rate: 60 Hz is an interval of 1/60 s.
    EXPECT_EQ(observed.interval.denominator, 60u);
}

// In the last row, 1280×720 has 921,600 pixels against 2,073,600 for 1080p, a gap of 1,152,000.
// The gap is 1,766,400 for 640×480 and 6,220,800 for 3840×2160, so the 30 Hz mode beats both 60 Hz
// ones.
TEST_F(RecordCamTest, TheModeNearest1080pWinsThenTheFastestThenTheEarliest) {
    using test::CameraRig;
    struct Row {
        std::vector<FakeV4l2Device::Size> modes;  // in the camera's order
        const char* chosen;
    };
    // 960×960 and 1280×720 hold the same number of pixels: equally near 1080p.
    const Row rows[] = {
        {{CameraRig::mode(960, 960, 30), CameraRig::mode(1280, 720, 30)}, "Định dạng: 960×960 @ 30 Hz"},
        {{CameraRig::mode(1280, 720, 30), CameraRig::mode(960, 960, 30)}, "Định dạng: 1280×720 @ 30 Hz"},
        {{CameraRig::mode(1280, 720, 30), CameraRig::mode(960, 960, 60)}, "Định dạng: 960×960 @ 60 Hz"},
        {{CameraRig::mode(960, 960, 60), CameraRig::mode(1280, 720, 30)}, "Định dạng: 960×960 @ 60 Hz"},
        // Nearness beats rate, from below and from above.
        {{CameraRig::mode(640, 480, 60), CameraRig::mode(1280, 720, 30), CameraRig::mode(3840, 2160, 60)},
         "Định dạng: 1280×720 @ 30 Hz"},
    };
    for (const Row& row : rows) {
        m_rig.useOneCamera(row.modes);
        // Two rows in succession expect the same line, so leftover output would let the second
        // pass unchecked.
        m_out.str("");
        run({"--recordcam", "0", movie().string()});  // sets the mode, records nothing
        EXPECT_NE(m_out.str().find(std::string("\n") + row.chosen + "\n"), std::string::npos) << m_out.str();
    }
}

TEST_F(RecordCamTest, ANameQueryPicksTheCameraAndAnUnknownOneFallsBackToTheUsbCamera) {
    m_rig.streamingNode = "/dev/video0";
    // The query matches part of the name regardless of case. The announced length is a whole
    // number, so 0.5 shows as 0.
    EXPECT_EQ(run({"--recordcam", "0.5", movie().string(), "INTEGRATED"}), 0) << m_out.str();
    EXPECT_NE(m_out.str().find("ĐANG QUAY Integrated Camera 0 giây"), std::string::npos) << m_out.str();

    m_out.str("");
    m_rig.streamingNode = "/dev/video2";
    EXPECT_EQ(run({"--recordcam", "0.5", movie().string(), "nothing like it"}), 0) << m_out.str();
    EXPECT_NE(m_out.str().find("ĐANG QUAY USB Camera"), std::string::npos) << m_out.str();
}

TEST_F(RecordCamTest, NoCameraFails) {
    test::CameraRig empty;
    m_rig.device = empty.device;
    EXPECT_EQ(run({"--recordcam", "1", movie().string()}), 1);
    // Comparing the whole output also proves that nothing is printed after the failure line.
    EXPECT_EQ(m_out.str(), "Camera: \nFAIL không có camera\n");
}

TEST_F(RecordCamTest, ZeroSecondsRecordNothingAndKeepThePreviousTake) {
    // The temporary stream closes at the end of this statement, so the text is on disk before run
    // starts.
    std::ofstream(movie()) << "previous take";
    EXPECT_EQ(run({"--recordcam", "0", movie().string()}), 1);
    EXPECT_TRUE(m_rig.sleeps.empty());
    EXPECT_NE(m_out.str().find("XONG: 0 khung, 0.0 giây\n"), std::string::npos) << m_out.str();
    EXPECT_EQ(fileText(movie()), "previous take");
}

TEST(RecordCamArguments, SecondsThatAreNoNumberOrOutOfRangeTakeTheDefault) {
    struct Row {
        const char* text;
        std::optional<double> seconds;
    };
    // Both ends of the range, 0 and 86400, are accepted. The whole text must be a number, so a
    // leading space or a trailing unit is refused, and 1e300 fails on range although it is a
    // finite double.
    const Row rows[] = {{"12.5", 12.5}, {"0", 0.0},           {"86400", 86400.0}, {"abc", std::nullopt},
                        {" 5", std::nullopt}, {"5s", std::nullopt}, {"-1", std::nullopt}, {"inf", std::nullopt},
                        {"nan", std::nullopt}, {"1e300", std::nullopt}, {"86400.5", std::nullopt}, {"", std::nullopt}};
    for (const Row& row : rows) EXPECT_EQ(TestCamera::parseSeconds(row.text), row.seconds) << row.text;
    const auto parsed = TestCamera::parseArguments({"x", "--recordcam", "abc", "~/take.mov", "Cam"}, "--recordcam", 30);
    // Stops the test here if parsing failed, because the lines below dereference the result.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->seconds, 30.0);
    EXPECT_EQ(parsed->path, Paths::homeFolder() / "take.mov");
    // The query comes back in lower case, in keeping with the case-blind name match.
    EXPECT_EQ(parsed->nameQuery, "cam");
}
