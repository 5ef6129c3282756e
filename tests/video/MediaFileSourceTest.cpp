/*
 * These tests play real images and clips, made with ffmpeg or libheif, through a media source and
 * check what it delivers, when, and how it fails. A recorder stores frames and failures from the
 * source's callbacks under a lock, and tests wait on it before they look. Playback follows a
 * manual clock, so the usual rhythm is to wait for a frame, advance the clock by one frame
 * interval and wait for the next. Short real-time waits show that nothing arrives early or after a
 * stop. A count of live runs checks that stopping or destroying a source leaves no run behind.
 */
#include "video/MediaFileSource.h"

#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <tuple>
#include <vector>

#include "support/BoundedChild.h"
#include "support/TempDir.h"
#include "support/TestClips.h"
#include "support/WaitUntil.h"

using namespace veltrin;
using namespace std::chrono_literals;

namespace {

// What a source delivered, with the manual clock's time at each delivery. Waits are bounded
// by real time only as a guard against a hang; every timing rule runs on the manual clock.
struct Recorder {
    // Holds both time lines: `time` is what the source passed with the frame, `clockTime` is the
    // manual clock at the moment of the callback. Pacing is right when the two advance together.
    struct Delivery {
        PixelBufferRef frame;
        double time = 0;
        double clockTime = 0;
    };

    std::mutex lock;
    std::condition_variable changed;
    std::vector<Delivery> frames;
    std::vector<std::exception_ptr> failures;

    // The handlers keep a pointer to this recorder, so it must outlive the source. Tests declare
    // the source after the fixture, which destroys the source first.
    void attach(MediaFileSource& source, const std::shared_ptr<ManualClock>& clock) {
        source.setOnFrame([this, clock](const PixelBufferRef& frame, double time) {
            std::lock_guard guard(lock);
            frames.push_back({frame, time, clock->now()});
            changed.notify_all();
        });
        source.setOnFailure([this](const std::exception_ptr& error) {
            std::lock_guard guard(lock);
            failures.push_back(error);
            changed.notify_all();
        });
    }
    // True as soon as at least `count` frames have arrived since the list was last cleared, so it
    // can return at once. With a short limit, a false result is used as evidence that no further
    // frame came.
    bool waitForFrames(size_t count, std::chrono::milliseconds limit = test::waitBound) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, [&] { return frames.size() >= count; });
    }
    bool waitForFailure(std::chrono::milliseconds limit = test::waitBound) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, [&] { return !failures.empty(); });
    }
    size_t frameCount() {
        std::lock_guard guard(lock);
        return frames.size();
    }
    size_t failureCount() {
        std::lock_guard guard(lock);
        return failures.size();
    }
    // A snapshot lets a test examine frames without holding the lock that the delivering callback
    // needs.
    std::vector<Delivery> copy() {
        std::lock_guard guard(lock);
        return frames;
    }
};

struct Fixture {
    test::TempDir folder;
    // Starting at 100 keeps clock time apart from media time: the first frame of a clip has time 0
    // but clock time 100.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(100.0);
    Recorder recorder;

