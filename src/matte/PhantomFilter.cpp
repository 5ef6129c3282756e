#include "matte/PhantomFilter.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <type_traits>

#include "base/Parallel.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// Below this many elements a pass runs on the calling thread: waking workers costs more.
constexpr size_t kParallelWork = size_t(1) << 16;
// A grid larger than this is no cell grid of any real picture; refusing it keeps the quad
// arrays within reason and lets a flood queue hold a cell as 16-bit column and row.
constexpr int64_t kMaxCells = int64_t(1) << 24;
constexpr int kMaxGridSide = 65535;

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
float selectRank(uint32_t* keys, size_t count, size_t rank) {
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
int marginFor(int width) { return std::max(2, int(std::lround(0.03 * width))); }

bool gridFits(int width, int height) {
    return width >= kMinGrid && height >= kMinGrid && width <= kMaxGridSide && height <= kMaxGridSide &&
           int64_t(width) * height <= kMaxCells;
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

/// One half-step of a chamfer pass: every cell of `row` takes the distance through its three
/// neighbours in `other` (the row before in the pass). Cells are independent, so it vectorises.
void chamferFromRow(uint16_t* row, const uint16_t* other, int width) {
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
void chamfer(uint16_t* values, int width, int height, size_t stride) {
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

// Luma in integers: 1000 × (0.299 R + 0.587 G + 0.114 B) is exact, so sums of it are too,
// whichever way a quad's samples are added up.
constexpr int kLumaR = 299;
constexpr int kLumaG = 587;
constexpr int kLumaB = 114;
constexpr float kLumaScale = 1000.0f * 255.0f;

inline int32_t lumaSum(uint32_t b, uint32_t g, uint32_t r) {
    return int32_t(kLumaR * r + kLumaG * g + kLumaB * b);
}

/// Integer luma of every column of `count` (at most 3) BGRA rows, summed over the rows.
void sampledRowsLuma(const uint8_t* const* rows, int count, int width, int32_t* out) {
    int x = 0;
#if defined(__SSE2__)
    // Four pixels at a time: channel sums of up to three rows fit 16 bits, and one
    // multiply-add per pixel pair gives B·114 + G·587 and R·299 + A·0.
    const __m128i zero = _mm_setzero_si128();
    const __m128i weights = _mm_setr_epi16(kLumaB, kLumaG, kLumaR, 0, kLumaB, kLumaG, kLumaR, 0);
    for (; x + 4 <= width; x += 4) {
        __m128i low = zero, high = zero;
        for (int k = 0; k < count; ++k) {
            const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + 4 * x));
            low = _mm_add_epi16(low, _mm_unpacklo_epi8(p, zero));
            high = _mm_add_epi16(high, _mm_unpackhi_epi8(p, zero));
        }
        const __m128 first = _mm_castsi128_ps(_mm_madd_epi16(low, weights));
        const __m128 second = _mm_castsi128_ps(_mm_madd_epi16(high, weights));
        const __m128i blueGreen = _mm_castps_si128(_mm_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0)));
        const __m128i red = _mm_castps_si128(_mm_shuffle_ps(first, second, _MM_SHUFFLE(3, 1, 3, 1)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_add_epi32(blueGreen, red));
    }
#endif
    for (; x < width; ++x) {
        uint32_t b = 0, g = 0, r = 0;
        for (int k = 0; k < count; ++k) {
            const uint8_t* p = rows[k] + 4 * x;
            b += p[0];
            g += p[1];
            r += p[2];
        }
        out[x] = lumaSum(b, g, r);
    }
}

#if defined(__SSE2__)
/// Quad luma of `quads` quads four pixels wide, from `count` (at most 3) BGRA rows: the
/// samples of such a quad are its pixels 0, 2 and 3, so one multiply-add with pixel 1 weighted
/// 0 sums a quad's lumas without taking the luma of every column first. The integer sums are
/// those of sampledRowsLuma; `scale` turns them into means. Returns how many quads it wrote
/// (a multiple of four); the caller does the rest.
int fourPixelQuadsLuma(const uint8_t* const* rows, int count, int quads, float scale, float* out) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i firstPair = _mm_setr_epi16(kLumaB, kLumaG, kLumaR, 0, 0, 0, 0, 0);
    const __m128i secondPair = _mm_setr_epi16(kLumaB, kLumaG, kLumaR, 0, kLumaB, kLumaG, kLumaR, 0);
    const __m128 scales = _mm_set1_ps(scale);
    auto quadTerms = [&](int q) {
        __m128i low = zero, high = zero;
        for (int k = 0; k < count; ++k) {
            const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + 16 * size_t(q)));
            low = _mm_add_epi16(low, _mm_unpacklo_epi8(p, zero));
            high = _mm_add_epi16(high, _mm_unpackhi_epi8(p, zero));
        }
        return _mm_add_epi32(_mm_madd_epi16(low, firstPair), _mm_madd_epi16(high, secondPair));
    };
    int q = 0;
    for (; q + 4 <= quads; q += 4) {
        const __m128i a = quadTerms(q), b = quadTerms(q + 1), c = quadTerms(q + 2), d = quadTerms(q + 3);
        // Sum each vector's four terms: two rounds of interleave and add.
        const __m128i ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
        const __m128i cd = _mm_add_epi32(_mm_unpacklo_epi32(c, d), _mm_unpackhi_epi32(c, d));
        const __m128i sums = _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));
        _mm_storeu_ps(out + q, _mm_mul_ps(_mm_cvtepi32_ps(sums), scales));
    }
    return q;
}
#endif

