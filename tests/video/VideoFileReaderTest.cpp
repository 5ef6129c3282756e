/*
 * Tests VideoFileReader on clips made on the spot, covering frame order, times, colour, rewinding,
 * refusals and files cut short. The usual path is to open a clip, call nextFrame until it returns
 * null and then ask error(), which is empty after a normal end. Files built to hang the reader or
 * exhaust memory are opened in a child process with limits, so a regression ends the child and not
 * the test run. Helpers between the tests build such files cheaply. Each test keeps its files in a
 * TempDir of its own.
 */
#include "video/VideoFileReader.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/FileIO.h"
#include "support/BoundedChild.h"
#include "support/TempDir.h"
#include "support/TestClips.h"

using namespace veltrin;
using veltrin::test::ClipSpec;
using veltrin::test::makeClip;
using veltrin::test::TempDir;

namespace {

// Null marks both the normal end and a failure, so callers that care must look at error()
// afterwards. The frames are all held until the caller drops them.
std::vector<PixelBufferRef> readAll(VideoFileReader& reader) {
    std::vector<PixelBufferRef> frames;
    while (auto frame = reader.nextFrame()) frames.push_back(frame);
    return frames;
}

/// How many of the process's threads carry `name` now.
int threadsNamed(const std::string& name) {
    int count = 0;
    // Linux gives each thread a folder here, with its name in "comm", cut to 15 characters; a
    // longer `name` would match nothing. A thread that ends during the walk reads as an empty line
    // and is not counted.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        count += line == name;
    }
    return count;
}

}  // namespace