    std::unique_ptr<MediaFileSource> source(const std::filesystem::path& file) {
        // The file name is passed as the last descriptor field, and the failure tests expect that
        // name in the error.
        auto made = std::make_unique<MediaFileSource>(
            SourceDescriptor{SourceKind::media, file.string(), file.filename().string()}, clock);
        recorder.attach(*made, clock);
        return made;
    }
    // ffmpeg picks the image format from the extension in `name`. The filter stands between single
    // quotes in the shell command, so it must not contain one itself.
    std::filesystem::path image(const std::string& name, const std::string& filter = "color=c=red:s=6x4") {
        const auto file = folder.path() / name;
        const std::string command =
            "ffmpeg -nostdin -v error -y -f lavfi -i '" + filter + "' -frames:v 1 '" + file.string() + "'";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("ffmpeg could not make " + name);
        return file;
    }
    std::filesystem::path bytes(const std::string& name, const std::string& content) {
        const auto file = folder.path() / name;
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }
    /// Advances the clock one step at a time until `count` frames (or a failure) arrived, for
    /// at most the wait bound: a source thread starved by a busy machine takes its time.
    bool playUntil(size_t count, double step) {
        // The wait also ends on a failure, so its result is ignored and the frame count decides. A
        // caller that gets false may have a failure to look at.
        test::waitUntil([&] { return recorder.frameCount() >= count || recorder.failureCount() > 0; },
                        [&] {
                            // The clock moves only after 20 ms without reaching the count.
                            // Stepping faster could outrun the decoder and make the source skip
                            // late frames.
                            if (!recorder.waitForFrames(count, 20ms)) clock->advance(step);
                        });
        return recorder.frameCount() >= count;
    }
    /// Advances the clock one step at a time until a failure arrived, for at most the wait bound.
    bool playUntilFailure(double step) {
        return test::waitUntil([&] { return recorder.failureCount() > 0; }, [&] {
            if (!recorder.waitForFailure(10ms)) clock->advance(step);
        });
    }
};

/// Polls a condition that another thread makes true; false after 60 s of real time (a 4096 x 4096
/// decode under ThreadSanitizer on a loaded machine takes tens of seconds).
template <class Condition> bool waitUntil(const Condition& condition) {
    return test::waitUntil(condition, [] { std::this_thread::sleep_for(2ms); }, 60s);
}

// An empty result means that start() threw nothing; a test that expects a refusal checks for
// words.
std::string startError(MediaFileSource& source) {
    try {
        source.start();
    } catch (...) {
        return describeSourceFailure(std::current_exception());
    }
    return {};
}

SourceError::Kind startErrorKind(MediaFileSource& source) {
    try {
        source.start();
    } catch (const SourceError& error) {
        return error.kind();
    } catch (...) {
    }
    // Reached when start() succeeds and also when it throws another type. The value returned below
    // merely completes the function, since the test has already been marked as failed.
    ADD_FAILURE() << "no SourceError";
    return SourceError::Kind::explained;
}

}  // namespace

TEST(MediaFileSource, AStillImageRepeatsThirtyTimesASecondTheFirstAtOnce) {
    Fixture f;
    auto source = f.source(f.image("LOGO.JPG"));  // capitals: still the image road
    source->start();
    EXPECT_TRUE(source->isRunning());
    ASSERT_TRUE(f.recorder.waitForFrames(1));
    // The clock has not moved since start(), so the first picture did not wait for a timer tick.
    EXPECT_EQ(f.recorder.copy()[0].clockTime, 100.0);
    for (int i = 1; i <= 5; ++i) {
        f.clock->advance(1.0 / 30);
        // Waiting before the next step keeps one delivery per tick; several ticks at once could be
        // merged.
        ASSERT_TRUE(f.recorder.waitForFrames(size_t(i) + 1));
    }
    const auto frames = f.recorder.copy();
    EXPECT_EQ(frames.size(), 6u);
    // Compares the buffer references, not the pixels: each repeat hands out the same buffer.
    for (const auto& delivery : frames) EXPECT_EQ(delivery.frame, frames[0].frame);  // converted once
    const PixelBuffer& picture = *frames[0].frame;
    EXPECT_EQ(picture.format(), PixelFormat::bgra);
    EXPECT_EQ(picture.width(), 6);
    EXPECT_EQ(picture.height(), 4);
    // Row 2, pixel 3, at four bytes a pixel, so byte 12 of the row. JPEG is lossy, hence limits
    // instead of exact values for the colours.
    const uint8_t* pixel = picture.row(2) + 3 * 4;
    EXPECT_LT(pixel[0], 40);  // red, as BGRA
    EXPECT_LT(pixel[1], 40);
    EXPECT_GT(pixel[2], 200);
    EXPECT_EQ(pixel[3], 255);
    EXPECT_EQ(source->activeFormat(), (ActiveFormat{0, 0, "", 30, true}));

    source->stop();
    source->stop();  // harmless
    EXPECT_FALSE(source->isRunning());
    // One second would bring about thirty more repeats if the timer had survived the stop.
    f.clock->advance(1.0);
    EXPECT_FALSE(f.recorder.waitForFrames(7, 50ms));
    // The source object still exists here, so it is stop() that ended the run, not the destructor.
    EXPECT_EQ(MediaFileSource::liveRunsForTesting(), 0);
}

