/*
 * Resamples, converts, crops, cleans and merges one-channel masks. Copying and cropping first
 * choose a path by source format: float masks are turned into a temporary 8-bit mask, and from
 * there both formats share the same row copies or OpenCV resizing. Region removal and merging
 * instead reduce a mask to a CellGrid, decide per cell, and then apply the decision pixel by
 * pixel. Row loops run in bands through forEachBand, where each band writes only its own rows and
 * the tables shared between bands are only read. Working arrays belong to one call, so nothing
 * carries over to the next.
 */
#include "matte/MaskOps.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/Parallel.h"
#include "base/SystemLog.h"

namespace veltrin {

namespace {

constexpr int maxBands = 12;
// The grid, the region labels and the grown zone are all looked up with x / cellSide and y /
// cellSide, so they must share this one value.
constexpr int cellSide = 4;
constexpr uint8_t onThreshold = 128;

/// The integer part of `value`, clamped to 0 … count − 1. NaN and negative values give 0,
/// and the clamp happens in floating point so that no out-of-range value is converted.
int clampedIndex(double value, int count) {
    // Written as a negated comparison because every comparison with NaN is false; `value < 0.0`
    // would let NaN through to the integer conversion.
    if (!(value >= 0.0)) return 0;
    if (value >= double(count - 1)) return count - 1;
    return int(value);
}

/// The integer part of a non-negative count, clamped to 0 … limit (NaN gives 0).
int clampedCount(double value, int limit) {
    // Unlike clampedIndex, the upper bound is itself a possible result: a limit of 640 can give
    // 640, since this is a length and not a position.
    if (!(value > 0.0)) return 0;
    if (value >= double(limit)) return limit;
    return int(value);
}

// A header over the buffer's own memory, without a copy, so it must not outlive the buffer. The
// const_cast is there because cv::Mat takes no const pointer; use the view only as a source.
cv::Mat planeView(const PixelBuffer& buffer, int width, int height) {
    return cv::Mat(height, width, CV_8UC1, const_cast<uint8_t*>(buffer.data()), buffer.bytesPerRow());
}

// High-quality separable resampling: area averaging when shrinking (no aliasing), bicubic
// otherwise. Results saturate to 0 … 255.
bool resizeInto(const cv::Mat& source, uint8_t* destination, size_t destinationStride, int width, int height) {
    try {
        cv::Mat target(height, width, CV_8UC1, destination, destinationStride);
        // Both axes must stay equal or shrink. A change from 100 × 50 to 50 × 80 grows in one
        // direction and therefore takes the bicubic kernel.
        const bool shrinking = target.cols <= source.cols && target.rows <= source.rows;
        cv::resize(source, target, target.size(), 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_CUBIC);
        // cv::resize keeps the given memory only while size and type match the target; had it
        // allocated its own, the result would never reach `destination`.
        return target.data == destination;  // resize must not have reallocated
    } catch (const cv::Exception& error) {
        SystemLog::write(std::string("mask scale failed: ") + error.what());
        return false;
    }
}

bool resizeInto(const cv::Mat& source, PixelBuffer& destination) {
    return resizeInto(source, destination.data(), destination.bytesPerRow(), destination.width(),
                      destination.height());
}

// The two formats whose values sample() reads on a 0 … 1 scale; it would read any other format as
// plain bytes.
bool isMaskSource(PixelFormat format) {
    return format == PixelFormat::oneComponent8 || format == PixelFormat::oneComponent32Float;
}

/// 'L00f' → 8 bits of the same size: 0.0 gives 0, 1.0 gives 255, rounded, values outside
/// clamped and NaN giving 0.
void convertFloatTo8(const PixelBuffer& source, PixelBuffer& destination) {
    // The loop bounds come from the source alone, so the destination must be at least as large.
    // Callers pass one of equal size.
    const int width = source.width();
    forEachBand(source.height(), maxBands, [&](int first, int end) {
        for (int y = first; y < end; ++y) {
            const float* in = source.rowAs<float>(y);
            uint8_t* out = destination.row(y);
            for (int x = 0; x < width; ++x) {
                const float v = in[x];
                // NaN fails the comparison and takes the 0 branch. Limiting to 1.0 before scaling
                // keeps the cast in range: 1.0 becomes 255.5 and truncates to 255, while 0.5
                // becomes 128.0 and gives 128.
                out[x] = v > 0.0f ? uint8_t(std::min(v, 1.0f) * 255.0f + 0.5f) : 0;
            }
        }
    });
}

// Null when the temporary cannot be created; callers test for that before using it.
PixelBufferRef convertedTo8(const PixelBuffer& source) {
    auto temporary = PixelBuffer::create(source.width(), source.height(), PixelFormat::oneComponent8);
    if (temporary) convertFloatTo8(source, *temporary);
    return temporary;
}

bool cropPlanar8(const PixelBuffer& source, MaskOps::Rect rect, PixelBuffer& destination) {
    // Moves the origin to the other edge so that the size becomes positive: x = 100 with width −30
    // turns into x = 70 with width 30.
    if (rect.width < 0.0) {
        rect.x += rect.width;
        rect.width = -rect.width;
    }
    if (rect.height < 0.0) {
        rect.y += rect.height;
        rect.height = -rect.height;
    }
    const int sourceWidth = source.width();
    const int sourceHeight = source.height();
    // The origin is fixed first because the size is then limited to what remains beside it. In a
    // source 640 wide, x = 600 with width 100 gives x0 = 600 and a region of 40 columns. A width
    // that rounds to 0 still yields one column.
    const int x0 = clampedIndex(rect.x, sourceWidth);
    const int y0 = clampedIndex(rect.y, sourceHeight);
    // Halves round away from zero; the clamp comes first so no huge value is converted.
    const int regionWidth =
        std::max(1, std::min(sourceWidth - x0, clampedCount(std::round(rect.width), sourceWidth)));
    const int regionHeight =
        std::max(1, std::min(sourceHeight - y0, clampedCount(std::round(rect.height), sourceHeight)));

    // Equal sizes need no resampling. If source and destination are the same buffer, this branch
    // means the region is the whole mask and each row is copied onto itself, which memmove allows
    // and memcpy does not.
    if (destination.width() == regionWidth && destination.height() == regionHeight) {
        for (int y = 0; y < regionHeight; ++y) {
            std::memmove(destination.row(y), source.row(y0 + y) + x0, size_t(regionWidth));
        }
        return true;
    }
    // The region is a view into the source's pixels. When cropping in place it is cloned, since
    // the resize would otherwise overwrite pixels it still has to read.
    cv::Mat region = planeView(source, sourceWidth, sourceHeight)(cv::Rect(x0, y0, regionWidth, regionHeight));
    if (&source == &destination) region = region.clone();  // cropping a mask into itself
    return resizeInto(region, destination);
}

// A coarse map of an 8-bit mask, one byte per cell in row-major order: 1 when a pixel in the cell
// reaches onThreshold, else 0. Sizes round up, so a mask 10 pixels wide has 3 columns and the last
// covers 2 pixels.
struct CellGrid {
    int columns = 0;
    int rows = 0;
    std::vector<uint8_t> on;

