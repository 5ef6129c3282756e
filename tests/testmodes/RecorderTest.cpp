/*
 * Drives a Recorder with generated frames at chosen timestamps, then checks the outcome, the
 * counters, the log lines and the file read back through libavformat. Frames go into a ".part"
 * file while recording, and the movie appears under its final name only when finish() returns
 * `written`. Most tests pace their frames with waitUntilTaken(), because a frame arriving while
 * the converter is busy is dropped and would upset the exact counts. Figures are read after
 * finish(), when the totals are settled.
 */
#include "testmodes/Recorder.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <vector>

#include "support/TempDir.h"

extern "C" {
#include <libavformat/avformat.h>
}

using namespace veltrin;
using RecordCam::Recorder;
namespace fs = std::filesystem;

namespace {

// Every pixel is opaque, and the frame number shifts blue and red so that neighbouring frames
// differ. The casts wrap modulo 256: red is 248 at n = 31 and 0 again at n = 32.
PixelBufferRef syntheticFrame(int width, int height, int n) {
    auto frame = PixelBuffer::create(width, height, PixelFormat::bgra);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = frame->row(y);
        for (int x = 0; x < width; ++x) {
            row[4 * x + 0] = uint8_t(x * 4 + n);
            row[4 * x + 1] = uint8_t(y * 4);
            row[4 * x + 2] = uint8_t(n * 8);
            row[4 * x + 3] = 255;
        }
    }
    return frame;
}

// The defaults double as the result of a failed read, so check `opened` before trusting the other
// fields.
struct Movie {
    bool opened = false;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int width = 0, height = 0;
    int64_t packets = 0;
    double span = 0.0;  ///< seconds from the first frame's presentation time to the last one's
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    AVColorSpace space = AVCOL_SPC_UNSPECIFIED;
};

Movie readMovie(const fs::path& file) {
    Movie movie;
    AVFormatContext* format = nullptr;
    // On failure libavformat leaves no context behind, so only the later exits have to close it.
    if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0) return movie;
    if (avformat_find_stream_info(format, nullptr) < 0 || format->nb_streams != 1) {
        avformat_close_input(&format);
        return movie;
    }
    movie.opened = true;
    const AVStream* stream = format->streams[0];
    movie.codec = stream->codecpar->codec_id;
    movie.width = stream->codecpar->width;
    movie.height = stream->codecpar->height;
    movie.primaries = stream->codecpar->color_primaries;
    movie.range = stream->codecpar->color_range;
    movie.space = stream->codecpar->color_space;
    AVPacket* packet = av_packet_alloc();
    // Packets arrive in decode order, which may differ from presentation order, so the span needs
    // the smallest and largest pts rather than the first and last packet. The sentinels give way
    // to the first packet's pts.
    int64_t first = INT64_MAX, last = INT64_MIN;
    while (av_read_frame(format, packet) >= 0) {
        movie.packets += 1;
        first = std::min(first, packet->pts);
        last = std::max(last, packet->pts);
        // Each successful read hands over a reference to the packet's data; without the unref it
        // would leak.
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    // With no packets the sentinels are still in place and their difference would overflow, hence
    // the guard. The last frame's duration is not included: 90 frames at 30 per second span 89/30,
    // about 2.967 s, not 3 s.
    movie.span = movie.packets ? double(last - first) * av_q2d(stream->time_base) : 0.0;
    avformat_close_input(&format);
    return movie;
}

/// Feeds `count` frames at `rate` per second, each taken by the converter before the next.
void feed(Recorder& recorder, int count, double rate, int width = 64, int height = 48, double start = 100.0) {
    for (int n = 0; n < count; ++n) {
        // Times are computed from n instead of accumulated, so rounding errors do not add up. With
        // the defaults at 30 per second, frame 89 lands at about 102.967.
        recorder.append(syntheticFrame(width, height, n), start + n / rate);
        recorder.waitUntilTaken();
    }
}

class RecorderTest : public testing::Test {
protected:
    test::TempDir m_dir;
    std::shared_ptr<ManualClock> m_clock = std::make_shared<ManualClock>();
    std::vector<std::string> m_lines;
    // Captures the fixture through `this`, so a recorder given this log must not outlive the test.
    RecordCam::LogFunction m_log = [this](const std::string& line) { m_lines.push_back(line); };
    fs::path movie() const { return m_dir.path() / "take1.mov"; }
};

}  // namespace

