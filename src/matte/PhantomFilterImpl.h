#pragma once
// Private to the phantom filter's own files: PhantomFilter::Impl and what its stages share.
// Each stage has a file of its own: PhantomFilterSampling (frame and mask sampling, motion),
// PhantomFilterJudgement (support, regions and the decisions on them) and PhantomFilterGate
// (writing the gate and gating mask and guide); the pixel kernels are in
// PhantomFilterKernels.h. Only those files include this header.
//
// Threading and errors are PhantomFilter's (see PhantomFilter.h).

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <type_traits>

#include "base/Parallel.h"
#include "matte/PhantomFilter.h"
#include "matte/PhantomFilterKernels.h"

namespace veltrin {
namespace phantom {


// Times on the filter clock: "long ago" is before any frame, "never" is after every frame.
constexpr double kLongAgo = -1.0e9;
constexpr double kNever = std::numeric_limits<double>::infinity();
constexpr double kDefaultInterval = 1.0 / 60.0;
constexpr double kGapForReset = 0.5;
constexpr double kShortestInterval = 0.004;
constexpr double kLongestInterval = 0.25;
constexpr double kSceneCutLuma = 0.12;
constexpr double kAnchorSeconds = 0.6;
constexpr double kEstablishAge = 0.3;
constexpr double kEstablishedSeconds = 5.0;
constexpr double kRecentSeconds = 0.5;
constexpr double kToggleDecaySeconds = 1.5;
// The odd thresholds sit just below round values so that sums of 1/60 steps reach them.
constexpr double kPersistentAge = 0.099999;
constexpr double kFlickerAge = 0.599999;
constexpr double kNewCellAge = 0.299999;
constexpr float kMovingQuad = 0.03f;
constexpr float kBrightCell = 0.1f;
constexpr float kTexturedCell = 0.05f;

constexpr uint8_t kPresentAlpha = 77;
constexpr uint16_t kUnreached = 65535;
constexpr int kMinGrid = 5;
constexpr int kMaxBands = 8;
constexpr int kRampLimit = 13;
// Below this many elements a pass runs on the calling thread: waking workers costs more.
constexpr size_t kParallelWork = size_t(1) << 16;
// A grid larger than this is no cell grid of any real picture; refusing it keeps the quad
// arrays within reason and lets a flood queue hold a cell as 16-bit column and row.
constexpr int64_t kMaxCells = int64_t(1) << 24;
constexpr int kMaxGridSide = 65535;

enum CellClass : uint8_t { kAbsent = 0, kKept = 1, kUnsupported = 2, kDropped = 3 };

inline std::atomic<double> g_fixedInterval{std::numeric_limits<double>::quiet_NaN()};

inline float pixelLuma(const uint8_t* bgra) {
    return 0.299f * float(bgra[2]) + 0.587f * float(bgra[1]) + 0.114f * float(bgra[0]);
}

/// True when `bytes` holds a width × height BGRA picture with rows `stride` apart.
inline bool bgraFits(std::span<const uint8_t> bytes, int width, int height, size_t stride) {
    if (width <= 0 || height <= 0) return false;
    const size_t rowBytes = size_t(width) * 4;
    if (stride < rowBytes || bytes.size() < rowBytes) return false;
    if (height > 1 && stride > (bytes.size() - rowBytes) / size_t(height - 1)) return false;
    return true;
}

inline std::span<const uint8_t> bytesOf(const PixelBuffer& buffer) {
    if (!buffer.data()) return {};
    return {buffer.data(), buffer.bytesPerRow() * size_t(buffer.height())};
}

/// Cells needed to cover `pixels` with blocks of `cell`; 0 for nonsense.
inline int cellsFor(int pixels, int cell) {
    if (pixels <= 0 || cell <= 0) return 0;
    return int((int64_t(pixels) + cell - 1) / cell);
}

/// Float bits as an unsigned key with the same order (for finite values).
inline uint32_t orderedKey(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits & 0x80000000u ? ~bits : bits | 0x80000000u;
}

/// The value of rank `rank` (0-based) among `count` ordered keys. Splits the candidates on
/// their highest differing bit until one value is left: at most 32 rounds of branch-free
/// counting, and a single pass when the values are all equal (a still picture). Comparison
/// selection mispredicts half of its branches on noisy rows. Reorders `keys`.
inline float selectRank(uint32_t* keys, size_t count, size_t rank) {
    while (count > 1) {
        uint32_t differing = 0;
        for (size_t i = 0; i < count; ++i) differing |= keys[i] ^ keys[0];
        if (differing == 0) break;
        const uint32_t bit = 1u << (31 - std::countl_zero(differing));
        size_t zeros = 0;
        for (size_t i = 0; i < count; ++i) zeros += (keys[i] & bit) == 0 ? 1 : 0;
        const uint32_t wanted = rank < zeros ? 0 : bit;
        if (wanted) rank -= zeros;
        size_t kept = 0;
        for (size_t i = 0; i < count; ++i) {
            keys[kept] = keys[i];
            kept += (keys[i] & bit) == wanted ? 1 : 0;
        }
        count = kept;
    }
    const uint32_t key = keys[0];
    const uint32_t bits = key & 0x80000000u ? key & 0x7FFFFFFFu : ~key;
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

/// Inclusive box of grid cells.
struct CellBox {
    int x0, y0, x1, y1;
    static CellBox none() { return {std::numeric_limits<int>::max(), std::numeric_limits<int>::max(), -1, -1}; }
    bool empty() const { return x1 < x0; }
    void include(int x, int y) {
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
    }
    /// True when the two boxes overlap once this one is widened by `by` cells.
    bool meets(const CellBox& other, int by) const {
        return x0 - by <= other.x1 && x1 + by >= other.x0 && y0 - by <= other.y1 && y1 + by >= other.y0;
    }
    /// Widened by `by` cells on every side, clipped to a width × height grid.
    CellBox widened(int by, int width, int height) const {
        return {std::max(x0 - by, 0), std::max(y0 - by, 0), std::min(x1 + by, width - 1), std::min(y1 + by, height - 1)};
    }
    int width() const { return x1 - x0 + 1; }
    int height() const { return y1 - y0 + 1; }
};

/// One cell of the support map's sources: 0 where recent as of `until` (growing `recent`),
/// 65535 elsewhere.
inline void supportSource(double recentUntil, double until, uint16_t& distance, int x, int y, CellBox& recent) {
    const bool isRecent = recentUntil > until;
    distance = isRecent ? 0 : kUnreached;
    if (isRecent) recent.include(x, y);
}

/// Flood queue entries: a cell as its column and row.
inline uint32_t packCell(int x, int y) { return uint32_t(y) << 16 | uint32_t(x); }
inline int cellColumn(uint32_t packed) { return int(packed & 0xFFFFu); }
inline int cellRow(uint32_t packed) { return int(packed >> 16); }

/// Span flood over a width × height grid: grows each seed (a packed cell) that is still open
/// into its run of open cells along the row, hands the run to onRun(y, left, right), which must
/// close its cells, and seeds one cell of every run of open cells in the rows above and below,
/// `reach` cells wider on either side (1: 8-connected, 0: 4-connected). Empties `seeds`.
template <class Open, class OnRun>
void floodRuns(std::vector<uint32_t>& seeds, int width, int height, int reach, Open&& open, OnRun&& onRun) {
    while (!seeds.empty()) {
        const uint32_t seed = seeds.back();
        seeds.pop_back();
        const int y = cellRow(seed);
        const size_t row = size_t(y) * size_t(width);
        int left = cellColumn(seed), right = left;
        if (!open(row + size_t(left))) continue;
        while (left > 0 && open(row + size_t(left - 1))) --left;
        while (right + 1 < width && open(row + size_t(right + 1))) ++right;
        onRun(y, left, right);
        const int from = std::max(left - reach, 0), to = std::min(right + reach, width - 1);
        for (int ny : {y - 1, y + 1}) {
            if (ny < 0 || ny >= height) continue;
            const size_t next = size_t(ny) * size_t(width);
            bool inRun = false;
            for (int x = from; x <= to; ++x) {
                const bool isOpen = open(next + size_t(x));
                if (isOpen && !inRun) seeds.push_back(packCell(x, ny));
                inRun = isOpen;
            }
        }
    }
}

/// How far (in cells) support and blob matching reach on a grid `width` cells wide.
inline int marginFor(int width) { return std::max(2, int(std::lround(0.03 * width))); }

inline bool gridFits(int width, int height) {
    return width >= kMinGrid && height >= kMinGrid && width <= kMaxGridSide && height <= kMaxGridSide &&
           int64_t(width) * height <= kMaxCells;
}

inline void writeLumaSignature(std::span<const uint8_t> bgra, int width, int height, size_t stride,
                        float* out) {
    constexpr int rows = PhantomFilter::lumaRows;
    constexpr int columns = PhantomFilter::lumaColumns;
    if (!bgraFits(bgra, width, height, stride)) {
        std::fill(out, out + rows * columns, 0.0f);
        return;
    }
    for (int i = 0; i < rows; ++i) {
        const int64_t y = std::min<int64_t>((height / 2 + int64_t(height) * i) / rows, height - 1);
        const uint8_t* row = bgra.data() + size_t(y) * stride;
        for (int j = 0; j < columns; ++j) {
            const int64_t x = std::min<int64_t>((width / 2 + int64_t(width) * j) / columns, width - 1);
            out[i * columns + j] = pixelLuma(row + 4 * x) / 255.0f;
        }
    }
}

/// One half-step of a chamfer pass: every cell of `row` takes the distance through its three
/// neighbours in `other` (the row before in the pass). Cells are independent, so it vectorises.
inline void chamferFromRow(uint16_t* row, const uint16_t* other, int width) {
    auto through = [&](int x) {
        uint32_t m = std::min<uint32_t>(row[x], other[x] + 3u);
        if (x > 0) m = std::min<uint32_t>(m, other[x - 1] + 4u);
        if (x + 1 < width) m = std::min<uint32_t>(m, other[x + 1] + 4u);
        row[x] = uint16_t(m);
    };
    if (width < 3) {
        for (int x = 0; x < width; ++x) through(x);
        return;
    }
    through(0);
    through(width - 1);
    for (int x = 1; x + 1 < width; ++x) {
        const uint32_t diagonal = std::min<uint32_t>(other[x - 1], other[x + 1]) + 4u;
        const uint32_t straight = other[x] + 3u;
        row[x] = uint16_t(std::min<uint32_t>(row[x], std::min(diagonal, straight)));
    }
}

/// 3-4 chamfer distance in place on a width × height rectangle whose rows lie `stride` apart:
/// 0 marks the sources, 65535 stays where none is reached. Each pass first takes the finished
/// row before it, then sweeps along the row: the same result as visiting the four earlier
/// neighbours cell by cell, without the serial chain through the diagonal and vertical terms.
/// The distance between two cells only depends on the box they span, so a rectangle that
/// holds every source gives exact distances inside it.
inline void chamfer(uint16_t* values, int width, int height, size_t stride) {
    for (int y = 0; y < height; ++y) {
        uint16_t* row = values + size_t(y) * stride;
        if (y > 0) chamferFromRow(row, row - stride, width);
        uint32_t run = row[0];
        for (int x = 1; x < width; ++x) {
            run = std::min<uint32_t>(row[x], run + 3u);
            row[x] = uint16_t(run);
        }
    }
    for (int y = height - 1; y >= 0; --y) {
        uint16_t* row = values + size_t(y) * stride;
        if (y + 1 < height) chamferFromRow(row, row + stride, width);
        uint32_t run = row[width - 1];
        for (int x = width - 2; x >= 0; --x) {
            run = std::min<uint32_t>(row[x], run + 3u);
            row[x] = uint16_t(run);
        }
    }
}

/// Runs body(firstRow, endRow) over row bands, on the calling thread for small work.
template <class Body>
void runBands(int rows, size_t work, Body&& body) {
    if (work < kParallelWork) {
        body(0, rows);
    } else {
        forEachBand(rows, kMaxBands, body);
    }
}

/// Gate bytes by chamfer distance: `keep` opens near kept cells (fully within one step,
/// closed from two), `open` closes near dropped cells (shut within two steps, fully open
/// from four). A cell's gate is the larger of the two.
struct GateRamp {
    uint8_t keep[kRampLimit + 1];
    uint8_t open[kRampLimit + 1];
};

inline double ramp(int i, int core, int width) {
    if (i <= 3 * core) return 1.0;
    return 1.0 - std::min(double(i - 3 * core) / (3.0 * width), 1.0);
}

inline const GateRamp& gateRamp() {
    static const GateRamp table = [] {
        GateRamp t{};
        for (int i = 0; i <= kRampLimit; ++i) {
            // floor(255·max(a, b) + 0.5) equals the larger of the two rounded bytes.
            t.keep[i] = uint8_t(std::floor(255.0 * ramp(i, 1, 1) + 0.5));
            t.open[i] = uint8_t(std::floor(255.0 * (1.0 - ramp(i, 2, 2)) + 0.5));
        }
        return t;
    }();
    return table;
}

/// Where a mask pixel sits between cell centres: the two cells and the weight of the second.
struct Tap {
    int32_t first = 0;
    int32_t second = 0;
    float weight = 0;
};

inline void fillTaps(std::vector<Tap>& taps, int pixels, int cell, int cells) {
    taps.resize(size_t(pixels));
    for (int p = 0; p < pixels; ++p) {
        const float f = std::max(0.0f, (float(p) + 0.5f) / float(cell) - 0.5f);
        const int first = std::min(int(f), cells - 1);
        taps[size_t(p)] = {first, std::min(first + 1, cells - 1),
                           std::min(f - float(first), 1.0f)};
    }
}

/// Up to three sample columns of one quad column, and what turns the luma sum of its samples
/// from 1, 2 or 3 rows into a mean of 0 ... 1 (a multiply: a division per quad costs more
/// than the sampling).
struct QuadColumn {
    int count;
    int x[3];
    float scale[3];
};

/// How quad luma samples one BGRA picture: at most 3 × 3 pixels per quad, spread evenly over
/// the quad's block of pixels. Quad rows are independent, so bands may run concurrently.
class QuadSampler {
public:
    /// The picture must fit its buffer (bgraFits) and gw, gh be positive.
    QuadSampler(std::span<const uint8_t> bgra, int width, int height, size_t stride, int gw, int gh,
                std::vector<QuadColumn>& columns)
        : m_bgra(bgra), m_width(width), m_height(height), m_stride(stride), m_quadColumns(2 * int64_t(gw)),
          m_quadRows(2 * int64_t(gh)), m_columns(columns) {
        columns.resize(size_t(m_quadColumns));
        for (int64_t c = 0; c < m_quadColumns; ++c) {
            const int64_t x0 = std::min<int64_t>(width * c / m_quadColumns, width - 1);
            const int64_t x1 = std::max(std::min<int64_t>(width * (c + 1) / m_quadColumns, width), x0 + 1);
            const int64_t dx = x1 - x0;
            QuadColumn& col = columns[size_t(c)];
            col.count = int(std::min<int64_t>(dx, 3));
            for (int k = 0; k < col.count; ++k) {
                col.x[k] = int(std::min<int64_t>(x0 + dx * (2 * k + 1) / (2 * col.count), width - 1));
            }
            for (int rows = 1; rows <= 3; ++rows) col.scale[rows - 1] = 1.0f / (float(rows * col.count) * kLumaScale);
        }
        // Quads exactly four pixels wide (1080p at cells of 8) all sample pixels 0, 2 and 3.
        m_fourPixelQuads = width == 4 * m_quadColumns;
        // When the samples cover at least half of the columns, taking the luma of every column
        // of the sampled rows in one vectorised pass and then adding up the sampled columns is
        // far cheaper than reading every sample's channels one by one.
        m_dense = 6 * m_quadColumns >= int64_t(width);
    }

    /// Writes quad rows [firstRow, endRow) into `into` (2·gw values per row).
    void rows(int firstRow, int endRow, float* into) const {
        thread_local std::vector<int32_t> columnLuma;
        if (m_dense) columnLuma.resize(size_t(m_width));
        for (int a = firstRow; a < endRow; ++a) {
            const int64_t y0 = std::min<int64_t>(m_height * int64_t(a) / m_quadRows, m_height - 1);
            const int64_t y1 = std::max(std::min<int64_t>(m_height * int64_t(a + 1) / m_quadRows, m_height), y0 + 1);
            const int64_t dy = y1 - y0;
            const int ky = int(std::min<int64_t>(dy, 3));
            const uint8_t* sampled[3];
            for (int k = 0; k < ky; ++k) {
                const int64_t y = std::min<int64_t>(y0 + dy * (2 * k + 1) / (2 * ky), m_height - 1);
                sampled[k] = m_bgra.data() + size_t(y) * m_stride;
            }
            float* out = into + size_t(a) * size_t(m_quadColumns);
            int64_t done = 0;
#if defined(__SSE2__)
            if (m_fourPixelQuads) {
                done = fourPixelQuadsLuma(sampled, ky, int(m_quadColumns), m_columns[0].scale[ky - 1], out);
            }
#endif
            if (m_dense && done == 0) {
                sampledRowsLuma(sampled, ky, m_width, columnLuma.data());
                for (int64_t c = 0; c < m_quadColumns; ++c) {
                    const QuadColumn& col = m_columns[size_t(c)];
                    int32_t sum = 0;
                    for (int j = 0; j < col.count; ++j) sum += columnLuma[size_t(col.x[j])];
                    out[c] = float(sum) * col.scale[ky - 1];
                }
                continue;
            }
            for (int64_t c = done; c < m_quadColumns; ++c) {
                const QuadColumn& col = m_columns[size_t(c)];
                // Channel sums first: the luma of a sum is the sum of the lumas.
                uint32_t b = 0, g = 0, r = 0;
                for (int k = 0; k < ky; ++k) {
                    for (int j = 0; j < col.count; ++j) {
                        const uint8_t* p = sampled[k] + 4 * col.x[j];
                        b += p[0];
                        g += p[1];
                        r += p[2];
                    }
                }
                out[c] = float(lumaSum(b, g, r)) * col.scale[ky - 1];
            }
        }
    }

private:
    std::span<const uint8_t> m_bgra;
    int m_width;
    int m_height;
    size_t m_stride;
    int64_t m_quadColumns;
    int64_t m_quadRows;
    const std::vector<QuadColumn>& m_columns;
    bool m_dense = false;
    bool m_fourPixelQuads = false;
};

/// The sampling of small jobs runs on the calling thread: waking workers costs more.
inline bool sampleOnCallingThread(int width, int height, int gw, int gh) {
    return 4 * int64_t(gw) * gh <= 120000 && 16 * int64_t(gw) * gh >= int64_t(width) * height;
}

}  // namespace phantom

using namespace phantom;

class PhantomFilter::Impl {
public:
    explicit Impl(std::shared_ptr<Clock> clock) : m_hostClock(clock ? std::move(clock) : Clock::system()) {}

