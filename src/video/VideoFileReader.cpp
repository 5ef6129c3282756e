#include "video/VideoFileReader.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/PixelBufferPool.h"
#include "video/FFmpegHandles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace veltrin {

namespace {

using ffmpeg::describe;
using ffmpeg::plainFormat;

struct FormatCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct InputCloser {
    void operator()(AVIOContext* context) const {
        av_freep(&context->buffer);
        avio_context_free(&context);
    }
};

/// Demuxers of containers that hold their own media (a raw MJPEG stream probes as a
/// sequence of JPEG pictures read from the same file). Left out on purpose: playlists and
/// concatenation scripts (hls, concat…), which name further files, and image sequences.
constexpr char allowedFormats[] =
    "mov,matroska,avi,mpegts,mpeg,flv,ogg,asf,mxf,nut,ivf,h264,hevc,mjpeg,jpeg_pipe,m4v,mpegvideo,dv,yuv4mpegpipe,gif,obu";

/// No demuxer may open anything beside the file it was given.
int refuseFurtherFiles(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

/// Frames in flight while decoding ahead, for a picture of this many pixels: as many as
/// the machine has threads, as far as the budget allows (3 bytes a pixel covers 8-bit 4:4:4
/// and 10-bit 4:2:0).
int frameThreads(int64_t pixels, int cap) {
    const int64_t byBudget = std::max<int64_t>(1, VideoFileReader::decodeAheadBytes / (std::max<int64_t>(pixels, 1) * 3));
    int hardware = std::clamp(int(std::thread::hardware_concurrency()), 1, 16);
    if (cap > 0) hardware = std::min(hardware, cap);
    return int(std::min<int64_t>(hardware, byBudget));
}

/// The codec starts its worker threads while it opens, and a new thread takes the name of
/// the thread that starts it: without this they would carry the name of whichever thread
/// opened the file (a channel's queue), and per-thread figures (top, the road bench) would
/// count decoding as that thread's work.
class CodecThreadName {
public:
    CodecThreadName() {
        m_saved = prctl(PR_GET_NAME, m_name, 0, 0, 0) == 0;
        prctl(PR_SET_NAME, VideoFileReader::codecThreadName, 0, 0, 0);
    }
    ~CodecThreadName() {
        if (m_saved) prctl(PR_SET_NAME, m_name, 0, 0, 0);
    }
    CodecThreadName(const CodecThreadName&) = delete;
    CodecThreadName& operator=(const CodecThreadName&) = delete;

private:
    char m_name[16] = {};
    bool m_saved = false;
};

double rate(AVRational r) { return (r.num > 0 && r.den > 0) ? av_q2d(r) : 0.0; }

int scalerColorspace(AVColorSpace space, int height) {
    switch (space) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: return SWS_CS_ITU601;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    default: return height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;  // untagged: by picture size
    }
}

}  // namespace

struct VideoFileReader::Impl {
    ~Impl() {
        format.reset();  // before the input it reads
        input.reset();
        if (fd >= 0) ::close(fd);
    }

    int fd = -1;
    int64_t readSinceMark = 0;  ///< bytes of the file read since the last packet was asked for
    bool packetTooLarge = false;
    std::unique_ptr<AVIOContext, InputCloser> input;
    std::unique_ptr<AVFormatContext, FormatCloser> format;
    ffmpeg::CodecContext codec;
    ffmpeg::Packet packet{av_packet_alloc()};
    ffmpeg::Frame frame{av_frame_alloc()};
    ffmpeg::Scaler scaler;
    std::shared_ptr<PixelBufferPool> pool;
    int streamIndex = -1;
    int64_t announcedFrames = 0;  ///< packets the container lists for the track; 0 unknown
    int64_t packetsRead = 0;
    int64_t fileSize = 0;
    bool cutShort = false;  ///< a packet of the track reaches past the end of the file
    int64_t framesDelivered = 0;
    std::string lastDecodeError;  ///< of the last packet the decoder refused
    TrackInfo info;
    AVRational timeBase{0, 1};
    double lastTime = std::numeric_limits<double>::quiet_NaN();
    std::string error;
    bool rewindable = false;    ///< a container whose seek to the start is exact
    bool demuxerEnded = false;  ///< the decoder has been told to drain
    bool finished = false;      ///< no frame will come any more

    static int read(void* opaque, uint8_t* buffer, int size);
    static int64_t seek(void* opaque, int64_t offset, int whence);
    PixelBufferRef convert(const AVFrame& decoded);
    /// Why reading stops early, `cause` ("" at the end of the file) with what the container
    /// says is missing.
    std::string endedEarly(const std::string& cause) const;
    /// Feeds packets until the decoder has a frame, drains it at the end of the file.
    bool receiveFrame();
};

