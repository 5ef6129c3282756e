#include "video/VideoFileReader.h"

#include <memory>
#include <optional>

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
    std::unique_ptr<AVFormatContext, FormatCloser> format;
    ffmpeg::CodecContext codec;
    ffmpeg::Packet packet{av_packet_alloc()};
    ffmpeg::Frame frame{av_frame_alloc()};
    ffmpeg::Scaler scaler;
    std::unique_ptr<PixelBufferPool> pool;
    int streamIndex = -1;
    TrackInfo info;
    std::string error;
    bool demuxerEnded = false;  ///< the decoder has been told to drain
    bool finished = false;      ///< no frame will come any more

    PixelBufferRef convert(const AVFrame& decoded);
    /// Feeds packets until the decoder has a frame, drains it at the end of the file.
    bool receiveFrame();
};

std::unique_ptr<VideoFileReader> VideoFileReader::open(const std::filesystem::path& path, std::string* error,
                                                       Decoding decoding) {
    auto fail = [&](std::string text) -> std::unique_ptr<VideoFileReader> {
        if (error) *error = std::move(text);
        return nullptr;
    };
    av_log_set_level(AV_LOG_ERROR);

    auto impl = std::make_unique<Impl>();
    if (!impl->packet || !impl->frame) return fail("out of memory");

    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    const std::string url = "file:" + (ec ? path : absolute).string();
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext* rawFormat = nullptr;
    const int opened = avformat_open_input(&rawFormat, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) return fail(describe(opened));
    impl->format.reset(rawFormat);

    if (const int found = avformat_find_stream_info(rawFormat, nullptr); found < 0) return fail(describe(found));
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
    if (impl->streamIndex < 0) return fail("no video track");
    if (!decoder) return fail("no decoder for the video track");
    AVStream* stream = rawFormat->streams[impl->streamIndex];

    impl->codec.reset(avcodec_alloc_context3(decoder));
    if (!impl->codec) return fail("out of memory");
    if (const int copied = avcodec_parameters_to_context(impl->codec.get(), stream->codecpar); copied < 0) {
        return fail(describe(copied));
    }
    impl->codec->thread_count = 0;  // as many as the process may use
    impl->codec->thread_type = decoding == Decoding::ahead ? FF_THREAD_FRAME | FF_THREAD_SLICE : FF_THREAD_SLICE;
    if (const int started = avcodec_open2(impl->codec.get(), decoder, nullptr); started < 0) {
        return fail(describe(started));
    }
    for (unsigned i = 0; i < rawFormat->nb_streams; ++i) {
        if (int(i) != impl->streamIndex) rawFormat->streams[i]->discard = AVDISCARD_ALL;
    }

    impl->info.width = stream->codecpar->width;
    impl->info.height = stream->codecpar->height;
    impl->info.nominalFrameRate = rate(stream->avg_frame_rate);
    if (impl->info.nominalFrameRate <= 0.0) impl->info.nominalFrameRate = rate(stream->r_frame_rate);
    return std::unique_ptr<VideoFileReader>(new VideoFileReader(std::move(impl)));
}

VideoFileReader::VideoFileReader(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
VideoFileReader::~VideoFileReader() = default;

const VideoFileReader::TrackInfo& VideoFileReader::trackInfo() const { return m_impl->info; }
const std::string& VideoFileReader::error() const { return m_impl->error; }

PixelBufferRef VideoFileReader::nextFrame() {
    Impl& d = *m_impl;
    while (!d.finished) {
        if (!d.receiveFrame()) break;
        PixelBufferRef converted = d.convert(*d.frame);
        av_frame_unref(d.frame.get());
        if (converted) return converted;
    }
    d.finished = true;
    return nullptr;
}

bool VideoFileReader::Impl::receiveFrame() {
    while (true) {
        const int received = avcodec_receive_frame(codec.get(), frame.get());
        if (received == 0) return true;
        if (received == AVERROR_EOF) return false;
        if (received != AVERROR(EAGAIN)) {
            error = describe(received);
            return false;
        }
        if (demuxerEnded) return false;  // drained: nothing more will come
        const int read = av_read_frame(format.get(), packet.get());
        if (read < 0) {
            if (read != AVERROR_EOF) error = describe(read);
            demuxerEnded = true;
            avcodec_send_packet(codec.get(), nullptr);
            continue;
        }
        if (packet->stream_index == streamIndex) {
            // A damaged packet is dropped; the decoder resynchronises at the next one.
            avcodec_send_packet(codec.get(), packet.get());
        }
        av_packet_unref(packet.get());
    }
}

PixelBufferRef VideoFileReader::Impl::convert(const AVFrame& decoded) {
    const int width = decoded.width;
    const int height = decoded.height;
    if (width <= 0 || height <= 0) return nullptr;
    if (!pool || pool->width() != width || pool->height() != height) {
        pool = std::make_unique<PixelBufferPool>(width, height, PixelFormat::bgra);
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