    // Configuration, guarded by m_configLock and held only to copy.
    mutable std::mutex m_configLock;
    bool m_antiFlicker = true;
    std::optional<Zone> m_zone;
    bool m_resetRequested = true;

    Configuration configuration() const {
        std::lock_guard guard(m_configLock);
        return {m_antiFlicker, m_zone};
    }

    int process(std::span<const uint8_t> alpha, int width, int height, int stride,
                std::span<const float> luma, std::span<const float> quads, std::span<uint8_t> gate);
    void finishFrame();
    void prepareMotion(std::span<const float> quads, int width, int height);
    void prepare(const PixelBuffer& frame, int maskWidth, int maskHeight, int cell);
    int apply(PixelBuffer& mask, PixelBuffer* guide, const PixelBuffer* frame, int cell);

private:
    struct Blob {
        CellBox box;
        int count;
        double first;  // filter-clock time this region was first seen
    };

    /// Everything known about one region when it is judged.
    struct BlobFacts {
        int count;
        int shownCount;
        bool onScreen;
        bool touchesBorder;
        bool anySupported;
        bool anyAnchored;
        bool anyEstablished;
        bool movingEnough;
        double age;
    };

    struct Sizes {
        int margin;
        int minBlob;
        int bigBlob;
        int anchorLimit;
        int bottomSlack;
    };

