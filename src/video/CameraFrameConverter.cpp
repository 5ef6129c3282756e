/*
 * Converts camera frames to BGRA in horizontal bands that run in parallel. create() checks the
 * layout and, for raw formats, builds the bands at once; for Motion-JPEG it opens a decoder, and
 * the bands follow when the first decoded picture shows its planar format. convert() notes the
 * destination in Impl, then convertRaw() or convertJpeg() checks the byte count, sets the source
 * planes and calls runBands(). Each band reads those shared fields, uses its own scalers and
 * writes its own rows, so one converter handles one frame at a time.
 */
#include "video/CameraFrameConverter.h"

#include <atomic>
#include <cstring>
#include <vector>

#include <linux/videodev2.h>

#include "base/Parallel.h"
#include "video/FFmpegHandles.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace veltrin {

namespace {

// Enough bands for two to eight cores; each band costs a scaler of its own.
constexpr int maximumBands = 4;

// Rows of the repacked planes start 64 bytes apart, and the last one has room to spare.
constexpr size_t planePadding = 64;
// Rounds up to a multiple of 64: 720 becomes 768, while 640 stays 640.
int paddedRow(int bytes) { return (bytes + 63) & ~63; }

// Raw frames are first repacked into planes, which the scaler's direct planar-to-RGB path
// then converts: both steps together cost a half (4:2:2) to a quarter (NV12) of the scaler's
// general path from the packed formats.
AVPixelFormat planarFormatOf(AVPixelFormat packed) {
    // The planar format keeps the chroma resolution of the packed one (4:2:0 for NV12, 4:2:2 for
    // the others), so repacking only moves samples and loses none.
    return packed == AV_PIX_FMT_NV12 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV422P;
}

AVPixelFormat rawSourceFormat(uint32_t pixelFormat) {
    switch (pixelFormat) {
        case V4L2_PIX_FMT_YUYV: return AV_PIX_FMT_YUYV422;
        case V4L2_PIX_FMT_UYVY: return AV_PIX_FMT_UYVY422;
        case V4L2_PIX_FMT_NV12: return AV_PIX_FMT_NV12;
        default: return AV_PIX_FMT_NONE;
    }
}

// Packed 4:2:2 takes two bytes per pixel, so 1280 pixels need 2560 bytes. An NV12 luma row takes
// one byte per pixel, and its interleaved chroma row is just as long.
size_t tightBytesPerLine(uint32_t pixelFormat, int width) {
    return pixelFormat == V4L2_PIX_FMT_NV12 ? size_t(width) : size_t(width) * 2;
}

// The standard the renderer's capture colour correction takes a decoded picture to be in.
int standardForHeight(int height) { return height < 720 ? SWS_CS_ITU601 : SWS_CS_ITU709; }

}  // namespace

// Holds all that lasts from frame to frame, and the pointers of the frame in hand. Those pointers
// are borrowed and mean something only during one convert() call.
struct CameraFrameConverter::Impl {
    // A run of whole rows with scalers of its own, since a scaler context keeps working state and
    // cannot serve two threads at once. The plane pointers lead into planeStorage and own nothing;
    // without a repack scaler they stay null.
    struct Band {
        int firstRow = 0;
        int rows = 0;
        ffmpeg::Scaler repack;  // raw formats: into the planes below
        ffmpeg::Scaler scaler;  // planes to BGRA
        uint8_t* planes[4] = {};
        int planeStrides[4] = {};
    };

    Layout layout;
    std::vector<Band> bands;
    std::vector<uint8_t> planeStorage;  // the repacked planes of every band, made once
    // The planar format the bands were built for; AV_PIX_FMT_NONE while there is no complete set,
    // which makes convertJpeg() build one.
    AVPixelFormat bandsFormat = AV_PIX_FMT_NONE;
    int chromaShift = 0;  // log2 of the rows of luma per row of chroma

    // Motion-JPEG only.
    ffmpeg::CodecContext decoder;
    ffmpeg::Packet packet;
    ffmpeg::Frame frame;

    // The frame being converted, read by the bands.
    const uint8_t* sourcePlanes[4] = {};
    int sourceStrides[4] = {};
    uint8_t* destination = nullptr;
    int destinationStride = 0;
    // Atomic because several bands may report failure at the same time.
    std::atomic<bool> bandFailed{false};

