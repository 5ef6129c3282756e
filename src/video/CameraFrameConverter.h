#pragma once
// Turns one captured camera frame, as a V4L2 driver fills its buffer (packed YUYV or UYVY,
// bi-planar NV12, or a Motion-JPEG picture), into an 8-bit BGRA pixel buffer.
//
// Colour: raw formats are read as standard video range (16–235) with the BT.601 matrix below
// 720 lines and BT.709 from 720 lines, Motion-JPEG as full-range BT.601 (what JPEG is). That is
// the decoding the renderer's capture colour correction assumes: a channel's "captureColor"
// ("full", "bt601", "bt709") corrects from there, so one running camera serves channels that
// read its colour differently, and "auto" leaves the picture as decoded here.
//
// Driver sizes are not trusted: the layout is checked once (a known format, 1 to 8192 × 4320
// pixels, rows long enough for the width) and every frame's byte count against it, so a short
// buffer, a buffer claiming more bytes than it has, or a JPEG of another size is refused and
// nothing is read past the buffer.
//
// Cost: raw formats are converted in row bands on the process's parallel loop, each band with
// its own scaler; Motion-JPEG is decoded by one decoder on the calling thread, then converted
// in bands. Steady state allocates nothing of its own (the decoder's frames come from
// libavcodec's pool).
//
// Threads: one converter belongs to one thread (a camera's capture thread); it has no lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/PixelBuffer.h"

namespace veltrin {

class CameraFrameConverter {
public:
    static constexpr int maximumWidth = 8192;
    static constexpr int maximumHeight = 4320;

    /// What the driver said of its frames (VIDIOC_G_FMT), and how long its buffers are.
    struct Layout {
        uint32_t pixelFormat = 0;  ///< V4L2_PIX_FMT_YUYV, _UYVY, _NV12 or _MJPEG
        int width = 0;
        int height = 0;
        size_t bytesPerLine = 0;   ///< of the luma plane; 0 lets the converter take the tight value
        size_t bufferLength = 0;   ///< bytes of each mapped buffer
    };

    enum class Outcome {
        converted,
        shortBuffer,   ///< fewer bytes than the picture needs
        oversized,     ///< more bytes claimed than the buffer holds
        undecodable,   ///< a JPEG the decoder refused, or of another size than the layout's
    };

    /// True for the four pixel formats converters handle.
    static bool supports(uint32_t pixelFormat);
    /// The bytes one frame of a raw format needs (0 for Motion-JPEG and unknown formats).
    static size_t frameBytes(const Layout& layout);

    /// A converter for frames of `layout`; null, with the reason in `error`, when the format is
    /// unsupported, the size out of range, the rows too short, or a decoder cannot be had.
    static std::unique_ptr<CameraFrameConverter> create(const Layout& layout, std::string* error = nullptr);

    ~CameraFrameConverter();
    CameraFrameConverter(const CameraFrameConverter&) = delete;
    CameraFrameConverter& operator=(const CameraFrameConverter&) = delete;

    const Layout& layout() const;

    /// Converts the `bytesUsed` bytes at `data` into `destination`, a BGRA buffer of the
    /// layout's size (alpha 255). On any outcome but `converted` the destination holds no
    /// usable picture.
    Outcome convert(const uint8_t* data, size_t bytesUsed, PixelBuffer& destination);

    struct Impl;

private:
    explicit CameraFrameConverter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace veltrin