TEST(VideoFileReader, DeliversEveryFrameAsOpaqueBGRAInTrackOrder) {
    TempDir dir;
    // The H.264 clip stores its frames out of order (B-frames); the reader must not.
    const auto lossless = makeClip(dir.path(), "ramp", {.width = 64, .height = 48, .frames = 10});
    const auto reordered = makeClip(dir.path(), "ramp", {.frames = 10, .extension = "mp4", .codec = "libx264 -bf 3"});
    using D = VideoFileReader::Decoding;
    // The lossless clip goes through both decoding modes, the reordered one through decoding
    // ahead.
    for (auto [clip, decoding] : {std::pair{lossless, D::ahead}, {lossless, D::withinCall}, {reordered, D::ahead}}) {
        auto reader = VideoFileReader::open(clip, nullptr, decoding);
        ASSERT_TRUE(reader) << clip;
        EXPECT_EQ(reader->trackInfo().width, 64);
        EXPECT_EQ(reader->trackInfo().height, 48);
        EXPECT_DOUBLE_EQ(reader->trackInfo().nominalFrameRate, 25.0);

        EXPECT_TRUE(std::isnan(reader->presentationTime()));  // no frame yet
        std::vector<PixelBufferRef> frames;
        std::vector<double> times;
        while (auto frame = reader->nextFrame()) {
            frames.push_back(frame);
            // presentationTime() belongs to the frame returned last, so it is read before the next
            // call.
            times.push_back(reader->presentationTime());
        }
        // Each frame's own time, 1/25 s apart in presentation order, also where the file
        // stores its frames out of order.
        for (size_t i = 1; i < times.size(); ++i) EXPECT_NEAR(times[i] - times[i - 1], 0.04, 1e-3) << i;
        ASSERT_EQ(frames.size(), 10u);
        // Each grey must exceed the one before by at least 16, and the first must be at least 15.
        // Ten frames then need 15 + 9 * 16 = 159, which fits a byte.
        int previousGrey = -1;
        for (const auto& frame : frames) {
            ASSERT_EQ(frame->format(), PixelFormat::bgra);
            ASSERT_EQ(frame->width(), 64);
            ASSERT_EQ(frame->height(), 48);
            // The bottom right pixel, at byte 252 of the last row: a conversion that stopped short
            // of the edge would show here.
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

TEST(VideoFileReader, CodecThreadsCarryTheirOwnNameNotTheOpeningThreads) {
    TempDir dir;
    const auto clip = makeClip(dir.path(), "clip", {.frames = 4});
    // Negative until measured, so the checks after the join also fail if an ASSERT ends the
    // thread's function early.
    int openers = -1, codecs = -1;
    std::string openerAfter;
    std::thread opener([&] {
        // On Linux a new thread inherits the name of the thread that creates it, so codec threads
        // left unnamed would be counted under this one. Using a separate thread keeps the test
        // runner's own name unchanged.
        pthread_setname_np(pthread_self(), "reader.opener");
        auto reader = VideoFileReader::open(clip, nullptr, VideoFileReader::Decoding::ahead, 2);
        ASSERT_TRUE(reader);
        ASSERT_TRUE(reader->nextFrame());
        // Counted while the reader is still open, since its threads may end with it.
        openers = threadsNamed("reader.opener");
        codecs = threadsNamed(VideoFileReader::codecThreadName);
        // Linux thread names take at most 16 bytes with the closing null.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        openerAfter = name;
    });
    opener.join();
    EXPECT_EQ(openers, 1) << "a codec thread took the opening thread's name";
    EXPECT_GE(codecs, 1);
    EXPECT_EQ(openerAfter, "reader.opener");
}

TEST(VideoFileReader, KeptFramesAreNotOverwrittenByLaterOnes) {
    TempDir dir;
    auto reader = VideoFileReader::open(makeClip(dir.path(), "ramp", {.frames = 6}));
    ASSERT_TRUE(reader);
    const auto frames = readAll(*reader);
    ASSERT_EQ(frames.size(), 6u);
    // The ramp grows lighter, so a buffer used twice would show the same grey in two kept frames
    // and break the strict order.
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_LT(frames[i - 1]->row(0)[1], frames[i]->row(0)[1]);
}

TEST(VideoFileReader, RewindsAnMp4ToTheSameFramesAgain) {
    TempDir dir;
    // B-frames: the decoder holds frames back, and a rewind must not carry any over.
    auto reader = VideoFileReader::open(makeClip(dir.path(), "ramp", {.frames = 8, .extension = "mp4", .codec = "libx264 -bf 3"}));
    ASSERT_TRUE(reader);
    // Reads to the end, which rewind() requires, and keeps time and grey together, so a rewind
    // that restarts the pictures but not the clock is noticed too.
    auto pass = [&] {
        std::vector<std::pair<double, int>> frames;  // (time, grey)
        while (auto frame = reader->nextFrame()) frames.emplace_back(reader->presentationTime(), frame->row(0)[1]);
        return frames;
    };
    // The refused call must also leave the position alone: the first pass still has to deliver all
    // eight frames.
    EXPECT_FALSE(reader->rewind());  // not at the end yet
    const auto first = pass();
    ASSERT_EQ(first.size(), 8u);
    // Repeated because a rewind has to work after an earlier rewind as well.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(reader->rewind()) << i;
        EXPECT_EQ(pass(), first) << i;
        EXPECT_EQ(reader->error(), "");
    }
    // Other containers are opened again by the caller.
    auto matroska = VideoFileReader::open(makeClip(dir.path(), "ramp", {.frames = 2}));
    ASSERT_TRUE(matroska);
    EXPECT_EQ(readAll(*matroska).size(), 2u);
    // The clip has been read to its end, so the refusal comes from the container and not from the
    // position.
    EXPECT_FALSE(matroska->rewind());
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
    VideoFileReader::OpenError error;
    // Taken as a relative file name, this names nothing that exists, so opening fails with a
    // reason.
    EXPECT_FALSE(VideoFileReader::open("http://127.0.0.1:9/clip.mkv", &error));
    EXPECT_FALSE(error.text.empty());
}

TEST(VideoFileReader, RefusesFilesWithoutAVideoTrack) {
    TempDir dir;
    std::ofstream(dir.path() / "notes.mp4") << "not a movie";
    const std::string audio = (dir.path() / "tone.wav").string();
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=0.1 '" + audio + "'").c_str()), 0);
    // No file at all, text under a movie's name, and a sound file that is valid but has no
    // picture.
    for (const auto& path : {dir.path() / "missing.mkv", dir.path() / "notes.mp4", std::filesystem::path(audio)}) {
        VideoFileReader::OpenError error;
        EXPECT_FALSE(VideoFileReader::open(path, &error)) << path;
        EXPECT_FALSE(error.text.empty()) << path;
    }
}

TEST(VideoFileReader, ReportsTheNominalRateOfASlowClip) {
    TempDir dir;
    auto reader = VideoFileReader::open(makeClip(dir.path(), "slow", {.frames = 2, .rate = "1"}));
    ASSERT_TRUE(reader);
    EXPECT_DOUBLE_EQ(reader->trackInfo().nominalFrameRate, 1.0);
}

namespace {

// Throws when the shell or the command fails, so a test stops there instead of running on an
// absent file.
void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

void writeText(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text; }

/// A real one-frame MJPEG stream of a flat grey `side` × `side` picture, a few megabytes
/// at most: every 16 × 16 block of a flat picture at mid grey codes as the same four bytes
/// (the DC difference 0 and end of block of each of its six blocks, with the standard
/// tables), so the small encoded picture only needs its size changed and its scan repeated.
std::filesystem::path flatMJPEG(const std::filesystem::path& folder, int side) {
    const auto small = folder / "flat16.mjpeg";
    // With 4:2:0 colour a 16 × 16 picture is a single unit of four luma and two chroma blocks. The
    // default Huffman tables are required because the bytes expected below depend on them.
    run("ffmpeg -nostdin -v error -y -f lavfi -i color=c=0x808080:s=16x16 -frames:v 1 -pix_fmt yuvj420p -c:v mjpeg "
        "-huffman default -f mjpeg '" + small.string() + "'");
    const std::string data = readFile(small).value();
    const size_t sof = data.find("\xFF\xC0");
    const size_t sos = data.find("\xFF\xDA");
    // Each luma block is the bits 00 1010 and each chroma block 00 00, so a unit takes 4 * 6 + 2 *
    // 4 = 32 bits. Ending on a whole byte is what lets units be repeated without shifting bits.
    // The length is given because the last byte is zero and would end a C string.
    const std::string block("\x28\xA2\x8A\x00", 4);
    if (sof == std::string::npos || sos == std::string::npos) throw std::runtime_error("unexpected MJPEG");
    // Skips the marker and the scan header, whose big-endian length counts its own two bytes: a
    // length of 12 puts the scan 14 bytes after the marker. The casts keep bytes above 127 from
    // turning negative.
    const size_t scan = sos + 2 + size_t(uint8_t(data[sos + 2])) * 256 + uint8_t(data[sos + 3]);
    // Anything but one such unit and the end marker means the encoder wrote something else, and
    // repeating it would not give a flat picture.
    if (data.substr(scan) != block + "\xFF\xD9") throw std::runtime_error("unexpected MJPEG scan");
    std::string big = data.substr(0, scan);
    // After the frame marker come two length bytes and one for precision, which puts the height at
    // 5 and the width at 7. A side of 16000 is 0x3E80, stored as 3E 80.
    for (size_t at : {sof + 5, sof + 7}) {  // height, then width, big-endian
        big[at] = char(side >> 8);
        big[at + 1] = char(side & 0xFF);
    }
    // Partly covered units count as whole ones. A side of 16000 gives 1000 * 1000 units, about 4
    // MB.
    const size_t blocks = size_t((side + 15) / 16) * size_t((side + 15) / 16);
    big.reserve(big.size() + blocks * block.size() + 2);
    for (size_t i = 0; i < blocks; ++i) big += block;
    big += "\xFF\xD9";
    const auto file = folder / ("flat" + std::to_string(side) + ".mjpeg");
    if (!writeFileAtomically(file, big)) throw std::runtime_error("cannot write the MJPEG");
    return file;
}

/// A file of `bytes` zeros that takes no disk space.
std::filesystem::path sparseZeros(const std::filesystem::path& file, off_t bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Growing an empty file with ftruncate leaves a hole that reads as zeros.
    if (fd < 0 || ::ftruncate(fd, bytes) != 0) throw std::runtime_error("cannot make " + file.string());
    ::close(fd);
    return file;
}

}  // namespace

// Each row would hang, block or grow to gigabytes if the reader opened what it was given;
// it must be refused with its reason within a minute of processor time (the rows of zeros
// are read up to the reader's packet bound: seconds under the sanitizers), in a child that
// stays under 1 GB.
TEST(VideoFileReader, RefusesHostileFilesQuicklyWithTheirReason) {
    TempDir dir;
    using Kind = VideoFileReader::OpenError::Kind;
    const auto& d = dir.path();
    struct Row {
        std::string name;
        // Called just before the row is tried, so each file is made in its turn.
        std::function<std::filesystem::path()> make;
        Kind kind;
        std::string reason;  ///< a piece of the text
    };
    // The first rows are text formats that name other files, then come paths that are no regular
    // file or cannot be opened, and last regular files whose content is the problem. The kind and
    // the text are both checked, so a file refused for the wrong reason fails its row.
    const std::vector<Row> rows = {
        {"playlist listing itself",
         [&] {
             // The playlist's one segment is the playlist, so a reader that followed it would
             // never finish.
             writeText(d / "self.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nself.m3u8\n");
             return d / "self.m3u8";
         },
         Kind::unsupportedFormat, "not a supported movie format"},
        {"concatenation script listing itself",
         [&] {
             // Listed twice, so each level followed would double the number of files to open.
             writeText(d / "self.ffconcat", "ffconcat version 1.0\nfile self.ffconcat\nfile self.ffconcat\n");
             return d / "self.ffconcat";
         },
         Kind::unsupportedFormat, "not a supported movie format"},
        {"raw H.264 name on /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", d / "zero.h264"); return d / "zero.h264"; },
         Kind::notRegularFile, "not a regular file"},
        {"raw HEVC name on /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", d / "zero.hevc"); return d / "zero.hevc"; },
         Kind::notRegularFile, "not a regular file"},
        {"raw MJPEG name on /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", d / "zero.mjpeg"); return d / "zero.mjpeg"; },
         Kind::notRegularFile, "not a regular file"},
        {"DV name on /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", d / "zero.dv"); return d / "zero.dv"; },
         Kind::notRegularFile, "not a regular file"},
        {"FIFO without a writer",
         [&] {
             // Opening a FIFO to read normally blocks until a writer appears, and none does.
             if (::mkfifo((d / "pipe.mkv").c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
             return d / "pipe.mkv";
         },
         Kind::notRegularFile, "not a regular file"},
        {"folder", [&] { std::filesystem::create_directory(d / "folder.mkv"); return d / "folder.mkv"; },
         Kind::notRegularFile, "Is a directory"},
        {"symbolic link loop", [&] { std::filesystem::create_symlink("loop.mkv", d / "loop.mkv"); return d / "loop.mkv"; },
         Kind::cannotOpen, "Too many levels of symbolic links"},
        {"audio only",
         [&] {
             // An audio track in an MP4 container: the format is accepted, and the refusal must
             // come from the search for a video track.
             run("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=0.1 -c:a aac '" + (d / "tone.m4a").string() + "'");
             return d / "tone.m4a";
         },
         Kind::noVideoTrack, "no video track"},
        {"16000² MJPEG", [&] { return flatMJPEG(d, 16000); }, Kind::pictureTooLarge, "above 8192x8192"},
        {"4 GB of zeros named raw H.264", [&] { return sparseZeros(d / "zeros.h264", off_t(4) << 30); },
         Kind::unreadable, "packet larger than the reader takes"},
        {"4 GB of zeros named raw MJPEG", [&] { return sparseZeros(d / "zeros.mjpeg", off_t(4) << 30); },
         Kind::unreadable, "packet larger than the reader takes"},
    };
    for (const Row& row : rows) {
        // The file is made in the parent, outside the child's limits, which then apply to the
        // reader's work alone.
        const std::filesystem::path path = row.make();
        // The verdict comes back as text, because a check that failed inside the child would not
        // be recorded in this process. Empty means refused as expected.
        const auto outcome = test::runBoundedChild([&]() -> std::string {
            VideoFileReader::OpenError error;
            auto reader = VideoFileReader::open(path, &error, VideoFileReader::Decoding::ahead);
            if (reader) {
                // A file opened by mistake is still read to its end, so a hang or growth while
                // decoding is caught as well. The text returned is not empty, so the row fails
                // either way.
                while (reader->nextFrame()) {
                }
                return "opened; reading ended with '" + reader->error() + "'";
            }
            std::string problems;
            if (error.kind != row.kind) problems += "kind " + std::to_string(int(error.kind)) + "; ";
            if (error.text.find(row.reason) == std::string::npos) problems += "reason '" + error.text + "'";
            return problems;
        });
        EXPECT_TRUE(outcome.finished) << row.name << ": " << outcome.killedWhy();
        EXPECT_EQ(outcome.problems, "") << row.name;
        EXPECT_LT(outcome.peakResidentBytes, int64_t(1) << 30) << row.name;
    }
}