/// ⌊sum / area⌋ for a sum of at most 255 · area, given 1 / area: s + 0.5 stays inside the
/// quotient's unit interval by at least 0.5 / area, far more than the rounding error, and a
/// multiply is many times cheaper than an integer division.
inline uint8_t meanOf(uint32_t sum, double inverseArea) {
    return uint8_t((double(sum) + 0.5) * inverseArea);
}

#if defined(__SSE2__)
/// Four mask pixels of one cell scaled by their bilinear gate, exactly as the scalar loop in
/// gateMask does it: the gate blends `left` and `here` where the lane of `fromLeft` is set,
/// else `here` and `right`, by `weight`; pixels whose gate is 254.5 or more stay.
inline void scaleFourPixels(uint8_t* pixels, float left, float here, float right, const uint32_t* fromLeft,
                            const float* weight) {
    const __m128 useLeft = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(fromLeft)));
    const __m128 l = _mm_set1_ps(left), h = _mm_set1_ps(here), r = _mm_set1_ps(right);
    const __m128 from = _mm_or_ps(_mm_and_ps(useLeft, l), _mm_andnot_ps(useLeft, h));
    const __m128 to = _mm_or_ps(_mm_and_ps(useLeft, h), _mm_andnot_ps(useLeft, r));
    const __m128 g = _mm_add_ps(from, _mm_mul_ps(_mm_sub_ps(to, from), _mm_loadu_ps(weight)));
    int32_t packed;
    std::memcpy(&packed, pixels, 4);
    const __m128i zero = _mm_setzero_si128();
    const __m128i values = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(packed), zero), zero);
    const __m128 scaled = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(_mm_cvtepi32_ps(values), g), _mm_set1_ps(1.0f / 255.0f)),
                                     _mm_set1_ps(0.5f));
    const __m128i change = _mm_castps_si128(_mm_cmplt_ps(g, _mm_set1_ps(254.5f)));
    const __m128i result = _mm_or_si128(_mm_and_si128(change, _mm_cvttps_epi32(scaled)), _mm_andnot_si128(change, values));
    const __m128i words = _mm_packs_epi32(result, result);
    packed = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
    std::memcpy(pixels, &packed, 4);
}
#endif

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
bool sampleOnCallingThread(int width, int height, int gw, int gh) {
    return 4 * int64_t(gw) * gh <= 120000 && 16 * int64_t(gw) * gh >= int64_t(width) * height;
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

void PhantomFilter::Impl::allocate(int width, int height) {
    m_width = width;
    m_height = height;
    const size_t n = cells();
    const size_t quads = 4 * n;
    m_labels.assign(n, 0);
    m_distance.assign(n, 0);
    m_distance2.assign(n, 0);
    m_cls.assign(n, kAbsent);
    m_recentUntil.assign(n, kLongAgo);
    m_shownSince.assign(n, kNever);
    m_establishedUntil.assign(n, kLongAgo);
    m_anchoredUntil.assign(n, kLongAgo);
    m_ownGate.assign(n, 255);
    m_ownGrid.assign(n, 0);
    m_quadPrev.assign(quads, 0.0f);
    m_quadDiff.assign(quads, 0.0f);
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
    m_seeds.clear();
    m_seeds.reserve(n);
    m_closedInRow.assign(n, 0);
    m_closedNear.assign(n, 0);
    m_closedRows.assign(size_t(height), 0);
    m_nearRows.assign(size_t(height), 0);
    m_stillMarked.assign(size_t(height), 0);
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
    sizes.margin = marginFor(width);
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
    CellBox recent = CellBox::none();
    for (int y = 0; y < m_height; ++y) {
        for (int x = 0; x < m_width; ++x) {
            const size_t i = size_t(y) * size_t(m_width) + size_t(x);
            supportSource(m_recentUntil[i], until, m_distance[i], x, y, recent);
        }
    }
    return chamferSupport(recent);
}

/// Only distances up to 3·margin count (classify), and every cell more than `margin` cells
/// from the recent cells' box is farther than that, so the map is chamfered on that box alone
/// and left at 65535 around it. False when nothing is recent.
bool PhantomFilter::Impl::chamferSupport(const CellBox& recent) {
    if (recent.empty()) return false;
    const CellBox box = recent.widened(marginFor(m_width), m_width, m_height);
    chamfer(m_distance.data() + size_t(box.y0) * size_t(m_width) + size_t(box.x0), box.width(), box.height(),
            size_t(m_width));
    return true;
}

void PhantomFilter::Impl::classify(std::span<const uint8_t> alpha, int stride, bool haveSupport,
                                   int reach) {
    // Local pointers: byte stores may alias anything, so the compiler would otherwise reload
    // every vector's data pointer after each store (the same holds in the loops below).
    uint8_t* cls = m_cls.data();
    const uint16_t* distance = m_distance.data();
    const uint16_t limit = haveSupport ? uint16_t(std::min(reach, int(kUnreached) - 1)) : 0;
    for (int y = 0; y < m_height; ++y) {
        const uint8_t* row = alpha.data() + size_t(y) * size_t(stride);
        const size_t base = size_t(y) * size_t(m_width);
        for (int x = 0; x < m_width; ++x) {
            const size_t i = base + size_t(x);
            const uint8_t supported = haveSupport && distance[i] <= limit ? kKept : kUnsupported;
            cls[i] = row[x] < kPresentAlpha ? uint8_t(kAbsent) : supported;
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
    uint8_t* cls = m_cls.data();
    uint8_t* labels = m_labels.data();
    const uint8_t* shownPrev = m_shownPrev.data();
    const uint8_t* movingNow = m_movingNow.data();
    const uint8_t* movingPrev = m_movingPrev.data();
    double* anchoredUntil = m_anchoredUntil.data();
    const double* establishedUntil = m_establishedUntil.data();
    auto flooded = [cls](size_t i) { return cls[i] == kKept || cls[i] == kUnsupported; };

    std::fill(m_labels.begin(), m_labels.end(), 0);
    m_blobs.clear();
    int dropped = 0;
    // Regions are flooded a run of a row at a time: a run's cells are summed in one tight loop,
    // and its neighbours (8-connected) are the cells of the rows above and below from one cell
    // left of it to one cell right. The runs are kept to mark the region's cells afterwards.
    auto open = [&](size_t i) { return !labels[i] && flooded(i); };
    const size_t n = cells();
    for (size_t start = 0; start < n; ++start) {
        // Most of a picture is absent cells: skip them eight at a time.
        if (start + 8 <= n) {
            uint64_t eight;
            std::memcpy(&eight, cls + start, 8);
            if (eight == 0) {
                start += 7;
                continue;
            }
        }
        if (!open(start)) continue;
        m_seeds.clear();
        m_seeds.push_back(packCell(int(start % size_t(W)), int(start / size_t(W))));
        m_runs.clear();
        CellBox box = CellBox::none();
        int count = 0, shown = 0, moving = 0;
        bool anySupported = false, anyAnchored = false, anyEstablished = false;
        floodRuns(m_seeds, W, H, 1, open, [&](int y, int left, int right) {
            const size_t row = size_t(y) * size_t(W);
            m_runs.push_back({y, left, right});
            box.include(left, y);
            box.include(right, y);
            count += right - left + 1;
            int runShown = 0, runMoving = 0;
            bool runSupported = false, runAnchored = false, runEstablished = false;
            for (size_t c = row + size_t(left); c <= row + size_t(right); ++c) {
                labels[c] = 1;
                runShown += shownPrev[c] ? 1 : 0;
                runMoving += (movingNow[c] | movingPrev[c]) ? 1 : 0;
                runSupported |= cls[c] == kKept;
                runAnchored |= anchoredUntil[c] > t;
                runEstablished |= establishedUntil[c] > t;
            }
            shown += runShown;
            moving += runMoving;
            anySupported |= runSupported;
            anyAnchored |= runAnchored;
            anyEstablished |= runEstablished;
        });

        // A region that overlaps one of last frame's (widened by the margin) and has a
        // similar size is the same region: it inherits the earliest sighting.
        double first = t;
        for (const Blob& p : m_pending) {
            if (p.box.meets(box, sizes.margin) && 2 * count >= p.count && 2 * p.count >= count) {
                first = std::min(first, p.first);
            }
        }
        m_blobs.push_back({box, count, first});

        BlobFacts facts;
        facts.count = count;
        facts.shownCount = shown;
        facts.onScreen = config.zone && box.x0 >= zl - 1 && box.x1 <= zr + 1 && box.y0 >= zt - 1 &&
                         box.y1 < zb + sizes.bottomSlack;
        facts.touchesBorder = box.x0 == 0 || box.y0 == 0 || box.x1 == W - 1 || box.y1 == H - 1;
        facts.anySupported = anySupported;
        facts.anyAnchored = anyAnchored;
        facts.anyEstablished = anyEstablished;
        facts.movingEnough = haveMotion ? 10 * moving >= count : true;
        facts.age = t - first;
        const bool keep = keepBlob(facts, config.antiFlicker, sizes);
        const bool anchor = keep && config.zone && !(facts.onScreen && count > sizes.anchorLimit);
        for (const Run& run : m_runs) {
            const size_t row = size_t(run.y) * size_t(W);
            std::fill(cls + row + size_t(run.x0), cls + row + size_t(run.x1) + 1, uint8_t(keep ? kKept : kDropped));
            if (anchor) std::fill(anchoredUntil + row + size_t(run.x0), anchoredUntil + row + size_t(run.x1) + 1, t + kAnchorSeconds);
        }
        if (!keep) ++dropped;
    }
    m_pending.swap(m_blobs);
    return dropped;
}

void PhantomFilter::Impl::updatePresence(bool haveMotion, double dt, double t) {
    const size_t n = cells();
    const uint8_t* cls = m_cls.data();
    uint8_t* rawPrev = m_rawPrev.data();
    double* rawSince = m_rawSince.data();
    const uint8_t* still = m_still.data();
    float* toggles = m_toggles.data();
    // Branch-free, so it vectorises: rawSince is "never" exactly where rawPrev is 0 and no
    // later than now elsewhere, and a count of 0 that does not toggle stays 0 (0·decay + 0).
    auto update = [&](auto withMotion, float decay) {
        for (size_t i = 0; i < n; ++i) {
            const uint8_t present = cls[i] != kAbsent ? 1 : 0;
            const bool changed = present != rawPrev[i];
            if constexpr (withMotion.value) {
                toggles[i] = toggles[i] * decay + (changed && still[i] ? 1.0f : 0.0f);
            }
            rawSince[i] = changed ? (present ? t : kNever) : rawSince[i];
            rawPrev[i] = present;
        }
    };
    if (haveMotion) {
        update(std::true_type{}, float(std::exp(-dt / kToggleDecaySeconds)));
    } else {
        update(std::false_type{}, 1.0f);
    }
}

/// Drops kept cells that just appeared where the picture is still, when they can be reached
/// from the border without crossing cells that stayed shown. True when any was dropped.
bool PhantomFilter::Impl::dropFlickeringCells(double t) {
    const size_t n = cells();
    uint8_t* cls = m_cls.data();
    uint8_t* mark = m_mark.data();
    const uint8_t* shownPrev = m_shownPrev.data();
    const uint8_t* still = m_still.data();
    const double* rawSince = m_rawSince.data();
    const double* establishedUntil = m_establishedUntil.data();
    const float* toggles = m_toggles.data();
    bool anyMarked = false;
    for (size_t i = 0; i < n; ++i) {
        if (i + 8 <= n) {  // absent cells are never candidates: skip them eight at a time
            uint64_t eight;
            std::memcpy(&eight, cls + i, 8);
            if (eight == 0) {
                std::memset(mark + i, 0, 8);
                i += 7;
                continue;
            }
        }
        mark[i] = 0;
        if (cls[i] != kKept || shownPrev[i] || !still[i]) continue;  // most cells: no history to read
        const double age = t - rawSince[i];
        const bool young = toggles[i] >= 2.0f ? age < kFlickerAge : age < kNewCellAge && establishedUntil[i] <= t;
        mark[i] = young ? 1 : 0;
        anyMarked |= young;
    }
    if (!anyMarked) return false;
    markOutside();
    const uint8_t* outside = m_labels.data();
    bool anyDropped = false;
    for (size_t i = 0; i < n; ++i) {
        if (!(mark[i] && outside[i])) continue;
        cls[i] = kDropped;
        anyDropped = true;
    }
    return anyDropped;
}

/// Labels every cell that a 4-connected path of passable cells (absent, or not shown in the
/// previous frame) links to the border. Floods whole runs of a row at a time.
void PhantomFilter::Impl::markOutside() {
    const int W = m_width;
    const int H = m_height;
    std::fill(m_labels.begin(), m_labels.end(), 0);
    uint8_t* labels = m_labels.data();
    const uint8_t* cls = m_cls.data();
    const uint8_t* shownPrev = m_shownPrev.data();
    auto open = [=](size_t i) { return !labels[i] && (cls[i] == kAbsent || !shownPrev[i]); };
    m_seeds.clear();
    for (int x = 0; x < W; ++x) {
        m_seeds.push_back(packCell(x, 0));
        m_seeds.push_back(packCell(x, H - 1));
    }
    for (int y = 1; y + 1 < H; ++y) {
        m_seeds.push_back(packCell(0, y));
        m_seeds.push_back(packCell(W - 1, y));
    }
    floodRuns(m_seeds, W, H, 0, open, [&](int y, int left, int right) {
        const size_t row = size_t(y) * size_t(W);
        std::fill(labels + row + size_t(left), labels + row + size_t(right) + 1, uint8_t(1));
    });
}

void PhantomFilter::Impl::writeGate(std::span<uint8_t> gate) {
    const int W = m_width;
    const int H = m_height;
    std::fill(gate.begin(), gate.begin() + std::ptrdiff_t(cells()), uint8_t(255));
    CellBox dropped = CellBox::none();
    for (int y = 0; y < H; ++y) {
        const uint8_t* row = m_cls.data() + size_t(y) * size_t(W);
        for (int x = 0; x < W; ++x) {
            if (row[x] == kDropped) dropped.include(x, y);
        }
    }
    if (dropped.empty()) return;

    // The gate is below 255 only within four cells of a dropped cell (distance under 12),
    // and there it depends only on kept cells at most one cell further out (keep is 0 from
    // distance 6). That much both maps get right on the dropped cells' box widened by six
    // cells, which holds every source that matters.
    const CellBox box = dropped.widened(6, W, H);
    const size_t origin = size_t(box.y0) * size_t(W) + size_t(box.x0);
    for (int y = 0; y < box.height(); ++y) {
        const size_t at = origin + size_t(y) * size_t(W);
        for (size_t i = at; i < at + size_t(box.width()); ++i) {
            m_distance[i] = m_cls[i] == kKept ? 0 : kUnreached;
            m_distance2[i] = m_cls[i] == kDropped ? 0 : kUnreached;
        }
    }
    chamfer(m_distance.data() + origin, box.width(), box.height(), size_t(W));
    chamfer(m_distance2.data() + origin, box.width(), box.height(), size_t(W));
    const GateRamp& ramp = gateRamp();
    const uint16_t* toKept = m_distance.data();
    const uint16_t* toDropped = m_distance2.data();
    for (int y = 0; y < box.height(); ++y) {
        const size_t at = origin + size_t(y) * size_t(W);
        for (size_t i = at; i < at + size_t(box.width()); ++i) {
            gate[i] = std::max(ramp.keep[std::min<int>(toKept[i], kRampLimit)],
                               ramp.open[std::min<int>(toDropped[i], kRampLimit)]);
        }
    }
}

void PhantomFilter::Impl::finishFrame() {
    if (!m_finishPending) return;
    m_finishPending = false;
    const double t = m_finishTime;
    // The next frame's support map is prepared here, in the same pass, rather than in the
    // next process(): the grid path overlaps this with its GPU work.
    const double nextFrame = t + PhantomFilter::fixedFrameInterval().value_or(m_lastDt);
    CellBox recent = CellBox::none();
    bool anyKept = false;
    const uint8_t* cls = m_cls.data();
    uint8_t* shownPrev = m_shownPrev.data();
    double* shownSince = m_shownSince.data();
    double* recentUntil = m_recentUntil.data();
    double* establishedUntil = m_establishedUntil.data();
    uint16_t* distance = m_distance.data();
    const int W = m_width;
    for (int y = 0; y < m_height; ++y) {
        const size_t base = size_t(y) * size_t(W);
        for (int x = 0; x < W; ++x) {
            const size_t i = base + size_t(x);
            // Cells absent now and not shown before change nothing: skip them eight at a time.
            if (x + 8 <= W) {
                uint64_t kept, shown;
                std::memcpy(&kept, cls + i, 8);
                std::memcpy(&shown, shownPrev + i, 8);
                if ((kept | shown) == 0) {
                    x += 7;
                    continue;
                }
            }
            if (cls[i] == kKept) {
                anyKept = true;
                shownPrev[i] = 1;
                shownSince[i] = std::min(shownSince[i], t);
                const bool established = t - shownSince[i] >= kEstablishAge;
                recentUntil[i] = std::max(recentUntil[i], t + (established ? kEstablishedSeconds : kRecentSeconds));
                if (established) establishedUntil[i] = t + kEstablishedSeconds;
            } else if (shownPrev[i]) {  // shownSince is "never" exactly where shownPrev is 0
                shownPrev[i] = 0;
                shownSince[i] = kNever;
            }
        }
        // The next frame's support sources, then where this row has any.
        for (int x = 0; x < W; ++x) distance[base + size_t(x)] = recentUntil[base + size_t(x)] > nextFrame ? 0 : kUnreached;
        int first = 0;
        for (uint64_t word; first + 4 <= W; first += 4) {
            std::memcpy(&word, distance + base + size_t(first), 8);
            if (word != ~uint64_t(0)) break;
        }
        while (first < W && distance[base + size_t(first)] != 0) ++first;
        if (first == W) continue;
        int last = W - 1;
        while (distance[base + size_t(last)] != 0) --last;
        recent.include(first, y);
        recent.include(last, y);
    }
    if (anyKept) m_bootstrap = false;
    m_supportReady = false;
    if (m_bootstrap || cells() == 0) return;
    m_supportAnyRecent = chamferSupport(recent);
    m_supportReady = true;
}

void PhantomFilter::Impl::measureMotion(const float* quads) {
    runBands(m_height, 4 * cells(), [&](int firstRow, int endRow) { measureRows(firstRow, endRow, quads); });
}

/// Motion of the cell rows [firstRow, endRow) against the previous frame's quads. Rows are
/// independent, so bands may run concurrently.
void PhantomFilter::Impl::measureRows(int firstRow, int endRow, const float* quads) {
    const int W = m_width;
    const int QW = 2 * W;
    const int step = QW >= 64 ? 4 : 1;
    thread_local std::vector<uint32_t> keys;
    keys.resize(size_t(QW));
    for (int qy = 2 * firstRow; qy < 2 * endRow; ++qy) {
        const size_t base = size_t(qy) * size_t(QW);
        float* diff = m_quadDiff.data() + base;
        const float* now = quads + base;
        const float* before = m_quadPrev.data() + base;
        for (int qx = 0; qx < QW; ++qx) diff[qx] = now[qx] - before[qx];
        // Subtracting the row's median takes out global light changes and camera gain.
        size_t k = 0;
        for (int qx = 0; qx < QW; qx += step) {
            const float v = diff[qx];
            keys[k++] = orderedKey(std::isfinite(v) ? v : 0.0f);
        }
        const float median = k > 0 ? selectRank(keys.data(), k, k / 2) : 0.0f;
        for (int qx = 0; qx < QW; ++qx) diff[qx] = std::fabs(diff[qx] - median);
    }
    const float* d = m_quadDiff.data();
    uint8_t* movingNow = m_movingNow.data();
    uint8_t* movingPrev = m_movingPrev.data();
    float* mean = m_cellMean.data();
    for (int y = firstRow; y < endRow; ++y) {
        for (int x = 0; x < W; ++x) {
            const size_t i = size_t(y) * size_t(W) + size_t(x);
            const size_t q = size_t(2 * y) * size_t(QW) + size_t(2 * x);
            const float largest = std::max(std::max(d[q], d[q + 1]), std::max(d[q + QW], d[q + QW + 1]));
            movingPrev[i] = movingNow[i];
            movingNow[i] = largest > kMovingQuad ? 1 : 0;
            mean[i] = (quads[q] + quads[q + 1] + quads[q + QW] + quads[q + QW + 1]) * 0.25f;
        }
    }
}

/// Still cells: not moving now or in the frame before, and bright or textured enough that
/// stillness means something. Dark flat cells are never still.
void PhantomFilter::Impl::markStill() { markStillRows(0, m_height); }

/// Still cells of the cell rows [firstRow, endRow); reads cell means one row beyond them.
void PhantomFilter::Impl::markStillRows(int firstRow, int endRow) {
    const int W = m_width;
    const int H = m_height;
    const uint8_t* movingNow = m_movingNow.data();
    const uint8_t* movingPrev = m_movingPrev.data();
    const float* mean = m_cellMean.data();
    uint8_t* still = m_still.data();
    for (int y = firstRow; y < endRow; ++y) {
        for (int x = 0; x < W; ++x) {
            const size_t i = size_t(y) * size_t(W) + size_t(x);
            if (movingNow[i] || movingPrev[i]) {
                still[i] = 0;
                continue;
            }
            if (mean[i] >= kBrightCell) {
                still[i] = 1;
                continue;
            }
            float lo = mean[i], hi = mean[i];
            for (int ny = std::max(y - 1, 0); ny <= std::min(y + 1, H - 1); ++ny) {
                for (int nx = std::max(x - 1, 0); nx <= std::min(x + 1, W - 1); ++nx) {
                    const float v = mean[size_t(ny) * size_t(W) + size_t(nx)];
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
            }
            still[i] = hi - lo >= kTexturedCell ? 1 : 0;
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
    const int fw = frame.width(), fh = frame.height();
    if (!bgraFits(bytes, fw, fh, frame.bytesPerRow())) return;
    if (gw != m_width || gh != m_height) allocate(gw, gh);

    m_preparedLuma.resize(size_t(lumaRows) * lumaColumns);
    writeLumaSignature(bytes, fw, fh, frame.bytesPerRow(), m_preparedLuma.data());

    // Sampling the frame and measuring its motion in one pass: each band samples the quad
    // rows of its cell rows, compares them with the previous frame and makes them the
    // reference for the next one, while they are still in cache.
    const QuadSampler sampler(bytes, fw, fh, frame.bytesPerRow(), gw, gh, m_quadColumns);
    const bool measure = m_quadPrevValid;
    const size_t quadRow = size_t(2 * gw);
    // A band also marks the still cells of its rows whose neighbours are all its own; the
    // rows at band edges wait until every band is done.
    std::fill(m_stillMarked.begin(), m_stillMarked.end(), 0);
    auto bands = [&](int firstRow, int endRow) {
        sampler.rows(2 * firstRow, 2 * endRow, m_ownQuad.data());
        if (measure) {
            measureRows(firstRow, endRow, m_ownQuad.data());
            const int inner = firstRow + 1, innerEnd = endRow - 1;
            if (inner < innerEnd) {
                markStillRows(inner, innerEnd);
                std::fill(m_stillMarked.begin() + inner, m_stillMarked.begin() + innerEnd, uint8_t(1));
            }
        }
        std::copy(m_ownQuad.begin() + std::ptrdiff_t(2 * size_t(firstRow) * quadRow),
                  m_ownQuad.begin() + std::ptrdiff_t(2 * size_t(endRow) * quadRow),
                  m_quadPrev.begin() + std::ptrdiff_t(2 * size_t(firstRow) * quadRow));
    };
    if (sampleOnCallingThread(fw, fh, gw, gh)) {
        bands(0, gh);
    } else {
        forEachBand(gh, kMaxBands, bands);
    }
    if (measure) {
        for (int y = 0; y < gh; ++y) {
            if (!m_stillMarked[size_t(y)]) markStillRows(y, y + 1);
        }
    }
    m_preparedHaveMotion = measure;
    m_quadPrevValid = true;
    m_motionPrepared = true;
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
        if (bgraFits(bytes, frame->width(), frame->height(), frame->bytesPerRow())) {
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
    const size_t stride = mask.bytesPerRow();
    const uint8_t* pixels = mask.data();
    runBands(m_height, size_t(mw) * size_t(mh), [&](int firstRow, int endRow) {
        // Other cells: column sums of a cell row first (a vectorised pass down the rows), then
        // the cells' sums along it.
        thread_local std::vector<uint32_t> columnSums;
        columnSums.resize(size_t(mw));
        for (int cy = firstRow; cy < endRow; ++cy) {
            const int ys = cy * cell;
            const int rows = std::min(ys + cell, mh) - ys;
            uint8_t* out = m_ownGrid.data() + size_t(cy) * size_t(gw);
            const uint8_t* top = pixels + size_t(ys) * stride;
            const double inverseArea = 1.0 / double(rows * cell);  // the full cells of this row
            int cx = 0;
#if defined(__SSE2__)
            if (cell == 8) {
                // Two cells per 16 bytes: the byte sums of each half, down the rows.
                const __m128i zero = _mm_setzero_si128();
                for (; cx + 2 <= gw && (cx + 2) * 8 <= mw; cx += 2) {
                    __m128i acc = zero;
                    for (int y = 0; y < rows; ++y) {
                        const auto* p = reinterpret_cast<const __m128i*>(top + size_t(y) * stride + size_t(cx) * 8);
                        acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_loadu_si128(p), zero));
                    }
                    out[cx] = meanOf(uint32_t(_mm_cvtsi128_si32(acc)), inverseArea);
                    out[cx + 1] = meanOf(uint32_t(_mm_extract_epi16(acc, 4)), inverseArea);
                }
            }
#endif
            if (cx == gw) continue;
            uint32_t* sums = columnSums.data();
            const int firstColumn = cx * cell;
            std::fill(sums + firstColumn, sums + mw, 0u);
            for (int y = 0; y < rows; ++y) {
                const uint8_t* row = top + size_t(y) * stride;
                for (int x = firstColumn; x < mw; ++x) sums[x] += row[x];
            }
            for (; cx < gw; ++cx) {
                const int xs = cx * cell, columns = std::min(xs + cell, mw) - xs;
                uint32_t sum = 0;
                for (int x = 0; x < columns; ++x) sum += sums[xs + x];
                out[cx] = meanOf(sum, columns == cell ? inverseArea : 1.0 / double(rows * columns));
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
        m_columnFromLeft.resize(size_t(mw));
        m_columnWeight.resize(size_t(mw));
        m_columnFromLeftMask.resize(size_t(mw));
        for (int x = 0; x < mw; ++x) {
            m_columnFromLeft[size_t(x)] = m_columnTaps[size_t(x)].first < x / cell ? 1 : 0;
            m_columnWeight[size_t(x)] = m_columnTaps[size_t(x)].weight;
            m_columnFromLeftMask[size_t(x)] = m_columnFromLeft[size_t(x)] ? ~0u : 0u;
        }
        m_tapWidth = mw;
        m_tapHeight = mh;
        m_tapCell = cell;
    }
    if (guide && (guide->format() != PixelFormat::twoComponent8 || !guide->data())) guide = nullptr;
    const int guideWidth = guide ? guide->width() : 0;
    const int guideHeight = guide ? guide->height() : 0;
    m_guideColumns.resize(size_t(guideWidth));
    for (int gx = 0; gx < guideWidth; ++gx) {
        m_guideColumns[size_t(gx)] = int32_t(std::min<int64_t>(int64_t(gx) * gw / guideWidth, gw - 1));
    }

    // Only cells with a closed gate (below 255) in their 3 × 3 neighbourhood change.
    const uint8_t* gate = m_ownGate.data();
    const uint8_t* fromLeft = m_columnFromLeft.data();
    const float* weight = m_columnWeight.data();
    [[maybe_unused]] const uint32_t* fromLeftMask = m_columnFromLeftMask.data();
    const Tap* rowTaps = m_rowTaps.data();
    const int32_t* guideColumns = m_guideColumns.data();
    const uint8_t* closedRows = m_closedRows.data();
    // The gate is open (255) outside a box around the dropped cells: rows that are open all
    // along are found a word at a time and need no closer look.
    for (int cy = 0; cy < gh; ++cy) {
        const uint8_t* g = gate + size_t(cy) * size_t(gw);
        uint8_t* closed = m_closedInRow.data() + size_t(cy) * size_t(gw);
        int open = 0;
        for (uint64_t word; open + 8 <= gw; open += 8) {
            std::memcpy(&word, g + open, 8);
            if (word != ~uint64_t(0)) break;
        }
        while (open < gw && g[open] == 255) ++open;
        m_closedRows[size_t(cy)] = open < gw ? 1 : 0;
        if (open == gw) continue;
        closed[0] = std::min(g[0], g[std::min(1, gw - 1)]) < 255 ? 1 : 0;
        for (int cx = 1; cx + 1 < gw; ++cx) closed[cx] = std::min({g[cx - 1], g[cx], g[cx + 1]}) < 255 ? 1 : 0;
        closed[gw - 1] = std::min(g[gw - 1], g[std::max(gw - 2, 0)]) < 255 ? 1 : 0;
    }
    size_t touched = 0;
    for (int cy = 0; cy < gh; ++cy) {
        const int above = std::max(cy - 1, 0), below = std::min(cy + 1, gh - 1);
        uint8_t* near = m_closedNear.data() + size_t(cy) * size_t(gw);
        m_nearRows[size_t(cy)] = closedRows[above] | closedRows[cy] | closedRows[below];
        if (!m_nearRows[size_t(cy)]) continue;
        // Rows that are open all along hold no closed cells: read them as zeros.
        auto closedOf = [&](int row) { return closedRows[row] ? m_closedInRow.data() + size_t(row) * size_t(gw) : nullptr; };
        const uint8_t* a = closedOf(above);
        const uint8_t* h = closedOf(cy);
        const uint8_t* b = closedOf(below);
        for (int cx = 0; cx < gw; ++cx) {
            near[cx] = uint8_t((a ? a[cx] : 0) | (h ? h[cx] : 0) | (b ? b[cx] : 0));
            touched += near[cx];
        }
    }
    // The work is a list of rows, mask rows of cell rows next to a closed gate first, then the
    // guide rows of cell rows with a closed gate: the dropped regions cover a few cell rows,
    // and bands of that list share them out evenly where bands of cell rows would not.
    m_workRows.clear();
    for (int cy = 0; cy < gh; ++cy) {
        const uint8_t* near = m_closedNear.data() + size_t(cy) * size_t(gw);
        if (!m_nearRows[size_t(cy)] || std::find(near, near + gw, uint8_t(1)) == near + gw) continue;
        for (int y = cy * cell; y < std::min(cy * cell + cell, mh); ++y) m_workRows.push_back(y);
    }
    const size_t maskRows = m_workRows.size();
    for (int gy = 0; gy < guideHeight; ++gy) {
        const int cy = int(std::min<int64_t>(int64_t(gy) * gh / guideHeight, gh - 1));
        if (closedRows[cy]) m_workRows.push_back(gy);
    }
    const size_t work = touched * size_t(cell) * size_t(cell) + (m_workRows.size() - maskRows) * size_t(guideWidth);
    const int32_t* workRows = m_workRows.data();
    runBands(int(m_workRows.size()), work, [&](int first, int end) {
        thread_local std::vector<float> between;  // the gate between two cell rows, per cell column
        between.resize(size_t(gw));
        for (int job = first; job < std::min(end, int(maskRows)); ++job) {
            const int y = workRows[job];
            const uint8_t* near = m_closedNear.data() + size_t(y / cell) * size_t(gw);
            const Tap& ty = rowTaps[y];
            const uint8_t* upper = gate + size_t(ty.first) * size_t(gw);
            const uint8_t* lower = gate + size_t(ty.second) * size_t(gw);
            for (int cx = 0; cx < gw; ++cx) {
                between[size_t(cx)] = upper[cx] + (float(lower[cx]) - float(upper[cx])) * ty.weight;
            }
            uint8_t* row = mask.row(y);
            for (int cx = 0; cx < gw; ++cx) {
                if (!near[cx]) continue;
                // A pixel blends its own cell with the one left or right of it.
                const float left = between[size_t(std::max(cx - 1, 0))];
                const float here = between[size_t(cx)];
                const float right = between[size_t(std::min(cx + 1, gw - 1))];
                int x = cx * cell;
                const int xe = std::min(x + cell, mw);
#if defined(__SSE2__)
                if (cell % 4 == 0) {
                    for (; x + 4 <= xe; x += 4) scaleFourPixels(row + x, left, here, right, fromLeftMask + x, weight + x);
                }
#endif
                for (; x < xe; ++x) {
                    const float from = fromLeft[x] ? left : here;
                    const float to = fromLeft[x] ? here : right;
                    const float g = from + (to - from) * weight[x];
                    const float scaled = float(row[x]) * g * (1.0f / 255.0f) + 0.5f;
                    row[x] = g < 254.5f ? uint8_t(scaled) : row[x];
                }
            }
        }
        for (int job = std::max(first, int(maskRows)); job < end; ++job) {
            const int gy = workRows[job];
            const int cy = int(std::min<int64_t>(int64_t(gy) * gh / guideHeight, gh - 1));
            const uint8_t* gateRow = gate + size_t(cy) * size_t(gw);
            uint8_t* row = guide->row(gy);
            for (int gx = 0; gx < guideWidth; ++gx) {
                const unsigned g = gateRow[guideColumns[gx]];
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
    if (gw > kMaxGridSide || gh > kMaxGridSide || into.size() / size_t(2 * gw) < size_t(2 * gh)) return;
    std::vector<QuadColumn> columns;
    const QuadSampler sampler(bgra, width, height, stride, gw, gh, columns);
    auto rows = [&](int firstRow, int endRow) { sampler.rows(firstRow, endRow, into.data()); };
    if (sampleOnCallingThread(width, height, gw, gh)) {
        rows(0, 2 * gh);
    } else {
        forEachBand(2 * gh, kMaxBands, rows);
    }
}

}  // namespace veltrin
