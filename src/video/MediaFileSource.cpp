#include "video/MediaFileSource.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <thread>

#include "base/SystemLog.h"
#include "base/ThreadGuard.h"
#include "video/MediaFramePacer.h"
#include "video/MediaTimeline.h"
#include "video/StillImageDecoder.h"
#include "video/VideoFileReader.h"
#include "video/model/MediaLibrary.h"

namespace veltrin {

namespace {

std::atomic<int> g_liveRuns{0};

struct RunCounter {
    RunCounter() { g_liveRuns.fetch_add(1); }
    ~RunCounter() { g_liveRuns.fetch_sub(1); }
    RunCounter(const RunCounter&) = delete;
    RunCounter& operator=(const RunCounter&) = delete;
};

/// "scheme://…": a network or device address, which a media source never opens.
bool looksLikeAddress(const std::string& text) {
    const size_t colon = text.find("://");
    if (colon == std::string::npos || colon == 0) return false;
    return std::all_of(text.begin(), text.begin() + std::ptrdiff_t(colon), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
}

/// What the file looked like when the run began: a pass that ends early under a file that
/// has since changed (cut short, replaced, gone) is a failure, not the end of the clip; a
/// file that was damaged from the start plays what it holds.
struct FileStamp {
    bool exists = false;
    int64_t size = 0;
    int64_t modifiedNs = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return {};
    return {true, int64_t(status.st_size), int64_t(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
}

std::exception_ptr openFailure(const VideoFileReader::OpenError& error, const std::string& fileName) {
    using Kind = VideoFileReader::OpenError::Kind;
    switch (error.kind) {
        case Kind::cannotOpen:
        case Kind::noVideoTrack: return std::make_exception_ptr(SourceError(SourceError::Kind::serverNotFound, fileName));
        case Kind::notRegularFile: return std::make_exception_ptr(SourceFailure("media", EINVAL, error.text));
        case Kind::noDecoder: return std::make_exception_ptr(SourceFailure("FFmpeg", ENOSYS, error.text));
        case Kind::unreadable: return std::make_exception_ptr(SourceFailure("FFmpeg", EIO, error.text));
        case Kind::unsupportedFormat:
        case Kind::pictureTooLarge: break;
    }
    return std::make_exception_ptr(SourceFailure("FFmpeg", EINVAL, error.text));
}

int64_t bytesOf(const std::deque<MediaFramePacer::Frame>& frames) {
    int64_t bytes = 0;
    for (const auto& frame : frames) bytes += int64_t(frame.buffer->bytesPerRow()) * frame.buffer->height();
    return bytes;
}

}  // namespace

// One playing of a video: its frames, pacing and threads. The decode thread alone uses the
// reader; `lock` guards the rest between the two threads, stop() and the clock's waker.
// Each thread has its own wake-up, woken only by what it waits for, so a frame costs each
// of them one wake-up rather than one for every move of the other.
struct MediaFileSource::VideoRun {
    RunCounter counter;
    std::mutex lock;
    std::condition_variable roomMade;       // the list has emptied to half, stop
    std::condition_variable presenterWake;  // frames added to an empty list, stop, clock moved
    bool shouldRun = true;
    std::deque<MediaFramePacer::Frame> decoded;
    int64_t decodedBytes = 0;
    MediaFramePacer pacer;

    std::unique_ptr<VideoFileReader> reader;
    FileStamp stamp;  ///< the file as the run found it

    std::thread decodeThread;
    std::thread presentThread;
    uint64_t waker = 0;

    /// Room for one more decoded frame.
    bool hasRoom() const {
        return decoded.size() < maxDecodedAhead && (decoded.empty() || decodedBytes < decodedAheadBytes);
    }
    /// A decoder that filled the list resumes only once it has emptied to half: it then
    /// decodes a few frames in a row with its pictures still in cache, instead of waking
    /// its threads again for every frame shown.
    bool shouldRefill() const {
        return decoded.empty() || (decoded.size() <= maxDecodedAhead / 2 && decodedBytes < decodedAheadBytes);
    }
};

// One showing of a still image: its buffer and its token for the queued ticks.
struct MediaFileSource::StillRun {
    RunCounter counter;
    PixelBufferRef buffer;
    std::atomic<bool> shouldRun{true};
    double start = 0;     ///< clock time of the first showing
    double interval = 0;  ///< seconds between showings
};

MediaFileSource::MediaFileSource(SourceDescriptor descriptor, std::shared_ptr<Clock> clock)
    : VideoSource(std::move(descriptor)),
      m_path(this->descriptor().identifier),
      m_fileName(m_path.filename().string()),
      m_clock(clock ? std::move(clock) : Clock::system()) {}

MediaFileSource::~MediaFileSource() {
    stop();
    reapLeftThreads();
}

void MediaFileSource::joinOrLeave(std::thread& thread) {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        // A handler stopping its own source: this thread ends by itself once the handler
        // returns; the next start() or the destructor joins it.
        std::lock_guard guard(m_stateLock);
        m_leftThreads.push_back(std::move(thread));
    } else {
        thread.join();
    }
}

void MediaFileSource::reapLeftThreads() {
    std::vector<std::thread> left;
    {
        std::lock_guard guard(m_stateLock);
        left.swap(m_leftThreads);
    }
    for (std::thread& thread : left) {
        if (thread.get_id() == std::this_thread::get_id()) {
            std::lock_guard guard(m_stateLock);
            m_leftThreads.push_back(std::move(thread));
        } else {
            thread.join();
        }
    }
}

bool MediaFileSource::isRunning() const {
    std::lock_guard guard(m_stateLock);
    return m_running;
}

std::optional<ActiveFormat> MediaFileSource::activeFormat() const { return ActiveFormat{0, 0, "", frameRate(), true}; }

bool MediaFileSource::isStillImage(const std::filesystem::path& path) { return MediaLibrary::isImageFile(path); }

int MediaFileSource::liveRunsForTesting() { return g_liveRuns.load(); }

size_t MediaFileSource::framesWaitingForTesting() const {
    std::shared_ptr<VideoRun> run;
    {
        std::lock_guard guard(m_stateLock);
        run = m_video;
    }
    if (!run) return 0;
    std::lock_guard guard(run->lock);
    return run->decoded.size();
}

void MediaFileSource::start() {
    stop();
    reapLeftThreads();
    if (looksLikeAddress(descriptor().identifier)) {
        throw SourceFailure("media", EINVAL, "only files on this machine can be played, not an address");
    }
    std::error_code ignored;
    const auto status = std::filesystem::status(m_path, ignored);
    if (!std::filesystem::exists(status)) throw SourceError(SourceError::Kind::serverNotFound, m_fileName);
    if (!std::filesystem::is_regular_file(status)) throw SourceFailure("media", EINVAL, "not a regular file");
    if (isStillImage(m_path)) {
        startStill();
    } else {
        startVideo();
    }
}

void MediaFileSource::startStill() {
    StillImage image = decodeStillImage(m_path);
    if (!image.buffer) {
        if (!image.repeated) SystemLog::write("Veltrin: ảnh \"" + m_fileName + "\" không đọc được: " + image.reason);
        throw SourceError(SourceError::Kind::serverNotFound, m_fileName);
    }
    m_frameRate = defaultFrameRate;
    auto run = std::make_shared<StillRun>();
    run->buffer = std::move(image.buffer);
    std::shared_ptr<SerialQueue> queue;
    {
        std::lock_guard guard(m_stateLock);
        if (!m_queue) m_queue = std::make_shared<SerialQueue>("com.ordwell.veltrin.media", m_clock);
        queue = m_queue;
        m_still = run;
        m_running = true;
    }
    openDelivery();
    run->interval = 1.0 / std::max(frameRate(), 1.0);
    run->start = m_clock->now();
    queue->async([this, weak = std::weak_ptr<StillRun>(run)] { stillTick(weak, 0); });
}

void MediaFileSource::stillTick(const std::weak_ptr<StillRun>& weak, int64_t index) {
    const auto run = weak.lock();
    if (!run || !run->shouldRun) return;
    // The n-th showing is due at start + n intervals, so the rate holds however late a tick
    // runs; a tick more than one interval late is not made up (no burst of equal frames).
    // The next tick is queued before this one delivers, so the time it is measured from is
    // the time this tick ran, whatever the handler does.
    const double now = m_clock->now();
    int64_t next = index + 1;
    if (run->start + double(next + 1) * run->interval <= now) next = int64_t((now - run->start) / run->interval);
    // A microsecond early is on time: the clock adds up what the slots multiply.
    const double delay = std::max(0.0, run->start + double(next) * run->interval - now - 1e-6);
    std::shared_ptr<SerialQueue> queue;
    {
        std::lock_guard guard(m_stateLock);
        queue = m_queue;
    }
    queue->asyncAfter(delay, [this, weak, next] { stillTick(weak, next); });
    deliverFrame(run->buffer, double(index) * run->interval);
}

void MediaFileSource::startVideo() {
    VideoFileReader::OpenError error;
    auto reader = VideoFileReader::open(m_path, &error, VideoFileReader::Decoding::ahead, decoderThreads);
    if (!reader) std::rethrow_exception(openFailure(error, m_fileName));
    const double nominal = reader->trackInfo().nominalFrameRate;
    m_frameRate = nominal > 1.0 ? std::min(maxFrameRate, nominal) : defaultFrameRate;

    auto run = std::make_shared<VideoRun>();
    run->reader = std::move(reader);
    run->stamp = stampOf(m_path);
    if (m_clock->isManual()) {
        // A manual clock jumps instead of passing: the presenter waits for its moves.
        run->waker = m_clock->addWaker([weak = std::weak_ptr<VideoRun>(run)] {
            if (const auto current = weak.lock()) {
                std::lock_guard guard(current->lock);
                current->presenterWake.notify_all();
            }
        });
    }
    openDelivery();
    {
        std::lock_guard guard(m_stateLock);
        m_video = run;
        m_running = true;
        // Started under the state lock, so a stop() that follows finds both threads to join.
        run->decodeThread = std::thread([this, run] { runGuarded("media file decoder", [&] { decodeLoop(run); }); });
        run->presentThread = std::thread([this, run] { runGuarded("media file presenter", [&] { presentLoop(run); }); });
    }
}

void MediaFileSource::stop() {
    std::shared_ptr<VideoRun> video;
    std::shared_ptr<StillRun> still;
    std::shared_ptr<SerialQueue> queue;
    {
        std::lock_guard guard(m_stateLock);
        m_running = false;
        video = std::move(m_video);
        still = std::move(m_still);
        queue = m_queue;
    }
    if (still) {
        still->shouldRun = false;  // queued ticks find it and do nothing
        if (queue) queue->sync([] {});  // a tick under way has finished
    }
    if (video) {
        {
            std::lock_guard guard(video->lock);
            video->shouldRun = false;
            video->roomMade.notify_all();
            video->presenterWake.notify_all();
        }
        if (video->waker) m_clock->removeWaker(video->waker);
        joinOrLeave(video->decodeThread);
        joinOrLeave(video->presentThread);
        std::lock_guard guard(video->lock);
        video->decoded.clear();
        video->decodedBytes = 0;
    }
    closeDelivery();
}

void MediaFileSource::failRun(VideoRun& run, std::exception_ptr error) {
    {
        std::lock_guard guard(run.lock);
        if (!run.shouldRun) return;
        run.shouldRun = false;
        run.roomMade.notify_all();
        run.presenterWake.notify_all();
    }
    deliverFailure(error);
}

void MediaFileSource::decodeLoop(const std::shared_ptr<VideoRun>& run) {
    pthread_setname_np(pthread_self(), "media.decode");
    MediaTimeline timeline(1.0 / std::max(frameRate(), 1.0));
    int64_t framesOfPass = 0;
    int emptyPasses = 0;
    while (true) {
        {
            std::unique_lock guard(run->lock);
            if (!run->hasRoom()) run->roomMade.wait(guard, [&] { return !run->shouldRun || run->shouldRefill(); });
            if (!run->shouldRun) break;
        }
        if (PixelBufferRef frame = run->reader->nextFrame()) {
            framesOfPass += 1;
            const double time = timeline.place(run->reader->presentationTime());
            const int64_t bytes = int64_t(frame->bytesPerRow()) * frame->height();
            std::lock_guard guard(run->lock);
            run->decoded.push_back({time, std::move(frame)});
            run->decodedBytes += bytes;
            // Times only grow, so a frame behind others changes nothing the presenter waits for.
            if (run->decoded.size() == 1) run->presenterWake.notify_all();
            continue;
        }
        // The end of a pass.
        const bool fileUnchanged = stampOf(m_path) == run->stamp;
        if (!run->reader->error().empty() && !fileUnchanged) {
            failRun(*run, std::make_exception_ptr(SourceFailure("FFmpeg", EIO, run->reader->error())));
            break;
        }
        emptyPasses = framesOfPass > 0 ? 0 : emptyPasses + 1;
        if (emptyPasses >= emptyPassLimit) {
            failRun(*run, std::make_exception_ptr(SourceError(SourceError::Kind::serverNotFound, m_fileName)));
            break;
        }
        // The file as the run found it plays again on the reader it has: opening it anew
        // would start a decoder, its threads and its pictures again at every loop. Any
        // other file is opened again, so a file gone or replaced is found out.
        if (!fileUnchanged || !run->reader->rewind()) {
            VideoFileReader::OpenError error;
            auto reader = VideoFileReader::open(m_path, &error, VideoFileReader::Decoding::ahead, decoderThreads);
            if (!reader) {
                failRun(*run, openFailure(error, m_fileName));
                break;
            }
            reader->useFramePool(run->reader->framePool());
            run->reader = std::move(reader);
        }
        timeline.beginPass();
        framesOfPass = 0;
    }
    run->reader.reset();
}

void MediaFileSource::presentLoop(const std::shared_ptr<VideoRun>& run) {
    pthread_setname_np(pthread_self(), "media.present");
    using Action = MediaFramePacer::Step::Action;
    const bool manual = m_clock->isManual();
    std::unique_lock guard(run->lock);
    while (run->shouldRun) {
        const double now = m_clock->now();
        MediaFramePacer::Step step = run->pacer.next(run->decoded, now);
        if (step.dropped > 0 || step.action == Action::present) {
            run->decodedBytes = bytesOf(run->decoded);
            if (run->shouldRefill()) run->roomMade.notify_all();
        }
        switch (step.action) {
            case Action::waitForFrames: run->presenterWake.wait(guard); break;
            case Action::waitUntil:
                if (manual) {
                    run->presenterWake.wait(guard);
                } else {
                    // The system clock is the steady clock waits are timed by: one wait
                    // reaches the frame's time, and stop() or a new frame wakes it sooner.
                    const double wait = step.wakeAt - now;
                    run->presenterWake.wait_for(guard, std::chrono::duration<double>(wait));
                }
                break;
            case Action::present:
                guard.unlock();
                deliverFrame(step.frame.buffer, step.frame.time);
                step.frame.buffer.reset();
                guard.lock();
                break;
        }
    }
}

}  // namespace veltrin
