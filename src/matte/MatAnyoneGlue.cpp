#include "matte/MatAnyoneGlue.h"

#include <algorithm>

#include "base/Parallel.h"

namespace veltrin {

namespace {

constexpr int maxBands = 12;
constexpr int guideCell = 4;
// Read past the last level by the kernel that widens a row of them.
constexpr size_t levelsSlack = 8;

bool isGuide(const PixelBufferRef& guide) {
    return guide && guide->format() == PixelFormat::twoComponent8 && guide->width() > 0 && guide->height() > 0 &&
           guide->data();
}

bool isByteMask(const PixelBuffer* mask) {
    return mask && mask->format() == PixelFormat::oneComponent8 && mask->data() && mask->width() > 0 &&
           mask->height() > 0;
}

}  // namespace

const MatAnyoneCoreML::Tensor* MatAnyoneGlue::tensor(const PixelBuffer& frame) {
    if (frame.format() != PixelFormat::bgra || !frame.data() || frame.width() <= 0 || frame.height() <= 0 ||
        m_width <= 0 || m_height <= 0) {
        return nullptr;
    }
    const size_t plane = size_t(m_width) * size_t(m_height);
    MatAnyoneCoreML::Tensor& t = m_tensor;
    t.shape = {1, 3, m_height, m_width};
    t.data.resize(3 * plane);
    m_frameColumns.build(frame.width(), m_width);
    m_frameRows.build(frame.height(), m_height);
    const glue::Axis& rows = m_frameRows;
    forEachBand(m_height, maxBands, [&](int firstRow, int endRow) {
        for (int y = firstRow; y < endRow; ++y) {
            float* red = t.data.data() + size_t(y) * size_t(m_width);
            glue::tensorRow(frame.row(rows.first[size_t(y)]), frame.row(rows.second[size_t(y)]), rows.near[size_t(y)],
                            rows.far[size_t(y)], m_frameColumns, red, red + plane, red + 2 * plane, m_lanes);
        }
    });
    return &t;
}

const std::vector<float>* MatAnyoneGlue::personMask(const MatteResult& rvm) {
    const PixelBufferRef& mask = rvm.mask;
    if (!isByteMask(mask.get()) || m_width <= 0 || m_height <= 0) return nullptr;
    m_person.resize(size_t(m_width) * size_t(m_height));
    // Thresholded at 128 right away: the nearest mask sample is all a position needs.
    m_alphaColumns.build(mask->width(), m_width, 1);
    const PixelBufferRef& guide = rvm.guide;
    const bool guided = isGuide(guide);
    if (guided) m_cellColumns.build(guide->width(), m_width, 2);
    forEachBand(m_height, maxBands, [&](int firstRow, int endRow) {
        for (int y = firstRow; y < endRow; ++y) {
            const uint8_t* cells = guided ? guide->row(glue::nearestSample(y, m_height, guide->height())) : nullptr;
            glue::personRow(mask->row(glue::nearestSample(y, m_height, mask->height())), cells, m_alphaColumns,
                            m_cellColumns, m_person.data() + size_t(y) * size_t(m_width), m_lanes);
        }
    });
    return &m_person;
}

bool MatAnyoneGlue::combineInto(std::span<const float> alpha, const MatteResult& rvm, PixelBuffer& mask) {
    if (!isByteMask(rvm.mask.get()) || !isByteMask(&mask) || m_width <= 0 || m_height <= 0 ||
        alpha.size() != size_t(m_width) * size_t(m_height)) {
        return false;
    }
    m_maskColumns.build(m_width, mask.width());
    m_maskRows.build(m_height, mask.height());
    const glue::Axis& rows = m_maskRows;
    const size_t levelsStride = size_t(m_width) + levelsSlack;
    m_levels.resize(size_t(bandCount(mask.height(), maxBands)) * levelsStride);
    const PixelBuffer& theirs = *rvm.mask;
    const PixelBuffer* guide = isGuide(rvm.guide) ? rvm.guide.get() : nullptr;
    const int raisedWidth = std::min(mask.width(), theirs.width());
    const int raisedHeight = std::min(mask.height(), theirs.height());
    // Linear: the solver that follows smooths far more than a finer kernel would. Each mask
    // row is blended from two working rows at the working width, widened, and raised by RVM
    // while it is in cache.
    forEachIndexedBand(mask.height(), maxBands, [&](int band, int firstRow, int endRow) {
        float* levels = m_levels.data() + size_t(band) * levelsStride;
        for (int y = firstRow; y < endRow; ++y) {
            glue::levelsRow(alpha.data() + size_t(rows.first[size_t(y)]) * size_t(m_width),
                            alpha.data() + size_t(rows.second[size_t(y)]) * size_t(m_width), rows.near[size_t(y)],
                            rows.far[size_t(y)], levels, m_width, m_lanes);
            uint8_t* ours = mask.row(y);
            glue::widenRow(levels, m_maskColumns, ours, m_lanes);
            if (guide && y < raisedHeight) {
                glue::raiseRow(ours, theirs.row(y), guide->row(std::min(y / guideCell, guide->height() - 1)),
                               guide->width(), raisedWidth, m_lanes);
            }
        }
    });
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
    if (guide.width() <= 0 || guide.height() <= 0) return;
    forEachBand(height, maxBands, [&](int first, int end) {
        for (int y = first; y < end; ++y) {
            glue::raiseRow(mask.row(y), rvmMask.row(y), guide.row(std::min(y / guideCell, guide.height() - 1)),
                           guide.width(), width, glue::widestLanes());
        }
    });
}

}  // namespace veltrin
