#include "testmodes/Recorder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/ThreadGuard.h"
#include "video/FFmpegHandles.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace veltrin::RecordCam {
namespace fs = std::filesystem;

namespace {

struct FormatCloser {
    void operator()(AVFormatContext* context) const {
        if (context->pb) avio_closep(&context->pb);
        avformat_free_context(context);
    }
};
using FormatContext = std::unique_ptr<AVFormatContext, FormatCloser>;

/// BT.709 limited range, as the encoder's settings and every picture it takes say it.
template <class Described> void tagBT709(Described& described) {
    described.color_range = AVCOL_RANGE_MPEG;
    described.color_primaries = AVCOL_PRI_BT709;
    described.color_trc = AVCOL_TRC_BT709;
    described.colorspace = AVCOL_SPC_BT709;
}

// Camera frames that may wait for the converter: a few, so that a thread that was not
// scheduled for a frame's time costs nothing, never more (the camera's pool is not ours).
constexpr size_t waitingLimit = 3;
// Converted pictures: one with the encoder, one waiting for it, one being filled.
constexpr size_t pictureCount = 3;

}  // namespace

// Shared by the recorder and its two threads, so that a flush that outlives its limit can be
// left running without anything it touches going away.
struct Recorder::State {
    fs::path url;
    LogFunction log;  // called and cleared under `lock`
    std::shared_ptr<Clock> clock;
    std::function<void()> beforeTrailer;

    std::mutex lock;
    std::condition_variable changed;
    // Under `lock`:
    bool finished = false;        // no frame is accepted any more
    bool draining = false;        // the threads finish what they hold, then end
    bool done = false;            // the encoder thread wrote the trailer (or gave up)
    bool writeFailed = false;
    std::optional<Outcome> outcome;
    std::deque<std::pair<PixelBufferRef, int64_t>> waiting;  // for the converter, oldest first
    std::deque<std::pair<AVFrame*, int64_t>> converted;     // for the encoder, oldest first
    std::deque<AVFrame*> freePictures;
    Figures figures;

    // Capture thread only, until the threads run; then read-only.
    bool started = false;
    int width = 0, height = 0;        // of the first frame
    int codedWidth = 0, codedHeight = 0;
    std::optional<int64_t> lastTicks;  // of the last accepted frame
    double firstTime = 0.0;
    std::vector<ffmpeg::Frame> pictures;
    ffmpeg::Scaler scaler;            // converter thread once started
    ffmpeg::CodecContext codec;       // encoder thread once started
    FormatContext format;
    AVStream* stream = nullptr;
    std::thread converter, encoder;

    /// Under the lock, so that a recorder whose flush timed out can take the callback away
    /// from its threads before its owner's log goes. Never called with the lock held.
    void logLine(const std::string& line) {
        std::lock_guard guard(lock);
        if (log) log(line);
    }
    fs::path partURL() const { return fs::path(url.string() + ".part"); }

    bool open(int frameWidth, int frameHeight, std::string* why);
    void convertLoop();
    void encodeLoop();
    bool writePackets(AVPacket* packet, int64_t interval);
};

