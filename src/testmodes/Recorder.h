#pragma once
// The camera recorder's movie writer: frames of a camera (8-bit BGRA with the camera's
// presentation times) into an H.264 QuickTime movie, as "--recordcam" records a take and
// "--keytest" keeps the unprocessed picture of its run.
//
// The movie: libx264 in libavcodec, yuv420p made by libswscale with BT.709 limited range and
// tagged so, 30 Mbit/s, a key frame at least every 60 frames, the time line of the camera's
// own time stamps (starting at the first frame). It is a fragmented movie (an empty header,
// then a fragment per key frame), so a run that is killed leaves a file that plays up to its
// last fragment. The size is the first frame's, cropped to even numbers (4:2:0 needs them).
//
// Takes are never lost to a run that records nothing: the movie is written as "<name>.part"
// and renamed over "<name>" only once finish() completed with at least one frame; a run
// without a frame removes its ".part" and leaves the previous take as it was. Only a regular
// file is ever replaced: something else at "<name>" (a folder, a link) keeps the ".part".
//
// Frames that are not written, each counted: a frame of another size than the first; a
// frame whose time stamp does not advance past the previous accepted one; a frame that finds
// the encoder busy, with three frames already waiting for the converter (conversion and
// encoding each run on their own thread, so the camera's thread never waits). Nothing is
// queued without bound.
//
// Threads: append() is called from one thread at a time (the capture thread). finish() and
// the figures may be called from any other thread; finish() only after the frame source has
// stopped. The log callback is called from the capture thread and the writer's threads.
//
// Time: finish() waits for the final flush on the injected clock, at most its time limit.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Clock.h"
#include "base/PixelBuffer.h"

namespace veltrin::RecordCam {

using LogFunction = std::function<void(const std::string& line)>;

class Recorder {
public:
    static constexpr int64_t bitRate = 30'000'000;
    static constexpr int keyFrameInterval = 60;
    /// Ticks per second of the movie's time line.
    static constexpr int timeScale = 90000;
    static constexpr double defaultFlushLimit = 30.0;

    /// `beforeTrailer`, when given, runs on the encoder thread just before the movie is
    /// completed (tests stall the flush with it).
    Recorder(std::filesystem::path url, LogFunction log, std::shared_ptr<Clock> clock = Clock::system(),
             std::function<void()> beforeTrailer = {});
    /// Finishes the movie if finish() was not called (bounded as finish() is).
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    /// One camera frame and its presentation time in seconds. The frame is read, never
    /// written, and released once converted.
    void append(const PixelBufferRef& frame, double presentationTime);

    /// Waits until the converter has taken every accepted frame, so that a caller that
    /// paces its own frames (a test, a benchmark) can feed the next one without a drop.
    void waitUntilTaken();

    enum class Outcome {
        written,          ///< at least one frame; the take is in place
        nothingWritten,   ///< no frame reached the movie; the previous take is untouched
        failed,           ///< the movie could not be completed or put in place (logged)
        timedOut,         ///< the final flush outlasted its limit (logged)
    };
    /// Ignores every later frame, encodes what was accepted, completes the file and puts it
    /// in place. Waits at most `limitSeconds` for the flush. Later calls return the first
    /// outcome.
    Outcome finish(double limitSeconds = defaultFlushLimit);

    struct Figures {
        int64_t frames = 0;                ///< frames handed to the encoder
        std::optional<double> firstTime;   ///< presentation time of the first frame
        double lastTime = 0.0;             ///< presentation time of the last frame written
        int64_t droppedBusy = 0;
        int64_t droppedOtherSize = 0;
        int64_t droppedNotAdvancing = 0;
    };
    /// [[thread_safe]]
    Figures figures() const;

    /// The file the movie is written to until it is put in place.
    std::filesystem::path partURL() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace veltrin::RecordCam