TEST(VideoFileReader, SaysWhenAFileEndsBeforeItsFrames) {
    TempDir dir;
    struct Row {
        std::string name;
        // Given the bytes of the whole clip, returns how many of them to keep.
        std::function<size_t(const std::string&)> keep;
        // Exact when it is 10; otherwise the least number of frames accepted, with 9 as the most.
        size_t frames;
        std::string error;  ///< a piece of the text
    };
    const Row rows[] = {
        {"whole", [](const std::string& data) { return data.size(); }, 10, ""},
        {"last frames cut", [](const std::string& data) { return data.size() - 40; }, 1, "the file ends after "},
        {"index only", test::indexOnly, 0, "the file ends after 0 of 10 frames"},
    };
    for (const Row& row : rows) {
        // The row's index in the array gives each clip its own name. This needs the loop variable
        // to be a reference into `rows`.
        auto reader = VideoFileReader::open(test::makeCutClip(dir.path(), "clip" + std::to_string(&row - rows), row.keep));
        ASSERT_TRUE(reader) << row.name;
        const auto frames = readAll(*reader);
        if (row.frames == 10) {
            EXPECT_EQ(frames.size(), 10u) << row.name;
        } else {
            EXPECT_LE(frames.size(), 9u) << row.name;
            EXPECT_GE(frames.size(), row.frames) << row.name;
        }
        // Searching for an empty text succeeds in any string, so a row without an error needs a
        // comparison of its own.
        if (row.error.empty()) {
            EXPECT_EQ(reader->error(), "") << row.name;
        } else {
            EXPECT_NE(reader->error().find(row.error), std::string::npos) << row.name << ": " << reader->error();
        }
    }
}