TEST(MediaFileSource, StillImagesOfEveryFormatAreDecodedToPremultipliedBGRA) {
    Fixture f;
    // Half-transparent white: premultiplied, colour and alpha meet at about 128.
    const std::string halfWhite = "color=c=white@0.5:s=4x4,format=rgba";
    for (const std::string name : {"a.png", "b.bmp", "c.tiff", "d.webp", "e.gif", "f.jpeg"}) {
        SCOPED_TRACE(name);
        // Only the PNG is made with transparency; the other formats are checked for full opacity.
        const bool alpha = name == "a.png";
        auto source = f.source(f.image(name, alpha ? halfWhite : "color=c=white:s=4x4"));
        source->start();
        ASSERT_TRUE(f.recorder.waitForFrames(1));
        const PixelBufferRef frame = f.recorder.copy().back().frame;
        source->stop();
        // Without this, the next round's wait would be met by this round's frame. No lock is taken
        // because the source has been stopped.
        f.recorder.frames.clear();
        ASSERT_EQ(frame->width(), 4);
        const uint8_t* pixel = frame->row(1) + 4;
        if (alpha) {
            EXPECT_NEAR(pixel[3], 128, 2);
            // White at half alpha is 255 * 0.5, about 128, once premultiplied. Straight alpha
            // would leave the colour at 255 and fail here.
            EXPECT_NEAR(pixel[0], 128, 2);
        } else {
            EXPECT_EQ(pixel[3], 255);
            EXPECT_GT(pixel[0], 230);
        }
    }
}

TEST(MediaFileSource, HEIFPhotosAreDecodedThroughLibheif) {
    if (!heif_have_encoder_for_format(heif_compression_HEVC)) GTEST_SKIP() << "libheif has no HEVC encoder here";
    Fixture f;
    const auto file = f.folder.path() / "photo.HEIC";
    // Encoded in a child process: the HEVC encoder keeps a block past its release, which is
    // the encoder's own and not what this test is about.
    const auto encoded = test::runBoundedChild([&]() -> std::string {
        heif_image* image = nullptr;
        if (heif_image_create(64, 48, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image).code != heif_error_Ok) {
            return "no image";
        }
        heif_image_add_plane(image, heif_channel_interleaved, 64, 48, 8);
        int stride = 0;
        uint8_t* pixels = heif_image_get_plane(image, heif_channel_interleaved, &stride);
        for (int y = 0; y < 48; ++y) {
            for (int x = 0; x < 64; ++x) {
                // Rows are reached through the stride, because libheif may pad a row beyond its 64
                // * 3 = 192 bytes.
                uint8_t* p = pixels + y * stride + x * 3;
                p[0] = 20, p[1] = 200, p[2] = 40;  // green
            }
        }
        heif_context* context = heif_context_alloc();
        heif_encoder* encoder = nullptr;
        if (heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code != heif_error_Ok) {
            return "no encoder";
        }
        heif_encoder_set_lossy_quality(encoder, 90);
        if (heif_context_encode_image(context, image, encoder, nullptr, nullptr).code != heif_error_Ok) return "not encoded";
        if (heif_context_write_to_file(context, file.c_str()).code != heif_error_Ok) return "not written";
        return "";
    });
    // The child has to be checked before the file is opened: a returned text names the encoding
    // step that failed, and an empty one means the photo was written.
    ASSERT_TRUE(encoded.finished);
    ASSERT_EQ(encoded.problems, "");
    auto source = f.source(file);
    source->start();
    ASSERT_TRUE(f.recorder.waitForFrames(1));
    const PixelBufferRef frame = f.recorder.copy()[0].frame;
    source->stop();
    ASSERT_EQ(frame->width(), 64);
    ASSERT_EQ(frame->height(), 48);
    // The middle of the picture, row 24 and pixel 32, well away from the edges.
    const uint8_t* pixel = frame->row(24) + 32 * 4;
    // The source colour was R 20, G 200, B 40, so in BGRA order the bytes read 40, 200, 20. The
    // margin of 12 covers the lossy encoding.
    EXPECT_NEAR(pixel[0], 40, 12);  // B
    EXPECT_NEAR(pixel[1], 200, 12);
    EXPECT_NEAR(pixel[2], 20, 12);  // R
    EXPECT_EQ(pixel[3], 255);
}

