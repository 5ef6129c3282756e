/*
 * Checks the conversion of camera frames to BGRA by feeding flat pictures of known colours and
 * comparing each output pixel. Raw layouts are built in memory, with row padding whose filler byte
 * would show up if the stride were misread; Motion-JPEG pictures come from the ffmpeg program. The
 * other tests cover refusals: layouts rejected when a converter is created, and buffers rejected
 * at conversion by length, size or content.
 */
#include "video/CameraFrameConverter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include <linux/videodev2.h>

#include "support/TempDir.h"

using namespace veltrin;
using Outcome = CameraFrameConverter::Outcome;

namespace {

struct Yuv {
    uint8_t y, cb, cr;
};

// A flat picture of one colour in the driver's layout, rows padded to `bytesPerLine`
// with a byte the conversion must never show.
std::vector<uint8_t> flatFrame(uint32_t pixelFormat, int width, int height, size_t bytesPerLine, Yuv colour) {
    std::vector<uint8_t> bytes;
    if (pixelFormat == V4L2_PIX_FMT_NV12) {
        // A full-height luma plane is followed by a half-height chroma plane with the same stride:
        // 64x48 at 64 bytes per line makes 3072 + 1536 = 4608 bytes.
        bytes.assign(bytesPerLine * size_t(height) * 3 / 2, 0xEE);
        for (int y = 0; y < height; ++y) std::fill_n(bytes.data() + size_t(y) * bytesPerLine, width, colour.y);
        uint8_t* chroma = bytes.data() + bytesPerLine * size_t(height);
        // One Cb and Cr pair covers two columns and two rows, so there are half as many chroma
        // rows, and x steps by two.
        for (int y = 0; y < height / 2; ++y)
            for (int x = 0; x < width; x += 2) {
                chroma[size_t(y) * bytesPerLine + size_t(x)] = colour.cb;
                chroma[size_t(y) * bytesPerLine + size_t(x) + 1] = colour.cr;
            }
        return bytes;
    }
    bytes.assign(bytesPerLine * size_t(height), 0xEE);
    const bool yuyv = pixelFormat == V4L2_PIX_FMT_YUYV;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; x += 2) {
            uint8_t* p = bytes.data() + size_t(y) * bytesPerLine + size_t(x) * 2;
            // Four bytes carry two pixels: Y Cb Y Cr for YUYV, Cb Y Cr Y otherwise. Any format
            // other than NV12 and YUYV is therefore written as UYVY.
            const uint8_t quad[4] = {yuyv ? colour.y : colour.cb, yuyv ? colour.cb : colour.y,
                                     yuyv ? colour.y : colour.cr, yuyv ? colour.cr : colour.y};
            std::copy(quad, quad + 4, p);
        }
    return bytes;
}

// Every pixel within `tolerance` of (b, g, r, 255).
::testing::AssertionResult isFlat(const PixelBuffer& frame, int b, int g, int r, int tolerance) {
    for (int y = 0; y < frame.height(); ++y) {
        const uint8_t* row = frame.row(y);
        for (int x = 0; x < frame.width(); ++x) {
            const uint8_t* p = row + size_t(x) * 4;
            // Alpha has no tolerance: it must be exactly 255. The first pixel that is off ends the
            // search and is named in the message.
            if (std::abs(p[0] - b) > tolerance || std::abs(p[1] - g) > tolerance || std::abs(p[2] - r) > tolerance ||
                p[3] != 255)
                return ::testing::AssertionFailure() << "pixel (" << x << "," << y << ") is " << int(p[0]) << ","
                                                     << int(p[1]) << "," << int(p[2]) << "," << int(p[3]);
        }
    }
    return ::testing::AssertionSuccess();
}