    /// Scalers for `format` (a planar format), each band with its own; with `packed`, each band
    /// also repacks its rows of that format into planes first.
    bool buildBands(AVPixelFormat format, bool fullRange, int standard, AVPixelFormat packed = AV_PIX_FMT_NONE) {
        // Both are reset before anything can fail, so a build that stops halfway is not taken for
        // a finished one.
        bands.clear();
        bandsFormat = AV_PIX_FMT_NONE;
        const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
        if (!descriptor) return false;
        chromaShift = descriptor->log2_chroma_h;
        // Negating around the shift rounds up: a width of 5 with a shift of 1 gives 3 chroma
        // samples, where a plain shift would give 2 and lose the last column.
        const int chromaWidth = -((-layout.width) >> descriptor->log2_chroma_w);
        // The scaler reads and writes planes in whole vectors: rows are padded to 64 bytes, as
        // FFmpeg's own allocations are, or some widths (720 of NV12) read outside them.
        const int lumaStride = paddedRow(layout.width);
        const int chromaStride = paddedRow(chromaWidth);
        const int count = bandCount(layout.height, maximumBands);
        // Bands must start on a whole chroma row, or two of them would share one and the chroma
        // offset in runBand() would be inexact.
        const int alignment = 1 << chromaShift;
        if (packed != AV_PIX_FMT_NONE) {
            // One spare chroma row per band, because each band rounds its own chroma rows up.
            const size_t chromaRows = size_t(-((-layout.height) >> chromaShift)) + size_t(count);
            planeStorage.assign(size_t(lumaStride) * size_t(layout.height) + 2 * size_t(chromaStride) * chromaRows +
                                    planePadding,
                                0);
        }
        uint8_t* nextPlane = planeStorage.data();
        int first = 0;
        for (int b = 0; b < count; ++b) {
            // Ends are computed from the full height so that rounding does not add up. For 482
            // rows of 4:2:0 in four bands they are 120, 241 cut to 240, 361 cut to 360, and 482;
            // the last band takes what is left.
            int end = b + 1 == count ? layout.height : int(int64_t(layout.height) * (b + 1) / count);
            if (end < layout.height) end -= end % alignment;
            // A band that alignment has emptied is skipped, and its rows fall to the next one
            // because first has not moved.
            if (end <= first) continue;
            Band band;
            band.firstRow = first;
            band.rows = end - first;
            // Input and output have the same size, so this scaler changes the format and colours
            // but not the picture's dimensions. It treats the band as a whole picture.
            band.scaler.reset(sws_getContext(layout.width, band.rows, format, layout.width, band.rows,
                                             AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr));
            if (!band.scaler) return false;
            const int* coefficients = sws_getCoefficients(standard);
            // The source range follows fullRange and the BGRA output is full range. The last three
            // values leave the picture unadjusted: brightness 0, contrast and saturation 1.0 in
            // 16.16 fixed point.
            sws_setColorspaceDetails(band.scaler.get(), coefficients, fullRange ? 1 : 0,
                                     sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
            if (packed != AV_PIX_FMT_NONE) {
                band.repack.reset(sws_getContext(layout.width, band.rows, packed, layout.width, band.rows, format,
                                                 SWS_POINT, nullptr, nullptr, nullptr));
                if (!band.repack) return false;
                const int chromaRows = -((-band.rows) >> chromaShift);
                // Each band's three planes follow one another in the storage. A 180-row band of
                // 1280-wide NV12 takes 230400 bytes of luma and twice 57600 of chroma.
                band.planes[0] = nextPlane;
                band.planeStrides[0] = lumaStride;
                nextPlane += size_t(lumaStride) * size_t(band.rows);
                for (int p = 1; p < 3; ++p) {
                    band.planes[p] = nextPlane;
                    band.planeStrides[p] = chromaStride;
                    nextPlane += size_t(chromaStride) * size_t(chromaRows);
                }
            }
            // Moving the band keeps its plane pointers valid, as they point into planeStorage and
            // not into the band.
            bands.push_back(std::move(band));
            first = end;
        }
        bandsFormat = format;
        return true;
    }

    // Runs for several bands at once, so it may only read the shared fields, apart from the atomic
    // flag and its own rows of planes and destination.
    void runBand(int index) {
        const Band& band = bands[size_t(index)];
        const uint8_t* planes[4] = {};
        for (int p = 0; p < 4; ++p) {
            if (!sourcePlanes[p]) continue;
            // Chroma planes advance by chroma rows: a 4:2:0 band starting at luma row 270 starts
            // at chroma row 135.
            const int row = p == 0 ? band.firstRow : band.firstRow >> chromaShift;
            planes[p] = sourcePlanes[p] + size_t(row) * size_t(sourceStrides[p]);
        }
        const int* strides = sourceStrides;
        if (band.repack) {
            // The slice starts at row 0 because the pointers have already been moved to the band.
            // Any row count but the band's own is a failure, and one failed band spoils the whole
            // frame.
            if (sws_scale(band.repack.get(), planes, sourceStrides, 0, band.rows, band.planes, band.planeStrides) !=
                band.rows) {
                bandFailed.store(true, std::memory_order_relaxed);
                return;
            }
            // From here on the second scaler reads the repacked planes, so pointers and strides
            // must be switched together.
            std::copy(band.planes, band.planes + 4, planes);
            strides = band.planeStrides;
        }
        uint8_t* out[4] = {destination + size_t(band.firstRow) * size_t(destinationStride)};
        const int outStrides[4] = {destinationStride};
        if (sws_scale(band.scaler.get(), planes, strides, 0, band.rows, out, outStrides) != band.rows)
            bandFailed.store(true, std::memory_order_relaxed);
    }

    bool runBands() {
        bandFailed.store(false, std::memory_order_relaxed);
        // One pointer captured: the function object stays within its small buffer.
        parallelFor(int(bands.size()), [this](int index) { runBand(index); });
        return !bandFailed.load(std::memory_order_relaxed);
    }

    // Both byte checks come before any plane is set, so no band runs on a buffer that is too
    // small. YUYV at 1280x720 with 2560-byte rows needs 1843200 bytes.
    Outcome convertRaw(const uint8_t* data, size_t bytesUsed) {
        if (bytesUsed > layout.bufferLength) return Outcome::oversized;
        if (bytesUsed < frameBytes(layout)) return Outcome::shortBuffer;
        const int stride = int(layout.bytesPerLine);
        sourcePlanes[0] = data;
        sourceStrides[0] = stride;
        sourcePlanes[1] = sourcePlanes[2] = sourcePlanes[3] = nullptr;
        sourceStrides[1] = sourceStrides[2] = sourceStrides[3] = 0;
        if (layout.pixelFormat == V4L2_PIX_FMT_NV12) {
            // NV12 chroma follows the last luma row directly and uses the same stride, padding
            // included.
            sourcePlanes[1] = data + size_t(stride) * size_t(layout.height);
            sourceStrides[1] = stride;
        }
        return runBands() ? Outcome::converted : Outcome::undecodable;
    }

    Outcome convertJpeg(const uint8_t* data, size_t bytesUsed) {
        if (bytesUsed > layout.bufferLength) return Outcome::oversized;
        // A JPEG's start and end markers alone take four bytes.
        if (bytesUsed < 4) return Outcome::shortBuffer;
        // The decoder reads a little past the end of its input, so the picture goes into a
        // padded packet of our own, reused while the decoder has let go of it.
        if (!packet->buf || !av_buffer_is_writable(packet->buf) ||
            packet->buf->size < bytesUsed + AV_INPUT_BUFFER_PADDING_SIZE) {
            // The new packet is sized for the driver's whole buffer, not for this picture, so
            // later and larger pictures fit without another allocation. create() has limited that
            // length, so it fits an int.
            av_packet_unref(packet.get());
            if (av_new_packet(packet.get(), int(layout.bufferLength)) < 0) return Outcome::undecodable;
        }
        std::memcpy(packet->buf->data, data, bytesUsed);
        // The padding is cleared at every frame, since a longer earlier picture may have left
        // bytes there.
        std::memset(packet->buf->data + bytesUsed, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        packet->data = packet->buf->data;
        packet->size = int(bytesUsed);

        if (avcodec_send_packet(decoder.get(), packet.get()) < 0) return Outcome::undecodable;
        if (avcodec_receive_frame(decoder.get(), frame.get()) < 0) return Outcome::undecodable;
        // Releases the decoded picture on every return below, but only after the bands have
        // finished reading its planes.
        struct Unref {
            AVFrame* frame;
            ~Unref() { av_frame_unref(frame); }
        } unref{frame.get()};
        // The scalers and the destination have the layout's size, so a picture of another size
        // would be read or written out of bounds.
        if (frame->width != layout.width || frame->height != layout.height) return Outcome::undecodable;

        bool fullRange = frame->color_range == AVCOL_RANGE_JPEG;
        const AVPixelFormat format = ffmpeg::plainFormat(AVPixelFormat(frame->format), &fullRange);
        // JPEG is full range unless it says otherwise; the J formats say so in any case.
        if (frame->color_range == AVCOL_RANGE_UNSPECIFIED) fullRange = true;
        if (format != bandsFormat && !buildBands(format, fullRange, SWS_CS_ITU601)) return Outcome::undecodable;
        for (int p = 0; p < 4; ++p) {
            sourcePlanes[p] = frame->data[p];
            sourceStrides[p] = frame->linesize[p];
        }
        return runBands() ? Outcome::converted : Outcome::undecodable;
    }
};

bool CameraFrameConverter::supports(uint32_t pixelFormat) {
    return pixelFormat == V4L2_PIX_FMT_MJPEG || rawSourceFormat(pixelFormat) != AV_PIX_FMT_NONE;
}

size_t CameraFrameConverter::frameBytes(const Layout& layout) {
    // Callers may pass a layout whose stride create() has not filled in yet.
    const size_t stride = layout.bytesPerLine ? layout.bytesPerLine : tightBytesPerLine(layout.pixelFormat, layout.width);
    switch (layout.pixelFormat) {
        case V4L2_PIX_FMT_YUYV:
        case V4L2_PIX_FMT_UYVY: return stride * size_t(layout.height);
        // An odd height rounds the chroma rows up. 1280x720 with tight rows needs 921600 + 460800
        // = 1382400 bytes.
        case V4L2_PIX_FMT_NV12: return stride * size_t(layout.height) + stride * size_t((layout.height + 1) / 2);
        default: return 0;
    }
}

std::unique_ptr<CameraFrameConverter> CameraFrameConverter::create(const Layout& requested, std::string* error) {
    auto fail = [&](std::string text) -> std::unique_ptr<CameraFrameConverter> {
        if (error) *error = std::move(text);
        return nullptr;
    };
    if (!supports(requested.pixelFormat)) return fail("unsupported pixel format");
    if (requested.width < 2 || requested.height < 2 || requested.width > maximumWidth ||
        requested.height > maximumHeight)
        return fail("frame size out of range: " + std::to_string(requested.width) + "x" +
                    std::to_string(requested.height));
    const bool jpeg = requested.pixelFormat == V4L2_PIX_FMT_MJPEG;
    const bool nv12 = requested.pixelFormat == V4L2_PIX_FMT_NV12;
    // In 4:2:2 two neighbouring pixels share chroma, and in NV12 two rows do as well. Motion-JPEG
    // is exempt because buildBands() rounds its chroma sizes up.
    if (!jpeg && (requested.width % 2 != 0 || (nv12 && requested.height % 2 != 0)))
        return fail("odd frame size for a subsampled format");

    auto impl = std::make_unique<Impl>();
    impl->layout = requested;
    if (!jpeg) {
        const size_t tight = tightBytesPerLine(requested.pixelFormat, requested.width);
        // The stride is filled in on the stored copy, which convertRaw() and layout() use. It must
        // precede the checks below, which would refuse a zero.
        if (impl->layout.bytesPerLine == 0) impl->layout.bytesPerLine = tight;
        // Drivers may pad their rows, within limits: YUYV at width 1280 is accepted from 2560 to
        // 6656 bytes. The upper limit also keeps the stride within an int.
        if (impl->layout.bytesPerLine < tight || impl->layout.bytesPerLine > tight + 4096)
            return fail("row length " + std::to_string(impl->layout.bytesPerLine) + " does not fit width " +
                        std::to_string(requested.width));
        if (impl->layout.bufferLength < frameBytes(impl->layout)) return fail("buffers smaller than one frame");
        const AVPixelFormat packed = rawSourceFormat(requested.pixelFormat);
        // Raw formats are known in advance, so their bands are built once here and convertRaw()
        // never rebuilds them.
        if (!impl->buildBands(planarFormatOf(packed), false, standardForHeight(requested.height), packed))
            return fail("no scaler for the format");
    } else {
        if (impl->layout.bufferLength == 0 || impl->layout.bufferLength > (64u << 20)) return fail("bad buffer length");
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
        if (!codec) return fail("no Motion-JPEG decoder");
        impl->decoder.reset(avcodec_alloc_context3(codec));
        impl->packet.reset(av_packet_alloc());
        impl->frame.reset(av_frame_alloc());
        if (!impl->decoder || !impl->packet || !impl->frame) return fail("out of memory");
        // With frame threads the decoder would hold pictures back, whereas convertJpeg() expects
        // each one right after sending it.
        impl->decoder->thread_count = 1;
        if (const int opened = avcodec_open2(impl->decoder.get(), codec, nullptr); opened < 0)
            return fail(ffmpeg::describe(opened));
    }
    return std::unique_ptr<CameraFrameConverter>(new CameraFrameConverter(std::move(impl)));
}

CameraFrameConverter::CameraFrameConverter(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
CameraFrameConverter::~CameraFrameConverter() = default;

const CameraFrameConverter::Layout& CameraFrameConverter::layout() const { return m_impl->layout; }

CameraFrameConverter::Outcome CameraFrameConverter::convert(const uint8_t* data, size_t bytesUsed,
                                                            PixelBuffer& destination) {
    Impl& impl = *m_impl;
    // The destination must match exactly, as the bands write the layout's rows and width without
    // further checks.
    if (!data || destination.format() != PixelFormat::bgra || destination.width() != impl.layout.width ||
        destination.height() != impl.layout.height)
        return Outcome::undecodable;
    impl.destination = destination.data();
    impl.destinationStride = int(destination.bytesPerRow());
    return impl.layout.pixelFormat == V4L2_PIX_FMT_MJPEG ? impl.convertJpeg(data, bytesUsed)
                                                         : impl.convertRaw(data, bytesUsed);
}

}  // namespace veltrin