bool Recorder::State::open(int frameWidth, int frameHeight, std::string* why) {
    codedWidth = frameWidth & ~1;
    codedHeight = frameHeight & ~1;
    if (codedWidth < 2 || codedHeight < 2) {
        *why = "khung quá nhỏ";
        return false;
    }
    const fs::path part = partURL();
    // A leftover ".part" is ours to replace, but never followed: a link is removed, not its target.
    struct stat info {};
    if (lstat(part.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
            *why = part.string() + " không phải tệp thường";
            return false;
        }
        std::error_code error;
        fs::remove(part, error);
    }

    // The encoder's statistics are no part of a test mode's report.
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
    });
    const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
    if (!h264) {
        *why = "không có libx264";
        return false;
    }
    AVFormatContext* raw = nullptr;
    if (int e = avformat_alloc_output_context2(&raw, nullptr, "mov", part.c_str()); e < 0 || !raw) {
        *why = ffmpeg::describe(e);
        return false;
    }
    format.reset(raw);

    codec.reset(avcodec_alloc_context3(h264));
    AVCodecContext* c = codec.get();
    c->width = codedWidth;
    c->height = codedHeight;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = {1, timeScale};
    c->bit_rate = bitRate;
    c->gop_size = keyFrameInterval;
    tagBT709(*c);
    c->thread_count = 0;
    if (format->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // The one preset that keeps up with 1080p at 60 frames per second on four busy cores (92
    // frames per second measured here, against 33 for "superfast" and 23 for "veryfast"); the
    // bit rate, not the encoder's effort, keeps the quality of a camera's take.
    av_opt_set(c->priv_data, "preset", "ultrafast", 0);
    if (int e = avcodec_open2(c, h264, nullptr); e < 0) {
        *why = "libx264: " + ffmpeg::describe(e);
        return false;
    }
    stream = avformat_new_stream(format.get(), nullptr);
    if (!stream) {
        *why = "avformat_new_stream";
        return false;
    }
    stream->time_base = c->time_base;
    avcodec_parameters_from_context(stream->codecpar, c);

    AVDictionary* whitelist = nullptr;
    av_dict_set(&whitelist, "protocol_whitelist", "file", 0);
    const int opened = avio_open2(&format->pb, part.c_str(), AVIO_FLAG_WRITE, nullptr, &whitelist);
    av_dict_free(&whitelist);
    if (opened < 0) {
        *why = part.string() + ": " + ffmpeg::describe(opened);
        return false;
    }
    // Each packet reaches the file at once, so a killed run loses at most its last fragment.
    format->flags |= AVFMT_FLAG_FLUSH_PACKETS;
    AVDictionary* options = nullptr;
    // An empty header and a fragment per key frame: a killed run leaves a playable file.
    av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof+write_colr", 0);
    const int header = avformat_write_header(format.get(), &options);
    av_dict_free(&options);
    if (header < 0) {
        *why = ffmpeg::describe(header);
        return false;
    }

    scaler.reset(sws_getContext(codedWidth, codedHeight, AV_PIX_FMT_BGRA, codedWidth, codedHeight, AV_PIX_FMT_YUV420P,
                                SWS_POINT, nullptr, nullptr, nullptr));
    if (!scaler) {
        *why = "sws_getContext";
        return false;
    }
    // Full-range RGB in, BT.709 limited range out.
    sws_setColorspaceDetails(scaler.get(), sws_getCoefficients(SWS_CS_ITU709), 1, sws_getCoefficients(SWS_CS_ITU709),
                             0, 0, 1 << 16, 1 << 16);
    for (size_t i = 0; i < pictureCount; ++i) {
        ffmpeg::Frame picture(av_frame_alloc());
        if (!picture) {
            *why = "av_frame_alloc";
            return false;
        }
        picture->format = AV_PIX_FMT_YUV420P;
        picture->width = codedWidth;
        picture->height = codedHeight;
        tagBT709(*picture);
        if (av_frame_get_buffer(picture.get(), 0) < 0) {
            *why = "av_frame_get_buffer";
            return false;
        }
        freePictures.push_back(picture.get());
        pictures.push_back(std::move(picture));
    }
    return true;
}

void Recorder::State::convertLoop() {
    for (;;) {
        PixelBufferRef frame;
        int64_t ticks = 0;
        {
            std::unique_lock guard(lock);
            changed.wait(guard, [&] { return !waiting.empty() || draining; });
            if (waiting.empty()) break;  // draining and nothing left
            std::tie(frame, ticks) = std::move(waiting.front());
            waiting.pop_front();
            changed.wait(guard, [&] { return !freePictures.empty(); });
        }
        AVFrame* picture = nullptr;
        {
            std::lock_guard guard(lock);
            picture = freePictures.front();
            freePictures.pop_front();
        }
        changed.notify_all();  // the capture thread may hand over the next frame now
        // The encoder may still reference the picture's buffers from an earlier frame.
        av_frame_make_writable(picture);
        const uint8_t* source[1] = {frame->data()};
        const int stride[1] = {int(frame->bytesPerRow())};
        sws_scale(scaler.get(), source, stride, 0, codedHeight, picture->data, picture->linesize);
        frame.reset();  // the camera's buffer goes back to its pool now
        {
            std::unique_lock guard(lock);
            converted.emplace_back(picture, ticks);  // a free picture means room here
        }
        changed.notify_all();
    }
    {
        std::lock_guard guard(lock);
        converted.emplace_back(nullptr, 0);  // end of the stream
    }
    changed.notify_all();
}

