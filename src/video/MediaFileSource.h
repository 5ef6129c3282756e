#pragma once
// The source of kind "media": a still image or a video file on this machine, whose path is
// the descriptor's identifier.
//
// Still images (MediaLibrary::imageExtensions, matched in lower case) are decoded once and the
// same buffer is delivered at once and then every 1 / max(frame rate, 1) s (30 times a
// second) on the queue "com.ordwell.veltrin.media". Any other file is played as a video
// through VideoFileReader: the thread "media.decode" decodes at most maxDecodedAhead frames
// (and at most decodedAheadBytes of them) ahead, the thread "media.present" hands each one on
// at its timestamp on the injected clock (MediaFramePacer: late frames skipped, a stall past
// 0.25 s resynchronises), and at the end the file is read again from the start, its times
// continuing one frame interval after the last frame, so the loop has no gap (a file as the
// run found it, of a container that seeks exactly, on the reader it has; any other opened
// anew, so a file gone or replaced is noticed).
//
// Timestamps the file gives that are missing, not after the previous frame's, or far after
// it are replaced by the previous one plus one frame interval (MediaTimeline), so neither
// thread can spin or stall on them.
//
// Errors: start() throws serverNotFound (the file name) for a missing file, a picture that
// cannot be decoded and a video without a video track; a URL or any path that is not a
// regular file is refused with SourceFailure("media", …), a file FFmpeg cannot read with
// SourceFailure("FFmpeg", …), both with a plain English reason. While playing, three passes
// in a row without a frame report serverNotFound, a file that can no longer be opened
// reports why, and a file that changed under a pass that ended early (cut short, replaced)
// reports the reader's reason; each once, after which the threads end.
//
// Threads: start() and stop() come from the registry's caller. Every run has its own state
// and token; stop() ends the run and waits for its threads (or its last still tick), so a
// start() right after a stop() never meets a frame of the run before. A handler may call
// stop() on its own source (its own thread then ends by itself, and the next start() or the
// destructor joins it); it must not destroy the source. [[thread_safe]] isRunning, activeFormat, frameRate.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "base/SerialQueue.h"
#include "video/VideoSource.h"

namespace veltrin {

class MediaFileSource final : public VideoSource {
public:
    static constexpr size_t maxDecodedAhead = 8;
    static constexpr int64_t decodedAheadBytes = int64_t(256) << 20;
    /// The codec's worker threads per playing file: eight channels may each play one.
    static constexpr int decoderThreads = 2;
    static constexpr int emptyPassLimit = 3;
    static constexpr double defaultFrameRate = 30;
    static constexpr double maxFrameRate = 60;

    explicit MediaFileSource(SourceDescriptor descriptor, std::shared_ptr<Clock> clock = Clock::system());
    ~MediaFileSource() override;

    bool isRunning() const override;
    void start() override;
    void stop() override;

    /// The running rate: 30 by default, for a video min(60, its nominal rate) when that is above 1.
    double frameRate() const { return m_frameRate.load(); }
    /// Width and height 0, no pixel code, frameRate(). The registry reports it above 1 fps only.
    std::optional<ActiveFormat> activeFormat() const override;

    /// True when the file plays as a still image (its lower-cased extension is an image's).
    static bool isStillImage(const std::filesystem::path& path);

    /// Runs (still or video) whose state is alive in the process, for tests of stop().
    static int liveRunsForTesting();
    /// Decoded frames waiting to be presented, for tests that need the read-ahead full.
    size_t framesWaitingForTesting() const;

private:
    struct VideoRun;
    struct StillRun;

    void startStill();
    void startVideo();
    void stillTick(const std::weak_ptr<StillRun>& run, int64_t index);
    void decodeLoop(const std::shared_ptr<VideoRun>& run);
    void presentLoop(const std::shared_ptr<VideoRun>& run);
    void failRun(VideoRun& run, std::exception_ptr error);
    /// Joins `thread`, or keeps it for later when it is the calling thread.
    void joinOrLeave(std::thread& thread);
    /// Joins the threads that stopped their own source (not the calling one).
    void reapLeftThreads();

    const std::filesystem::path m_path;
    const std::string m_fileName;
    const std::shared_ptr<Clock> m_clock;
    std::atomic<double> m_frameRate{defaultFrameRate};

    mutable std::mutex m_stateLock;  // guards everything below
    bool m_running = false;
    std::shared_ptr<VideoRun> m_video;
    std::shared_ptr<StillRun> m_still;
    std::shared_ptr<SerialQueue> m_queue;  ///< made at the first still image
    std::vector<std::thread> m_leftThreads;  ///< run threads whose handler stopped this source
};

}  // namespace veltrin