TEST_F(RecorderTest, WritesAnH264MovieOnTheCamerasTimeline) {
    Recorder recorder(movie(), m_log, m_clock);
    feed(recorder, 90, 30.0);
    EXPECT_FALSE(fs::exists(movie()));  // only a ".part" while recording
    EXPECT_TRUE(fs::exists(recorder.partURL()));
    EXPECT_EQ(recorder.finish(), Recorder::Outcome::written);
    const Recorder::Figures figures = recorder.figures();
    EXPECT_EQ(figures.frames, 90);
    ASSERT_TRUE(figures.firstTime);
    EXPECT_NEAR(figures.lastTime - *figures.firstTime, 89.0 / 30.0, 1e-4);
    EXPECT_EQ(figures.droppedBusy + figures.droppedOtherSize + figures.droppedNotAdvancing, 0);
    EXPECT_EQ(m_lines, std::vector<std::string>{"khung đầu: 64×48"});
    EXPECT_FALSE(fs::exists(recorder.partURL()));

    const Movie read = readMovie(movie());
    ASSERT_TRUE(read.opened);
    EXPECT_EQ(read.codec, AV_CODEC_ID_H264);
    EXPECT_EQ(read.packets, 90);
    EXPECT_NEAR(read.span, 89.0 / 30.0, 1e-4);  // the camera's own times
    // These tags tell a player how to turn the encoded YUV back into RGB; AVCOL_RANGE_MPEG means
    // limited range.
    EXPECT_EQ(read.primaries, AVCOL_PRI_BT709);
    EXPECT_EQ(read.space, AVCOL_SPC_BT709);
    EXPECT_EQ(read.range, AVCOL_RANGE_MPEG);
    // Fragmented: movie fragments follow an empty header.
    std::ifstream file(movie(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), {});
    EXPECT_NE(bytes.find("moof"), std::string::npos);
    // The encoder writes its settings into the stream: 30 Mbit/s on average.
    EXPECT_NE(bytes.find(" bitrate=30000 "), std::string::npos);
}

TEST_F(RecorderTest, FramesOfAnotherSizeOrAStillTimestampAreDroppedAndCounted) {
    Recorder recorder(movie(), m_log, m_clock);
    recorder.append(syntheticFrame(64, 48, 0), 10.0);
    recorder.waitUntilTaken();
    // The three rejected frames are appended without a wait. The frame at 10.2 is still expected
    // in the movie, so a rejected frame must not keep the converter busy. The five frames split
    // into 2 written, 1 of another size and 2 not advancing.
    recorder.append(syntheticFrame(32, 48, 1), 10.1);  // another size
    recorder.append(syntheticFrame(64, 48, 2), 10.0);  // the same time again
    recorder.append(syntheticFrame(64, 48, 3), 9.0);   // back in time
    recorder.append(syntheticFrame(64, 48, 4), 10.2);
    recorder.waitUntilTaken();
    EXPECT_EQ(recorder.finish(), Recorder::Outcome::written);
    const Recorder::Figures figures = recorder.figures();
    EXPECT_EQ(figures.frames, 2);
    EXPECT_EQ(figures.droppedOtherSize, 1);
    EXPECT_EQ(figures.droppedNotAdvancing, 2);
    EXPECT_EQ(readMovie(movie()).packets, 2);
}

TEST_F(RecorderTest, AFrameThatFindsTheConverterBusyIsDroppedAndCounted) {
    Recorder recorder(movie(), m_log, m_clock);
    // No wait between frames: whatever the converter has not taken yet makes the next one a drop.
    for (int n = 0; n < 40; ++n) recorder.append(syntheticFrame(64, 48, n), n / 30.0);
    EXPECT_EQ(recorder.finish(), Recorder::Outcome::written);
    const Recorder::Figures figures = recorder.figures();
    // How many frames are dropped depends on thread timing, so only the sum is fixed: 25 written
    // and 15 dropped would pass as well as 40 and 0.
    EXPECT_EQ(figures.frames + figures.droppedBusy, 40);
    EXPECT_EQ(readMovie(movie()).packets, figures.frames);
}

TEST_F(RecorderTest, AnOddSizeIsEncodedAsItsEvenCrop) {
    Recorder recorder(movie(), m_log, m_clock);
    // Each side is rounded down to an even number, 65 to 64 and 49 to 48, and no frame is lost by
    // it.
    feed(recorder, 5, 25.0, 65, 49);
    EXPECT_EQ(recorder.finish(), Recorder::Outcome::written);
    const Movie read = readMovie(movie());
    EXPECT_EQ(read.width, 64);
    EXPECT_EQ(read.height, 48);
    EXPECT_EQ(read.packets, 5);
}

