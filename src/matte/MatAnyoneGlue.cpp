#include "matte/MatAnyoneGlue.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/Parallel.h"

namespace veltrin {

namespace {

constexpr int maxBands = 12;
constexpr int guideCell = 4;
constexpr uint8_t guideKeep = 128;
constexpr uint8_t personKeep = 64;
constexpr uint8_t personSolid = 128;
constexpr uint8_t personAlpha = 128;

bool isGuide(const PixelBufferRef& guide) {
    return guide && guide->format() == PixelFormat::twoComponent8 && guide->width() > 0 && guide->height() > 0;
}

bool isByteMask(const PixelBuffer* mask) {
    return mask && mask->format() == PixelFormat::oneComponent8 && mask->data();
}

/// One 8-bit plane resampled into another of any size.
bool scalePlane(const uint8_t* source, size_t sourceStride, int sourceWidth, int sourceHeight, uint8_t* target,
                size_t targetStride, int width, int height, int interpolation) {
    try {
        const cv::Mat from(sourceHeight, sourceWidth, CV_8UC1, const_cast<uint8_t*>(source), sourceStride);
        cv::Mat to(height, width, CV_8UC1, target, targetStride);
        cv::resize(from, to, to.size(), 0, 0, interpolation);
        return to.data == target;
    } catch (const cv::Exception&) {
        return false;
    }
}

}  // namespace

const MatAnyoneCoreML::Tensor* MatAnyoneGlue::tensor(const PixelBuffer& frame) {
    if (frame.format() != PixelFormat::bgra || !frame.data() || frame.width() <= 0 || frame.height() <= 0) {
        return nullptr;
    }
    if (!m_small) m_small = PixelBuffer::create(m_width, m_height, PixelFormat::bgra);
    if (!m_small) return nullptr;
    try {
        const cv::Mat source(frame.height(), frame.width(), CV_8UC4, const_cast<uint8_t*>(frame.data()),
                             frame.bytesPerRow());
        cv::Mat target(m_height, m_width, CV_8UC4, m_small->data(), m_small->bytesPerRow());
        cv::resize(source, target, target.size(), 0, 0, cv::INTER_LINEAR);  // aspect not kept
        if (target.data != m_small->data()) return nullptr;
    } catch (const cv::Exception&) {
        return nullptr;
    }
    const size_t plane = size_t(m_width) * size_t(m_height);
    MatAnyoneCoreML::Tensor& t = m_tensor;
    t.shape = {1, 3, m_height, m_width};
    t.data.resize(3 * plane);
    constexpr float scale = 1.0f / 255.0f;
    for (int y = 0; y < m_height; ++y) {
        const uint8_t* pixel = m_small->row(y);
        float* red = t.data.data() + size_t(y) * size_t(m_width);
        float* green = red + plane;
        float* blue = green + plane;
        for (int x = 0; x < m_width; ++x, pixel += 4) {
            red[x] = pixel[2] * scale;
            green[x] = pixel[1] * scale;
            blue[x] = pixel[0] * scale;
        }
    }
    return &t;
}

const std::vector<float>* MatAnyoneGlue::personMask(const MatteResult& rvm) {
    const PixelBufferRef& mask = rvm.mask;
    if (!isByteMask(mask.get())) return nullptr;
    const size_t count = size_t(m_width) * size_t(m_height);
    m_alpha.resize(count);
    // Thresholded at 128 right after: the nearest sample is all the mask needs.
    if (!scalePlane(mask->data(), mask->bytesPerRow(), mask->width(), mask->height(), m_alpha.data(),
                    size_t(m_width), m_width, m_height, cv::INTER_NEAREST)) {
        return nullptr;
    }
    m_person.resize(count);
    const PixelBufferRef& guide = rvm.guide;
    if (!isGuide(guide)) {
        for (size_t i = 0; i < count; ++i) m_person[i] = m_alpha[i] >= personAlpha ? 1.0f : 0.0f;
        return &m_person;
    }
    if (m_cellColumns.size() != size_t(m_width) || m_guideWidth != guide->width()) {
        m_guideWidth = guide->width();
        m_cellColumns.resize(size_t(m_width));
        for (int x = 0; x < m_width; ++x) m_cellColumns[size_t(x)] = 2 * std::min(m_guideWidth * x / m_width, m_guideWidth - 1);
    }
    for (int y = 0; y < m_height; ++y) {
        const uint8_t* cells = guide->row(std::min(guide->height() * y / m_height, guide->height() - 1));
        const uint8_t* alpha = m_alpha.data() + size_t(y) * size_t(m_width);
        float* person = m_person.data() + size_t(y) * size_t(m_width);
        for (int x = 0; x < m_width; ++x) {
            const uint8_t* cell = cells + m_cellColumns[size_t(x)];
            person[x] = cell[0] >= personKeep && (alpha[x] >= personAlpha || cell[1] >= personSolid) ? 1.0f : 0.0f;
        }
    }
    return &m_person;
}

bool MatAnyoneGlue::combineInto(std::span<const float> alpha, const MatteResult& rvm, PixelBuffer& mask) {
    if (!isByteMask(rvm.mask.get()) || !isByteMask(&mask) || alpha.size() != size_t(m_width) * size_t(m_height)) {
        return false;
    }
    m_bytes.resize(alpha.size());
    alphaToBytes(alpha, m_bytes.data());
    // Linear: the solver that follows smooths far more than a finer kernel would.
    if (!scalePlane(m_bytes.data(), size_t(m_width), m_width, m_height, mask.data(), mask.bytesPerRow(),
                    mask.width(), mask.height(), cv::INTER_LINEAR)) {
        return false;
    }
    if (isGuide(rvm.guide)) raiseWhereKept(mask, *rvm.mask, *rvm.guide);
    return true;
}

void MatAnyoneGlue::alphaToBytes(std::span<const float> alpha, uint8_t* bytes) {
    for (size_t i = 0; i < alpha.size(); ++i) {
        float value = alpha[i] * 255.0f + 0.5f;
        value = value > 0.0f ? value : 0.0f;  // NaN fails the comparison: background
        value = value < 255.0f ? value : 255.0f;
        bytes[i] = uint8_t(int(value));
    }
}

void MatAnyoneGlue::raiseWhereKept(PixelBuffer& mask, const PixelBuffer& rvmMask, const PixelBuffer& guide) {
    const int width = std::min(mask.width(), rvmMask.width());
    const int height = std::min(mask.height(), rvmMask.height());
    forEachBand(height, maxBands, [&](int first, int end) {
        for (int y = first; y < end; ++y) {
            const uint8_t* cells = guide.row(std::min(y / guideCell, guide.height() - 1));
            const uint8_t* theirs = rvmMask.row(y);
            uint8_t* ours = mask.row(y);
            // Runs of kept cells, each raised in one pass; the last cell of the guide covers
            // whatever the row has left.
            const int last = guide.width() - 1;
            for (int cell = 0; cell <= last && cell * guideCell < width;) {
                if (cells[2 * size_t(cell)] < guideKeep) {
                    ++cell;
                    continue;
                }
                int end = cell + 1;
                while (end <= last && cells[2 * size_t(end)] >= guideKeep) ++end;
                const int x0 = cell * guideCell;
                const int x1 = end > last ? width : std::min(end * guideCell, width);
                for (int x = x0; x < x1; ++x) ours[x] = std::max(ours[x], theirs[x]);
                cell = end;
            }
        }
    });
}

}  // namespace veltrin