    size_t cells() const { return size_t(m_width) * size_t(m_height); }
    void allocate(int width, int height);
    void clearHistory();
    bool keepBlob(const BlobFacts& blob, bool antiFlicker, const Sizes& sizes) const;
    bool prepareSupport(double until);
    bool chamferSupport(const CellBox& recent);
    void classify(std::span<const uint8_t> alpha, int stride, bool haveSupport, int reach);
    int judgeBlobs(const Configuration& config, const Sizes& sizes, bool haveMotion, double t);
    void updatePresence(bool haveMotion, double dt, double t);
    bool dropFlickeringCells(double t);
    void writeGate(std::span<uint8_t> gate);
    void measureMotion(const float* quads);
    void measureRows(int firstRow, int endRow, const float* quads);
    void markStill();
    void markStillRows(int firstRow, int endRow);
    void markOutside();
    void sampleMask(const PixelBuffer& mask, int cell);
    void gateMask(PixelBuffer& mask, PixelBuffer* guide, int cell);

    std::shared_ptr<Clock> m_hostClock;

    // Working state, touched only by the owning engine's queue.
    int m_width = 0;
    int m_height = 0;
    std::vector<uint8_t> m_labels;
    std::vector<uint16_t> m_distance;
    std::vector<uint16_t> m_distance2;
    std::vector<uint8_t> m_cls;
    std::vector<double> m_recentUntil;
    std::vector<double> m_shownSince;
    std::vector<double> m_establishedUntil;
    std::vector<double> m_anchoredUntil;
    std::vector<uint8_t> m_ownGate;
    std::vector<uint8_t> m_ownGrid;
    std::vector<float> m_quadPrev;
    bool m_quadPrevValid = false;
    std::vector<float> m_quadDiff;
    std::vector<uint8_t> m_movingNow;
    std::vector<uint8_t> m_movingPrev;
    std::vector<float> m_ownQuad;
    std::vector<float> m_cellMean;
    std::vector<uint8_t> m_still;
    std::vector<uint8_t> m_stillMarked;  // per cell row: prepare's bands marked its still cells
    std::vector<double> m_rawSince;
    std::vector<uint8_t> m_rawPrev;
    std::vector<float> m_toggles;
    std::vector<uint8_t> m_shownPrev;
    std::vector<uint8_t> m_mark;
    std::vector<uint32_t> m_seeds;  // span floods of judgeBlobs and markOutside
    struct Run {
        int y, x0, x1;
    };
    std::vector<Run> m_runs;  // the runs of the region being flooded
    // Mask path: cells next to a closed gate, in two steps of a separable dilation.
    std::vector<uint8_t> m_closedInRow;
    std::vector<uint8_t> m_closedNear;
    std::vector<uint8_t> m_closedRows;  // per cell row: some gate below 255
    std::vector<uint8_t> m_nearRows;    // per cell row: it or a row next to it has such a gate
    // Per mask size (mask path): where each pixel column and row sits between cells.
    std::vector<Tap> m_columnTaps;
    // The same per column, relative to the pixel's own cell: 1 when the tap's first cell is the
    // one to the left, and the tap's weight. Lets a cell's pixels blend without lookups.
    std::vector<uint8_t> m_columnFromLeft;
    std::vector<float> m_columnWeight;
    std::vector<uint32_t> m_columnFromLeftMask;  // the same as all-ones lanes, for SIMD selects
    std::vector<int32_t> m_workRows;  // rows the gating pass changes (mask rows, then guide rows)
    std::vector<Tap> m_rowTaps;
    std::vector<int32_t> m_guideColumns;  // cell column of each guide column
    std::vector<QuadColumn> m_quadColumns;
    int m_tapWidth = 0;
    int m_tapHeight = 0;
    int m_tapCell = 0;

    bool m_motionPrepared = false;
    bool m_preparedHaveMotion = false;
    bool m_hasPreparedLuma = false;
    std::vector<float> m_preparedLuma;
    std::vector<float> m_frameLuma;
    double m_clock = 0;
    std::optional<double> m_lastCall;  // host seconds of the last process()
    double m_lastDt = kDefaultInterval;
    bool m_bootstrap = true;
    std::vector<Blob> m_pending;
    std::vector<Blob> m_blobs;
    std::vector<float> m_previousLuma;
    bool m_finishPending = false;
    double m_finishTime = 0;
    bool m_supportReady = false;
    bool m_supportAnyRecent = false;
};

}  // namespace veltrin