TEST(MediaFileSource, StartRefusesWhatIsNotAPlayableLocalFile) {
    Fixture f;
    EXPECT_EQ(startErrorKind(*f.source(f.folder.path() / "gone.mp4")), SourceError::Kind::serverNotFound);
    EXPECT_EQ(startErrorKind(*f.source(f.bytes("broken.png", "not a picture"))), SourceError::Kind::serverNotFound);
    const auto audio = f.folder.path() / "voice.m4a";  // not a video extension: tried as a video
    // Makes 0.2 s of silence with no video stream, so the file opens as media but has no picture
    // to play.
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i anullsrc=r=8000 -t 0.2 '" + audio.string() + "'").c_str()), 0);
    EXPECT_EQ(startErrorKind(*f.source(audio)), SourceError::Kind::serverNotFound);

    // Two URLs, a device node and a directory. The kind of error is left open here; what counts is
    // that there is a message and that the source is not running.
    for (const std::string& refused : std::vector<std::string>{"http://example.com/clip.mp4", "file:///tmp/clip.mp4", "/dev/null",
                                      f.folder.path().string()}) {
        SCOPED_TRACE(refused);
        auto source = f.source(refused);
        const std::string text = startError(*source);
        EXPECT_FALSE(text.empty());
        EXPECT_FALSE(source->isRunning());
    }
    EXPECT_EQ(MediaFileSource::liveRunsForTesting(), 0);
}

TEST(MediaFileSource, AVideoFollowsItsTimestampsAndLoopsWithoutAGap) {
    // Matroska is opened again for each loop, an unchanged MP4 rewound on the reader it has.
    for (const test::ClipSpec& spec : {test::ClipSpec{.frames = 2, .rate = "25"},
                                       test::ClipSpec{.frames = 2, .rate = "25", .extension = "mp4", .codec = "libx264"}}) {
        SCOPED_TRACE(spec.extension);
        Fixture f;
        auto source = f.source(test::makeClip(f.folder.path(), "two", spec));
        source->start();
        EXPECT_EQ(source->activeFormat()->frameRate, 25);
        ASSERT_TRUE(f.recorder.waitForFrames(1));
        for (size_t i = 1; i < 6; ++i) {
            // Frame i must not come while the clock is still short of its time; 20 ms of real time
            // gives an early one the chance to show itself.
            EXPECT_FALSE(f.recorder.waitForFrames(i + 1, 20ms)) << "frame " << i << " before its time";
            f.clock->advance(0.04);
            ASSERT_TRUE(f.recorder.waitForFrames(i + 1)) << "frame " << i;
        }
        source->stop();
        const auto frames = f.recorder.copy();
        ASSERT_EQ(frames.size(), 6u);
        for (size_t i = 0; i < frames.size(); ++i) {
            // Media time keeps growing over the loop instead of going back to 0: with two frames
            // at 25 a second, the third delivery is the first picture again, at 0.08.
            EXPECT_NEAR(frames[i].time, 0.04 * double(i), 1e-9);
            EXPECT_NEAR(frames[i].clockTime, 100.0 + 0.04 * double(i), 1e-9);
            // Frames alternate between the clip's two greys, across every loop.
            EXPECT_EQ(frames[i].frame->row(0)[0], frames[i % 2].frame->row(0)[0]);
        }
        // Without two distinct greys the comparison above would pass for any order of frames.
        EXPECT_NE(frames[0].frame->row(0)[0], frames[1].frame->row(0)[0]);
    }
}

