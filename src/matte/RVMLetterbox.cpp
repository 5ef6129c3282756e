/*
 * Moves pictures into and out of the matting model. fit() works out where the frame sits in the
 * model input, fill() scales the frame to that rectangle, updates the exposure gamma and writes
 * the float planes, and cutMatte() reads the same rectangle back out of the model's output. The
 * rectangle given to cutMatte() must therefore be the one fill() used. The gamma state and lookup
 * tables persist between frames, so results depend on the frames that came before.
 */
#include "matte/RVMLetterbox.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/Parallel.h"

namespace veltrin {

namespace {

constexpr int letterboxBands = 12;
constexpr int probeStep = 16;
constexpr int probeEvery = 10;
constexpr double bandLow = 0.22;
constexpr double bandHigh = 0.72;
constexpr double newWeight = 0.3;
constexpr double gammaTolerance = 0.002;
constexpr double tableTolerance = 0.0005;
constexpr size_t inputPoolCount = 3;

// Clamping first keeps the cast in range, and adding 0.5 turns truncation into rounding: 0.5 gives
// 127.5 and then 128, while 1.0 gives 255.5, which truncates to 255.
uint8_t maskByte(float value) {
    if (!std::isfinite(value)) return 0;  // a broken model's NaN or infinity means "no person"
    const float scaled = std::clamp(value * 255.0f, 0.0f, 255.0f);
    return uint8_t(scaled + 0.5f);
}

}  // namespace

std::optional<RVMLetterbox::Rect> RVMLetterbox::fit(int frameWidth, int frameHeight, int modelWidth, int modelHeight) {
    if (frameWidth <= 0 || frameHeight <= 0 || modelWidth <= 0 || modelHeight <= 0) return std::nullopt;
    // The smaller ratio makes both sides fit. A 1080 × 1920 frame in a 1920 × 1080 input gets s =
    // 0.5625, so 607.5 rounds to 608 × 1080, placed at x = 656, y = 0.
    const double s = std::min(double(modelHeight) / frameHeight, double(modelWidth) / frameWidth);
    const long w = std::lround(frameWidth * s);
    const long h = std::lround(frameHeight * s);
    if (w < 1 || h < 1) return std::nullopt;
    Rect rect;
    rect.width = int(std::min<long>(w, modelWidth));
    rect.height = int(std::min<long>(h, modelHeight));
    rect.x = int(std::floor((modelWidth - rect.width) * 0.5));
    rect.y = int(std::floor((modelHeight - rect.height) * 0.5));
    return rect;
}

// Solves x^g = target for g, aiming at the nearer edge of the band. A mean of 0.1 gives ln 0.22 /
// ln 0.1 ≈ 0.66, which brightens; a mean of 0.9 would need about 3.1 and is held at 1.8.
double RVMLetterbox::gamma(double meanLuma) {
    if (meanLuma >= bandLow && meanLuma <= bandHigh) return 1.0;
    const double target = meanLuma < bandLow ? bandLow : bandHigh;
    // Keeps the logarithm finite for a black picture and away from zero, where it would divide by
    // 0, for a white one.
    const double x = std::clamp(meanLuma, 0.001, 0.999);
    return std::clamp(std::log(target) / std::log(x), 0.5, 1.8);
}

std::optional<double> RVMLetterbox::probe(const uint8_t* pixels, size_t stride, int width, int height) {
    double sum = 0;
    long count = 0;
    for (int y = 0; y < height; y += probeStep) {
        const uint8_t* row = pixels + size_t(y) * stride;
        for (int x = 0; x < width; x += probeStep) {
            const uint8_t* p = row + 4 * size_t(x);
            sum += 0.299 * p[2] + 0.587 * p[1] + 0.114 * p[0];
            ++count;
        }
    }
    if (count == 0) return std::nullopt;
    return sum / double(count) / 255.0;
}

void RVMLetterbox::updateExposure(const uint8_t* pixels, size_t stride, int width, int height) {
    ++m_exposureFrames;
    // Probes on calls 1, 11, 21 and so on, so the very first frame already has a measured gamma.
    if (m_exposureFrames % probeEvery == 1) {
        if (const auto mean = probe(pixels, stride, width, height)) {
            double g = gamma(*mean);
            // The first measurement is taken whole; later ones are blended in to avoid visible
            // jumps. From 1.0, a new reading of 0.5 moves the gamma only to 0.85.
            if (m_exposureFrames != 1) g = newWeight * g + (1.0 - newWeight) * m_exposureGamma;
            m_exposureGamma = g;
        }
    }
    // Blending approaches 1 without landing on it, so a small tolerance ends the correction.
    // Starting at 0.5 with in-band readings, that takes 16 probes.
    m_correcting = std::abs(m_exposureGamma - 1.0) > gammaTolerance;
    // Entry 255 becomes 1.0 once the table is filled, so zero there means it has not been built
    // yet.
    if (m_plain[255] == 0.0f) {
        for (int i = 0; i < 256; ++i) m_plain[size_t(i)] = float(i) / 255.0f;
    }
    // The stored value starts at -1, outside the gamma range, which forces a build on the first
    // correction; afterwards the 256 powers are recomputed only when the gamma has moved.
    if (m_correcting && std::abs(m_gammaTableValue - m_exposureGamma) > tableTolerance) {
        m_gammaTableValue = m_exposureGamma;
        for (int i = 0; i < 256; ++i) {
            const double value = std::round(std::pow(i / 255.0, m_exposureGamma) * 255.0);
            m_gammaTable[size_t(i)] = uint8_t(std::clamp(value, 0.0, 255.0));
            m_levels[size_t(i)] = float(m_gammaTable[size_t(i)]) / 255.0f;
        }
    }
}

bool RVMLetterbox::fill(const PixelBuffer& frame, int modelWidth, int modelHeight, const Rect& rect, Tensor& src) {
    if (frame.format() != PixelFormat::bgra || !frame.data() || rect.width < 1 || rect.height < 1 ||
        rect.x < 0 || rect.y < 0 || rect.x + rect.width > modelWidth || rect.y + rect.height > modelHeight) {
        return false;
    }
    // The picture at its model size: the frame itself when it fits as it is, else a scaled
    // copy from the pool of that size.
    const uint8_t* pixels = frame.data();
    size_t stride = frame.bytesPerRow();
    PixelBufferRef scaled;
    if (frame.width() != rect.width || frame.height() != rect.height) {
        auto& pool = m_pools[{rect.width, rect.height}];
        if (!pool) pool = std::make_unique<PixelBufferPool>(rect.width, rect.height, PixelFormat::bgra, inputPoolCount);
        scaled = pool->acquire();
        if (!scaled) return false;
        try {
            const cv::Mat source(frame.height(), frame.width(), CV_8UC4, const_cast<uint8_t*>(frame.data()),
                                 frame.bytesPerRow());
            cv::Mat target(rect.height, rect.width, CV_8UC4, scaled->data(), scaled->bytesPerRow());
            cv::resize(source, target, target.size(), 0, 0, cv::INTER_LINEAR);
            // OpenCV reallocates a destination whose size or type does not match; the result would
            // then lie outside the pool buffer that is read below.
            if (target.data != scaled->data()) return false;
        } catch (const cv::Exception&) {
            return false;
        }
        pixels = scaled->data();
        stride = scaled->bytesPerRow();
    }
    // Must run before the level table is picked and the bands start, because it may rewrite the
    // table they read.
    updateExposure(pixels, stride, rect.width, rect.height);

    const size_t plane = size_t(modelWidth) * size_t(modelHeight);
    src.shape = {1, 3, modelHeight, modelWidth};
    // The tensor may still hold the previous frame's values, so the loop below has to write every
    // element, bars included.
    src.values.resize(3 * plane);
    float* red = src.values.data();
    float* green = red + plane;
    float* blue = green + plane;
    const float* levels = m_correcting ? m_levels.data() : m_plain.data();
    // Each band writes only its own rows of the three planes and just reads the shared table, so
    // no locking is needed.
    forEachBand(modelHeight, letterboxBands, [&](int first, int end) {
        for (int y = first; y < end; ++y) {
            const size_t at = size_t(y) * size_t(modelWidth);
            const int row = y - rect.y;
            if (row < 0 || row >= rect.height) {
                for (float* p : {red, green, blue}) std::fill_n(p + at, modelWidth, 0.0f);
                continue;
            }
            const size_t left = at + size_t(rect.x);
            const size_t right = left + size_t(rect.width);
            for (float* p : {red, green, blue}) {
                std::fill(p + at, p + left, 0.0f);
                std::fill(p + right, p + at + size_t(modelWidth), 0.0f);
            }
            const uint8_t* pixel = pixels + size_t(row) * stride;
            float* r = red + left;
            float* g = green + left;
            float* b = blue + left;
            for (int x = 0; x < rect.width; ++x, pixel += 4) {
                // Pixels are stored blue, green, red, alpha, while the planes run red, green,
                // blue; alpha is dropped.
                b[x] = levels[pixel[0]];
                g[x] = levels[pixel[1]];
                r[x] = levels[pixel[2]];
            }
        }
    });
    return true;
}

bool RVMLetterbox::cutMatte(const Tensor& pha, int modelWidth, int modelHeight, const Rect& rect, PixelBuffer& mask) {
    // Checked before any access, since the row pointers below are computed from the model size
    // alone.
    const bool shaped = pha.shape.size() == 4 && pha.shape[0] == 1 && pha.shape[1] == 1 &&
                        pha.shape[2] == modelHeight && pha.shape[3] == modelWidth && pha.isConsistent();
    if (!shaped || mask.format() != PixelFormat::oneComponent8 || rect.width < 1 || rect.height < 1 ||
        rect.x < 0 || rect.y < 0 || rect.x + rect.width > modelWidth || rect.y + rect.height > modelHeight) {
        return false;
    }
    const int mw = mask.width();
    const int mh = mask.height();
    const bool same = mw == rect.width && mh == rect.height;
    forEachBand(mh, letterboxBands, [&](int first, int end) {
        for (int y = first; y < end; ++y) {
            // Picks the source row by integer division, which stays below rect.height because y <
            // mh: with 1080 rows cut into 540, row 539 reads 1078. The 64-bit product cannot
            // overflow.
            const int sy = rect.y + (same ? y : int(int64_t(y) * rect.height / mh));
            const float* source = pha.values.data() + size_t(sy) * size_t(modelWidth) + size_t(rect.x);
            uint8_t* out = mask.row(y);
            if (same) {
                for (int x = 0; x < mw; ++x) out[x] = maskByte(source[x]);
            } else {
                for (int x = 0; x < mw; ++x) out[x] = maskByte(source[int64_t(x) * rect.width / mw]);
            }
        }
    });
    return true;
}

}  // namespace veltrin
