#include "video/VideoFileReader.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/TempDir.h"
#include "support/TestClips.h"

using namespace veltrin;
using veltrin::test::ClipSpec;
using veltrin::test::makeClip;
using veltrin::test::TempDir;

namespace {

std::vector<PixelBufferRef> readAll(VideoFileReader& reader) {
    std::vector<PixelBufferRef> frames;
    while (auto frame = reader.nextFrame()) frames.push_back(frame);
    return frames;
}

}  // namespace

TEST(VideoFileReader, DeliversEveryFrameAsOpaqueBGRAInTrackOrder) {
    TempDir dir;
    // The H.264 clip stores its frames out of order (B-frames); the reader must not.
    const auto lossless = makeClip(dir.path(), "ramp", {.width = 64, .height = 48, .frames = 10});
    const auto reordered = makeClip(dir.path(), "ramp", {.frames = 10, .extension = "mp4", .codec = "libx264 -bf 3"});
    using D = VideoFileReader::Decoding;
    for (auto [clip, decoding] : {std::pair{lossless, D::ahead}, {lossless, D::withinCall}, {reordered, D::ahead}}) {
        auto reader = VideoFileReader::open(clip, nullptr, decoding);
        ASSERT_TRUE(reader) << clip;
        EXPECT_EQ(reader->trackInfo().width, 64);
        EXPECT_EQ(reader->trackInfo().height, 48);
        EXPECT_DOUBLE_EQ(reader->trackInfo().nominalFrameRate, 25.0);

        const auto frames = readAll(*reader);
        ASSERT_EQ(frames.size(), 10u);
        int previousGrey = -1;
        for (const auto& frame : frames) {
            ASSERT_EQ(frame->format(), PixelFormat::bgra);
            ASSERT_EQ(frame->width(), 64);
            ASSERT_EQ(frame->height(), 48);
            const uint8_t* pixel = frame->row(47) + 4 * 63;
            EXPECT_NEAR(pixel[0], pixel[2], 2);  // grey stays grey through the colour conversion
            EXPECT_EQ(pixel[3], 255);
            EXPECT_GT(int(pixel[1]), previousGrey + 15) << "frames out of order";
            previousGrey = pixel[1];
        }
        EXPECT_FALSE(reader->nextFrame());  // stays at the end
        EXPECT_EQ(reader->error(), "");
    }
}

TEST(VideoFileReader, KeptFramesAreNotOverwrittenByLaterOnes) {
    TempDir dir;
    auto reader = VideoFileReader::open(makeClip(dir.path(), "ramp", {.frames = 6}));
    ASSERT_TRUE(reader);
    const auto frames = readAll(*reader);
    ASSERT_EQ(frames.size(), 6u);
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_LT(frames[i - 1]->row(0)[1], frames[i]->row(0)[1]);
}

TEST(VideoFileReader, TakesThePathAsALocalFileWhateverItLooksLike) {
    TempDir dir;
    const auto clip = makeClip(dir.path(), "clip", {.frames = 2});
    // "http:" or "concat:" at the start of a name must not choose another protocol.
    for (const std::string name : {"http:clip.mkv", "concat:clip.mkv"}) {
        std::filesystem::copy_file(clip, dir.path() / name);
        auto reader = VideoFileReader::open(dir.path() / name);
        ASSERT_TRUE(reader) << name;
        EXPECT_EQ(readAll(*reader).size(), 2u) << name;
    }
    std::string error;
    EXPECT_FALSE(VideoFileReader::open("http://127.0.0.1:9/clip.mkv", &error));
    EXPECT_FALSE(error.empty());
}

TEST(VideoFileReader, RefusesFilesWithoutAVideoTrack) {
    TempDir dir;
    std::ofstream(dir.path() / "notes.mp4") << "not a movie";
    const std::string audio = (dir.path() / "tone.wav").string();
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=0.1 '" + audio + "'").c_str()), 0);
    for (const auto& path : {dir.path() / "missing.mkv", dir.path() / "notes.mp4", std::filesystem::path(audio)}) {
        std::string error;
        EXPECT_FALSE(VideoFileReader::open(path, &error)) << path;
        EXPECT_FALSE(error.empty()) << path;
    }
}

TEST(VideoFileReader, ReportsTheNominalRateOfASlowClip) {
    TempDir dir;
    auto reader = VideoFileReader::open(makeClip(dir.path(), "slow", {.frames = 2, .rate = "1"}));
    ASSERT_TRUE(reader);
    EXPECT_DOUBLE_EQ(reader->trackInfo().nominalFrameRate, 1.0);
}