int VideoFileReader::Impl::read(void* opaque, uint8_t* buffer, int size) {
    Impl& d = *static_cast<Impl*>(opaque);
    if (d.readSinceMark > maxPacketBytes) {
        d.packetTooLarge = true;
        return AVERROR(EFBIG);
    }
    ssize_t n;
    do {
        n = ::read(d.fd, buffer, size_t(size));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR_EOF;
    d.readSinceMark += n;
    return int(n);
}

int64_t VideoFileReader::Impl::seek(void* opaque, int64_t offset, int whence) {
    const Impl& d = *static_cast<Impl*>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat info {};
        return ::fstat(d.fd, &info) == 0 ? int64_t(info.st_size) : AVERROR(errno);
    }
    const off_t position = ::lseek(d.fd, off_t(offset), whence & ~AVSEEK_FORCE);
    return position < 0 ? AVERROR(errno) : int64_t(position);
}

std::unique_ptr<VideoFileReader> VideoFileReader::open(const std::filesystem::path& path, OpenError* error,
                                                       Decoding decoding, int decoderThreads) {
    using Kind = OpenError::Kind;
    auto fail = [&](Kind kind, std::string text) -> std::unique_ptr<VideoFileReader> {
        if (error) *error = OpenError{kind, std::move(text)};
        return nullptr;
    };
    av_log_set_level(AV_LOG_ERROR);

    auto impl = std::make_unique<Impl>();
    if (!impl->packet || !impl->frame) return fail(Kind::unreadable, "out of memory");

    // Opened without waiting, so a FIFO without a writer cannot block; then only a regular
    // file is read (an endless device behind a link would never end).
    impl->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (impl->fd < 0) return fail(Kind::cannotOpen, std::strerror(errno));
    struct stat status {};
    if (::fstat(impl->fd, &status) != 0) return fail(Kind::cannotOpen, std::strerror(errno));
    if (S_ISDIR(status.st_mode)) return fail(Kind::notRegularFile, std::strerror(EISDIR));
    if (!S_ISREG(status.st_mode)) return fail(Kind::notRegularFile, "not a regular file");
    impl->fileSize = int64_t(status.st_size);

    constexpr int inputBufferSize = 64 * 1024;
    auto* buffer = static_cast<uint8_t*>(av_malloc(inputBufferSize));
    if (!buffer) return fail(Kind::unreadable, "out of memory");
    impl->input.reset(avio_alloc_context(buffer, inputBufferSize, 0, impl.get(), &Impl::read, nullptr, &Impl::seek));
    if (!impl->input) {
        av_free(buffer);
        return fail(Kind::unreadable, "out of memory");
    }
    AVFormatContext* rawFormat = avformat_alloc_context();
    if (!rawFormat) return fail(Kind::unreadable, "out of memory");
    rawFormat->pb = impl->input.get();
    rawFormat->io_open = refuseFurtherFiles;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist", allowedFormats, 0);
    // The name only helps guess the format; the file itself comes from the descriptor.
    const int opened = avformat_open_input(&rawFormat, path.c_str(), nullptr, &options);  // frees it on failure
    av_dict_free(&options);
    if (opened == AVERROR(EINVAL) || opened == AVERROR_INVALIDDATA) {
        return fail(Kind::unsupportedFormat, "not a supported movie format");
    }
    if (opened < 0) return fail(Kind::unreadable, describe(opened));
    impl->format.reset(rawFormat);

    // Probing decodes a few frames: it must not allocate a picture of any size either.
    std::vector<AVDictionary*> streamOptions(rawFormat->nb_streams, nullptr);
    for (AVDictionary*& streamOption : streamOptions) {
        av_dict_set_int(&streamOption, "max_pixels", int64_t(maxWidth) * maxHeight, 0);
    }
    const int found = avformat_find_stream_info(rawFormat, streamOptions.data());
    for (AVDictionary*& streamOption : streamOptions) av_dict_free(&streamOption);
    if (impl->packetTooLarge) return fail(Kind::unreadable, "a packet larger than the reader takes");
    if (found < 0) return fail(Kind::unreadable, describe(found));
    // The first video track as the container lists it (cover pictures are not tracks).
    const AVCodec* decoder = nullptr;
    for (unsigned i = 0; i < rawFormat->nb_streams && impl->streamIndex < 0; ++i) {
        const AVStream* candidate = rawFormat->streams[i];
        if (candidate->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !(candidate->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            impl->streamIndex = int(i);
            decoder = avcodec_find_decoder(candidate->codecpar->codec_id);
        }
    }
    if (impl->streamIndex < 0) return fail(Kind::noVideoTrack, "no video track");
    if (!decoder) return fail(Kind::noDecoder, "no decoder for the video track");
    AVStream* stream = rawFormat->streams[impl->streamIndex];
    const int width = stream->codecpar->width;
    const int height = stream->codecpar->height;
    const std::string limit = std::to_string(maxWidth) + "x" + std::to_string(maxHeight);
    if (width <= 0 || height <= 0) {
        return fail(Kind::pictureTooLarge, "picture size unreadable or above " + limit);
    }
    if (width > maxWidth || height > maxHeight) {
        return fail(Kind::pictureTooLarge,
                    "picture of " + std::to_string(width) + "x" + std::to_string(height) + " above " + limit);
    }

    impl->codec.reset(avcodec_alloc_context3(decoder));
    if (!impl->codec) return fail(Kind::unreadable, "out of memory");
    if (const int copied = avcodec_parameters_to_context(impl->codec.get(), stream->codecpar); copied < 0) {
        return fail(Kind::unreadable, describe(copied));
    }
    // Decoding ahead keeps one picture per frame thread: their number follows the picture
    // size, and no later picture may be larger than the budget those threads were given.
    const int64_t pixels = int64_t(width) * height;
    const int threads = decoding == Decoding::ahead ? frameThreads(pixels, decoderThreads) : std::max(decoderThreads, 0);
    impl->codec->thread_count = threads;  // 0: slices on as many threads as the process may use
    impl->codec->thread_type = decoding == Decoding::ahead ? FF_THREAD_FRAME | FF_THREAD_SLICE : FF_THREAD_SLICE;
    int64_t maxPixels = int64_t(maxWidth) * maxHeight;
    if (threads > 1) maxPixels = std::clamp<int64_t>(decodeAheadBytes / (3 * threads), pixels, maxPixels);
    impl->codec->max_pixels = maxPixels;
    int started = 0;
    {
        const CodecThreadName naming;
        started = avcodec_open2(impl->codec.get(), decoder, nullptr);
    }
    if (started < 0) {
        return fail(Kind::unreadable, describe(started));
    }
    for (unsigned i = 0; i < rawFormat->nb_streams; ++i) {
        if (int(i) != impl->streamIndex) rawFormat->streams[i]->discard = AVDISCARD_ALL;
    }

    impl->rewindable = std::strncmp(rawFormat->iformat->name, "mov,", 4) == 0;
    impl->announcedFrames = std::max<int64_t>(stream->nb_frames, 0);
    impl->timeBase = stream->time_base;
    impl->info.width = width;
    impl->info.height = height;
    impl->info.nominalFrameRate = rate(stream->avg_frame_rate);
    if (impl->info.nominalFrameRate <= 0.0) impl->info.nominalFrameRate = rate(stream->r_frame_rate);
    return std::unique_ptr<VideoFileReader>(new VideoFileReader(std::move(impl)));
}

VideoFileReader::VideoFileReader(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
VideoFileReader::~VideoFileReader() = default;

const VideoFileReader::TrackInfo& VideoFileReader::trackInfo() const { return m_impl->info; }
const std::string& VideoFileReader::error() const { return m_impl->error; }
double VideoFileReader::presentationTime() const { return m_impl->lastTime; }
bool VideoFileReader::rewind() {
    Impl& d = *m_impl;
    if (!d.rewindable || !d.finished || !d.error.empty() || d.framesDelivered == 0) return false;
    const AVStream* stream = d.format->streams[d.streamIndex];
    const int64_t start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
    if (av_seek_frame(d.format.get(), d.streamIndex, start, AVSEEK_FLAG_BACKWARD) < 0) return false;
    avcodec_flush_buffers(d.codec.get());  // also ends draining
    d.readSinceMark = 0;
    d.packetsRead = 0;
    d.cutShort = false;
    d.framesDelivered = 0;
    d.lastDecodeError.clear();
    d.lastTime = std::numeric_limits<double>::quiet_NaN();
    d.demuxerEnded = false;
    d.finished = false;
    return true;
}

std::shared_ptr<PixelBufferPool> VideoFileReader::framePool() const { return m_impl->pool; }
void VideoFileReader::useFramePool(std::shared_ptr<PixelBufferPool> pool) { m_impl->pool = std::move(pool); }

PixelBufferRef VideoFileReader::nextFrame() {
    Impl& d = *m_impl;
    while (!d.finished) {
        if (!d.receiveFrame()) break;
        const int64_t stamp = d.frame->best_effort_timestamp;
        d.lastTime = (stamp == AV_NOPTS_VALUE || d.timeBase.num <= 0 || d.timeBase.den <= 0)
                         ? std::numeric_limits<double>::quiet_NaN()
                         : double(stamp) * av_q2d(d.timeBase);
        PixelBufferRef converted = d.convert(*d.frame);
        av_frame_unref(d.frame.get());
        if (converted) {
            d.framesDelivered += 1;
            return converted;
        }
    }
    if (!d.finished && d.framesDelivered == 0 && d.error.empty()) {
        d.error = d.lastDecodeError.empty() ? "no frame in the video track"
                                            : "no frame could be decoded: " + d.lastDecodeError;
    }
    d.finished = true;
    return nullptr;
}

std::string VideoFileReader::Impl::endedEarly(const std::string& cause) const {
    if (!cutShort && packetsRead >= announcedFrames) return cause;
    std::string text = cutShort ? "the file is cut short after " + std::to_string(packetsRead - 1)
                                : "the file ends after " + std::to_string(packetsRead);
    text += announcedFrames > 0 ? " of " + std::to_string(announcedFrames) + " frames" : " frames";
    if (!cause.empty()) text += " (" + cause + ")";
    return text;
}

bool VideoFileReader::Impl::receiveFrame() {
    while (true) {
        const int received = avcodec_receive_frame(codec.get(), frame.get());
        if (received == 0) return true;
        if (received == AVERROR_EOF) return false;
        if (received != AVERROR(EAGAIN)) {
            error = endedEarly(describe(received));
            return false;
        }
        if (demuxerEnded) return false;  // drained: nothing more will come
        readSinceMark = 0;
        const int read = av_read_frame(format.get(), packet.get());
        if (read < 0) {
            if (packetTooLarge) {
                error = "a packet larger than the reader takes";
            } else {
                error = endedEarly(read == AVERROR_EOF ? std::string() : describe(read));
            }
            demuxerEnded = true;
            avcodec_send_packet(codec.get(), nullptr);
            continue;
        }
        if (packet->stream_index == streamIndex) {
            packetsRead += 1;
            if (packet->pos >= 0 && packet->pos + packet->size > fileSize) cutShort = true;
            // A damaged packet is dropped; the decoder resynchronises at the next one.
            if (const int sent = avcodec_send_packet(codec.get(), packet.get()); sent < 0 && sent != AVERROR(EAGAIN)) {
                lastDecodeError = describe(sent);
            }
        }
        av_packet_unref(packet.get());
    }
}

PixelBufferRef VideoFileReader::Impl::convert(const AVFrame& decoded) {
    const int width = decoded.width;
    const int height = decoded.height;
    if (width <= 0 || height <= 0) return nullptr;
    if (width > maxWidth || height > maxHeight) {  // the decoder's own bound should have stopped it
        error = "picture above " + std::to_string(maxWidth) + "x" + std::to_string(maxHeight);
        finished = true;
        return nullptr;
    }
    if (!pool || pool->width() != width || pool->height() != height) {
        pool = std::make_shared<PixelBufferPool>(width, height, PixelFormat::bgra);
    }
    PixelBufferRef buffer = pool->acquire();
    if (!buffer) return nullptr;

    bool fullRange = decoded.color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat source = plainFormat(AVPixelFormat(decoded.format), &fullRange);
    scaler.reset(sws_getCachedContext(scaler.release(), width, height, source, width, height, AV_PIX_FMT_BGRA,
                                      SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!scaler) {
        error = std::string("cannot convert ") + (av_get_pix_fmt_name(source) ? av_get_pix_fmt_name(source) : "?");
        finished = true;
        return nullptr;
    }
    const int* coefficients = sws_getCoefficients(scalerColorspace(decoded.colorspace, height));
    sws_setColorspaceDetails(scaler.get(), coefficients, fullRange ? 1 : 0, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                             0, 1 << 16, 1 << 16);
    uint8_t* destination[4] = {buffer->data(), nullptr, nullptr, nullptr};
    int destinationStride[4] = {int(buffer->bytesPerRow()), 0, 0, 0};
    if (sws_scale(scaler.get(), decoded.data, decoded.linesize, 0, height, destination, destinationStride) != height) {
        return nullptr;
    }
    return buffer;
}

}  // namespace veltrin
