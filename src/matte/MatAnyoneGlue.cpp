#include "matte/MatAnyoneGlue.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/Parallel.h"

namespace veltrin {

namespace {

constexpr int maxBands = 12;
constexpr int minGroups = 4;  // fewer whole row groups than this would leave threads idle
constexpr int guideCell = 4;
constexpr uint8_t guideKeep = 128;
constexpr uint8_t personKeep = 64;
constexpr uint8_t personSolid = 128;
constexpr uint8_t personAlpha = 128;

// Two rows are blended in 16-bit lanes, with weights in 1/256.
constexpr int rowWeightBits = 8;
constexpr uint16_t rowWeightOne = 1 << rowWeightBits;
constexpr uint16_t rowHalf = 1 << (rowWeightBits - 1);

/// 8-bit pixels scaled bilinearly from one size to another.
bool scaleRows(const uint8_t* source, size_t sourceStride, int sourceWidth, int sourceHeight, uint8_t* target,
               size_t targetStride, int width, int height, int type) {
    try {
        const cv::Mat from(sourceHeight, sourceWidth, type, const_cast<uint8_t*>(source), sourceStride);
        cv::Mat to(height, width, type, target, targetStride);
        cv::resize(from, to, to.size(), 0, 0, cv::INTER_LINEAR);
        return to.data == target;
    } catch (const cv::Exception&) {
        return false;
    }
}

/// BGRA pixels spread into R, G, B planes of 0 … 1.
void toPlanes(const uint8_t* pixels, size_t count, float* red, float* green, float* blue) {
    constexpr float scale = 1.0f / 255.0f;
    for (size_t i = 0; i < count; ++i) {
        red[i] = float(pixels[4 * i + 2]) * scale;
        green[i] = float(pixels[4 * i + 1]) * scale;
        blue[i] = float(pixels[4 * i]) * scale;
    }
}

/// The source sample nearest position `at` of `count` when `sourceCount` span the same extent.
int nearestSample(int at, int count, int sourceCount) {
    return int(std::min<int64_t>(int64_t(sourceCount) * at / count, sourceCount - 1));
}

bool isGuide(const PixelBufferRef& guide) {
    return guide && guide->format() == PixelFormat::twoComponent8 && guide->width() > 0 && guide->height() > 0 &&
           guide->data();
}

bool isByteMask(const PixelBuffer* mask) {
    return mask && mask->format() == PixelFormat::oneComponent8 && mask->data() && mask->width() > 0 &&
           mask->height() > 0;
}

/// One row blended from two: `belowWeight` of `bottom` in 1/256 (16-bit lanes).
void blendRows(const uint8_t* top, const uint8_t* bottom, int belowWeight, uint8_t* into, size_t count) {
    const uint16_t below = uint16_t(belowWeight);
    const uint16_t above = uint16_t(rowWeightOne - belowWeight);
    for (size_t x = 0; x < count; ++x) {
        const uint16_t blended = uint16_t(top[x] * above) + uint16_t(bottom[x] * below) + rowHalf;
        into[x] = uint8_t(blended >> rowWeightBits);
    }
}

/// Raises one mask row to RVM's row wherever its guide cell keeps, in runs of kept cells;
/// the guide's last cell covers whatever the row has left.
void raiseRow(uint8_t* ours, const uint8_t* theirs, const uint8_t* cells, int cellCount, int width) {
    const int last = cellCount - 1;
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

}  // namespace

const std::vector<MatAnyoneGlue::LinearAxis::Tap>& MatAnyoneGlue::LinearAxis::taps(int source, int target) {
    if (source == m_source && m_taps.size() == size_t(target)) return m_taps;
    m_source = source;
    m_taps.resize(size_t(target));
    const double scale = double(source) / double(target);
    for (int t = 0; t < target; ++t) {
        const double at = (t + 0.5) * scale - 0.5;
        int first = int(std::floor(at));
        double fraction = at - first;
        if (first < 0) first = 0, fraction = 0;
        if (first >= source - 1) first = source - 1, fraction = 0;
        m_taps[size_t(t)] = {first, std::min(first + 1, source - 1), int(std::lround(fraction * rowWeightOne))};
    }
    return m_taps;
}

const MatAnyoneCoreML::Tensor* MatAnyoneGlue::tensor(const PixelBuffer& frame) {
    if (frame.format() != PixelFormat::bgra || !frame.data() || frame.width() <= 0 || frame.height() <= 0 ||
        m_width <= 0 || m_height <= 0) {
        return nullptr;
    }
    const size_t plane = size_t(m_width) * size_t(m_height);
    MatAnyoneCoreML::Tensor& t = m_tensor;
    t.shape = {1, 3, m_height, m_width};
    t.data.resize(3 * plane);
    const size_t smallRow = 4 * size_t(m_width);
    m_small.resize(size_t(m_height) * smallRow);
    auto planesOf = [&](int firstRow, int endRow) {
        const size_t first = size_t(firstRow) * size_t(m_width);
        toPlanes(m_small.data() + size_t(firstRow) * smallRow, size_t(endRow - firstRow) * size_t(m_width),
                 t.data.data() + first, t.data.data() + plane + first, t.data.data() + 2 * plane + first);
    };
    std::atomic<bool> scaled = true;
    // Scaling down, the frame's rows and the working rows fall into groups that map onto
    // each other whole (1080 rows onto 512 in 8 groups of 135 onto 64): OpenCV scales a
    // band of groups on its own exactly as it would the whole frame.
    const int groups = std::gcd(frame.height(), m_height);
    if (frame.height() >= m_height && groups >= minGroups) {
        const int sourceRows = frame.height() / groups;
        const int targetRows = m_height / groups;
        forEachBand(groups, maxBands, [&](int firstGroup, int endGroup) {
            const int firstRow = firstGroup * targetRows;
            const int endRow = endGroup * targetRows;
            if (!scaleRows(frame.row(firstGroup * sourceRows), frame.bytesPerRow(), frame.width(),
                           (endGroup - firstGroup) * sourceRows, m_small.data() + size_t(firstRow) * smallRow,
                           smallRow, m_width, endRow - firstRow, CV_8UC4)) {
                scaled = false;
                return;
            }
            planesOf(firstRow, endRow);
        });
        return scaled ? &t : nullptr;
    }
    // Otherwise each band narrows the frame rows its working rows need (across only, so that
    // any band of rows gets what the whole frame would), then blends each working row from
    // its two narrowed rows. Band k keeps its narrowed rows 2·k rows further on, so that the
    // rows two neighbouring bands both need are never written by both.
    const auto& rows = m_frameRows.taps(frame.height(), m_height);
    const int bands = bandCount(m_height, maxBands);
    m_narrow.resize((size_t(frame.height()) + 2 * size_t(bands)) * smallRow);
    forEachIndexedBand(m_height, maxBands, [&](int band, int firstRow, int endRow) {
        const int firstSource = rows[size_t(firstRow)].first;
        const int sourceCount = rows[size_t(endRow - 1)].second - firstSource + 1;
        uint8_t* narrow = m_narrow.data() + (size_t(firstSource) + 2 * size_t(band)) * smallRow;
        if (!scaleRows(frame.row(firstSource), frame.bytesPerRow(), frame.width(), sourceCount, narrow, smallRow,
                       m_width, sourceCount, CV_8UC4)) {
            scaled = false;
            return;
        }
        for (int y = firstRow; y < endRow; ++y) {
            const auto& row = rows[size_t(y)];
            blendRows(narrow + size_t(row.first - firstSource) * smallRow,
                      narrow + size_t(row.second - firstSource) * smallRow, row.weight,
                      m_small.data() + size_t(y) * smallRow, smallRow);
        }
        planesOf(firstRow, endRow);
    });
    return scaled ? &t : nullptr;
}

const std::vector<float>* MatAnyoneGlue::personMask(const MatteResult& rvm) {
    const PixelBufferRef& mask = rvm.mask;
    if (!isByteMask(mask.get()) || m_width <= 0 || m_height <= 0) return nullptr;
    m_person.resize(size_t(m_width) * size_t(m_height));
    // Thresholded at 128 right away: the nearest mask sample is all a position needs.
    if (m_alphaColumns.size() != size_t(m_width) || m_alphaWidth != mask->width()) {
        m_alphaWidth = mask->width();
        m_alphaColumns.resize(size_t(m_width));
        for (int x = 0; x < m_width; ++x) {
            m_alphaColumns[size_t(x)] = nearestSample(x, m_width, m_alphaWidth);
        }
    }
    const PixelBufferRef& guide = rvm.guide;
    const bool guided = isGuide(guide);
    if (guided && (m_cellColumns.size() != size_t(m_width) || m_guideWidth != guide->width())) {
        m_guideWidth = guide->width();
        m_cellColumns.resize(size_t(m_width));
        for (int x = 0; x < m_width; ++x) {
            m_cellColumns[size_t(x)] = 2 * nearestSample(x, m_width, m_guideWidth);
        }
    }
    forEachBand(m_height, maxBands, [&](int firstRow, int endRow) {
        for (int y = firstRow; y < endRow; ++y) {
            const uint8_t* alpha = mask->row(nearestSample(y, m_height, mask->height()));
            float* person = m_person.data() + size_t(y) * size_t(m_width);
            if (!guided) {
                for (int x = 0; x < m_width; ++x) person[x] = alpha[m_alphaColumns[size_t(x)]] >= personAlpha ? 1.0f : 0.0f;
                continue;
            }
            const uint8_t* cells = guide->row(nearestSample(y, m_height, guide->height()));
            for (int x = 0; x < m_width; ++x) {
                const uint8_t* cell = cells + m_cellColumns[size_t(x)];
                const int seen = int(alpha[m_alphaColumns[size_t(x)]] >= personAlpha) | int(cell[1] >= personSolid);
                person[x] = float(int(cell[0] >= personKeep) & seen);
            }
        }
    });
    return &m_person;
}

bool MatAnyoneGlue::combineInto(std::span<const float> alpha, const MatteResult& rvm, PixelBuffer& mask) {
    if (!isByteMask(rvm.mask.get()) || !isByteMask(&mask) || m_width <= 0 || m_height <= 0 ||
        alpha.size() != size_t(m_width) * size_t(m_height)) {
        return false;
    }
    const auto& rows = m_maskRows.taps(m_height, mask.height());
    const size_t wide = size_t(mask.width());
    const int bands = bandCount(mask.height(), maxBands);
    m_bytes.resize((size_t(m_height) + 2 * size_t(bands)) * size_t(m_width));
    m_wideRows.resize((size_t(m_height) + 2 * size_t(bands)) * wide);
    const PixelBuffer& theirs = *rvm.mask;
    const PixelBuffer* guide = isGuide(rvm.guide) ? rvm.guide.get() : nullptr;
    const int raisedWidth = std::min(mask.width(), theirs.width());
    const int raisedHeight = std::min(mask.height(), theirs.height());
    // Linear: the solver that follows smooths far more than a finer kernel would. Each band
    // turns the working rows its mask rows need to bytes and widens them, then blends each
    // mask row from two widened rows and raises it by RVM while it is in cache. Band k keeps
    // its working rows 2·k rows further on (as the tensor's bands do).
    std::atomic<bool> widened = true;
    forEachIndexedBand(mask.height(), maxBands, [&](int band, int firstRow, int endRow) {
        const int firstSource = rows[size_t(firstRow)].first;
        const int sourceCount = rows[size_t(endRow - 1)].second - firstSource + 1;
        const size_t at = size_t(firstSource) + 2 * size_t(band);
        uint8_t* bytes = m_bytes.data() + at * size_t(m_width);
        uint8_t* widenedRows = m_wideRows.data() + at * wide;
        alphaToBytes(alpha.subspan(size_t(firstSource) * size_t(m_width), size_t(sourceCount) * size_t(m_width)),
                     bytes);
        if (!scaleRows(bytes, size_t(m_width), m_width, sourceCount, widenedRows, wide, int(wide), sourceCount,
                       CV_8UC1)) {
            widened = false;
            return;
        }
        for (int y = firstRow; y < endRow; ++y) {
            const auto& row = rows[size_t(y)];
            uint8_t* ours = mask.row(y);
            blendRows(widenedRows + size_t(row.first - firstSource) * wide,
                      widenedRows + size_t(row.second - firstSource) * wide, row.weight, ours, wide);
            if (guide && y < raisedHeight) {
                raiseRow(ours, theirs.row(y), guide->row(std::min(y / guideCell, guide->height() - 1)),
                         guide->width(), raisedWidth);
            }
        }
    });
    return widened;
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
            raiseRow(mask.row(y), rvmMask.row(y), guide.row(std::min(y / guideCell, guide.height() - 1)),
                     guide.width(), width);
        }
    });
}

}  // namespace veltrin