    explicit CellGrid(const PixelBuffer& mask)
        : columns((mask.width() + cellSide - 1) / cellSide),
          rows((mask.height() + cellSide - 1) / cellSide),
          on(size_t(columns) * size_t(rows), 0) {
        const int width = mask.width();
        const int height = mask.height();
        // Bands are counted in cell rows, not pixel rows. The four pixel rows of a cell thus fall
        // in one band, and no two bands write the same cell.
        forEachBand(rows, maxBands, [&](int firstRow, int endRow) {
            for (int cy = firstRow; cy < endRow; ++cy) {
                uint8_t* cells = on.data() + size_t(cy) * size_t(columns);
                const int yEnd = std::min(height, (cy + 1) * cellSide);
                for (int y = cy * cellSide; y < yEnd; ++y) {
                    const uint8_t* row = mask.row(y);
                    for (int x = 0; x < width; ++x) {
                        // Cells start at 0 and are only ever set, so one bright pixel is enough
                        // and later dark ones cannot undo it.
                        if (row[x] >= onThreshold) cells[x / cellSide] = 1;
                    }
                }
            }
        });
    }

    size_t count() const { return on.size(); }
};

}  // namespace

bool MaskOps::scalePlane(const uint8_t* source, size_t sourceStride, int sourceWidth, int sourceHeight,
                         uint8_t* destination, size_t destinationStride, int width, int height) {
    if (!source || !destination || sourceWidth <= 0 || sourceHeight <= 0 || width <= 0 || height <= 0) return false;
    // A stride shorter than its row would make rows overlap (and the matrix header throw).
    if (sourceStride < size_t(sourceWidth) || destinationStride < size_t(width)) return false;
    const cv::Mat in(sourceHeight, sourceWidth, CV_8UC1, const_cast<uint8_t*>(source), sourceStride);
    return resizeInto(in, destination, destinationStride, width, height);
}

// Handles 8-bit to 8-bit only; copy() checks the source format before calling it.
bool MaskOps::scalePlanar8(const PixelBuffer& source, PixelBuffer& destination) {
    if (!source.data() || !destination.data()) return false;
    if (source.width() == destination.width() && source.height() == destination.height()) {
        if (&source == &destination) return true;
        // The strides may differ through padding. Taking the smaller one keeps each copy inside
        // both rows, and it still covers every pixel.
        const size_t rowBytes = std::min(source.bytesPerRow(), destination.bytesPerRow());
        for (int y = 0; y < source.height(); ++y) std::memcpy(destination.row(y), source.row(y), rowBytes);
        return true;
    }
    return resizeInto(planeView(source, source.width(), source.height()), destination);
}

bool MaskOps::copy(const PixelBuffer& source, PixelBuffer& destination) {
    switch (source.format()) {
    case PixelFormat::oneComponent8:
        return scalePlanar8(source, destination);
    case PixelFormat::oneComponent32Float:
        if (source.width() == destination.width() && source.height() == destination.height()) {
            if (&source == &destination) return false;  // cannot convert a buffer into itself
            convertFloatTo8(source, destination);
            return true;
        } else {
            // Converts at the source's size first, so that float masks are resampled by the same
            // 8-bit kernels as the others.
            auto temporary = convertedTo8(source);
            return temporary && scalePlanar8(*temporary, destination);
        }
    default:
        SystemLog::write("định dạng mask lạ " + std::to_string(uint32_t(source.format())));
        return false;
    }
}

bool MaskOps::crop(const PixelBuffer& source, const Rect& rect, PixelBuffer& destination) {
    if (source.format() == PixelFormat::oneComponent32Float) {
        auto converted = convertedTo8(source);
        return converted && cropPlanar8(*converted, rect, destination);
    }
    // copy() has no case for such a format either, so this logs the format and returns false.
    if (source.format() != PixelFormat::oneComponent8) return copy(source, destination);
    if (!source.data() || !destination.data()) return false;
    return cropPlanar8(source, rect, destination);
}

float MaskOps::sample(const uint8_t* base, size_t stride, int width, int height, uint32_t format, double u,
                      double v) {
    if (!base || width <= 0 || height <= 0) return 0.0f;
    // Takes the single pixel under the position, without interpolation. With a width of 640, u =
    // 0.5 reads column 320, and u = 1.0 would give 640 and is clamped to 639.
    const int x = clampedIndex(double(width) * u, width);
    const int y = clampedIndex(double(height) * v, height);
    const uint8_t* row = base + size_t(y) * stride;
    if (format == uint32_t(PixelFormat::oneComponent32Float)) {
        float value;
        // memcpy reads the float without assuming that the byte pointer is aligned for it. The
        // stored value is returned as it is, not clamped.
        std::memcpy(&value, row + size_t(x) * sizeof(float), sizeof(float));
        return value;
    }
    return float(row[x]) / 255.0f;
}

// Works in three stages: label the regions of on-cells, judge each region by its cell count and
// its support, then clear the pixels of the rejected ones. The mask stays unchanged until the last
// stage.
void MaskOps::removeSmallRegions(PixelBuffer& mask, const PixelBuffer* support, double minFraction,
                                 double tinyFraction, float supportThreshold) {
    if (mask.format() != PixelFormat::oneComponent8 || !mask.data()) return;
    const CellGrid grid(mask);
    const int cellCount = int(grid.count());

    // Label 8-connected components of on-cells in scan order, flooding with an explicit stack.
    std::vector<int32_t> labels(grid.count(), -1);
    // Indexed by label. A region's label is the length of this list when its flood starts, and its
    // size is appended when the flood ends.
    std::vector<int32_t> sizes;
    std::vector<int32_t> stack;
    stack.reserve(1024);
    for (int start = 0; start < cellCount; ++start) {
        if (!grid.on[size_t(start)] || labels[size_t(start)] >= 0) continue;
        const int32_t label = int32_t(sizes.size());
        int32_t size = 0;
        labels[size_t(start)] = label;
        stack.push_back(start);
        while (!stack.empty()) {
            const int cell = stack.back();
            stack.pop_back();
            ++size;
            const int cx = cell % grid.columns;
            const int cy = cell / grid.columns;
            for (int ny = std::max(0, cy - 1); ny <= std::min(grid.rows - 1, cy + 1); ++ny) {
                for (int nx = std::max(0, cx - 1); nx <= std::min(grid.columns - 1, cx + 1); ++nx) {
                    const size_t neighbour = size_t(ny) * size_t(grid.columns) + size_t(nx);
                    if (grid.on[neighbour] && labels[neighbour] < 0) {
                        // Labelled when pushed, not when popped. Otherwise several neighbours
                        // could push the same cell and it would be counted more than once.
                        labels[neighbour] = label;
                        stack.push_back(int32_t(neighbour));
                    }
                }
            }
        }
        sizes.push_back(size);
    }

    // In a 1920 × 1080 mask there are 480 × 270 = 129600 cells, so a fraction of 0.001 gives
    // 129.6, truncated to 129. The limit of cellCount + 1 lets a fraction above 1 exceed even a
    // region that fills the mask.
    const int minCells = std::max(2, clampedCount(minFraction * cellCount, cellCount + 1));
    const int tinyCells = std::max(1, clampedCount(tinyFraction * cellCount, cellCount + 1));
    // Also the exit for a mask without on-cells. It looks at minCells alone, so it relies on
    // tinyFraction being no larger than minFraction.
    if (std::none_of(sizes.begin(), sizes.end(), [&](int32_t size) { return size < minCells; })) return;

    std::vector<double> supportSums(sizes.size(), 0.0);
    const bool supportPresent = support && isMaskSource(support->format()) && support->data();
    if (supportPresent) {
        for (int cell = 0; cell < cellCount; ++cell) {
            const int32_t label = labels[size_t(cell)];
            // Regions large enough to stay are not sampled, because their support is never
            // consulted.
            if (label < 0 || sizes[size_t(label)] >= minCells) continue;
            // The half cell moves the position to the cell's centre: column 2 of 10 gives 2.5 / 10
            // = 0.25. Normalised positions let the support have any size.
            const double u = (cell % grid.columns + 0.5) / grid.columns;
            const double v = (cell / grid.columns + 0.5) / grid.rows;
            supportSums[size_t(label)] += sample(support->data(), support->bytesPerRow(), support->width(),
                                                 support->height(), uint32_t(support->format()), u, v);
        }
    }

    std::vector<uint8_t> removed(sizes.size(), 0);
    bool anyRemoved = false;
    for (size_t label = 0; label < sizes.size(); ++label) {
        const int32_t size = sizes[label];
        const bool unsupported =
            supportPresent && size < minCells && supportSums[label] / size < double(supportThreshold);
        // Without a usable support only the tiny rule applies. With one, a region of 50 cells
        // whose samples sum to 20 averages 0.4 and goes when the threshold is 0.5. A region has at
        // least one cell, so the division is never by zero.
        if (size < tinyCells || unsupported) {
            removed[label] = 1;
            anyRemoved = true;
        }
    }
    if (!anyRemoved) return;

    const int width = mask.width();
    forEachBand(mask.height(), maxBands, [&](int first, int end) {
        for (int y = first; y < end; ++y) {
            uint8_t* row = mask.row(y);
            const int32_t* cellLabels = labels.data() + size_t(y / cellSide) * size_t(grid.columns);
            for (int x = 0; x < width; ++x) {
                if (row[x] == 0) continue;
                const int32_t label = cellLabels[x / cellSide];
                // Off cells carry label −1 and are skipped. A pixel of 60 is therefore cleared
                // inside a removed cell but kept in an off cell.
                if (label >= 0 && removed[size_t(label)]) row[x] = 0;
            }
        }
    });
}

// Builds a zone around the detail's on-cells, then merges pixel by pixel with a rule that depends
// on whether the pixel's cell lies in the zone.
void MaskOps::gatedUnion(PixelBuffer& person, const PixelBuffer& detail, int nearRadius) {
    if (person.width() != detail.width() || person.height() != detail.height()) return;
    if (!person.data() || !detail.data()) return;
    const CellGrid grid(detail);
    const int columns = grid.columns;
    const int rows = grid.rows;
    // ceil(nearRadius / 4) without overflow; no grid needs more than its own extent.
    const int cellRadius = nearRadius >= 1 ? nearRadius / cellSide + (nearRadius % cellSide != 0 ? 1 : 0) : 1;
    // A radius of 10 pixels gives 10 / 4 = 2 plus 1 for the remainder, so 3 cells.
    const int radius = std::min(cellRadius, std::max(columns, rows));

    // Grow the on-cells by a square of (2r + 1) cells: a horizontal, then a vertical pass,
    // each a window count over prefix sums.
    std::vector<uint8_t> horizontal(grid.count(), 0);
    std::vector<uint8_t> zone(grid.count(), 0);
    // Shared by both passes, hence sized for the longer axis plus one. Entry i holds the number of
    // set cells before i, and entry 0 stays 0.
    std::vector<int> prefix(size_t(std::max(columns, rows)) + 1);
    for (int cy = 0; cy < rows; ++cy) {
        const uint8_t* on = grid.on.data() + size_t(cy) * size_t(columns);
        for (int cx = 0; cx < columns; ++cx) prefix[size_t(cx) + 1] = prefix[size_t(cx)] + on[cx];
        for (int cx = 0; cx < columns; ++cx) {
            const int lo = std::max(0, cx - radius);
            // The window is half open: cx = 5 with radius 2 covers cells 3 to 7, with lo = 3 and
            // hi = 8. A larger count at hi than at lo means some cell inside is set, so the cost
            // does not grow with the radius.
            const int hi = std::min(columns, cx + radius + 1);
            horizontal[size_t(cy) * size_t(columns) + size_t(cx)] = prefix[size_t(hi)] > prefix[size_t(lo)];
        }
    }
    for (int cx = 0; cx < columns; ++cx) {
        for (int cy = 0; cy < rows; ++cy) {
            // Counts the result of the horizontal pass, not the original grid; that is what makes
            // the grown shape a full square.
            prefix[size_t(cy) + 1] = prefix[size_t(cy)] + horizontal[size_t(cy) * size_t(columns) + size_t(cx)];
        }
        for (int cy = 0; cy < rows; ++cy) {
            const int lo = std::max(0, cy - radius);
            const int hi = std::min(rows, cy + radius + 1);
            zone[size_t(cy) * size_t(columns) + size_t(cx)] = prefix[size_t(hi)] > prefix[size_t(lo)];
        }
    }

    const int width = person.width();
    forEachBand(person.height(), maxBands, [&](int first, int end) {
        for (int y = first; y < end; ++y) {
            uint8_t* out = person.row(y);
            const uint8_t* in = detail.row(y);
            const uint8_t* near = zone.data() + size_t(y / cellSide) * size_t(columns);
            for (int x = 0; x < width; ++x) {
                // Inside the zone the detail may also lower the mask: person 200 and detail 40
                // give 40. Outside it the same pair keeps 200, and a faint detail of 90 over a
                // person value of 20 still gives 90.
                if (near[x / cellSide] || in[x] > out[x]) out[x] = in[x];
            }
        }
    });
}

}  // namespace veltrin