// Needs ffmpeg on the path and throws when it fails, which fails the test. yuvj422p is the
// full-range form of 4:2:2. The file name holds colour and width but not height, so two pictures
// of one colour need different widths to get separate files.
std::vector<uint8_t> jpegOf(const test::TempDir& folder, const std::string& colour, int width, int height) {
    const auto file = folder.path() / (colour + std::to_string(width) + ".jpg");
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i 'color=c=" + colour + ":s=" +
                                std::to_string(width) + "x" + std::to_string(height) +
                                "' -frames:v 1 -pix_fmt yuvj422p -q:v 2 -f mjpeg '" + file.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("ffmpeg could not make a JPEG");
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(CameraFrameConverter, RawFormatsDecodeVideoRangeWithTheStandardOfTheirHeight) {
    // Pure red in each standard: BT.601 below 720 lines, BT.709 from 720 lines.
    const Yuv red601{81, 90, 240}, red709{63, 102, 240}, white{235, 128, 128}, black{16, 128, 128};
    const struct {
        uint32_t format;
        int width, height;
        // Bytes added to each row beyond the picture's own, so that strides wider than the width
        // are covered too.
        size_t padding;
        Yuv colour;
        int b, g, r;
    } rows[] = {
        {V4L2_PIX_FMT_YUYV, 64, 48, 0, white, 255, 255, 255},
        {V4L2_PIX_FMT_YUYV, 64, 48, 64, black, 0, 0, 0},
        {V4L2_PIX_FMT_YUYV, 64, 48, 0, red601, 0, 0, 255},
        {V4L2_PIX_FMT_YUYV, 1280, 720, 128, red709, 0, 0, 255},
        {V4L2_PIX_FMT_UYVY, 64, 48, 32, red601, 0, 0, 255},
        {V4L2_PIX_FMT_UYVY, 1280, 720, 0, red709, 0, 0, 255},
        {V4L2_PIX_FMT_NV12, 64, 48, 0, red601, 0, 0, 255},
        {V4L2_PIX_FMT_NV12, 1280, 720, 64, red709, 0, 0, 255},
        // Widths that are no multiple of 32: the scaler works on padded rows of its own.
        {V4L2_PIX_FMT_NV12, 720, 480, 0, red601, 0, 0, 255},
        {V4L2_PIX_FMT_NV12, 48, 4, 0, red601, 0, 0, 255},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.format) + " " + std::to_string(row.height));
        // Bytes of one row without padding: one per pixel in NV12's luma plane, two in the packed
        // formats. YUYV at 1280 with 128 of padding gives 2560 + 128 = 2688 per line.
        const size_t tight = row.format == V4L2_PIX_FMT_NV12 ? size_t(row.width) : size_t(row.width) * 2;
        const auto bytes = flatFrame(row.format, row.width, row.height, tight + row.padding, row.colour);
        auto converter = CameraFrameConverter::create({row.format, row.width, row.height, tight + row.padding,
                                                       bytes.size()});
        ASSERT_TRUE(converter);
        auto frame = PixelBuffer::create(row.width, row.height, PixelFormat::bgra);
        ASSERT_EQ(converter->convert(bytes.data(), bytes.size(), *frame), Outcome::converted);
        // Three steps per channel leave room for rounding in the colour conversion, but not for
        // the wrong standard or a shown filler byte.
        EXPECT_TRUE(isFlat(*frame, row.b, row.g, row.r, 3));
    }
}

// The layout needs 4608 bytes: 4607 and 0 are short, and 4609 exceeds the stated buffer length.
// The length must be judged before any reading, since the last call claims one byte more than the
// vector holds.
TEST(CameraFrameConverter, RefusesBuffersThatDoNotHoldTheWholePicture) {
    const auto bytes = flatFrame(V4L2_PIX_FMT_NV12, 64, 48, 64, {81, 90, 240});
    auto converter = CameraFrameConverter::create({V4L2_PIX_FMT_NV12, 64, 48, 64, bytes.size()});
    ASSERT_TRUE(converter);
    auto frame = PixelBuffer::create(64, 48, PixelFormat::bgra);
    EXPECT_EQ(converter->convert(bytes.data(), bytes.size() - 1, *frame), Outcome::shortBuffer);
    EXPECT_EQ(converter->convert(bytes.data(), 0, *frame), Outcome::shortBuffer);
    EXPECT_EQ(converter->convert(bytes.data(), bytes.size() + 1, *frame), Outcome::oversized);
    // A destination of another size is never written.
    auto wrong = PixelBuffer::create(32, 48, PixelFormat::bgra);
    EXPECT_EQ(converter->convert(bytes.data(), bytes.size(), *wrong), Outcome::undecodable);
}