bool Recorder::State::writePackets(AVPacket* packet, int64_t interval) {
    for (;;) {
        const int received = avcodec_receive_packet(codec.get(), packet);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return true;
        if (received < 0) return false;
        if (packet->duration <= 0) packet->duration = interval;
        av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
        packet->stream_index = stream->index;
        if (av_interleaved_write_frame(format.get(), packet) < 0) return false;
    }
}

void Recorder::State::encodeLoop() {
    ffmpeg::Packet packet(av_packet_alloc());
    bool healthy = packet != nullptr;
    std::string reason;
    int64_t previousTicks = -1, interval = 0;
    for (;;) {
        AVFrame* picture = nullptr;
        int64_t ticks = 0;
        {
            std::unique_lock guard(lock);
            changed.wait(guard, [&] { return !converted.empty(); });
            std::tie(picture, ticks) = converted.front();
            converted.pop_front();
        }
        changed.notify_all();
        if (!picture) break;
        if (previousTicks >= 0) interval = ticks - previousTicks;
        previousTicks = ticks;
        if (healthy) {
            picture->pts = ticks;
            const int sent = avcodec_send_frame(codec.get(), picture);
            healthy = sent >= 0 && writePackets(packet.get(), interval);
            if (!healthy && reason.empty()) reason = "mã hoá: " + ffmpeg::describe(sent);
            if (sent >= 0) {
                std::lock_guard guard(lock);
                figures.frames += 1;
                figures.lastTime = firstTime + double(ticks) / timeScale;
            }
        }
        {
            std::lock_guard guard(lock);
            freePictures.push_back(picture);
        }
        changed.notify_all();
    }
    if (healthy) {
        avcodec_send_frame(codec.get(), nullptr);
        healthy = writePackets(packet.get(), interval);
        if (!healthy) reason = "mã hoá phần cuối";
    }
    if (beforeTrailer) beforeTrailer();
    const int trailer = av_write_trailer(format.get());
    if (trailer < 0 && reason.empty()) reason = "ghi phần cuối: " + ffmpeg::describe(trailer);
    avio_closep(&format->pb);
    if (!reason.empty() || trailer < 0) logLine("FAIL ghi phim " + partURL().string() + ": " + reason);
    {
        std::lock_guard guard(lock);
        writeFailed = !(healthy && trailer >= 0);
        done = true;
    }
    changed.notify_all();
}

Recorder::Recorder(fs::path url, LogFunction log, std::shared_ptr<Clock> clock, std::function<void()> beforeTrailer)
    : m_state(std::make_shared<State>()) {
    m_state->beforeTrailer = std::move(beforeTrailer);
    m_state->url = std::move(url);
    m_state->log = std::move(log);
    m_state->clock = clock ? std::move(clock) : Clock::system();
}

Recorder::~Recorder() {
    finish();
    State& s = *m_state;
    std::unique_lock guard(s.lock);
    const bool timedOut = s.outcome == Outcome::timedOut;
    guard.unlock();
    // A flush that outlived its limit keeps running on the shared state; the rest are over.
    if (timedOut) {
        guard.lock();
        s.log = nullptr;  // the owner's log may go with the owner
        guard.unlock();
        if (s.converter.joinable()) s.converter.detach();
        if (s.encoder.joinable()) s.encoder.detach();
    } else {
        if (s.converter.joinable()) s.converter.join();
        if (s.encoder.joinable()) s.encoder.join();
    }
}

fs::path Recorder::partURL() const { return m_state->partURL(); }

Recorder::Figures Recorder::figures() const {
    std::lock_guard guard(m_state->lock);
    return m_state->figures;
}