TEST(MediaFileSource, LateWakeSkipsFramesAndAStallMovesTheClock) {
    Fixture f;
    auto source = f.source(test::makeClip(f.folder.path(), "ten", {.frames = 10, .rate = "25"}));
    source->start();
    ASSERT_TRUE(f.recorder.waitForFrames(1));
    // The frames at 0.04, 0.08 and 0.12 must be decoded before the clock jumps; otherwise the
    // source could not choose among them and the result would depend on decoding speed.
    ASSERT_TRUE(waitUntil([&] { return source->framesWaitingForTesting() >= 3; }));
    f.clock->advance(0.1);  // frames at 0.04 and 0.08 are late, 0.12 is not yet due
    ASSERT_TRUE(f.recorder.waitForFrames(2));
    // Of the two late frames the newer is shown and 0.04 is dropped, so the picture catches up
    // with the clock.
    EXPECT_NEAR(f.recorder.copy()[1].time, 0.08, 1e-9);
    ASSERT_TRUE(waitUntil([&] { return source->framesWaitingForTesting() >= 3; }));
    f.clock->advance(1.0);  // a stall: the newest waiting frame is shown and the clock moves
    ASSERT_TRUE(f.recorder.waitForFrames(3));
    // After the stall the time line is tied to the clock anew, so one normal interval brings one
    // normal frame. If it were not, the following frames would still count as a second late.
    f.clock->advance(0.04);
    ASSERT_TRUE(f.recorder.waitForFrames(4));
    source->stop();
    const auto frames = f.recorder.copy();
    // Differences are compared because the frame shown at the stall depends on how many were
    // waiting, which is three or more.
    EXPECT_NEAR(frames[3].time - frames[2].time, 0.04, 1e-9);
    EXPECT_NEAR(frames[3].clockTime - frames[2].clockTime, 0.04, 1e-9);
}

TEST(MediaFileSource, AHighRateFileReportsSixtyAndAStopThenStartLeavesOneRun) {
    Fixture f;
    auto source = f.source(test::makeClip(f.folder.path(), "fast", {.frames = 12, .rate = "120"}));
    for (int i = 0; i < 5; ++i) {
        source->start();
        EXPECT_EQ(MediaFileSource::liveRunsForTesting(), 1);
        // A second start() without a stop has to end the run in progress first, or the count would
        // be 2.
        source->start();  // restarts: still one run
        EXPECT_EQ(MediaFileSource::liveRunsForTesting(), 1);
        source->stop();
        EXPECT_EQ(MediaFileSource::liveRunsForTesting(), 0);
    }
    // The file runs at 120 frames a second, yet the rate reported is 60.
    EXPECT_EQ(source->frameRate(), 60);
    {
        std::lock_guard guard(f.recorder.lock);
        // The five short runs may each have delivered frames, which would break the single time
        // line checked below.
        f.recorder.frames.clear();
    }
    source->start();
    ASSERT_TRUE(f.playUntil(4, 1.0 / 120));
    // Destroys the source while it is playing, so the destructor has to end the run by itself.
    source.reset();
    EXPECT_EQ(MediaFileSource::liveRunsForTesting(), 0);
    // Nothing of an earlier run came after its stop: the frames form one timeline from 0,
    // with the file's own spacing (Matroska keeps milliseconds).
    const auto frames = f.recorder.copy();
    EXPECT_EQ(frames[0].time, 0.0);
    // An interval of 8.33 ms is stored as 8 or 9 ms, which the tolerance of 1 ms admits.
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_NEAR(frames[i].time - frames[i - 1].time, 1.0 / 120, 0.001) << i;
}

