#include "matte/PhantomFilter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include "base/Parallel.h"

namespace veltrin {

namespace {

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
// A grid larger than this is no cell grid of any real picture; refusing it keeps cell
// indices within Int32 and the quad arrays within reason.
constexpr int64_t kMaxCells = int64_t(1) << 24;

enum CellClass : uint8_t { kAbsent = 0, kKept = 1, kUnsupported = 2, kDropped = 3 };

std::atomic<double> g_fixedInterval{std::numeric_limits<double>::quiet_NaN()};

inline float pixelLuma(const uint8_t* bgra) {
    return 0.299f * float(bgra[2]) + 0.587f * float(bgra[1]) + 0.114f * float(bgra[0]);
}

/// True when `bytes` holds a width × height BGRA picture with rows `stride` apart.
bool bgraFits(std::span<const uint8_t> bytes, int width, int height, size_t stride) {
    if (width <= 0 || height <= 0) return false;
    const size_t rowBytes = size_t(width) * 4;
    if (stride < rowBytes || bytes.size() < rowBytes) return false;
    if (height > 1 && stride > (bytes.size() - rowBytes) / size_t(height - 1)) return false;
    return true;
}

std::span<const uint8_t> bytesOf(const PixelBuffer& buffer) {
    if (!buffer.data()) return {};
    return {buffer.data(), buffer.bytesPerRow() * size_t(buffer.height())};
}

/// Cells needed to cover `pixels` with blocks of `cell`; 0 for nonsense.
int cellsFor(int pixels, int cell) {
    if (pixels <= 0 || cell <= 0) return 0;
    return int((int64_t(pixels) + cell - 1) / cell);
}

bool gridFits(int width, int height) {
    return width >= kMinGrid && height >= kMinGrid && int64_t(width) * height <= kMaxCells;
}

void writeLumaSignature(std::span<const uint8_t> bgra, int width, int height, size_t stride,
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

/// 3-4 chamfer distance in place: 0 marks the sources, 65535 stays where none is reached.
void chamfer(uint16_t* values, int width, int height) {
    auto lower = [](uint32_t current, uint32_t candidate) {
        return candidate < current ? candidate : current;
    };
    for (int y = 0; y < height; ++y) {
        uint16_t* row = values + size_t(y) * width;
        const uint16_t* up = y > 0 ? row - width : nullptr;
        for (int x = 0; x < width; ++x) {
            if (row[x] == 0) continue;
            uint32_t m = row[x];
            if (x > 0) m = lower(m, row[x - 1] + 3u);
            if (up) {
                if (x > 0) m = lower(m, up[x - 1] + 4u);
                m = lower(m, up[x] + 3u);
                if (x + 1 < width) m = lower(m, up[x + 1] + 4u);
            }
            row[x] = uint16_t(m);
        }
    }
    for (int y = height - 1; y >= 0; --y) {
        uint16_t* row = values + size_t(y) * width;
        const uint16_t* down = y + 1 < height ? row + width : nullptr;
        for (int x = width - 1; x >= 0; --x) {
            if (row[x] == 0) continue;
            uint32_t m = row[x];
            if (x + 1 < width) m = lower(m, row[x + 1] + 3u);
            if (down) {
                if (x + 1 < width) m = lower(m, down[x + 1] + 4u);
                m = lower(m, down[x] + 3u);
                if (x > 0) m = lower(m, down[x - 1] + 4u);
            }
            row[x] = uint16_t(m);
        }
    }
}

/// Gate bytes by chamfer distance: `keep` opens near kept cells (fully within one step,
/// closed from two), `open` closes near dropped cells (shut within two steps, fully open
/// from four). A cell's gate is the larger of the two.
struct GateRamp {
    uint8_t keep[kRampLimit + 1];
    uint8_t open[kRampLimit + 1];
};

double ramp(int i, int core, int width) {
    if (i <= 3 * core) return 1.0;
    return 1.0 - std::min(double(i - 3 * core) / (3.0 * width), 1.0);
}

const GateRamp& gateRamp() {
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

void fillTaps(std::vector<Tap>& taps, int pixels, int cell, int cells) {
    taps.resize(size_t(pixels));
    for (int p = 0; p < pixels; ++p) {
        const float f = std::max(0.0f, (float(p) + 0.5f) / float(cell) - 0.5f);
        const int first = std::min(int(f), cells - 1);
        taps[size_t(p)] = {first, std::min(first + 1, cells - 1),
                           std::min(f - float(first), 1.0f)};
    }
}

}  // namespace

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
        int x0, y0, x1, y1;  // inclusive box in cells
        int count;
        double first;        // filter-clock time this region was first seen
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
    void classify(std::span<const uint8_t> alpha, int stride, bool haveSupport, int reach);
    int judgeBlobs(const Configuration& config, const Sizes& sizes, bool haveMotion, double t);
    void updatePresence(bool haveMotion, double dt, double t);
    bool dropFlickeringCells(double t);
    void writeGate(std::span<uint8_t> gate);
    void measureMotion(const float* quads);
    void markStill();
    void markOutside();
    void sampleMask(const PixelBuffer& mask, int cell);
    void gateMask(PixelBuffer& mask, PixelBuffer* guide, int cell);

    std::shared_ptr<Clock> m_hostClock;

    // Working state, touched only by the owning engine's queue.
    int m_width = 0;
    int m_height = 0;
    std::vector<int32_t> m_labels;
    std::vector<int32_t> m_queue;
    std::vector<uint16_t> m_distance;
    std::vector<uint16_t> m_distance2;
    std::vector<uint8_t> m_cls;
    std::vector<double> m_recentUntil;
    std::vector<double> m_shownSince;
    std::vector<double> m_establishedUntil;
    std::vector<double> m_anchoredUntil;
    std::vector<uint8_t> m_ownGate;
    std::vector<uint8_t> m_ownGrid;
    std::vector<uint64_t> m_cellSums;
    std::vector<float> m_quadPrev;
    bool m_quadPrevValid = false;
    std::vector<float> m_quadDiff;
    std::vector<float> m_rowScratch;
    std::vector<uint8_t> m_movingNow;
    std::vector<uint8_t> m_movingPrev;
    std::vector<float> m_ownQuad;
    std::vector<float> m_cellMean;
    std::vector<uint8_t> m_still;
    std::vector<double> m_rawSince;
    std::vector<uint8_t> m_rawPrev;
    std::vector<float> m_toggles;
    std::vector<uint8_t> m_shownPrev;
    std::vector<uint8_t> m_mark;
    // Per mask size (mask path): where each pixel column and row sits between cells.
    std::vector<Tap> m_columnTaps;
    std::vector<Tap> m_rowTaps;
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

void PhantomFilter::Impl::allocate(int width, int height) {
    m_width = width;
    m_height = height;
    const size_t n = cells();
    const size_t quads = 4 * n;
    m_labels.assign(n, 0);
    m_queue.assign(n, 0);
    m_distance.assign(n, 0);
    m_distance2.assign(n, 0);
    m_cls.assign(n, kAbsent);
    m_recentUntil.assign(n, kLongAgo);
    m_shownSince.assign(n, kNever);
    m_establishedUntil.assign(n, kLongAgo);
    m_anchoredUntil.assign(n, kLongAgo);
    m_ownGate.assign(n, 255);
    m_ownGrid.assign(n, 0);
    m_cellSums.assign(n, 0);
    m_quadPrev.assign(quads, 0.0f);
    m_quadDiff.assign(quads, 0.0f);
    m_rowScratch.assign(size_t(2) * size_t(width), 0.0f);
    m_movingNow.assign(n, 0);
    m_movingPrev.assign(n, 0);
    m_ownQuad.assign(quads, 0.0f);
    m_cellMean.assign(n, 0.0f);
    m_still.assign(n, 0);
    m_rawSince.assign(n, kNever);
    m_rawPrev.assign(n, 0);
    m_toggles.assign(n, 0.0f);
    m_shownPrev.assign(n, 0);
    m_mark.assign(n, 0);
    m_quadPrevValid = false;
    m_motionPrepared = false;
    m_hasPreparedLuma = false;
    m_pending.clear();
    m_bootstrap = true;
}

void PhantomFilter::Impl::clearHistory() {
    m_bootstrap = true;
    m_supportReady = false;
    m_pending.clear();
    std::fill(m_recentUntil.begin(), m_recentUntil.end(), kLongAgo);
    std::fill(m_establishedUntil.begin(), m_establishedUntil.end(), kLongAgo);
    std::fill(m_anchoredUntil.begin(), m_anchoredUntil.end(), kLongAgo);
    std::fill(m_shownSince.begin(), m_shownSince.end(), kNever);
    std::fill(m_rawSince.begin(), m_rawSince.end(), kNever);
    std::fill(m_movingNow.begin(), m_movingNow.end(), 0);
    std::fill(m_movingPrev.begin(), m_movingPrev.end(), 0);
    std::fill(m_rawPrev.begin(), m_rawPrev.end(), 0);
    std::fill(m_shownPrev.begin(), m_shownPrev.end(), 0);
    std::fill(m_toggles.begin(), m_toggles.end(), 0.0f);
    m_quadPrevValid = false;
}

int PhantomFilter::Impl::process(std::span<const uint8_t> alpha, int width, int height, int stride,
                                 std::span<const float> luma, std::span<const float> quads,
                                 std::span<uint8_t> gate) {
    if (m_finishPending) finishFrame();

    // A malformed call (buffers smaller than the stated grid) changes nothing at all.
    if (gridFits(width, height)) {
        const size_t n = size_t(width) * size_t(height);
        const size_t alphaNeeded = size_t(height - 1) * size_t(std::max(stride, 0)) + size_t(width);
        if (stride < width || alpha.size() < alphaNeeded || gate.size() < n) return -1;
    }

    Configuration config;
    bool resetRequested;
    {
        std::lock_guard guard(m_configLock);
        config = {m_antiFlicker, m_zone};
        resetRequested = m_resetRequested;
        m_resetRequested = false;
    }
    if (!gridFits(width, height) || !config.active()) {
        m_supportReady = false;
        return -1;
    }
    if (width != m_width || height != m_height) {
        allocate(width, height);
        m_supportReady = false;
    }
    const size_t n = cells();

    // Frame interval on the filter clock. A fixed interval also turns off the real-time
    // gap reset: a slow run (sanitizers, a busy machine) must decide as a fast one does.
    const double now = m_hostClock->now();
    const auto fixed = PhantomFilter::fixedFrameInterval();
    double dt = kDefaultInterval;
    bool gap = false;
    if (fixed) {
        dt = *fixed;
    } else if (m_lastCall) {
        dt = now - *m_lastCall;
        gap = dt > kGapForReset;
        if (!(dt >= kShortestInterval && dt <= kLongestInterval)) dt = kDefaultInterval;
    }
    m_lastCall = now;
    m_lastDt = dt;
    m_clock += dt;
    const double t = m_clock;

    if (!luma.empty()) {
        if (m_previousLuma.size() == luma.size()) {
            double sum = 0;
            for (size_t i = 0; i < luma.size(); ++i) sum += std::fabs(double(luma[i]) - m_previousLuma[i]);
            if (sum / double(luma.size()) > kSceneCutLuma) m_bootstrap = true;
        }
        m_previousLuma.assign(luma.begin(), luma.end());
    }

    const bool resetNow = resetRequested || gap;
    if (resetNow) clearHistory();

    bool haveMotion = false;
    if (m_motionPrepared) {
        m_motionPrepared = false;
        if (resetNow) {
            m_quadPrevValid = true;  // the prepared quads become the reference
        } else {
            haveMotion = m_preparedHaveMotion;
        }
    } else if (quads.size() >= 4 * n) {
        haveMotion = m_quadPrevValid;
        if (m_quadPrevValid) {
            measureMotion(quads.data());
            markStill();
        }
        std::copy(quads.begin(), quads.begin() + std::ptrdiff_t(4 * n), m_quadPrev.begin());
        m_quadPrevValid = true;
    } else {
        m_quadPrevValid = false;
    }

    const double cellCount = double(n);
    Sizes sizes;
    sizes.margin = std::max(2, int(std::lround(0.03 * width)));
    sizes.minBlob = std::max(4, int(std::floor(0.0001 * cellCount)));
    sizes.bigBlob = std::max(sizes.minBlob, int(std::floor(0.005 * cellCount)));
    sizes.anchorLimit = std::max(sizes.minBlob, int(std::floor(0.004 * cellCount)));
    sizes.bottomSlack = std::max(2, int(std::floor(0.03 * height)));

    bool haveSupport = false;
    if (!m_bootstrap) haveSupport = m_supportReady ? m_supportAnyRecent : prepareSupport(t);
    m_supportReady = false;

    classify(alpha, stride, haveSupport, 3 * sizes.margin);
    int result = judgeBlobs(config, sizes, haveMotion, t);
    updatePresence(haveMotion, dt, t);
    if (config.antiFlicker && haveMotion && !m_bootstrap && dropFlickeringCells(t)) ++result;

    m_finishPending = true;
    m_finishTime = t;
    if (result == 0) return 0;
    writeGate(gate);
    return result;
}

/// Distance map to cells recently shown as of `until`; false when there are none.
bool PhantomFilter::Impl::prepareSupport(double until) {
    bool any = false;
    for (size_t i = 0; i < cells(); ++i) {
        const bool recent = m_recentUntil[i] > until;
        m_distance[i] = recent ? 0 : kUnreached;
        any |= recent;
    }
    if (any) chamfer(m_distance.data(), m_width, m_height);
    return any;
}

void PhantomFilter::Impl::classify(std::span<const uint8_t> alpha, int stride, bool haveSupport,
                                   int reach) {
    for (int y = 0; y < m_height; ++y) {
        const uint8_t* row = alpha.data() + size_t(y) * size_t(stride);
        const size_t base = size_t(y) * size_t(m_width);
        for (int x = 0; x < m_width; ++x) {
            const size_t i = base + size_t(x);
            if (row[x] < kPresentAlpha) {
                m_cls[i] = kAbsent;
            } else {
                m_cls[i] = haveSupport && m_distance[i] <= reach ? kKept : kUnsupported;
            }
        }
    }
}

bool PhantomFilter::Impl::keepBlob(const BlobFacts& b, bool antiFlicker, const Sizes& s) const {
    if (b.onScreen && (m_bootstrap || !b.anySupported || !b.anyAnchored)) return false;
    if (!antiFlicker) return true;
    if (m_bootstrap) return b.count >= s.minBlob;
    if (10 * b.shownCount >= 8 * b.count) return true;
    if (b.age >= kPersistentAge && b.count >= s.minBlob) return true;
    if (b.count < s.bigBlob) return false;
    if (b.anySupported && (b.anyEstablished || b.movingEnough)) return true;
    return b.movingEnough && b.touchesBorder;
}

/// Floods every region, matches it to last frame's regions, judges it and marks its cells
/// kept or dropped. Returns the number of dropped regions.
int PhantomFilter::Impl::judgeBlobs(const Configuration& config, const Sizes& sizes,
                                    bool haveMotion, double t) {
    const int W = m_width;
    const int H = m_height;
    int zl = 0, zr = 0, zt = 0, zb = 0;
    if (config.zone) {
        auto cellOf = [](float v, int size) {
            return int(std::clamp(double(std::floor(v * float(size))), -1.0e6, 1.0e6));
        };
        zl = cellOf(config.zone->left, W);
        zr = cellOf(config.zone->right, W);
        zt = cellOf(config.zone->top, H);
        zb = cellOf(config.zone->bottom, H);
    }
    auto flooded = [&](size_t i) { return m_cls[i] == kKept || m_cls[i] == kUnsupported; };

    std::fill(m_labels.begin(), m_labels.end(), 0);
    m_blobs.clear();
    int dropped = 0;
    for (size_t start = 0; start < cells(); ++start) {
        if (m_labels[start] || !flooded(start)) continue;
        size_t head = 0, tail = 0;
        m_queue[tail++] = int32_t(start);
        m_labels[start] = 1;
        int x0 = W, y0 = H, x1 = -1, y1 = -1, count = 0, shown = 0, moving = 0;
        bool anySupported = false, anyAnchored = false, anyEstablished = false;
        while (head < tail) {
            const int c = m_queue[head++];
            const int cx = c % W, cy = c / W;
            x0 = std::min(x0, cx);
            x1 = std::max(x1, cx);
            y0 = std::min(y0, cy);
            y1 = std::max(y1, cy);
            ++count;
            shown += m_shownPrev[size_t(c)] ? 1 : 0;
            moving += (m_movingNow[size_t(c)] || m_movingPrev[size_t(c)]) ? 1 : 0;
            anySupported |= m_cls[size_t(c)] == kKept;
            anyAnchored |= m_anchoredUntil[size_t(c)] > t;
            anyEstablished |= m_establishedUntil[size_t(c)] > t;
            for (int ny = std::max(cy - 1, 0); ny <= std::min(cy + 1, H - 1); ++ny) {
                for (int nx = std::max(cx - 1, 0); nx <= std::min(cx + 1, W - 1); ++nx) {
                    const size_t j = size_t(ny) * size_t(W) + size_t(nx);
                    if (m_labels[j] || !flooded(j)) continue;
                    m_labels[j] = 1;
                    m_queue[tail++] = int32_t(j);
                }
            }
        }

        // A region that overlaps one of last frame's (widened by the margin) and has a
        // similar size is the same region: it inherits the earliest sighting.
        double first = t;
        const int m = sizes.margin;
        for (const Blob& p : m_pending) {
            if (p.x0 - m <= x1 && p.x1 + m >= x0 && p.y0 - m <= y1 && p.y1 + m >= y0 &&
                2 * count >= p.count && 2 * p.count >= count) {
                first = std::min(first, p.first);
            }
        }
        m_blobs.push_back({x0, y0, x1, y1, count, first});

        BlobFacts facts;
        facts.count = count;
        facts.shownCount = shown;
        facts.onScreen = config.zone && x0 >= zl - 1 && x1 <= zr + 1 && y0 >= zt - 1 &&
                         y1 < zb + sizes.bottomSlack;
        facts.touchesBorder = x0 == 0 || y0 == 0 || x1 == W - 1 || y1 == H - 1;
        facts.anySupported = anySupported;
        facts.anyAnchored = anyAnchored;
        facts.anyEstablished = anyEstablished;
        facts.movingEnough = haveMotion ? 10 * moving >= count : true;
        facts.age = t - first;
        const bool keep = keepBlob(facts, config.antiFlicker, sizes);
        const bool anchor = keep && config.zone && !(facts.onScreen && count > sizes.anchorLimit);
        for (size_t k = 0; k < tail; ++k) {
            const size_t c = size_t(m_queue[k]);
            m_cls[c] = keep ? kKept : kDropped;
            if (anchor) m_anchoredUntil[c] = t + kAnchorSeconds;
        }
        if (!keep) ++dropped;
    }
    m_pending.swap(m_blobs);
    return dropped;
}

void PhantomFilter::Impl::updatePresence(bool haveMotion, double dt, double t) {
    const float decay = float(std::exp(-dt / kToggleDecaySeconds));
    for (size_t i = 0; i < cells(); ++i) {
        const uint8_t present = m_cls[i] != kAbsent ? 1 : 0;
        m_rawSince[i] = present ? std::min(m_rawSince[i], t) : kNever;
        if (haveMotion) {
            const bool toggled = present != m_rawPrev[i] && m_still[i];
            m_toggles[i] = m_toggles[i] * decay + (toggled ? 1.0f : 0.0f);
        }
        m_rawPrev[i] = present;
    }
}

/// Drops kept cells that just appeared where the picture is still, when they can be reached
/// from the border without crossing cells that stayed shown. True when any was dropped.
bool PhantomFilter::Impl::dropFlickeringCells(double t) {
    bool anyMarked = false;
    for (size_t i = 0; i < cells(); ++i) {
        const double age = t - m_rawSince[i];
        const bool young = m_toggles[i] >= 2.0f
                               ? age < kFlickerAge
                               : age < kNewCellAge && m_establishedUntil[i] <= t;
        m_mark[i] = m_cls[i] == kKept && !m_shownPrev[i] && m_still[i] && young;
        anyMarked |= m_mark[i] != 0;
    }
    if (!anyMarked) return false;
    markOutside();
    bool anyDropped = false;
    for (size_t i = 0; i < cells(); ++i) {
        if (m_mark[i] && m_labels[i]) {
            m_cls[i] = kDropped;
            anyDropped = true;
        }
    }
    return anyDropped;
}

void PhantomFilter::Impl::markOutside() {
    const int W = m_width;
    const int H = m_height;
    std::fill(m_labels.begin(), m_labels.end(), 0);
    size_t head = 0, tail = 0;
    auto visit = [&](int x, int y) {
        const size_t i = size_t(y) * size_t(W) + size_t(x);
        if (m_labels[i] || !(m_cls[i] == kAbsent || !m_shownPrev[i])) return;
        m_labels[i] = 1;
        m_queue[tail++] = int32_t(i);
    };
    for (int x = 0; x < W; ++x) {
        visit(x, 0);
        visit(x, H - 1);
    }
    for (int y = 1; y + 1 < H; ++y) {
        visit(0, y);
        visit(W - 1, y);
    }
    while (head < tail) {
        const int c = m_queue[head++];
        const int cx = c % W, cy = c / W;
        if (cx > 0) visit(cx - 1, cy);
        if (cx + 1 < W) visit(cx + 1, cy);
        if (cy > 0) visit(cx, cy - 1);
        if (cy + 1 < H) visit(cx, cy + 1);
    }
}

void PhantomFilter::Impl::writeGate(std::span<uint8_t> gate) {
    const size_t n = cells();
    for (size_t i = 0; i < n; ++i) {
        m_distance[i] = m_cls[i] == kKept ? 0 : kUnreached;
        m_distance2[i] = m_cls[i] == kDropped ? 0 : kUnreached;
    }
    chamfer(m_distance.data(), m_width, m_height);
    chamfer(m_distance2.data(), m_width, m_height);
    const GateRamp& ramp = gateRamp();
    for (size_t i = 0; i < n; ++i) {
        const int kept = std::min<int>(m_distance[i], kRampLimit);
        const int dropped = std::min<int>(m_distance2[i], kRampLimit);
        gate[i] = std::max(ramp.keep[kept], ramp.open[dropped]);
    }
}

void PhantomFilter::Impl::finishFrame() {
    if (!m_finishPending) return;
    m_finishPending = false;
    const double t = m_finishTime;
    bool anyKept = false;
    for (size_t i = 0; i < cells(); ++i) {
        if (m_cls[i] == kKept) {
            anyKept = true;
            m_shownPrev[i] = 1;
            m_shownSince[i] = std::min(m_shownSince[i], t);
            const bool established = t - m_shownSince[i] >= kEstablishAge;
            m_recentUntil[i] = std::max(m_recentUntil[i], t + (established ? kEstablishedSeconds : kRecentSeconds));
            if (established) m_establishedUntil[i] = t + kEstablishedSeconds;
        } else {
            m_shownPrev[i] = 0;
            m_shownSince[i] = kNever;
        }
    }
    if (anyKept) m_bootstrap = false;

    // Done here rather than in the next process() so that the grid path can overlap it with
    // its GPU work.
    m_supportReady = false;
    if (m_bootstrap || cells() == 0) return;
    const auto fixed = PhantomFilter::fixedFrameInterval();
    m_supportAnyRecent = prepareSupport(t + fixed.value_or(m_lastDt));
    m_supportReady = true;
}

void PhantomFilter::Impl::measureMotion(const float* quads) {
    const int QW = 2 * m_width;
    const int QH = 2 * m_height;
    const size_t total = size_t(QW) * size_t(QH);
    for (size_t i = 0; i < total; ++i) m_quadDiff[i] = quads[i] - m_quadPrev[i];

    // Subtracting each row's median takes out global light changes and camera gain.
    const int step = QW >= 64 ? 4 : 1;
    for (int qy = 0; qy < QH; ++qy) {
        float* row = m_quadDiff.data() + size_t(qy) * size_t(QW);
        size_t k = 0;
        for (int qx = 0; qx < QW; qx += step) {
            const float v = row[qx];
            m_rowScratch[k++] = std::isfinite(v) ? v : 0.0f;  // NaN would break the selection
        }
        float median = 0;
        if (k > 0) {
            auto mid = m_rowScratch.begin() + std::ptrdiff_t(k / 2);
            std::nth_element(m_rowScratch.begin(), mid, m_rowScratch.begin() + std::ptrdiff_t(k));
            median = *mid;
        }
        for (int qx = 0; qx < QW; ++qx) row[qx] = std::fabs(row[qx] - median);
    }

    for (int y = 0; y < m_height; ++y) {
        for (int x = 0; x < m_width; ++x) {
            const size_t i = size_t(y) * size_t(m_width) + size_t(x);
            const size_t q = size_t(2 * y) * size_t(QW) + size_t(2 * x);
            const float largest = std::max(std::max(m_quadDiff[q], m_quadDiff[q + 1]),
                                           std::max(m_quadDiff[q + QW], m_quadDiff[q + QW + 1]));
            m_movingPrev[i] = m_movingNow[i];
            m_movingNow[i] = largest > kMovingQuad ? 1 : 0;
            m_cellMean[i] = (quads[q] + quads[q + 1] + quads[q + QW] + quads[q + QW + 1]) * 0.25f;
        }
    }
}

/// Still cells: not moving now or in the frame before, and bright or textured enough that
/// stillness means something. Dark flat cells are never still.
void PhantomFilter::Impl::markStill() {
    const int W = m_width;
    const int H = m_height;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const size_t i = size_t(y) * size_t(W) + size_t(x);
            if (m_movingNow[i] || m_movingPrev[i]) {
                m_still[i] = 0;
                continue;
            }
            if (m_cellMean[i] >= kBrightCell) {
                m_still[i] = 1;
                continue;
            }
            float lo = m_cellMean[i], hi = m_cellMean[i];
            for (int ny = std::max(y - 1, 0); ny <= std::min(y + 1, H - 1); ++ny) {
                for (int nx = std::max(x - 1, 0); nx <= std::min(x + 1, W - 1); ++nx) {
                    const float v = m_cellMean[size_t(ny) * size_t(W) + size_t(nx)];
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
            }
            m_still[i] = hi - lo >= kTexturedCell ? 1 : 0;
        }
    }
}

void PhantomFilter::Impl::prepareMotion(std::span<const float> quads, int width, int height) {
    m_motionPrepared = false;
    if (width != m_width || height != m_height || width <= 4 || height <= 4) return;
    const size_t total = 4 * cells();
    if (quads.size() < total) return;
    m_preparedHaveMotion = m_quadPrevValid;
    if (m_quadPrevValid) {
        measureMotion(quads.data());
        markStill();
    }
    if (quads.data() != m_quadPrev.data()) std::copy_n(quads.begin(), total, m_quadPrev.begin());
    m_quadPrevValid = true;
    m_motionPrepared = true;
}

void PhantomFilter::Impl::prepare(const PixelBuffer& frame, int maskWidth, int maskHeight, int cell) {
    m_hasPreparedLuma = false;
    m_motionPrepared = false;
    if (!configuration().active() || frame.format() != PixelFormat::bgra) return;
    const int gw = cellsFor(maskWidth, cell);
    const int gh = cellsFor(maskHeight, cell);
    if (!gridFits(gw, gh)) return;
    const auto bytes = bytesOf(frame);
    if (bytes.empty()) return;
    if (gw != m_width || gh != m_height) allocate(gw, gh);

    m_preparedLuma.resize(size_t(lumaRows) * lumaColumns);
    writeLumaSignature(bytes, frame.width(), frame.height(), frame.bytesPerRow(), m_preparedLuma.data());
    PhantomFilter::quadLuma(bytes, frame.width(), frame.height(), frame.bytesPerRow(), gw, gh, m_ownQuad);
    prepareMotion(m_ownQuad, gw, gh);
    m_hasPreparedLuma = true;
}

int PhantomFilter::Impl::apply(PixelBuffer& mask, PixelBuffer* guide, const PixelBuffer* frame, int cell) {
    if (!configuration().active() || mask.format() != PixelFormat::oneComponent8) return -1;
    const int gw = cellsFor(mask.width(), cell);
    const int gh = cellsFor(mask.height(), cell);
    if (!gridFits(gw, gh)) return -1;
    if (gw != m_width || gh != m_height) allocate(gw, gh);

    std::span<const float> luma;
    std::span<const float> quads;
    if (m_hasPreparedLuma && m_motionPrepared) {
        luma = m_preparedLuma;
    } else if (frame && frame->format() == PixelFormat::bgra) {
        m_motionPrepared = false;
        const auto bytes = bytesOf(*frame);
        if (!bytes.empty()) {
            m_frameLuma.resize(size_t(lumaRows) * lumaColumns);
            writeLumaSignature(bytes, frame->width(), frame->height(), frame->bytesPerRow(), m_frameLuma.data());
            PhantomFilter::quadLuma(bytes, frame->width(), frame->height(), frame->bytesPerRow(), gw, gh, m_ownQuad);
            luma = m_frameLuma;
            quads = m_ownQuad;
        }
    }

    if (!mask.data()) return -1;
    sampleMask(mask, cell);
    m_hasPreparedLuma = false;
    const int result = process(m_ownGrid, gw, gh, gw, luma, quads, m_ownGate);
    if (result >= 1) gateMask(mask, guide, cell);
    return result;
}

/// Cell means of the mask (truncated), one band of cell rows per task.
void PhantomFilter::Impl::sampleMask(const PixelBuffer& mask, int cell) {
    const int gw = m_width;
    const int mw = mask.width();
    const int mh = mask.height();
    forEachBand(m_height, kMaxBands, [&](int firstRow, int endRow) {
        for (int cy = firstRow; cy < endRow; ++cy) {
            uint64_t* sums = m_cellSums.data() + size_t(cy) * size_t(gw);
            std::fill(sums, sums + gw, 0);
            const int ys = cy * cell;
            const int ye = std::min(ys + cell, mh);
            for (int y = ys; y < ye; ++y) {
                const uint8_t* row = mask.row(y);
                for (int cx = 0; cx < gw; ++cx) {
                    const int xs = cx * cell;
                    const int xe = std::min(xs + cell, mw);
                    uint32_t sum = 0;
                    for (int x = xs; x < xe; ++x) sum += row[x];
                    sums[cx] += sum;
                }
            }
            uint8_t* out = m_ownGrid.data() + size_t(cy) * size_t(gw);
            for (int cx = 0; cx < gw; ++cx) {
                const int xs = cx * cell;
                const uint64_t area = uint64_t(std::max(ye - ys, 1)) * uint64_t(std::max(std::min(xs + cell, mw) - xs, 1));
                out[cx] = uint8_t(sums[cx] / area);
            }
        }
    });
}

/// Multiplies the bilinear gate into the mask around dropped cells, and the cell gate into
/// both bytes of the guide.
void PhantomFilter::Impl::gateMask(PixelBuffer& mask, PixelBuffer* guide, int cell) {
    const int gw = m_width;
    const int gh = m_height;
    const int mw = mask.width();
    const int mh = mask.height();
    if (m_tapWidth != mw || m_tapHeight != mh || m_tapCell != cell) {
        fillTaps(m_columnTaps, mw, cell, gw);
        fillTaps(m_rowTaps, mh, cell, gh);
        m_tapWidth = mw;
        m_tapHeight = mh;
        m_tapCell = cell;
    }
    const uint8_t* gate = m_ownGate.data();
    forEachBand(gh, kMaxBands, [&](int firstRow, int endRow) {
        for (int cy = firstRow; cy < endRow; ++cy) {
            for (int cx = 0; cx < gw; ++cx) {
                bool touched = false;
                for (int ny = std::max(cy - 1, 0); ny <= std::min(cy + 1, gh - 1) && !touched; ++ny) {
                    for (int nx = std::max(cx - 1, 0); nx <= std::min(cx + 1, gw - 1); ++nx) {
                        if (gate[size_t(ny) * size_t(gw) + size_t(nx)] < 255) touched = true;
                    }
                }
                if (!touched) continue;
                const int ye = std::min(cy * cell + cell, mh);
                const int xe = std::min(cx * cell + cell, mw);
                for (int y = cy * cell; y < ye; ++y) {
                    const Tap& ty = m_rowTaps[size_t(y)];
                    const uint8_t* upper = gate + size_t(ty.first) * size_t(gw);
                    const uint8_t* lower = gate + size_t(ty.second) * size_t(gw);
                    uint8_t* row = mask.row(y);
                    for (int x = cx * cell; x < xe; ++x) {
                        const Tap& tx = m_columnTaps[size_t(x)];
                        const float top = upper[tx.first] + (float(upper[tx.second]) - upper[tx.first]) * tx.weight;
                        const float bottom = lower[tx.first] + (float(lower[tx.second]) - lower[tx.first]) * tx.weight;
                        const float g = top + (bottom - top) * ty.weight;
                        if (g < 254.5f) row[x] = uint8_t(std::floor(float(row[x]) * g / 255.0f + 0.5f));
                    }
                }
            }
        }
    });

    if (!guide || guide->format() != PixelFormat::twoComponent8 || !guide->data()) return;
    const int guideWidth = guide->width();
    const int guideHeight = guide->height();
    forEachBand(guideHeight, kMaxBands, [&](int firstRow, int endRow) {
        for (int gy = firstRow; gy < endRow; ++gy) {
            const int cy = int(std::min<int64_t>(int64_t(gy) * gh / guideHeight, gh - 1));
            uint8_t* row = guide->row(gy);
            for (int gx = 0; gx < guideWidth; ++gx) {
                const int cx = int(std::min<int64_t>(int64_t(gx) * gw / guideWidth, gw - 1));
                const unsigned g = gate[size_t(cy) * size_t(gw) + size_t(cx)];
                if (g == 255) continue;
                row[2 * gx] = uint8_t((row[2 * gx] * g + 127) / 255);
                row[2 * gx + 1] = uint8_t((row[2 * gx + 1] * g + 127) / 255);
            }
        }
    });
}

// ---------------------------------------------------------------------------------------

PhantomFilter::PhantomFilter(std::shared_ptr<Clock> clock) : m_impl(std::make_unique<Impl>(std::move(clock))) {}

PhantomFilter::~PhantomFilter() = default;

void PhantomFilter::configure(bool antiFlicker, std::optional<Zone> zone) {
    if (zone) {
        const Zone& z = *zone;
        const bool finite = std::isfinite(z.left) && std::isfinite(z.top) && std::isfinite(z.right) &&
                            std::isfinite(z.bottom);
        if (!finite || !(z.right - z.left > 0.02f) || !(z.bottom - z.top > 0.02f) || !(z.bottom < 0.97f)) {
            zone.reset();
        }
    }
    std::lock_guard guard(m_impl->m_configLock);
    m_impl->m_antiFlicker = antiFlicker;
    m_impl->m_zone = zone;
}

PhantomFilter::Configuration PhantomFilter::configuration() const { return m_impl->configuration(); }

void PhantomFilter::requestReset() {
    std::lock_guard guard(m_impl->m_configLock);
    m_impl->m_resetRequested = true;
}

void PhantomFilter::setFixedFrameInterval(std::optional<double> seconds) {
    const bool usable = seconds && std::isfinite(*seconds) && *seconds > 0;
    g_fixedInterval.store(usable ? *seconds : std::numeric_limits<double>::quiet_NaN());
}

std::optional<double> PhantomFilter::fixedFrameInterval() {
    const double seconds = g_fixedInterval.load();
    if (std::isnan(seconds)) return std::nullopt;
    return seconds;
}

int PhantomFilter::process(std::span<const uint8_t> alpha, int width, int height, int stride,
                           std::span<const float> luma, std::span<const float> quadLuma,
                           std::span<uint8_t> gate) {
    return m_impl->process(alpha, width, height, stride, luma, quadLuma, gate);
}

void PhantomFilter::finishFrame() { m_impl->finishFrame(); }

void PhantomFilter::prepareMotion(std::span<const float> quadLuma, int width, int height) {
    m_impl->prepareMotion(quadLuma, width, height);
}

void PhantomFilter::prepare(const PixelBuffer& frame, int maskWidth, int maskHeight, int cell) {
    m_impl->prepare(frame, maskWidth, maskHeight, cell);
}

int PhantomFilter::apply(PixelBuffer& mask, PixelBuffer* guide, const PixelBuffer* frame, int cell) {
    return m_impl->apply(mask, guide, frame, cell);
}

std::vector<float> PhantomFilter::lumaSignature(std::span<const uint8_t> bgra, int width, int height,
                                                size_t stride) {
    std::vector<float> signature(size_t(lumaRows) * lumaColumns);
    writeLumaSignature(bgra, width, height, stride, signature.data());
    return signature;
}

void PhantomFilter::quadLuma(std::span<const uint8_t> bgra, int width, int height, size_t stride, int gw,
                             int gh, std::span<float> into) {
    if (gw <= 0 || gh <= 0 || !bgraFits(bgra, width, height, stride)) return;
    const int64_t QW = 2 * int64_t(gw);
    const int64_t QH = 2 * int64_t(gh);
    if (int64_t(into.size()) / QW < QH || QH > std::numeric_limits<int>::max()) return;

    // Up to three sample positions per quad column, as byte offsets into a row.
    struct Columns {
        int count;
        int offset[3];
    };
    std::vector<Columns> columns(static_cast<size_t>(QW));
    for (int64_t c = 0; c < QW; ++c) {
        const int64_t x0 = std::min<int64_t>(width * c / QW, width - 1);
        const int64_t x1 = std::max(std::min<int64_t>(width * (c + 1) / QW, width), x0 + 1);
        const int64_t dx = x1 - x0;
        Columns& col = columns[size_t(c)];
        col.count = int(std::min<int64_t>(dx, 3));
        for (int k = 0; k < col.count; ++k) {
            col.offset[k] = int(4 * std::min<int64_t>(x0 + dx * (2 * k + 1) / (2 * col.count), width - 1));
        }
    }

    auto rows = [&](int firstRow, int endRow) {
        for (int a = firstRow; a < endRow; ++a) {
            const int64_t y0 = std::min<int64_t>(height * int64_t(a) / QH, height - 1);
            const int64_t y1 = std::max(std::min<int64_t>(height * int64_t(a + 1) / QH, height), y0 + 1);
            const int64_t dy = y1 - y0;
            const int ky = int(std::min<int64_t>(dy, 3));
            const uint8_t* sampled[3];
            for (int k = 0; k < ky; ++k) {
                const int64_t y = std::min<int64_t>(y0 + dy * (2 * k + 1) / (2 * ky), height - 1);
                sampled[k] = bgra.data() + size_t(y) * stride;
            }
            float* out = into.data() + size_t(a) * size_t(QW);
            for (int64_t c = 0; c < QW; ++c) {
                const Columns& col = columns[size_t(c)];
                float sum = 0;
                for (int k = 0; k < ky; ++k) {
                    for (int j = 0; j < col.count; ++j) sum += pixelLuma(sampled[k] + col.offset[j]);
                }
                out[c] = sum / (float(ky * col.count) * 255.0f);
            }
        }
    };
    // Small jobs are cheaper on the calling thread than handing out bands.
    if (QW * QH <= 120000 && 16 * int64_t(gw) * gh >= int64_t(width) * height) {
        rows(0, int(QH));
    } else {
        forEachBand(int(QH), kMaxBands, rows);
    }
}

}  // namespace veltrin
