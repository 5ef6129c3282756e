#pragma once
// What the tests of the real person segmenter share: where the build put the converted
// model, photographs from Debian's opencv-doc package as BGRA frames, and the rule that a
// missing model is a skip on a developer's machine but a failure in CI (where scripts/setup
// must have fetched it).

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "base/PixelBuffer.h"
#include "matte/PictureCodecs.h"
#include "matte/ModelPersonSegmenter.h"

namespace veltrin::test {

inline std::filesystem::path builtModelFolder() { return std::filesystem::path(VELTRIN_BUILD_RESOURCES) / "Models"; }

inline std::filesystem::path samplePhoto(const std::string& name) {
    return std::filesystem::path("/usr/share/doc/opencv-doc/examples/data") / name;
}

inline bool runningInCI() {
    const char* ci = std::getenv("CI");
    return ci && *ci && std::string(ci) != "0" && std::string(ci) != "false";
}

/// A BGRA frame of a picture file, or null.
inline PixelBufferRef loadFrame(const std::filesystem::path& file) {
    cv::Mat bgr = PictureCodecs::read(file, cv::IMREAD_COLOR);
    if (bgr.empty()) return nullptr;
    auto frame = PixelBuffer::create(bgr.cols, bgr.rows, PixelFormat::bgra);
    if (!frame) return nullptr;
    cv::Mat target(bgr.rows, bgr.cols, CV_8UC4, frame->data(), frame->bytesPerRow());
    cv::cvtColor(bgr, target, cv::COLOR_BGR2BGRA);
    return frame;
}

/// Share of a mask's pixels of 128 or more inside a box given in the frame's pixels.
inline double coveredFraction(const PixelBuffer& mask, cv::Rect frameBox, cv::Size frameSize) {
    const double sx = double(mask.width()) / frameSize.width;
    const double sy = double(mask.height()) / frameSize.height;
    const int x0 = int(frameBox.x * sx), x1 = int((frameBox.x + frameBox.width) * sx);
    const int y0 = int(frameBox.y * sy), y1 = int((frameBox.y + frameBox.height) * sy);
    size_t on = 0, all = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x, ++all) on += mask.row(y)[x] >= 128 ? 1 : 0;
    }
    return all ? double(on) / double(all) : 0.0;
}

}  // namespace veltrin::test

/// Ends the test when the converted model or the photographs are missing: a skip, or in CI
/// a failure.
#define VELTRIN_REQUIRE_PERSON_MODEL()                                                                  \
    do {                                                                                                \
        const bool present =                                                                            \
            std::filesystem::exists(veltrin::test::builtModelFolder() / veltrin::ModelPersonSegmenter::squareFileName) && \
            std::filesystem::exists(veltrin::test::samplePhoto("messi5.jpg"));                          \
        if (!present && veltrin::test::runningInCI()) FAIL() << "person model or photos missing in CI"; \
        if (!present) GTEST_SKIP() << "person model not prepared: run scripts/setup";                 \
    } while (false)