TEST(CameraFrameConverter, RefusesLayoutsItCannotReadSafely) {
    // Each row breaks the one rule it names. For instance, 64 YUYV pixels need 128 bytes, so a
    // 100-byte line is too short, and 128 * 47 = 6016 bytes lack the last of 48 rows.
    const struct {
        CameraFrameConverter::Layout layout;
        const char* why;
    } rows[] = {
        {{V4L2_PIX_FMT_GREY, 64, 48, 64, 64 * 48}, "unsupported format"},
        {{V4L2_PIX_FMT_YUYV, 0, 48, 0, 1 << 20}, "no width"},
        {{V4L2_PIX_FMT_YUYV, 8194, 48, 0, 1 << 24}, "wider than 8K"},
        {{V4L2_PIX_FMT_YUYV, 64, 4322, 0, 1 << 24}, "taller than 8K"},
        {{V4L2_PIX_FMT_YUYV, 63, 48, 0, 1 << 20}, "odd width of a 4:2:2 format"},
        {{V4L2_PIX_FMT_NV12, 64, 47, 0, 1 << 20}, "odd height of a 4:2:0 format"},
        {{V4L2_PIX_FMT_YUYV, 64, 48, 100, 1 << 20}, "rows shorter than the width"},
        {{V4L2_PIX_FMT_YUYV, 64, 48, 128, 128 * 47}, "buffers shorter than a frame"},
        {{V4L2_PIX_FMT_MJPEG, 64, 48, 0, 0}, "no buffer length"},
    };
    for (const auto& row : rows) {
        std::string error;
        EXPECT_FALSE(CameraFrameConverter::create(row.layout, &error)) << row.why;
        // A refusal must also say why: the text is filled in whenever no converter comes back.
        EXPECT_FALSE(error.empty()) << row.why;
    }
}

TEST(CameraFrameConverter, DecodesMotionJpegAsFullRangeAndRefusesOtherPictures) {
    test::TempDir folder;
    const auto red = jpegOf(folder, "red", 64, 48);
    const auto white = jpegOf(folder, "white", 64, 48);
    const auto small = jpegOf(folder, "red", 32, 24);
    // Compressed frames vary in length, so 64 * 48 * 2 = 6144 is only an upper limit: shorter data
    // is normal here, unlike in the raw formats.
    auto converter = CameraFrameConverter::create({V4L2_PIX_FMT_MJPEG, 64, 48, 0, 64 * 48 * 2});
    ASSERT_TRUE(converter);
    auto frame = PixelBuffer::create(64, 48, PixelFormat::bgra);

    ASSERT_EQ(converter->convert(red.data(), red.size(), *frame), Outcome::converted);
    // The wider tolerance allows for JPEG's losses and for chroma rounding.
    EXPECT_TRUE(isFlat(*frame, 0, 0, 254, 6));
    // Full range: JPEG white stays 255 rather than being stretched past it or read as grey.
    ASSERT_EQ(converter->convert(white.data(), white.size(), *frame), Outcome::converted);
    EXPECT_TRUE(isFlat(*frame, 255, 255, 255, 2));

    // A valid JPEG, but of 32x24: a picture whose size differs from the layout is refused, not
    // scaled.
    EXPECT_EQ(converter->convert(small.data(), small.size(), *frame), Outcome::undecodable);
    const std::vector<uint8_t> garbage(500, 0x5A);
    EXPECT_EQ(converter->convert(garbage.data(), garbage.size(), *frame), Outcome::undecodable);
    // One byte above the limit of 6144. The claimed length alone decides, since the JPEG's own
    // data ends long before it.
    EXPECT_EQ(converter->convert(red.data(), 64 * 48 * 2 + 1, *frame), Outcome::oversized);
    // The decoder is still good after refusals.
    EXPECT_EQ(converter->convert(red.data(), red.size(), *frame), Outcome::converted);
}
