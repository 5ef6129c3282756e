#include "matte/ViewMotion.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "base/Parallel.h"

namespace veltrin {

namespace {

/// OpenCV's flow finder reads outside a picture whose short side is much smaller than its
/// long one (a 64 × 12 picture crashed it, a 20 × 6 one failed); from this short side up
/// at the tracking size it works. A narrower picture's held views stay where they were found.
constexpr int shortestTrackedSide = 32;

/// Offsets below this many output pixels are no motion.
constexpr float stillOffset = 0.05f;

/// A two-channel float grid at (x, y), bilinearly, clamped to its edges.
cv::Point2f sampleAt(const cv::Mat& grid, float x, float y) {
    x = std::clamp(x, 0.0f, float(grid.cols - 1));
    y = std::clamp(y, 0.0f, float(grid.rows - 1));
    const int x0 = int(x), y0 = int(y);
    const int x1 = std::min(x0 + 1, grid.cols - 1), y1 = std::min(y0 + 1, grid.rows - 1);
    const float fx = x - float(x0), fy = y - float(y0);
    const auto& a = grid.at<cv::Point2f>(y0, x0);
    const auto& b = grid.at<cv::Point2f>(y0, x1);
    const auto& c = grid.at<cv::Point2f>(y1, x0);
    const auto& d = grid.at<cv::Point2f>(y1, x1);
    return (a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy;
}

}  // namespace

bool ViewMotion::follow(const cv::Mat& bgra, int viewCount) {
    if (int(m_offsets.size()) != viewCount) {
        m_offsets.assign(size_t(std::max(viewCount, 0)), cv::Mat());
        m_moved.assign(m_offsets.size(), false);
    }
    // A whole divisor keeps the averaging on OpenCV's fast path.
    const int longest = std::max(bgra.cols, bgra.rows);
    const int divisor = std::max(1, (longest + trackingLongSide - 1) / trackingLongSide);
    if (std::min(bgra.cols, bgra.rows) / divisor < shortestTrackedSide) {
        forget();
        return false;
    }
    // So small a picture is no work to share: handing it to the pool would cost more.
    const InlineLoops inlineLoops;
    cv::resize(bgra, m_small, cv::Size(std::max(1, bgra.cols / divisor), std::max(1, bgra.rows / divisor)), 0, 0,
               cv::INTER_AREA);
    cv::cvtColor(m_small, m_grey, cv::COLOR_BGRA2GRAY);
    const bool known = m_hasPrevious && m_pictureWidth == bgra.cols && m_pictureHeight == bgra.rows;
    if (known) {
        if (!m_flowFinder) {
            // The fastest preset, but one pyramid level finer: a walker a few tracking pixels
            // wide still moves with a flow of its own.
            m_flowFinder = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_ULTRAFAST);
            m_flowFinder->setFinestScale(1);
        }
        m_flowFinder->calc(m_grey, m_previous, m_flow);
    } else {
        m_flow.release();
    }
    cv::swap(m_grey, m_previous);
    m_hasPrevious = true;
    m_pictureWidth = bgra.cols;
    m_pictureHeight = bgra.rows;
    return known;
}

PictureMotion ViewMotion::motion() const {
    // The flow finder writes one continuous block.
    if (m_flow.empty() || !m_flow.isContinuous()) return {};
    return {m_flow.cols, m_flow.rows, m_flow.ptr<float>()};
}

double ViewMotion::movement(const ViewRect& rect) const {
    if (m_flow.empty() || m_pictureWidth < 1) return 0.0;
    const double toTracking = double(m_flow.cols) / double(m_pictureWidth);
    const int x0 = std::clamp(int(rect.x * toTracking), 0, m_flow.cols - 1);
    const int y0 = std::clamp(int(rect.y * toTracking), 0, m_flow.rows - 1);
    const int x1 = std::clamp(int(std::ceil((rect.x + rect.width) * toTracking)), x0 + 1, m_flow.cols);
    const int y1 = std::clamp(int(std::ceil((rect.y + rect.height) * toTracking)), y0 + 1, m_flow.rows);
    double sum = 0.0;
    for (int y = y0; y < y1; ++y) {
        const auto* flow = m_flow.ptr<cv::Point2f>(y);
        for (int x = x0; x < x1; ++x) sum += std::sqrt(flow[x].x * flow[x].x + flow[x].y * flow[x].y);
    }
    return sum / (double(x1 - x0) * double(y1 - y0) * toTracking);
}

void ViewMotion::forget() {
    m_hasPrevious = false;
    m_flow.release();
    std::fill(m_moved.begin(), m_moved.end(), false);
}

void ViewMotion::ranNow(int view) {
    if (view >= 0 && view < int(m_moved.size())) m_moved[size_t(view)] = false;
}

void ViewMotion::carry(int view, const ViewRect& rect, int width, int height) {
    if (view < 0 || view >= int(m_offsets.size()) || m_flow.empty() || width < 1 || height < 1 || rect.width < 1 ||
        rect.height < 1) {
        return;
    }
    cv::Mat& offsets = m_offsets[size_t(view)];
    const bool moved = m_moved[size_t(view)];
    // Tracking pixels per picture pixel; view output pixels per picture pixel and per cell.
    const float toTracking = float(m_flow.cols) / float(m_pictureWidth);
    const float toOutputX = float(width) / float(rect.width), toOutputY = float(height) / float(rect.height);
    const float cellWidth = float(width) / float(originsSide), cellHeight = float(height) / float(originsSide);
    m_carried.create(originsSide, originsSide, CV_32FC2);
    float farthest = 0.0f;
    for (int j = 0; j < originsSide; ++j) {
        const float pictureY = float(rect.y) + (float(j) + 0.5f) * float(rect.height) / float(originsSide);
        for (int i = 0; i < originsSide; ++i) {
            const float pictureX = float(rect.x) + (float(i) + 0.5f) * float(rect.width) / float(originsSide);
            // How far this place moved since the last picture, in output pixels, plus how far
            // the place it came from had moved before (the offsets are smooth: near an edge
            // the edge's offset stands in for one outside).
            const cv::Point2f flow = sampleAt(m_flow, pictureX * toTracking - 0.5f, pictureY * toTracking - 0.5f);
            const cv::Point2f step(flow.x / toTracking * toOutputX, flow.y / toTracking * toOutputY);
            const cv::Point2f offset =
                moved ? step + sampleAt(offsets, float(i) + step.x / cellWidth, float(j) + step.y / cellHeight) : step;
            m_carried.at<cv::Point2f>(j, i) = offset;
            farthest = std::max({farthest, std::abs(offset.x), std::abs(offset.y)});
        }
    }
    // A view nothing in which has moved by a twentieth of a pixel is read in place: a still
    // picture keys as it would with every view run.
    if (farthest < stillOffset) {
        m_moved[size_t(view)] = false;
        return;
    }
    cv::swap(offsets, m_carried);
    m_moved[size_t(view)] = true;
    m_outputWidth = width;
    m_outputHeight = height;
}

const cv::Mat* ViewMotion::origins(int view) {
    if (view < 0 || view >= int(m_moved.size()) || !m_moved[size_t(view)]) return nullptr;
    const cv::Mat& offsets = m_offsets[size_t(view)];
    m_origins.create(originsSide, originsSide, CV_32FC2);
    for (int j = 0; j < originsSide; ++j) {
        const float y = (float(j) + 0.5f) * float(m_outputHeight) / float(originsSide) - 0.5f;
        for (int i = 0; i < originsSide; ++i) {
            const float x = (float(i) + 0.5f) * float(m_outputWidth) / float(originsSide) - 0.5f;
            m_origins.at<cv::Point2f>(j, i) = cv::Point2f(x, y) + offsets.at<cv::Point2f>(j, i);
        }
    }
    return &m_origins;
}

bool MaskFollower::follow(PixelBuffer& mask, const PictureMotion& motion) {
    if (motion.empty() || mask.format() != PixelFormat::oneComponent8 || mask.width() < 1 || mask.height() < 1) {
        return false;
    }
    // A mask is little work next to the model: not worth handing to the pool.
    const InlineLoops inlineLoops;
    cv::Mat pixels(mask.height(), mask.width(), CV_8UC1, mask.data(), mask.bytesPerRow());
    // A large mask moves at a whole fraction of its size: a third of the time at 1280 × 720,
    // and the blend it goes into moves by a pixel at most where a pixel of an edge differs.
    const int divisor = std::max(1, (std::max(mask.width(), mask.height()) + followingLongSide - 1) / followingLongSide);
    const cv::Mat* source = &pixels;
    if (divisor > 1) {
        cv::resize(pixels, m_small, cv::Size(std::max(1, mask.width() / divisor), std::max(1, mask.height() / divisor)), 0,
                   0, cv::INTER_AREA);
        source = &m_small;
    }
    const cv::Mat flow(motion.height, motion.width, CV_32FC2, const_cast<float*>(motion.offsets));
    cv::resize(flow, m_map, source->size(), 0, 0, cv::INTER_LINEAR);
    const float toSourceX = float(source->cols) / float(motion.width);
    const float toSourceY = float(source->rows) / float(motion.height);
    for (int y = 0; y < m_map.rows; ++y) {
        auto* place = m_map.ptr<cv::Point2f>(y);
        for (int x = 0; x < m_map.cols; ++x) {
            place[x] = cv::Point2f(float(x) + place[x].x * toSourceX, float(y) + place[x].y * toSourceY);
        }
    }
    cv::remap(*source, m_moved, m_map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    if (divisor > 1) {
        cv::resize(m_moved, pixels, pixels.size(), 0, 0, cv::INTER_LINEAR);
    } else {
        m_moved.copyTo(pixels);
    }
    return true;
}

}  // namespace veltrin