TEST_F(RecorderTest, ARunWithoutFramesLeavesThePreviousTakeAlone) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before a
    // recorder starts.
    std::ofstream(movie()) << "previous take";
    {
        // The inner scope destroys this recorder before another one opens the same path.
        Recorder recorder(movie(), m_log, m_clock);
        EXPECT_EQ(recorder.finish(), Recorder::Outcome::nothingWritten);
        EXPECT_EQ(recorder.figures().frames, 0);
        EXPECT_FALSE(recorder.figures().firstTime);
    }
    std::ifstream file(movie());
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(), "previous take");
    EXPECT_FALSE(fs::exists(movie().string() + ".part"));

    // A new take replaces the old one once it holds a frame.
    Recorder recorder(movie(), m_log, m_clock);
    feed(recorder, 3, 30.0);
    EXPECT_EQ(recorder.finish(), Recorder::Outcome::written);
    EXPECT_EQ(readMovie(movie()).packets, 3);
}

TEST_F(RecorderTest, OnlyARegularFileIsReplaced) {
    fs::create_directories(movie());  // a folder where the movie should go
    Recorder recorder(movie(), m_log, m_clock);
    feed(recorder, 3, 30.0);
    EXPECT_EQ(recorder.finish(), Recorder::Outcome::failed);
    EXPECT_TRUE(fs::is_directory(movie()));
    EXPECT_EQ(readMovie(recorder.partURL()).packets, 3);  // the take is kept beside it
    ASSERT_FALSE(m_lines.empty());
    // rfind with position 0 matches only at the start of the string, so this is a prefix test.
    EXPECT_EQ(m_lines.back().rfind("FAIL ", 0), 0u);
}

TEST_F(RecorderTest, AWriterThatCannotBeCreatedIgnoresEveryFrame) {
    // The parent folder is never created, so the file cannot be opened. feed() still calls
    // waitUntilTaken() after each ignored frame, which therefore has to return even though nothing
    // is converted.
    Recorder recorder(m_dir.path() / "missing" / "take.mov", m_log, m_clock);
    feed(recorder, 3, 30.0);
    EXPECT_EQ(recorder.finish(), Recorder::Outcome::failed);
    EXPECT_EQ(recorder.figures().frames, 0);
    ASSERT_EQ(m_lines.size(), 1u);
    EXPECT_EQ(m_lines[0].rfind("FAIL không tạo được file", 0), 0u) << m_lines[0];
}

TEST_F(RecorderTest, AKilledRunLeavesAPlayableFile) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not run threads in a child forked from a threaded process";
#endif
    const fs::path part = movie().string() + ".part";
    // Empties the stdio buffers so the child does not inherit pending output that it could print a
    // second time.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        Recorder* recorder = new Recorder(movie(), nullptr, m_clock);  // never finished
        feed(*recorder, 150, 30.0);
        // _exit skips destructors and exit handlers, so nothing finishes the movie, and the child
        // never goes on to run the assertions below.
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const Movie read = readMovie(part);
    ASSERT_TRUE(read.opened);
    EXPECT_EQ(read.codec, AV_CODEC_ID_H264);
    // Of the 150 frames, those not yet in a completed fragment may be lost, so this is a lower
    // bound: 60 frames are the first two seconds.
    EXPECT_GE(read.packets, 60);  // at least the fragments completed before the kill
}

TEST_F(RecorderTest, AFlushThatOutlastsItsLimitIsReportedAsFailed) {
    // The flush stalls until released, after the clock passed the limit.
    auto released = std::make_shared<std::promise<void>>();
    // The log and the gate own their state through shared pointers, so a flush still running after
    // the timeout never touches a dead local.
    auto lines = std::make_shared<std::vector<std::string>>();
    auto log = [lines](const std::string& line) { lines->push_back(line); };
    auto clock = m_clock;
    // The hook moves the manual clock past the limit and then blocks, so the timeout is reached
    // without waiting in real time. The shared future keeps the lambda copyable.
    Recorder recorder(movie(), log, clock, [clock, gate = released->get_future().share()] {
        clock->advance(Recorder::defaultFlushLimit + 1.0);
        gate.wait();
    });
    feed(recorder, 3, 30.0);
    EXPECT_EQ(recorder.finish(), Recorder::Outcome::timedOut);
    EXPECT_EQ(lines->back(), "FAIL ghi phim chưa xong sau 30 giây");
    EXPECT_EQ(recorder.finish(), Recorder::Outcome::timedOut);  // the first outcome stays
    EXPECT_FALSE(fs::exists(movie()));
    // Opens the gate before `recorder` goes out of scope, so its destruction does not meet a flush
    // that is still blocked.
    released->set_value();
}
