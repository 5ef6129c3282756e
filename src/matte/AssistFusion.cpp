/*
 * Merges three person masks into one: an RVM alpha that is rewritten in place, a second matte
 * resampled to its size, and an optional vision mask. fuse() first gathers evidence on a coarse
 * grid of cells, spreads it to neighbouring cells, and lets classifyVisionBlobs() pick the vision
 * blobs worth adding. A pixel pass then weakens RVM alpha that has no evidence nearby and takes
 * the larger of it and the second matte. Grid and line buffers are members kept between calls and
 * grown on demand, so one object must not run two fuse() calls at once.
 */
#include "matte/AssistFusion.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/Parallel.h"
#include "matte/MaskOps.h"

namespace veltrin {

namespace {

constexpr int pixelBands = 12;
// A byte at or above this level counts as person, both for the assist cells that seed the
// distances and for the vision cells that form blobs.
constexpr uint8_t personLevel = 128;
constexpr double minimumRVMShare = 0.15;  // mean RVM alpha that vouches for a near blob
constexpr float farFraction = 0.06f;       // of the picture's width

bool isByteMask(const PixelBuffer& buffer) {
    return buffer.format() == PixelFormat::oneComponent8 && buffer.planeCount() > 0 && buffer.data() != nullptr;
}

// Shared body of both filters: a square window of the given side, with source and destination
// packed at width bytes per row. A window of 1 leaves the values as they are, and an odd one is
// centred on its cell. Bad arguments and OpenCV exceptions both come back as false.
bool morph(const uint8_t* source, uint8_t* destination, int width, int height, int window, bool dilate) {
    if (!source || !destination || width <= 0 || height <= 0 || window < 1) return false;
    try {
        // The Mat constructor takes no const pointer, hence the cast; the matrix wraps the
        // caller's memory without a copy and is used as input.
        const cv::Mat in(height, width, CV_8UC1, const_cast<uint8_t*>(source));
        cv::Mat out(height, width, CV_8UC1, destination);
        const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(window, window));
        // The default constant border is neutral for both (the largest value for erosion,
        // the smallest for dilation), so the windows are clipped at the edges.
        if (dilate) {
            cv::dilate(in, out, kernel);
        } else {
            cv::erode(in, out, kernel);
        }
        // OpenCV reuses an output matrix whose size and type already match. Had it allocated
        // another one, the result would not be in the caller's buffer, so that counts as failure.
        return out.data == destination;
    } catch (const cv::Exception&) {
        return false;
    }
}

/// For every output position, the two source positions around its centre and the weight
/// of the second, in 32-bit floats as the pixel pass reads them.
void fillLine(int32_t* first, int32_t* second, float* weight, int outputCount, int sourceCount) {
    const float ratio = float(sourceCount);
    for (int i = 0; i < outputCount; ++i) {
        // Pixel centres are aligned, not corners. Scaling 2 samples to 4, output 1 lands at 1.5 *
        // 2 / 4 - 0.5 = 0.25, so it takes sample 0 and a quarter of the way to sample 1. Output 0
        // would land at -0.25 and is clamped to 0.
        const float s = std::max((float(i) + 0.5f) * ratio / float(outputCount) - 0.5f, 0.0f);
        const int c0 = std::min(int(std::floor(s)), sourceCount - 1);
        first[i] = c0;
        // At the far end both positions are the last sample, so the weight has no effect there and
        // no read goes past the source.
        second[i] = std::min(c0 + 1, sourceCount - 1);
        weight[i] = std::min(s - float(c0), 1.0f);
    }
}

struct GridSample {
    int c0;
    int c1;
    float weight;
};

/// Position of a pixel on the cell grid for bilinear sampling of cell values.
GridSample cellSample(int pixel, int cells) {
    const float c = std::max((float(pixel) + 0.5f) / float(AssistFusion::cellSize) - 0.5f, 0.0f);
    const int c0 = std::min(int(std::floor(c)), cells - 1);
    return {c0, std::min(c0 + 1, cells - 1), std::min(c - float(c0), 1.0f)};
}

// Sets the buffer to count zeroed elements and turns a failed allocation into false, so that
// callers can chain several buffers with && and stop at the first failure.
template <class T> bool grow(std::vector<T>& buffer, size_t count) {
    try {
        buffer.assign(count, T{});
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

// Fills destination with the mask at the requested size, packed without row padding. Equal sizes
// are copied row by row because the source rows may be padded; other sizes go through the scaler,
// which is given both strides.
bool AssistFusion::scalePlanar(const PixelBuffer& source, uint8_t* destination, int width, int height) {
    if (!isByteMask(source) || !destination || width <= 0 || height <= 0) return false;
    if (source.width() == width && source.height() == height) {
        for (int y = 0; y < height; ++y) std::memcpy(destination + size_t(y) * width, source.row(y), size_t(width));
        return true;
    }
    return MaskOps::scalePlane(source.data(), source.bytesPerRow(), source.width(), source.height(), destination,
                               size_t(width), width, height);
}

bool AssistFusion::minimumFilter(const uint8_t* source, uint8_t* destination, int width, int height, int window) {
    return morph(source, destination, width, height, window, false);
}

bool AssistFusion::maximumFilter(const uint8_t* source, uint8_t* destination, int width, int height, int window) {
    return morph(source, destination, width, height, window, true);
}

// The distance from which a blob counts as far, in chamfer units, where one straight cell step is
// 3. A picture 100 cells wide gives 6 cells, so 18.
int AssistFusion::farLimit(int width) {
    const float cells = float(width) * farFraction * (1.0f / float(cellSize));
    return int(std::lround(cells * 3.0f));
}

// Two-pass distance transform in place: cells holding 0 are the seeds, and each other cell ends
// with the cheapest path to one, at 3 per straight step and 4 per diagonal. A cell two columns and
// one row away gets 3 + 4 = 7. This first pass carries distances rightwards and down, from
// neighbours already settled in scan order.
void AssistFusion::chamfer(uint16_t* d, int gw, int gh) {
    if (!d || gw <= 0 || gh <= 0) return;
    // Sums are formed in 32 bits so that "none" plus a step never wraps to a short distance.
    auto relax = [](uint32_t& best, uint16_t neighbour, uint32_t step) {
        best = std::min(best, uint32_t(neighbour) + step);
    };
    for (int i = 0; i < gh; ++i) {
        for (int j = 0; j < gw; ++j) {
            const size_t c = size_t(i) * gw + j;
            if (d[c] == 0) continue;
            uint32_t best = d[c];
            if (j > 0) relax(best, d[c - 1], 3);
            if (i > 0) {
                relax(best, d[c - gw], 3);
                if (j > 0) relax(best, d[c - gw - 1], 4);
                if (j + 1 < gw) relax(best, d[c - gw + 1], 4);
            }
            d[c] = uint16_t(best);
        }
    }
    // The reverse scan brings in seeds lying to the right or below, which the first pass could not
    // see. It must run second because it builds on those values.
    for (int i = gh - 1; i >= 0; --i) {
        for (int j = gw - 1; j >= 0; --j) {
            const size_t c = size_t(i) * gw + j;
            if (d[c] == 0) continue;
            uint32_t best = d[c];
            if (j + 1 < gw) relax(best, d[c + 1], 3);
            if (i + 1 < gh) {
                relax(best, d[c + gw], 3);
                if (j + 1 < gw) relax(best, d[c + gw + 1], 4);
                if (j > 0) relax(best, d[c + gw - 1], 4);
            }
            d[c] = uint16_t(best);
        }
    }
}

// Setting the capacity to zero matters most: it keeps allocateCells() from taking its early exit
// on buffers that are empty or only partly grown.
void AssistFusion::releaseCells() {
    m_cellVisionValue = {};
    m_cellAssistValue = {};
    m_cellRVMValue = {};
    m_cellSource = {};
    m_cellNear = {};
    m_cellDistance = {};
    m_cellLabel = {};
    m_cellQueue = {};
    m_cellKeep = {};
    m_cellKeepGrown = {};
    m_cellCapacity = 0;
}

bool AssistFusion::allocateCells(size_t count) {
    // Buffers that are large enough are kept with their old contents. They may also be longer than
    // the current grid, so users must go by the grid size and write a cell before reading it.
    if (m_cellCapacity >= count) return true;
    releaseCells();
    const bool ok = grow(m_cellVisionValue, count) && grow(m_cellAssistValue, count) &&
                    grow(m_cellRVMValue, count) && grow(m_cellSource, count) && grow(m_cellNear, count) &&
                    grow(m_cellDistance, count) && grow(m_cellLabel, count) && grow(m_cellQueue, count) &&
                    grow(m_cellKeep, count) && grow(m_cellKeepGrown, count);
    if (!ok) {
        releaseCells();
        return false;
    }
    m_cellCapacity = count;
    return true;
}

bool AssistFusion::allocateLines(int width, int height) {
    if (m_lineWidth >= size_t(width) && m_lineHeight >= size_t(height)) return true;
    // Each side keeps its largest size so far, so switching between landscape and portrait settles
    // after one round: 1920 x 1080 followed by 1080 x 1920 leaves 1920 entries for both.
    const size_t columns = std::max(size_t(width), m_lineWidth);
    const size_t rows = std::max(size_t(height), m_lineHeight);
    // Cleared before growing, so that a failure halfway makes the next call allocate again instead
    // of trusting mismatched tables.
    m_lineWidth = m_lineHeight = 0;
    const bool ok = grow(m_lineCol0, columns) && grow(m_lineCol1, columns) && grow(m_lineColW, columns) &&
                    grow(m_lineRow0, rows) && grow(m_lineRow1, rows) && grow(m_lineRowW, rows);
    if (!ok) return false;
    m_lineWidth = columns;
    m_lineHeight = rows;
    return true;
}

// alpha holds the RVM result on entry and the fused mask on success; inner receives width * height
// packed bytes. Every failing exit comes before the pixel pass, so on false both are unchanged.
bool AssistFusion::fuse(PixelBuffer& alpha, const PixelBuffer* vision, const PixelBuffer& veltrin,
                        const PersonAssist::Tables& tables, uint8_t* inner) {
    if (!isByteMask(alpha) || !isByteMask(veltrin) || !inner) return false;
    const int width = alpha.width();
    const int height = alpha.height();
    if (width < 9 || height < 9) return false;
    // Rounded up, so a partial cell at the right or bottom edge still gets a grid entry.
    const int gw = (width + cellSize - 1) / cellSize;
    const int gh = (height + cellSize - 1) / cellSize;
    if (!allocateCells(size_t(gw) * gh) || !allocateLines(width, height)) return false;

    const int sourceW = veltrin.width();
    const int sourceH = veltrin.height();
    fillLine(m_lineCol0.data(), m_lineCol1.data(), m_lineColW.data(), width, sourceW);
    fillLine(m_lineRow0.data(), m_lineRow1.data(), m_lineRowW.data(), height, sourceH);

    // A vision mask that is absent or cannot be scaled is treated alike: the fusion goes on
    // without it.
    const bool hasVision = vision && scalePlanar(*vision, m_cellVisionValue.data(), gw, gh);

    // Cell pass: the evidence of each cell, read at its centre.
    for (int i = 0; i < gh; ++i) {
        // The sample point is clamped because a partial last cell may end before it.
        const int y = std::min(cellSize * i + 2, height - 1);
        const uint8_t* alphaRow = alpha.row(y);
        const uint8_t* assistRow = veltrin.row(m_lineRow0[size_t(y)]);
        for (int j = 0; j < gw; ++j) {
            const int x = std::min(cellSize * j + 2, width - 1);
            const size_t c = size_t(i) * gw + j;
            const uint8_t assist = assistRow[m_lineCol0[size_t(x)]];
            const uint8_t rvm = alphaRow[x];
            m_cellAssistValue[c] = assist;
            m_cellRVMValue[c] = rvm;
            // Without vision the buffer may still hold an earlier frame's values, so zero is used
            // in its place.
            const uint8_t seen = hasVision ? m_cellVisionValue[c] : uint8_t(0);
            m_cellSource[c] = std::max({assist, seen, tables.strongBytes[rvm]});
        }
    }
    // Each cell now knows the strongest evidence within nearRadiusCells in every direction,
    // diagonals included.
    if (!maximumFilter(m_cellSource.data(), m_cellNear.data(), gw, gh, 2 * nearRadiusCells + 1)) return false;

    bool keepActive = false;
    if (hasVision && classifyVisionBlobs(gw, gh, width)) {
        // m_cellSource is reused for the eroded vision mask, which is possible only because the
        // maximum filter above has already consumed the evidence. Taking the lowest of 3 x 3 cells
        // pulls the vision fill back from the blob's outline.
        if (!minimumFilter(m_cellVisionValue.data(), m_cellSource.data(), gw, gh, 3)) return false;
        keepActive = true;
    }

    // Pixel pass.
    const uint8_t* eroded = m_cellSource.data();
    // Each band writes its own rows of alpha and inner and only reads the shared tables, so bands
    // do not depend on one another.
    forEachBand(height, pixelBands, [&](int firstRow, int endRow) {
        for (int y = firstRow; y < endRow; ++y) {
            const uint8_t* top = veltrin.row(m_lineRow0[size_t(y)]);
            const uint8_t* bottom = veltrin.row(m_lineRow1[size_t(y)]);
            const float wy = m_lineRowW[size_t(y)];
            const GridSample cy = cellSample(y, gh);
            const uint8_t* erodedTop = eroded + size_t(cy.c0) * gw;
            const uint8_t* erodedBottom = eroded + size_t(cy.c1) * gw;
            const size_t cellRow = size_t(y / cellSize) * gw;
            uint8_t* out = alpha.row(y);
            uint8_t* innerRow = inner + size_t(y) * width;
            for (int x = 0; x < width; ++x) {
                const int32_t x0 = m_lineCol0[size_t(x)];
                const int32_t x1 = m_lineCol1[size_t(x)];
                const float wx = m_lineColW[size_t(x)];
                const float upper = float(top[x0]) + wx * (float(top[x1]) - float(top[x0]));
                const float lower = float(bottom[x0]) + wx * (float(bottom[x1]) - float(bottom[x0]));
                float a = (upper + wy * (lower - upper)) / 255.0f;

                const size_t cell = cellRow + size_t(x / cellSize);
                // keepActive must be tested first: when it is false, the grown map may be left
                // from an earlier frame and m_cellSource still holds evidence, not eroded vision.
                if (keepActive && m_cellKeepGrown[cell] != 0) {
                    const GridSample cx = cellSample(x, gw);
                    const float eu = float(erodedTop[cx.c0]) + cx.weight * (float(erodedTop[cx.c1]) - float(erodedTop[cx.c0]));
                    const float el = float(erodedBottom[cx.c0]) +
                                     cx.weight * (float(erodedBottom[cx.c1]) - float(erodedBottom[cx.c0]));
                    const int e = int(std::min(eu + cy.weight * (el - eu) + 0.5f, 255.0f));
                    // The fill can raise the second matte but never lower it.
                    a = std::max(a, tables.fill[size_t(e)]);
                }
                const uint8_t r = out[x];
                // RVM alpha keeps its weight if either evidence is near or the pixel itself is
                // strong. With r = 200, a gate of 0.25 and a = 0.1, the output is max(50, 25.5),
                // so 50; with a = 0.5 it is 128.
                const float gate = std::max(tables.gateNear[m_cellNear[cell]], tables.gateStrong[r]);
                out[x] = uint8_t(std::min(std::max(float(r) * gate, a * 255.0f) + 0.5f, 255.0f));
                // inner records the second matte and vision fill alone, without the gated RVM
                // alpha.
                innerRow[x] = uint8_t(std::min(a * 255.0f + 0.5f, 255.0f));
            }
        }
    });
    return true;
}

// Marks in m_cellKeepGrown where vision may fill in a person. Returns false when no blob
// qualifies, and then that map is not written and must not be read.
bool AssistFusion::classifyVisionBlobs(int gw, int gh, int width) {
    const size_t count = size_t(gw) * gh;
    bool hasAssist = false;
    for (size_t c = 0; c < count; ++c) {
        const bool person = m_cellAssistValue[c] >= personLevel;
        // Assist cells are the seeds of the distance map. If there are none, the transform is
        // skipped and every blob below counts as far.
        m_cellDistance[c] = person ? 0 : noDistance;
        hasAssist = hasAssist || person;
    }
    if (hasAssist) chamfer(m_cellDistance.data(), gw, gh);
    const int farDistance = farLimit(width);

    std::fill_n(m_cellLabel.begin(), count, 0);
    std::fill_n(m_cellKeep.begin(), count, uint8_t(0));
    bool accepted = false;
    for (size_t seed = 0; seed < count; ++seed) {
        if (m_cellVisionValue[seed] < personLevel || m_cellLabel[seed] != 0) continue;
        // Collect the blob breadth-first over the eight neighbours.
        m_cellLabel[seed] = 1;
        m_cellQueue[0] = int32_t(seed);
        size_t head = 0;
        size_t tail = 1;
        while (head < tail) {
            const int c = m_cellQueue[head++];
            const int i = c / gw;
            const int j = c % gw;
            for (int di = -1; di <= 1; ++di) {
                for (int dj = -1; dj <= 1; ++dj) {
                    const int ni = i + di;
                    const int nj = j + dj;
                    if ((di == 0 && dj == 0) || ni < 0 || ni >= gh || nj < 0 || nj >= gw) continue;
                    const size_t n = size_t(ni) * gw + nj;
                    if (m_cellVisionValue[n] < personLevel || m_cellLabel[n] != 0) continue;
                    // Cells are labelled when queued, not when visited, so none enters twice and
                    // the queue never needs more than one slot per cell.
                    m_cellLabel[n] = 1;
                    m_cellQueue[tail++] = int32_t(n);
                }
            }
        }
        // The queue still lists the whole blob, from 0 to tail, and serves as its cell list until
        // the next seed overwrites it.
        int64_t sum = 0;
        uint16_t nearest = noDistance;
        for (size_t k = 0; k < tail; ++k) {
            const size_t c = size_t(m_cellQueue[k]);
            sum += m_cellRVMValue[c];
            nearest = std::min(nearest, m_cellDistance[c]);
        }
        // The nearest cell decides whether any cell comes within touching distance.
        const bool touching = nearest < touchingDistance;
        const bool far = hasAssist ? nearest >= farDistance : true;
        // Mean RVM alpha over the blob as a share of full: 10 cells need a sum of at least 383 out
        // of 2550.
        const bool vouched = double(sum) / (double(tail) * 255.0) >= minimumRVMShare;
        // A blob touching the assist's person is never added. One further off is added if it is
        // far, or if it is nearer but RVM also sees something there.
        if (!touching && (far || vouched)) {
            for (size_t k = 0; k < tail; ++k) m_cellKeep[size_t(m_cellQueue[k])] = 1;
            accepted = true;
        }
    }
    if (!accepted) return false;

    for (int i = 0; i < gh; ++i) {
        for (int j = 0; j < gw; ++j) {
            const size_t c = size_t(i) * gw + j;
            // Vision person cells take their own blob's verdict, so growth from a kept blob cannot
            // spill into a rejected one beside it. Growth reaches only the cells below the person
            // level.
            if (m_cellVisionValue[c] >= personLevel) {
                m_cellKeepGrown[c] = m_cellKeep[c];
                continue;
            }
            uint8_t grown = 0;
            for (int ni = std::max(i - keepGrowthCells, 0); ni <= std::min(i + keepGrowthCells, gh - 1) && !grown; ++ni) {
                for (int nj = std::max(j - keepGrowthCells, 0); nj <= std::min(j + keepGrowthCells, gw - 1); ++nj) {
                    if (m_cellKeep[size_t(ni) * gw + nj] == 1) {
                        grown = 1;
                        break;
                    }
                }
            }
            m_cellKeepGrown[c] = grown;
        }
    }
    return true;
}

}  // namespace veltrin
