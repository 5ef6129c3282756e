#include "matte/MatAnyoneGlue.h"

#include <algorithm>
#include <functional>

#include <opencv2/core.hpp>

namespace veltrin {

namespace {

constexpr int maxStripes = 12;
constexpr int guideCell = 4;
// Read past the last level by the kernel that widens a row of them.
constexpr size_t levelsSlack = 8;

bool isGuide(const PixelBufferRef& guide) {
    return guide && guide->format() == PixelFormat::twoComponent8 && guide->width() > 0 && guide->height() > 0 &&
           guide->data();
}

bool isGuideByteMask(const PixelBuffer* mask) {
    return mask && mask->format() == PixelFormat::oneComponent8 && mask->data() && mask->width() > 0 &&
           mask->height() > 0;
}

int stripeCount(int rows) { return std::clamp(rows, 1, maxStripes); }

// OpenCV's loop, not the process's own: these passes are short and mostly bound by memory,
// and the process's loop gives a pass only as many threads as its measured cost pays for
// (one or two on a busy machine, while the frame is still to be read), whereas OpenCV's
// shares the workers the models run on among every caller. On the 1080p benchmark the glue
// ran in half the time and took less CPU in all.
/// Calls body(stripe, firstRow, endRow) for stripeCount(rows) stripes of rows, in parallel;
/// false when OpenCV's loop failed.
bool forEachStripe(int rows, const std::function<void(int, int, int)>& body) {
    const int stripes = stripeCount(rows);
    try {
        cv::parallel_for_(
            cv::Range(0, stripes),
            [&](const cv::Range& range) {
                for (int stripe = range.start; stripe < range.end; ++stripe) {
                    const int first = int(int64_t(rows) * stripe / stripes);
                    const int end = int(int64_t(rows) * (stripe + 1) / stripes);
                    if (end > first) body(stripe, first, end);
                }
            },
            stripes);
        return true;
    } catch (const cv::Exception&) {
        return false;
    }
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
    const bool scaled = forEachStripe(m_height, [&](int, int firstRow, int endRow) {
        for (int y = firstRow; y < endRow; ++y) {
            float* red = t.data.data() + size_t(y) * size_t(m_width);
            glue::tensorRow(frame.row(rows.first[size_t(y)]), frame.row(rows.second[size_t(y)]), rows.near[size_t(y)],
                            rows.far[size_t(y)], m_frameColumns, red, red + plane, red + 2 * plane, m_lanes);
        }
    });
    return scaled ? &t : nullptr;
}

const std::vector<float>* MatAnyoneGlue::personMask(const MatteResult& rvm) {
    const PixelBufferRef& mask = rvm.mask;
    if (!isGuideByteMask(mask.get()) || m_width <= 0 || m_height <= 0) return nullptr;
    m_person.resize(size_t(m_width) * size_t(m_height));
    // Thresholded at 128 right away: the nearest mask sample is all a position needs.
    m_alphaColumns.build(mask->width(), m_width, 1);
    const PixelBufferRef& guide = rvm.guide;
    const bool guided = isGuide(guide);
    if (guided) m_cellColumns.build(guide->width(), m_width, 2);
    const bool picked = forEachStripe(m_height, [&](int, int firstRow, int endRow) {
        for (int y = firstRow; y < endRow; ++y) {
            const uint8_t* cells = guided ? guide->row(glue::nearestSample(y, m_height, guide->height())) : nullptr;
            glue::personRow(mask->row(glue::nearestSample(y, m_height, mask->height())), cells, m_alphaColumns,
                            m_cellColumns, m_person.data() + size_t(y) * size_t(m_width), m_lanes);
        }
    });
    return picked ? &m_person : nullptr;
}

bool MatAnyoneGlue::combineInto(std::span<const float> alpha, const MatteResult& rvm, PixelBuffer& mask) {
    if (!isGuideByteMask(rvm.mask.get()) || !isGuideByteMask(&mask) || m_width <= 0 || m_height <= 0 ||
        alpha.size() != size_t(m_width) * size_t(m_height)) {
        return false;
    }
    m_maskColumns.build(m_width, mask.width());
    m_maskRows.build(m_height, mask.height());
    const glue::Axis& rows = m_maskRows;
    const size_t levelsStride = size_t(m_width) + levelsSlack;
    m_levels.resize(size_t(stripeCount(mask.height())) * levelsStride);
    const PixelBuffer& theirs = *rvm.mask;
    const PixelBuffer* guide = isGuide(rvm.guide) ? rvm.guide.get() : nullptr;
    const int raisedWidth = std::min(mask.width(), theirs.width());
    const int raisedHeight = std::min(mask.height(), theirs.height());
    // Linear: the solver that follows smooths far more than a finer kernel would. Each mask
    // row is blended from two working rows at the working width (into its stripe's row of
    // levels), widened, and raised by RVM while it is in cache.
    return forEachStripe(mask.height(), [&](int stripe, int firstRow, int endRow) {
        float* levels = m_levels.data() + size_t(stripe) * levelsStride;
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
    forEachStripe(height, [&](int, int first, int end) {
        for (int y = first; y < end; ++y) {
            glue::raiseRow(mask.row(y), rvmMask.row(y), guide.row(std::min(y / guideCell, guide.height() - 1)),
                           guide.width(), width, glue::widestLanes());
        }
    });
}

}  // namespace veltrin