TEST(VideoFileReader, ReadsAPictureAtTheSizeBoundWithinMemory) {
    TempDir dir;
    // The one side serves for width and height, so the checks below hold only while maxWidth and
    // maxHeight are equal.
    const auto big = flatMJPEG(dir.path(), VideoFileReader::maxWidth);
    for (auto decoding : {VideoFileReader::Decoding::ahead, VideoFileReader::Decoding::withinCall}) {
        const auto outcome = test::runBoundedChild([&]() -> std::string {
            VideoFileReader::OpenError error;
            auto reader = VideoFileReader::open(big, &error, decoding);
            if (!reader) return "refused: " + error.text;
            if (reader->trackInfo().width != VideoFileReader::maxWidth) return "width";
            const PixelBufferRef frame = reader->nextFrame();
            if (!frame || frame->height() != VideoFileReader::maxHeight) return "no whole frame: " + reader->error();
            // The green byte of pixel 4000 in row 4000, well inside the picture. The source grey
            // is 0x80, or 128, and two steps are allowed for the colour conversion.
            if (std::abs(int(frame->row(4000)[4 * 4000 + 1]) - 128) > 2) return "not grey";
            return reader->nextFrame() ? "a second frame" : "";
        });
        EXPECT_TRUE(outcome.finished);
        EXPECT_EQ(outcome.problems, "");
        // One 8192 × 8192 BGRA picture takes 256 MiB, so the reader has to manage with fewer than
        // four at a time, also when it decodes ahead.
        EXPECT_LT(outcome.peakResidentBytes, int64_t(1) << 30);
    }
}