void Recorder::append(const PixelBufferRef& frame, double presentationTime) {
    State& s = *m_state;
    {
        std::lock_guard guard(s.lock);
        if (s.finished) return;
    }
    if (!frame || frame->format() != PixelFormat::bgra || !std::isfinite(presentationTime)) return;

    if (!s.started) {
        std::string why;
        if (!s.open(frame->width(), frame->height(), &why)) {
            s.logLine("FAIL không tạo được file " + s.partURL().string() + ": " + why);
            s.format.reset();
            std::error_code error;
            fs::remove(s.partURL(), error);
            std::lock_guard guard(s.lock);
            s.finished = true;
            s.done = true;
            return;
        }
        s.started = true;
        s.width = frame->width();
        s.height = frame->height();
        s.firstTime = presentationTime;
        {
            std::lock_guard guard(s.lock);
            s.figures.firstTime = presentationTime;
        }
        // The threads hold the state, so that a flush left behind by finish() never dangles.
        s.converter = std::thread([state = m_state] { runGuarded("recorder converter", [&] { state->convertLoop(); }); });
        s.encoder = std::thread([state = m_state] { runGuarded("recorder encoder", [&] { state->encodeLoop(); }); });
        s.logLine("khung đầu: " + std::to_string(s.width) + "×" + std::to_string(s.height));
    }

    // A converter made for one size never sees another.
    if (frame->width() != s.width || frame->height() != s.height) {
        std::lock_guard guard(s.lock);
        s.figures.droppedOtherSize += 1;
        return;
    }
    const double offset = (presentationTime - s.firstTime) * timeScale;
    const int64_t ticks = offset < 9.0e15 ? std::llround(offset) : INT64_MAX;
    if (s.lastTicks && ticks <= *s.lastTicks) {
        std::lock_guard guard(s.lock);
        s.figures.droppedNotAdvancing += 1;
        return;
    }
    {
        std::lock_guard guard(s.lock);
        if (s.waiting.size() >= waitingLimit) {
            s.figures.droppedBusy += 1;
            return;
        }
        s.waiting.emplace_back(frame, ticks);
    }
    s.lastTicks = ticks;
    s.changed.notify_all();
}

void Recorder::waitUntilTaken() {
    std::unique_lock guard(m_state->lock);
    m_state->changed.wait(guard, [&] { return m_state->waiting.empty(); });
}

Recorder::Outcome Recorder::finish(double limitSeconds) {
    State& s = *m_state;
    // The limit counts from before the threads are told to drain.
    const double deadline = s.clock->now() + limitSeconds;
    {
        std::lock_guard guard(s.lock);
        if (s.outcome) return *s.outcome;
        s.finished = true;
        s.draining = true;
    }
    s.changed.notify_all();

    // Wait for the trailer on the injected clock, at most the limit.
    const uint64_t waker = s.clock->addWaker([&s] {
        std::lock_guard guard(s.lock);
        s.changed.notify_all();
    });
    std::unique_lock guard(s.lock);
    while (s.started && !s.done && s.clock->now() < deadline) {
        if (s.clock->isManual()) {
            s.changed.wait(guard);
        } else {
            s.changed.wait_for(guard, std::chrono::duration<double>(std::min(deadline - s.clock->now(), 1.0)));
        }
    }
    const bool completed = !s.started || s.done;
    const bool failed = s.writeFailed;
    const int64_t frames = s.figures.frames;
    guard.unlock();
    s.clock->removeWaker(waker);

    Outcome outcome;
    std::error_code error;
    const fs::path part = s.partURL();
    if (!completed) {
        s.logLine("FAIL ghi phim chưa xong sau " + std::to_string(int64_t(limitSeconds)) + " giây");
        outcome = Outcome::timedOut;
    } else if (!s.started || frames == 0) {
        if (s.started) fs::remove(part, error);
        outcome = s.started || !s.done ? Outcome::nothingWritten : Outcome::failed;
    } else if (failed) {
        outcome = Outcome::failed;
    } else {
        // Only a regular file (or nothing) at the movie's place is replaced.
        struct stat info {};
        if (lstat(s.url.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
            s.logLine("FAIL " + s.url.string() + " không phải tệp thường; phim để lại ở " + part.string());
            outcome = Outcome::failed;
        } else if (std::rename(part.c_str(), s.url.c_str()) != 0) {
            s.logLine("FAIL không đổi tên " + part.string() + ": " + std::strerror(errno));
            outcome = Outcome::failed;
        } else {
            outcome = Outcome::written;
        }
    }
    guard.lock();
    s.outcome = outcome;
    return outcome;
}

}  // namespace veltrin::RecordCam
