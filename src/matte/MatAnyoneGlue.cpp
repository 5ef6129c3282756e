#include "matte/MatAnyoneGlue.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/Parallel.h"
#include "matte/MaskOps.h"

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

}  // namespace

std::optional<MatAnyoneCoreML::Tensor> MatAnyoneGlue::tensor(const PixelBuffer& frame) {
    if (frame.format() != PixelFormat::bgra || !frame.data() || frame.width() <= 0 || frame.height() <= 0) {
        return std::nullopt;
    }
    if (!m_small) m_small = PixelBuffer::create(m_width, m_height, PixelFormat::bgra);
    if (!m_small) return std::nullopt;
    try {
        const cv::Mat source(frame.height(), frame.width(), CV_8UC4, const_cast<uint8_t*>(frame.data()),
                             frame.bytesPerRow());
        cv::Mat target(m_height, m_width, CV_8UC4, m_small->data(), m_small->bytesPerRow());
        cv::resize(source, target, target.size(), 0, 0, cv::INTER_LINEAR);  // aspect not kept
        if (target.data != m_small->data()) return std::nullopt;
    } catch (const cv::Exception&) {
        return std::nullopt;
    }
    const size_t plane = size_t(m_width) * size_t(m_height);
    MatAnyoneCoreML::Tensor t{std::vector<float>(3 * plane), {1, 3, m_height, m_width}};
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
    return t;
}

std::optional<std::vector<float>> MatAnyoneGlue::personMask(const MatteResult& rvm) const {
    const PixelBufferRef& mask = rvm.mask;
    if (!isByteMask(mask.get())) return std::nullopt;
    std::vector<uint8_t> alpha(size_t(m_width) * size_t(m_height));
    if (!MaskOps::scalePlane(mask->data(), mask->bytesPerRow(), mask->width(), mask->height(), alpha.data(),
                             size_t(m_width), m_width, m_height)) {
        return std::nullopt;
    }
    std::vector<float> person(alpha.size(), 0.0f);
    const PixelBufferRef& guide = rvm.guide;
    const bool guided = isGuide(guide);
    for (int y = 0; y < m_height; ++y) {
        const uint8_t* cells =
            guided ? guide->row(std::min(guide->height() * y / m_height, guide->height() - 1)) : nullptr;
        for (int x = 0; x < m_width; ++x) {
            const size_t at = size_t(y) * size_t(m_width) + size_t(x);
            bool isPerson = alpha[at] >= personAlpha;
            if (guided) {
                const uint8_t* cell = cells + 2 * size_t(std::min(guide->width() * x / m_width, guide->width() - 1));
                isPerson = cell[0] >= personKeep && (isPerson || cell[1] >= personSolid);
            }
            person[at] = isPerson ? 1.0f : 0.0f;
        }
    }
    return person;
}

bool MatAnyoneGlue::combineInto(std::span<const float> alpha, const MatteResult& rvm, PixelBuffer& mask) {
    if (!isByteMask(rvm.mask.get()) || !isByteMask(&mask) || alpha.size() != size_t(m_width) * size_t(m_height)) {
        return false;
    }
    m_bytes.resize(alpha.size());
    alphaToBytes(alpha, m_bytes.data());
    if (!MaskOps::scalePlane(m_bytes.data(), size_t(m_width), m_width, m_height, mask.data(), mask.bytesPerRow(),
                             mask.width(), mask.height())) {
        return false;
    }
    if (isGuide(rvm.guide)) raiseWhereKept(mask, *rvm.mask, *rvm.guide);
    return true;
}

void MatAnyoneGlue::alphaToBytes(std::span<const float> alpha, uint8_t* bytes) {
    for (size_t i = 0; i < alpha.size(); ++i) {
        const float value = std::isfinite(alpha[i]) ? alpha[i] * 255.0f + 0.5f : 0.0f;
        bytes[i] = uint8_t(std::clamp(value, 0.0f, 255.0f));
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
            for (int x = 0; x < width; ++x) {
                if (cells[2 * size_t(std::min(x / guideCell, guide.width() - 1))] >= guideKeep) {
                    ours[x] = std::max(ours[x], theirs[x]);
                }
            }
        }
    });
}

}  // namespace veltrin
