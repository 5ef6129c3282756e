/*
 * Reduces pictures to small files for inspection and measures how far a keyed picture departs from
 * its camera picture. The two PGM writers check the format and share one nearest-sample reducer,
 * which differs between them only in the byte it reads; the composite averages 2 × 2 blocks and
 * goes through the JPEG encoder. Both routes end in the same atomic write, which turns errno into
 * the caller's error text. A refusal for format or size returns false and leaves that text
 * untouched, so a caller can tell it from a failed write.
 */
#include "testmodes/FrameDumps.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>  // the IMWRITE_ flags only

#include "base/FileIO.h"
#include "matte/PictureCodecs.h"
#include "testmodes/BenchText.h"

namespace veltrin::MatteBench {

namespace {

constexpr int maxDumpWidth = 480;
constexpr int jpegQuality = 85;
constexpr int checkerCell = 12;

bool writeOrSay(const std::filesystem::path& file, std::string_view data, std::string* error) {
    if (writeFileAtomically(file, data)) return true;
    // errno is read straight after the failed write, before another call can change it.
    if (error) *error = std::strerror(errno);
    return false;
}

/// Nearest sample at each output cell's centre, integer arithmetic throughout; `byteOffset`
/// and `bytesPerPixel` pick the byte read from each source pixel.
bool writeReducedGrey(const PixelBuffer& buffer, size_t bytesPerPixel, size_t byteOffset,
                      const std::filesystem::path& file, std::string* error) {
    const int64_t sourceWidth = buffer.width();
    const int64_t sourceHeight = buffer.height();
    const int64_t width = std::min<int64_t>(sourceWidth, maxDumpWidth);
    // A 1920 × 1080 source gives 480 × 270. The outer bound keeps one row for very wide, flat
    // pictures; the inner one avoids dividing by a zero width.
    const int64_t height = std::max<int64_t>(1, sourceHeight * width / std::max<int64_t>(sourceWidth, 1));

    std::string data = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    const size_t headerSize = data.size();
    data.resize(headerSize + size_t(width * height));
    // The byte offsets are the same for each row, so they are worked out once and the pixel loop
    // only looks them up.
    std::vector<int64_t> columnOffsets(static_cast<size_t>(width));
    for (int64_t x = 0; x < width; ++x) {
        // From 1920 columns to 480, x = 0 reads (0 + 960) / 480 = 2 and x = 1 reads (1920 + 960) /
        // 480 = 6, the middle of each group of four.
        const int64_t sx = std::min((x * sourceWidth + sourceWidth / 2) / width, sourceWidth - 1);
        columnOffsets[size_t(x)] = sx * int64_t(bytesPerPixel) + int64_t(byteOffset);
    }
    char* out = data.data() + headerSize;
    for (int64_t y = 0; y < height; ++y) {
        const int64_t sy = std::min((y * sourceHeight + sourceHeight / 2) / height, sourceHeight - 1);
        const uint8_t* row = buffer.row(int(sy));
        for (int64_t x = 0; x < width; ++x) *out++ = char(row[columnOffsets[size_t(x)]]);
    }
    return writeOrSay(file, data, error);
}

bool sameSize(const PixelBuffer& a, const PixelBuffer& b) {
    return a.width() == b.width() && a.height() == b.height();
}

/// Both pictures are read as 4 bytes per pixel, whatever their format says.
bool fourBytesPerPixel(const PixelBuffer& buffer) { return buffer.bytesPerElement() == 4; }

}  // namespace

bool writeMaskPGM(const PixelBuffer& mask, const std::filesystem::path& file, std::string* error) {
    if (mask.format() != PixelFormat::oneComponent8) return false;
    return writeReducedGrey(mask, 1, 0, file, error);
}

bool writeAlphaPGM(const PixelBuffer& output, const std::filesystem::path& file, std::string* error) {
    if (output.format() != PixelFormat::bgra) return false;
    // Alpha is the fourth byte of a BGRA pixel, hence the offset 3.
    return writeReducedGrey(output, 4, 3, file, error);
}

bool writeComposite(const PixelBuffer& output, const PixelBuffer& original, const std::filesystem::path& file,
                    std::string* error) {
    return writeComposite(output, original, file, solidBackground(), error);
}

bool writeComposite(const PixelBuffer& output, const PixelBuffer& original, const std::filesystem::path& file,
                    std::optional<float> solid, std::string* error) {
    if (!sameSize(output, original) || !fourBytesPerPixel(output) || !fourBytesPerPixel(original)) return false;
    // An odd last column or row is dropped: 1921 columns give 960 blocks.
    const int halfWidth = output.width() / 2;
    const int halfHeight = output.height() / 2;
    if (halfWidth < 1 || halfHeight < 1) return false;

    cv::Mat picture(halfHeight, 2 * halfWidth, CV_8UC3);
    for (int r = 0; r < halfHeight; ++r) {
        const uint8_t* camera0 = original.row(2 * r);
        const uint8_t* camera1 = original.row(2 * r + 1);
        const uint8_t* keyed0 = output.row(2 * r);
        const uint8_t* keyed1 = output.row(2 * r + 1);
        uint8_t* left = picture.ptr<uint8_t>(r);
        uint8_t* right = left + 3 * size_t(halfWidth);
        for (int c = 0; c < halfWidth; ++c) {
            // One output pixel covers two source pixels of 4 bytes, so the source advances 8 bytes
            // per step.
            const size_t p = size_t(8 * c);
            auto blockSum = [p](const uint8_t* row0, const uint8_t* row1, size_t channel) {
                return int(row0[p + channel]) + row0[p + 4 + channel] + row1[p + channel] + row1[p + 4 + channel];
            };
            // 1020 is 4 × 255, so a block of four opaque pixels gives exactly 1.
            const float alpha = float(blockSum(keyed0, keyed1, 3)) / 1020.0f;
            // The parity of the cell indices alternates the greys: in row 0, columns 0 to 11 get
            // 90 and columns 12 to 23 get 160.
            const float level = solid ? *solid : (((c / checkerCell + r / checkerCell) % 2 == 0) ? 90.0f : 160.0f);
            for (size_t channel = 0; channel < 3; ++channel) {
                // Adding 2 before the shift rounds to nearest: a sum of 403 gives 405 >> 2 = 101.
                left[3 * size_t(c) + channel] = uint8_t((blockSum(camera0, camera1, channel) + 2) >> 2);
                // The keyed colour already carries its alpha, so only the background is weighted.
                // With average 60, level 90 and alpha 0.5 this is 60 + 45 + 0.5, stored as 105.
                float value = float(blockSum(keyed0, keyed1, channel)) * 0.25f + level * (1.0f - alpha) + 0.5f;
                // A background level below 0 (or not a number) must not wrap around the byte.
                value = std::min(value, 255.0f);
                // The test is negated because comparisons with NaN are false, and NaN passes
                // through the std::min above.
                if (!(value > 0.0f)) value = 0.0f;
                right[3 * size_t(c) + channel] = uint8_t(value);
            }
        }
    }
    const std::vector<uint8_t> encoded = PictureCodecs::encode(".jpg", picture, {cv::IMWRITE_JPEG_QUALITY, jpegQuality});
    if (encoded.empty()) {
        if (error) *error = "JPEG encoder failed";
        return false;
    }
    return writeOrSay(file, std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size()), error);
}

