#include "matte/SegmentationViews.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "base/Parallel.h"

namespace veltrin {

namespace {

/// The share of column (or row) i of `count` along `length`, widened to `overlap` times the
/// mean share, centred on the share and kept inside the picture: { start, extent }.
std::pair<int, int> axisSpan(int i, int count, int length) {
    if (count <= 1) return {0, length};
    const int shareBegin = int(int64_t(i) * length / count);
    const int shareEnd = int(int64_t(i + 1) * length / count);
    int extent = int(std::ceil(ViewLayout::overlap * double(length) / double(count)));
    extent = std::clamp(extent, shareEnd - shareBegin, length);
    // Floor division: the start may be negative before it is clamped.
    const int twice = shareBegin + shareEnd - extent;
    const int centred = twice >= 0 ? twice / 2 : -((-twice + 1) / 2);
    return {std::clamp(centred, 0, length - extent), extent};
}

int ceilDivision(int value, int divisor) { return divisor > 0 ? (value + divisor - 1) / divisor : 1; }

constexpr float minimumWeight = 1e-3f;
constexpr float wholeViewShare = 1.0f / 3.0f;

}  // namespace

void ViewLayout::plan(int width, int height, int reachWidth, int reachHeight, ViewLayout& layout) {
    layout.views.clear();
    layout.pictureWidth = width;
    layout.pictureHeight = height;
    layout.columns = 1;
    layout.rows = 1;
    if (width < 1 || height < 1) return;
    layout.views.push_back({0, 0, width, height});
    // Every share keeps at least one pixel, so a tiny picture never gets an empty view.
    const int columns = std::clamp(ceilDivision(width, reachWidth), 1, width);
    const int rows = std::clamp(ceilDivision(height, reachHeight), 1, height);
    if (columns * rows == 1) return;
    layout.columns = columns;
    layout.rows = rows;
    for (int row = 0; row < rows; ++row) {
        const auto [y, viewHeight] = axisSpan(row, rows, height);
        for (int column = 0; column < columns; ++column) {
            const auto [x, viewWidth] = axisSpan(column, columns, width);
            layout.views.push_back({x, y, viewWidth, viewHeight});
        }
    }
}

void ViewMerge::begin(const ViewLayout& layout, int outWidth, int outHeight) {
    m_layout = layout;
    m_outWidth = std::max(outWidth, 0);
    m_outHeight = std::max(outHeight, 0);
    const size_t pixels = size_t(m_outWidth) * size_t(m_outHeight);
    m_sum.assign(pixels, 0.0f);
    m_whole.assign(pixels, 0.0f);
    if (!m_layout.isGrid() || (m_scaleLayout == m_layout && m_scaleWidth == m_outWidth && m_scaleHeight == m_outHeight)) {
        return;
    }
    // The grid's weights summed over every view, then turned into the factor that takes a
    // pixel's weighted sum to its share of the merge.
    m_gridScale.assign(pixels, 0.0f);
    for (int index = 1; index < m_layout.count(); ++index) {
        const ViewRect& rect = m_layout.views[size_t(index)];
        const Span xs = outSpan(rect.x, rect.width, m_layout.pictureWidth, m_outWidth);
        const Span ys = outSpan(rect.y, rect.height, m_layout.pictureHeight, m_outHeight);
        viewWeights(xs, ys);
        for (int y = ys.begin; y < ys.end; ++y) {
            const float rowWeight = m_rowWeights[size_t(y - ys.begin)];
            float* weightSum = m_gridScale.data() + size_t(y) * size_t(m_outWidth) + size_t(xs.begin);
            for (int x = 0; x < xs.end - xs.begin; ++x) weightSum[x] += rowWeight * m_columnWeights[size_t(x)];
        }
    }
    for (float& scale : m_gridScale) scale = scale > 0.0f ? (1.0f - wholeViewShare) / scale : 0.0f;
    m_scaleLayout = m_layout;
    m_scaleWidth = m_outWidth;
    m_scaleHeight = m_outHeight;
}

ViewMerge::Span ViewMerge::outSpan(int at, int length, int pictureLength, int outLength) const {
    const double scale = double(outLength) / double(std::max(pictureLength, 1));
    Span span;
    span.begin = std::clamp(int(std::floor(at * scale)), 0, std::max(outLength - 1, 0));
    span.end = std::clamp(int(std::ceil((at + length) * scale)), span.begin + 1, outLength);
    return span;
}

// Full weight inside, a linear ramp down towards each edge that lies inside the picture:
// across an overlap the ramps of two neighbours add up to one.
void ViewMerge::ramp(std::vector<float>& weights, Span span, int outLength, float rampLength) const {
    const int length = span.end - span.begin;
    weights.resize(size_t(length));
    const bool innerStart = span.begin > 0;
    const bool innerEnd = span.end < outLength;
    for (int i = 0; i < length; ++i) {
        float weight = 1.0f;
        if (innerStart) weight = std::min(weight, (float(i) + 0.5f) / rampLength);
        if (innerEnd) weight = std::min(weight, (float(length - i) - 0.5f) / rampLength);
        weights[size_t(i)] = std::max(weight, minimumWeight);
    }
}

void ViewMerge::add(int index, const float* probability, int width, int height, const cv::Mat* origins) {
    if (index < 0 || index >= m_layout.count() || !probability || width < 1 || height < 1) return;
    if (m_outWidth < 1 || m_outHeight < 1) return;
    const ViewRect& rect = m_layout.views[size_t(index)];
    const Span xs = outSpan(rect.x, rect.width, m_layout.pictureWidth, m_outWidth);
    const Span ys = outSpan(rect.y, rect.height, m_layout.pictureHeight, m_outHeight);
    const int spanWidth = xs.end - xs.begin;
    const int spanHeight = ys.end - ys.begin;
    m_scaled.resize(size_t(spanWidth) * size_t(spanHeight));
    const cv::Mat source(height, width, CV_32F, const_cast<float*>(probability));
    cv::Mat scaled(spanHeight, spanWidth, CV_32F, m_scaled.data());
    if (origins && !origins->empty()) {
        // The origins sit at the centres of equal cells, as a linear resize places them, so
        // the resize spreads them over the pixels; the outer half cell, which the weights
        // ramp down, keeps its edge cell's place. A view is too small to share out: handing
        // it to the pool would cost more than it saves.
        const InlineLoops inlineLoops;
        m_origins.resize(2 * m_scaled.size());
        cv::Mat map(spanHeight, spanWidth, CV_32FC2, m_origins.data());
        cv::resize(*origins, map, map.size(), 0, 0, cv::INTER_LINEAR);
        cv::remap(source, scaled, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    } else {
        cv::resize(source, scaled, scaled.size(), 0, 0, cv::INTER_LINEAR);
    }

    if (index == 0) {
        for (int y = 0; y < spanHeight; ++y) {
            std::copy_n(m_scaled.data() + size_t(y) * size_t(spanWidth), spanWidth,
                        m_whole.data() + size_t(ys.begin + y) * size_t(m_outWidth) + size_t(xs.begin));
        }
        return;
    }
    viewWeights(xs, ys);
    for (int y = 0; y < spanHeight; ++y) {
        const float rowWeight = m_rowWeights[size_t(y)];
        const float* values = m_scaled.data() + size_t(y) * size_t(spanWidth);
        float* sum = m_sum.data() + size_t(ys.begin + y) * size_t(m_outWidth) + size_t(xs.begin);
        for (int x = 0; x < spanWidth; ++x) sum[x] += rowWeight * m_columnWeights[size_t(x)] * values[x];
    }
}

void ViewMerge::viewWeights(Span xs, Span ys) {
    // The overlap between neighbours is (overlap - 1) of a share.
    const float columnRamp = std::max(1.0f, float((ViewLayout::overlap - 1.0) * m_outWidth / m_layout.columns));
    const float rowRamp = std::max(1.0f, float((ViewLayout::overlap - 1.0) * m_outHeight / m_layout.rows));
    ramp(m_columnWeights, xs, m_outWidth, columnRamp);
    ramp(m_rowWeights, ys, m_outHeight, rowRamp);
}

// The grid's feathered mean counts two thirds, the whole picture one third: a patch only
// the whole view finds stays under one half, a person the grid views half recognise in
// parts is carried over it.
void ViewMerge::finish(PixelBuffer& mask) {
    const int width = std::min(mask.width(), m_outWidth);
    const int height = std::min(mask.height(), m_outHeight);
    const bool grid = m_layout.isGrid();
    for (int y = 0; y < height; ++y) {
        const size_t at = size_t(y) * size_t(m_outWidth);
        const float* sum = m_sum.data() + at;
        const float* scale = grid ? m_gridScale.data() + at : nullptr;
        const float* whole = m_whole.data() + at;
        uint8_t* out = mask.row(y);
        int x = 0;
#if CV_SIMD128
        // Sixteen texels at a time, with the same operations in the same order as below:
        // the compiler leaves the loop scalar (a float to byte conversion under a condition),
        // and a mask of a 768 grid is a third of a million texels a frame per channel.
        const cv::v_float32x4 zero = cv::v_setzero_f32(), one = cv::v_setall_f32(1.0f);
        const cv::v_float32x4 share = cv::v_setall_f32(wholeViewShare), full = cv::v_setall_f32(255.0f),
                              half = cv::v_setall_f32(0.5f);
        auto level = [&](int at4) {
            cv::v_float32x4 value = cv::v_load(whole + at4);
            if (scale) {
                const cv::v_float32x4 weight = cv::v_load(scale + at4);
                value = cv::v_select(weight > zero, weight * cv::v_load(sum + at4) + share * value, value);
            }
            return cv::v_trunc(cv::v_min(cv::v_max(value, zero), one) * full + half);
        };
        for (; x + 16 <= width; x += 16) {
            const cv::v_int16x8 low = cv::v_pack(level(x), level(x + 4));
            const cv::v_int16x8 high = cv::v_pack(level(x + 8), level(x + 12));
            cv::v_store(out + x, cv::v_pack_u(low, high));
        }
#endif
        for (; x < width; ++x) {
            float value = whole[x];
            if (scale && scale[x] > 0.0f) value = scale[x] * sum[x] + wholeViewShare * whole[x];
            out[x] = uint8_t(std::clamp(value, 0.0f, 1.0f) * 255.0f + 0.5f);
        }
    }
}

}  // namespace veltrin