TEST(MediaFileSource, AFileThatVanishesWhilePlayingFailsOnceAndStops) {
    // An MP4 loops on its open reader, yet must not keep playing a file that is gone.
    for (const std::string extension : {"mkv", "mp4"}) {
        Fixture f;
        const auto clip = test::makeClip(f.folder.path(), "short",
                                         {.frames = 2, .extension = extension, .codec = extension == "mp4" ? "libx264" : "ffv1"});
        auto source = f.source(clip);
        source->start();
        ASSERT_TRUE(f.recorder.waitForFrames(1));
        // The name goes but an open file stays readable on Linux, so read errors alone would not
        // reveal the loss.
        std::filesystem::remove(clip);
        f.playUntilFailure(0.04);
        ASSERT_EQ(f.recorder.failureCount(), 1u) << extension;
        EXPECT_EQ(sourceError(f.recorder.failures[0]), SourceError(SourceError::Kind::serverNotFound, "short." + extension));
        const size_t frames = f.recorder.frameCount();
        // Moves 0.8 s on, ten times the length of the clip, to give a source that had not stopped
        // ample reason to deliver or fail again.
        for (int i = 0; i < 20; ++i) f.clock->advance(0.04);
        EXPECT_FALSE(f.recorder.waitForFrames(frames + 1, 50ms)) << extension;
        EXPECT_EQ(f.recorder.failureCount(), 1u) << extension;
        EXPECT_TRUE(source->isRunning());  // until its owner stops it
        source->stop();
    }
}

TEST(MediaFileSource, AFileCutShortWhilePlayingFailsOnce) {
    Fixture f;
    // The callback returns the full size, so the clip is whole at the start; the cut comes later,
    // during playback.
    const auto clip = test::makeCutClip(f.folder.path(), "cut", [](const std::string& data) { return data.size(); });
    auto source = f.source(clip);
    source->start();
    ASSERT_TRUE(f.recorder.waitForFrames(1));
    // Shortens the file under the source that is playing it, leaving two thirds of its bytes.
    std::filesystem::resize_file(clip, std::filesystem::file_size(clip) * 2 / 3);
    f.playUntilFailure(0.04);
    ASSERT_EQ(f.recorder.failureCount(), 1u);
    // Which error appears is left open, as long as there is exactly one and it can be put into
    // words.
    EXPECT_FALSE(describeSourceFailure(f.recorder.failures[0]).empty());
    source->stop();
}

TEST(MediaFileSource, ThreePassesWithoutAFrameFail) {
    Fixture f;
    auto source = f.source(test::makeCutClip(f.folder.path(), "index-only", test::indexOnly));
    source->start();  // the index reads well; no frame follows it
    // The clock is never advanced: passes that yield no frame must end in a failure without
    // waiting for a frame time.
    ASSERT_TRUE(f.recorder.waitForFailure());
    EXPECT_EQ(sourceError(f.recorder.failures[0]), SourceError(SourceError::Kind::serverNotFound, "index-only.mp4"));
    EXPECT_EQ(f.recorder.frameCount(), 0u);
    source->stop();
    EXPECT_EQ(f.recorder.failureCount(), 1u);
}

TEST(MediaFileSource, ReadAheadHoldsAtMostEightFramesAndItsMemoryCap) {
    Fixture f;
    // 4096 x 4096 BGRA is 64 MiB a frame: the 256 MiB cap allows four.
    for (const auto& [width, height, most] : {std::tuple{64, 48, size_t(8)}, std::tuple{4096, 4096, size_t(4)}}) {
        // A 64 x 48 frame takes 12,288 bytes, so there the limit of eight frames applies long
        // before the memory cap does.
        SCOPED_TRACE(width);
        auto source = f.source(test::makeClip(f.folder.path(), "ahead" + std::to_string(width),
                                              {.width = width, .height = height, .frames = 2}));  // loops fill the rest
        source->start();
        // The clock stands still, so waiting frames are not used up and the queue fills to its
        // limit. Reaching the limit is checked first, then that it is not passed during about 100
        // ms.
        ASSERT_TRUE(waitUntil([&] { return source->framesWaitingForTesting() >= most; }));
        for (int i = 0; i < 20; ++i) {  // the decoder has had time to overfill, were it going to
            std::this_thread::sleep_for(5ms);
            EXPECT_LE(source->framesWaitingForTesting(), most);
        }
        source->stop();
    }
}

