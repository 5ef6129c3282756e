/*
 * Turns a mask into numbered connected regions and gives back chosen regions as new masks.
 * fromMask labels the regions, drops small ones and renumbers the rest without gaps; the
 * constructor stores the result; mask() then picks instances through a lookup table, and
 * scaledMask() brings that result to the frame's size. A null from mask() passes straight through
 * scaledMask().
 */
#include "matte/LabelledInstances.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "matte/MaskOps.h"

namespace veltrin {

LabelledInstances::LabelledInstances(std::vector<int32_t> labels, int width, int height, std::set<int> instances,
                                     int frameWidth, int frameHeight)
    : m_labels(std::move(labels)),
      m_width(width),
      m_height(height),
      m_instances(std::move(instances)),
      m_frameWidth(frameWidth),
      m_frameHeight(frameHeight) {
    // Labels that don't match the size leave an empty object: no instances, size 0×0, so mask()
    // refuses any non-empty request. The check reads m_labels because the parameter has already
    // been moved from.
    if (m_labels.size() != size_t(std::max(width, 0)) * size_t(std::max(height, 0))) {
        m_labels.clear();
        m_instances.clear();
        m_width = m_height = 0;
    }
}

std::shared_ptr<LabelledInstances> LabelledInstances::fromMask(PixelBuffer& mask, double minFraction,
                                                              bool clearDropped, int frameWidth, int frameHeight) {
    if (mask.format() != PixelFormat::oneComponent8) return nullptr;
    // A header over the mask's own memory, not a copy; the threshold writes to a separate matrix,
    // so soft values in the mask survive.
    cv::Mat pixels(mask.height(), mask.width(), CV_8UC1, mask.data(), mask.bytesPerRow());
    cv::Mat on;
    cv::threshold(pixels, on, 127, 255, cv::THRESH_BINARY);
    cv::Mat labels;
    cv::Mat stats;
    cv::Mat centroids;
    const int count = cv::connectedComponentsWithStats(on, labels, stats, centroids, 8, CV_32S);
    const double minimumArea = std::max(1.0, minFraction * double(mask.width()) * double(mask.height()));
    std::set<int> kept;
    // Entry 0 is the background and stays 0, as do dropped regions. With areas 500, 3 and 80 and a
    // minimum of 10, labels 1, 2, 3 become 1, 0, 2.
    std::vector<int32_t> renumber(size_t(std::max(count, 1)), 0);
    for (int label = 1; label < count; ++label) {
        if (stats.at<int>(label, cv::CC_STAT_AREA) >= minimumArea) {
            renumber[size_t(label)] = int32_t(kept.size() + 1);
            kept.insert(int(kept.size() + 1));
        }
    }
    std::vector<int32_t> packed(size_t(mask.width()) * size_t(mask.height()));
    for (int y = 0; y < mask.height(); ++y) {
        const int32_t* row = labels.ptr<int32_t>(y);
        int32_t* out = packed.data() + size_t(y) * size_t(mask.width());
        uint8_t* maskRow = mask.row(y);
        for (int x = 0; x < mask.width(); ++x) {
            out[x] = renumber[size_t(row[x])];
            // Zero here also covers background pixels of 1 to 127, so clearing removes faint
            // values around kept regions too.
            if (clearDropped && out[x] == 0) maskRow[x] = 0;
        }
    }
    return std::make_shared<LabelledInstances>(std::move(packed), mask.width(), mask.height(), std::move(kept),
                                               frameWidth, frameHeight);
}

PixelBufferRef LabelledInstances::mask(const std::set<int>& instances) const {
    // Both sets are sorted, as std::includes needs. An empty request passes and yields a mask of
    // zeros.
    if (!std::includes(m_instances.begin(), m_instances.end(), instances.begin(), instances.end())) return nullptr;
    auto out = PixelBuffer::create(m_width, m_height, PixelFormat::oneComponent8);
    if (!out) return nullptr;
    // A lookup from label to "chosen" keeps the pixel loop free of set searches.
    const int largest = m_instances.empty() ? 0 : *m_instances.rbegin();
    std::vector<uint8_t> chosen(size_t(largest) + 1, 0);
    for (int index : instances) chosen[size_t(index)] = 255;
    for (int y = 0; y < m_height; ++y) {
        const int32_t* labels = m_labels.data() + size_t(y) * size_t(m_width);
        uint8_t* row = out->row(y);
        for (int x = 0; x < m_width; ++x) {
            const int32_t label = labels[x];
            // The constructor doesn't check labels against the instances, so this range test keeps
            // the lookup in bounds: with largest 3, a label 7 reads as background.
            row[x] = (label > 0 && label <= largest) ? chosen[size_t(label)] : 0;
        }
    }
    return out;
}

PixelBufferRef LabelledInstances::scaledMask(const std::set<int>& instances) const {
    auto small = mask(instances);
    if (!small) return nullptr;
    // Already a fresh buffer, so it can go to the caller without another copy.
    if (small->width() == m_frameWidth && small->height() == m_frameHeight) return small;
    auto out = PixelBuffer::create(m_frameWidth, m_frameHeight, PixelFormat::oneComponent8);
    if (!out || !MaskOps::copy(*small, *out)) return nullptr;
    return out;
}

}  // namespace veltrin
