#pragma once
// Capture formats: what a camera or capture card offers, in the words the settings panel, the
// registry and the channel statistics use.
//
// A device's own format list reaches us as a neutral list of DeviceFormat (the camera layer
// fills it from V4L2: pixel code, size, frame-rate ranges); nothing here opens a device.
// formats() groups that list into the rows of the format picker; bestMatch() picks the
// device format and rate that best fit a stored preference. The label functions turn formats,
// running formats and preferences into one line of text (user texts looked up each call).
//
// Stored preferences are outside input: a width or height outside a 32-bit picture side is
// clamped before any arithmetic, and a rate that is not a finite positive number counts as
// absent. Device rate ranges whose bounds are not finite are ignored.
//
// Threads: every function here is reentrant and may run on any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "video/model/ActiveFormat.h"
#include "video/model/FormatPreference.h"
#include "video/model/SourceFormat.h"

namespace veltrin {

/// One frame-rate range a device format offers, in frames per second.
struct FrameRateRange {
    double minimum = 0;
    double maximum = 0;
    bool operator==(const FrameRateRange&) const = default;
};

/// One format a capture device reports. `pixelFormat` is a four-character code with its first
/// letter in the most significant byte (see fourCCCode); V4L2 codes are mapped onto these
/// words by captureCodeForV4L2.
struct DeviceFormat {
    uint32_t pixelFormat = 0;
    int32_t width = 0;
    int32_t height = 0;
    std::vector<FrameRateRange> frameRateRanges;
    bool operator==(const DeviceFormat&) const = default;
};

/// The device format a preference fits best: its place in the device's list and the rate to run.
struct FormatMatch {
    size_t index = 0;
    DeviceFormat format;
    double rate = 0;
};

namespace SourceCapabilities {

/// The rates offered inside a device's frame-rate ranges, highest first.
inline constexpr std::array<double, 16> commonRates{120, 100, 90, 60, 59.94, 50, 48, 30,
                                                    29.97, 25, 24, 23.98, 20, 15, 10, 5};

/// The code of four letters, the first in the most significant byte.
constexpr uint32_t fourCCCode(std::string_view letters) {
    uint32_t code = 0;
    for (size_t i = 0; i < 4; ++i) code = (code << 8) | uint8_t(i < letters.size() ? letters[i] : ' ');
    return code;
}

/// The four letters of `code` (most significant byte first) without surrounding spaces and
/// tabs; the decimal number when a byte is not ASCII.
std::string fourCCString(uint32_t code);

/// Our code for a V4L2 pixel format: YUYV "yuvs", UYVY "2vuy", NV12 "420v", MJPEG "dmb1";
/// any other V4L2 format keeps its own four letters.
uint32_t captureCodeForV4L2(uint32_t v4l2PixelFormat);
/// The V4L2 pixel format behind one of our codes (the inverse of captureCodeForV4L2).
uint32_t v4l2CodeForCapture(uint32_t captureCode);

/// The picker rows of a device: one per size and code, its rates the common rates inside the
/// ranges plus each range maximum rounded to two decimals; most pixels first, then the
/// highest rate first, rows equal in both in the device's order.
std::vector<SourceFormat> formats(const std::vector<DeviceFormat>& deviceFormats);

/// The device format and rate that fit `preference` best; formats above `maxPixels` are
/// skipped unless the preference sets both width and height. Nothing when no format offers
/// a rate.
std::optional<FormatMatch> bestMatch(const std::vector<DeviceFormat>& deviceFormats,
                                     const FormatPreference& preference, int64_t maxPixels);

/// The preference's rate when it is a finite positive number, else nothing.
std::optional<double> usableRate(const std::optional<double>& rate);

}  // namespace SourceCapabilities

/// A frame rate as text without unit: whole when within 0.01 of a whole number, else two decimals.
std::string formatRate(double rate);
/// A readable codec name for a row's code.
std::string codecLabel(const SourceFormat& format);
/// One line for the format picker: size, codec and the highest rate.
std::string displayLabel(const SourceFormat& format);
/// One line for statistics and windows: size and rate, or "—" before the first read-back.
std::string label(const ActiveFormat& format);
/// A short text for log lines: "automatic", or the size and rate asked for.
std::string summary(const FormatPreference& preference);

}  // namespace veltrin