TEST(MediaFileSource, HostileFilesGiveAClearErrorOrPlay) {
    Fixture f;
    // A fixed seed gives the same noise on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string noise(4096, '\0');
    for (char& c : noise) c = char(random());
    std::vector<std::filesystem::path> files = {
        f.bytes("empty.mp4", ""),
        f.bytes("noise.mov", noise),
        test::makeCutClip(f.folder.path(), "index-only", test::indexOnly),
        test::makeCutClip(f.folder.path(), "half", [](const std::string& data) { return data.size() / 2; }),
        test::makeClip(f.folder.path(), "tiny", {.width = 1, .height = 1, .frames = 3}),
        test::makeClip(f.folder.path(), "odd", {.width = 33, .height = 17, .frames = 3}),
        f.image("still.png", "color=c=blue:s=4x4,scale=1:1"),
    };
    // A size change mid-stream: two clips of different sizes joined without re-encoding.
    const auto small = test::makeClip(f.folder.path(), "small", {.width = 32, .height = 24, .frames = 3});
    const auto large = test::makeClip(f.folder.path(), "large", {.width = 48, .height = 40, .frames = 3});
    std::ofstream(f.folder.path() / "list.txt") << "file '" << small.string() << "'\nfile '" << large.string() << "'\n";
    const auto joined = f.folder.path() / "joined.mkv";
    // `-safe 0` lets the concat list name absolute paths. If ffmpeg cannot join the clips, the
    // case is left out and the other files are still tried.
    if (std::system(("ffmpeg -nostdin -v error -y -f concat -safe 0 -i '" + (f.folder.path() / "list.txt").string() +
                     "' -c copy '" + joined.string() + "'").c_str()) == 0) {
        files.push_back(joined);
    }
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        // Both lists are reset so that the counts below belong to this file. The previous source
        // was destroyed at the end of its round, so no callback can interfere.
        f.recorder.frames.clear();
        f.recorder.failures.clear();
        auto source = f.source(file);
        const std::string error = startError(*source);
        if (!error.empty()) continue;  // refused, with words
        // Eight frames take the three-frame clips through more than two loops, and the joined clip
        // past its change of size after the third frame.
        f.playUntil(8, 0.04);
        // A file that starts must either keep playing or fail exactly once; silence and repeated
        // failures are both wrong.
        EXPECT_TRUE(f.recorder.frameCount() >= 8 || f.recorder.failureCount() == 1);
        for (const auto& delivery : f.recorder.copy()) {
            EXPECT_EQ(delivery.frame->format(), PixelFormat::bgra);
            EXPECT_GT(delivery.frame->width(), 0);
        }
        source->stop();
    }
    EXPECT_EQ(MediaFileSource::liveRunsForTesting(), 0);
}

TEST(MediaFileSource, AHandlerMayStopItsOwnSource) {
    Fixture f;
    auto source = f.source(test::makeClip(f.folder.path(), "self", {.frames = 4}));
    MediaFileSource* raw = source.get();
    std::atomic<int> delivered{0};
    // Takes the place of the recorder's handler, so nothing is recorded in this test.
    source->setOnFrame([&](const PixelBufferRef&, double) {
        delivered += 1;
        // Called from within the delivery itself, so stop() must not wait for this very callback
        // to return; that would be a deadlock.
        raw->stop();
    });
    source->start();
    // The counter rises before stop() is called, so the wait also needs isRunning() to turn false
    // before the count is final.
    ASSERT_TRUE(waitUntil([&] { return delivered > 0 && !source->isRunning(); }));
    EXPECT_EQ(delivered.load(), 1);
    EXPECT_FALSE(source->isRunning());
    // The handler refers to `delivered`, which was declared later and would be destroyed before
    // the source; ending the source here keeps that reference valid.
    source.reset();
}