OverlayError overlayError(const PixelBuffer& output, const PixelBuffer& original) {
    OverlayError result;
    if (!sameSize(output, original) || !fourBytesPerPixel(output) || !fourBytesPerPixel(original)) return result;
    for (int y = 0; y < output.height(); ++y) {
        const uint8_t* keyed = output.row(y);
        const uint8_t* camera = original.row(y);
        for (int x = 0; x < output.width(); ++x, keyed += 4, camera += 4) {
            const int alpha = keyed[3];
            const double f = 1.0 - double(alpha) / 255.0;
            double deviation = 0.0;
            for (int channel = 0; channel < 3; ++channel) {
                const double k = camera[channel];
                // This is the change seen when the keyed pixel is laid over its own camera pixel.
                // With alpha 128, camera 100 and keyed 52, f is about 0.498 and the deviation 49.8
                // + 52 - 100 = 1.8.
                deviation = std::max(deviation, std::abs(f * k + double(keyed[channel]) - k));
            }
            result.max = std::max(result.max, deviation);
            // Fully clear and fully opaque pixels count towards the maximum but not towards the
            // edge mean.
            if (alpha > 0 && alpha < 255) {
                result.edgeCount += 1;
                result.edgeSum += deviation;
            }
        }
    }
    return result;
}

std::optional<float> solidBackground() {
    // The level is settled on the first call; a later change of the variable has no effect in this
    // process.
    static const std::optional<float> level = [] {
        const std::optional<std::string> text = environmentText("VELTRIN_COMPBG");
        return text ? parseWholeFloat(*text) : std::nullopt;
    }();
    return level;
}

}  // namespace veltrin::MatteBench
