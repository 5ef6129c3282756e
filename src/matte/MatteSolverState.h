#pragma once
// Private to the solver's own files: the per-size state of MatteSolver and what its stages
// share. Each stage has a file of its own: MatteSolverCells (frame mapping, cell analysis and
// the cell rules), MatteSolverRegions (connected regions and hole filling), MatteSolverGuide
// (guide masks and the guide) and MatteSolverPlate (gain, plate judgement, keying, capture
// and maintenance); the cell kernels are in MatteSolverKernels, their AVX2 twins, which give
// the same bytes, in MatteSolverKernelsAvx2. Only those files include this header.
//
// Threading and errors are MatteSolver's (see MatteSolver.h): one solve at a time per
// solver; passes fan out over row bands through base/Parallel.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VELTRIN_SOLVER_AVX2 1
#endif

#include "base/Parallel.h"
#include "base/SystemLog.h"
#include "matte/MatteSolver.h"
#include "matte/PlateKernels.h"

namespace veltrin {
namespace solver {


constexpr int cellSize = 4;
constexpr int minimumMaskSize = 9;
constexpr int maxRowBands = 12;
constexpr int maxCellBands = 8;  // passes over cells only: less work per band
constexpr uint16_t maxStill = 60000;
constexpr float maxInstability = 20.0f;
constexpr int mismatchForgetFrames = 10;

// Max alpha stays the byte it was read as, so the rules on it are exact integer compares:
// a ≥ v for a = A/255 is A ≥ ceil(255·v), and a < v is A < ceil(255·v).
constexpr uint8_t alphaFloor(float value) {
    const float scaled = value * 255.0f;
    const int whole = int(scaled);
    return uint8_t(float(whole) < scaled ? whole + 1 : whole);
}
constexpr uint8_t trailFloor = alphaFloor(0.02f);                              // a trail needs a ≥ 0.02
constexpr uint8_t candidateLevel = alphaFloor(MatteSolver::candidate);          // 31
constexpr uint8_t candidateKeepLevel = alphaFloor(MatteSolver::candidateKeep);  // 16
constexpr uint8_t clearLevel = alphaFloor(0.05f);         // background: a < 0.05, A ≤ 12
constexpr uint8_t captureGuardLevel = alphaFloor(0.1f);   // a ≥ 0.1 keeps the capture away
constexpr int trailDropBytes = 51;                        // 0.2 · 255
constexpr int trailReleaseBytes = 25;                     // a ≤ ref + 0.1: A ≤ R + 25.5
static_assert(trailFloor == 6 && candidateLevel == 31 && candidateKeepLevel == 16 && clearLevel == 13 &&
              captureGuardLevel == 26);

// Cell colours are kept as per-lane sums over the cell's sixteen sampled pixels' bytes
// (4080 is white, see cellColour): the motion rules on them are exact integer compares,
// d ≥ 0.05 is a change of at least 204 and d < 0.035 one of at most 142.
constexpr int motionSum = 204;
constexpr int stillSum = 142;
static_assert(motionSum == int(MatteSolver::motionThreshold * 4080.0f + 0.5f) &&
              stillSum == int(MatteSolver::stillThreshold * 4080.0f));

// The plate's pixel types and per-pixel rules are shared with the plate kernels.
using namespace plate;

inline Bytes16 load16(const uint8_t* p) {
    Bytes16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

/// Where the mask's pixels sit in the camera frame. A sample is the mean of the 2×2 frame
/// pixels at a mask pixel's offset, clamped at the frame's last column and row; its sum of
/// four bytes per lane is kept as is (1020 is white) until the stage needs a colour.
struct FrameView {
    const uint8_t* base = nullptr;
    size_t bytesPerRow = 0;
    size_t lastX = 0;  ///< byte offset of the last column
    size_t lastY = 0;  ///< byte offset of the last row
    const size_t* xOffset = nullptr;
    const size_t* yOffset = nullptr;
    // Cells [0, directCellsW) × [0, directCellsH) map one to one onto frame pixels with a
    // fifth column and row to spare, so their samples are plain reads of a 5×5 block.
    int directCellsW = 0;
    int directCellsH = 0;

    bool direct(int cx, int cy) const { return cx < directCellsW && cy < directCellsH; }

    /// Sum of the four pixels' bytes at mask pixel (x, y) per lane, 0…1020.
    Int4 sampleSum(int x, int y) const {
        const size_t xo = xOffset[x];
        const size_t yo = yOffset[y];
        const uint8_t* p00 = base + yo + xo;
        const uint8_t* p01 = p00 + (xo < lastX ? 4 : 0);
        const size_t down = yo < lastY ? bytesPerRow : 0;
        return loadPixel(p00) + loadPixel(p01) + loadPixel(p00 + down) + loadPixel(p01 + down);
    }

    /// The sample at mask pixel (x, y): B, G, R in [0, 1] (and the frame's alpha lane).
    Vec4 sample(int x, int y) const { return __builtin_convertvector(sampleSum(x, y), Vec4) * (1.0f / 1020.0f); }

    /// The frame row under mask row y from mask column x on, in a direct cell.
    const uint8_t* directRow(int x, int y) const { return base + yOffset[y] + xOffset[x]; }
};

/// Colour sums of a whole 4×4 cell whose top-left frame pixel is at p: per lane the sum of
/// its sixteen pixels' bytes, B, G, R, and lane 3 zero. (Its four 2×2 samples cover exactly
/// these pixels, once each.) Inlined into each kernel that uses it, so that it is built with
/// the kernel's instruction set: plain code called from AVX2 code with the upper register
/// halves in use runs slowly.
[[gnu::always_inline]] inline Shorts4 blockColour(const uint8_t* p, size_t bytesPerRow) {
    Shorts8 pairs = {};  // pixels 0 and 2 in lanes 0-3, pixels 1 and 3 in lanes 4-7
    for (int r = 0; r < cellSize; ++r) {
        const Bytes16 row = load16(p + size_t(r) * bytesPerRow);
        const Bytes8 left = __builtin_shufflevector(row, row, 0, 1, 2, 3, 4, 5, 6, 7);
        const Bytes8 right = __builtin_shufflevector(row, row, 8, 9, 10, 11, 12, 13, 14, 15);
        pairs += std::bit_cast<Shorts8>(__builtin_shufflevector(left, Bytes8{}, 0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15)) +
                 std::bit_cast<Shorts8>(__builtin_shufflevector(right, Bytes8{}, 0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15));
    }
    Shorts4 channels = __builtin_shufflevector(pairs, pairs, 0, 1, 2, 3) + __builtin_shufflevector(pairs, pairs, 4, 5, 6, 7);
    channels[3] = 0;
    return channels;
}

/// Asks for the cache line `ahead` bytes past p (0: none). The rows under the next cell row
/// lie a few rows further down, where the hardware's own prefetch does not look until a
/// row is done; asking for them while this cell row is summed keeps the frame streaming.
[[gnu::always_inline]] inline void prefetchAhead(const uint8_t* p, size_t ahead) {
    if (ahead != 0) __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) + ahead));
}

/// prefetchAhead of a cell row's four rows at byte `offset`.
[[gnu::always_inline]] inline void prefetchRowsAhead(const uint8_t* const rows[cellSize], size_t offset, size_t ahead) {
    for (int r = 0; r < cellSize; ++r) prefetchAhead(rows[r] + offset, ahead);
}


void blockColoursPlain(const uint8_t* const rows[cellSize], size_t bytesPerRow, int count, Shorts4* out,
                       size_t ahead);
void alphaCells(const uint8_t* const rows[cellSize], int count, float* mean, uint8_t* largest, size_t ahead);

/// Motion and stillness of one cell from its colour sums now and before.
[[gnu::always_inline]] inline void motionOfCell(Shorts4 colour, Shorts4 before, uint8_t& motion, uint16_t& still) {
    int d = 0;
    for (int k = 0; k < 3; ++k) d = std::max(d, std::abs(int(colour[k]) - int(before[k])));
    motion = d >= motionSum;
    still = d <= stillSum ? uint16_t(std::min<int>(still + 1, maxStill)) : 0;
}

void motionPlain(const Shorts4* colour, const Shorts4* before, int count, uint8_t* motion, uint16_t* still);

#if defined(VELTRIN_SOLVER_AVX2)
__attribute__((target("avx2"))) void blockColoursAvx2(const uint8_t* const rows[cellSize], size_t bytesPerRow,
                                                      int count, Shorts4* out, size_t ahead);
__attribute__((target("avx2"))) void motionAvx2(const Shorts4* colour, const Shorts4* before, int count,
                                                uint8_t* motion, uint16_t* still);
#endif

/// The pixel and cell kernels a solver runs: the plain ones every processor has, or wider
/// ones that give the same bytes.
struct Kernels {
    decltype(&blockColoursPlain) blockColours = blockColoursPlain;
    decltype(&motionPlain) motion = motionPlain;
};


bool wideKernelsAvailable();
Kernels kernels(bool wide);

void followTrails(size_t n, const uint8_t* __restrict maxNow, const uint8_t* __restrict maxBefore,
                  uint8_t* __restrict reference, uint8_t* __restrict following, uint8_t* __restrict age,
                  uint8_t* __restrict candidates, const uint8_t* __restrict isMoving, const uint8_t* __restrict isCore,
                  const uint8_t* __restrict differs, const uint8_t* __restrict matches,
                  const uint8_t* __restrict wasMember);
void markGuideCells(size_t n, const uint8_t* __restrict memberNear, const uint8_t* __restrict trail,
                    const uint8_t* __restrict member, const uint8_t* __restrict coreNear,
                    const uint8_t* __restrict differs, const uint8_t* __restrict filled, uint8_t* __restrict keep,
                    uint8_t* __restrict solidSeed);
bool selectStillBackground(size_t n, const uint8_t* __restrict trusted, const uint8_t* __restrict nearMember,
                           const uint8_t* __restrict core, const uint8_t* __restrict matches,
                           const uint8_t* __restrict maxNow, const uint16_t* __restrict still,
                           uint8_t* __restrict selected, uint8_t* __restrict confidence);
void addRows(const uint8_t* __restrict up, const uint8_t* __restrict here, const uint8_t* __restrict down, size_t w,
             uint8_t* __restrict sum);
void writeDensities(const uint8_t* __restrict keepSum, const uint8_t* __restrict solidSum, size_t w,
                    uint8_t* __restrict out);

using Mask = std::vector<uint8_t>;
using AliasedInt32 = int32_t __attribute__((may_alias));

/// Cells [x0, x1) × [y0, y1).
struct CellBox {
    int x0, y0, x1, y1;
};

/// Cells [x0, x1) of row y, and the run it joins in the labelling's union-find forest.
/// A run of candidate cells also carries what judging its region takes.
struct Run {
    int32_t x0, x1, y, parent;
    int32_t region = 0;    ///< its region's index, once numbered
    int32_t matching = 0;  ///< cells both captured and matching the plate
    bool core = false;     ///< holds a core cell
    bool member = false;   ///< its region was taken as person
};

/// Cells [x0, x1) of one row, standing for run `run` of a labelling.
struct Gap {
    int32_t x0, x1, run;
};

/// What a labelling gathers per region.
struct Region {
    int64_t size = 0;
    int64_t matching = 0;  ///< cells matching the plate (captured too, for person regions)
    double alphaSum = 0;
    bool anchored = false;  ///< a person region holds a core cell; a hole reaches the box edge
    bool decided = false;
    bool fill = false;
};


}  // namespace solver

using namespace solver;

struct MatteSolver::State {
    Kernels kernel = kernels(true);
    PlateKernels plateKernel;

    // Grid and mask size of the allocation; capacity 0 means nothing is allocated.
    int gw = 0;
    int gh = 0;
    size_t capacity = 0;
    int pw = 0;
    int ph = 0;

    bool hasPrevious = false;
    // valid, matchBG and differBG are all clear: no plate was in use this frame or the last.
    bool plateMasksClear = true;
    // A capture has been taken and not forgotten since: without one, no cell has confidence.
    bool plateHeld = false;
    Vec4 gain = {1, 1, 1, 0};
    int mismatchStreak = 0;
    std::array<int32_t, 3 * gainBins> ratioHistogram{};

    // Per cell. Colours are B, G, R, 0.
    std::vector<float> aMean, instability;
    std::vector<uint8_t> aMax, prevMax, trailRef;  // max alpha as its byte
    std::vector<Shorts4> color, prevColor;  // colour sums, see cellColour()
    std::vector<Vec4> plateCell;
    std::vector<uint16_t> still;
    Mask conf, trusted, moving, motion, core, trail, trailAge, cand, member, memberPrev;
    Mask keep, valid, matchBG, differBG, filled, learn, coreNear, memberNear;
    Mask scratchA, scratchB, scratchC;
    // Connected regions are found on runs of cells, at most one run per two cells of a row.
    // The candidate runs are recorded by the bands that make `cand`, so the serial
    // labelling never reads the cells: a band packs its rows' runs from slot
    // firstRow × runsPerRow on, so that they share as few cache lines as they can.
    struct RowRuns {
        int32_t begin = 0;
        int32_t end = 0;
    };
    size_t runsPerRow = 0;
    std::vector<Run> candidateRuns;
    std::vector<RowRuns> rowRuns;
    std::vector<Run> holeRuns;  // the background runs enclosed by the members, row-major
    std::vector<Gap> gapsAbove, gapsHere;  // the background of two neighbouring rows
    // The regions of the labelling at hand, numbered in the order of their first runs.
    std::vector<Region> regions;
    int32_t regionCount = 0;
    // Per cell row, from the analysis: cells with mean alpha ≥ 0.45 and the largest mean.
    std::vector<int32_t> rowHalfCount;
    std::vector<float> rowLargestMean;
    // Per cell row, from the plate comparison: far background cells and those differing.
    std::vector<int32_t> rowFar, rowDiffering;
    // Per band of writeGuide: a row buffer, two rows of sums and three solid rows.
    static constexpr size_t bandRowCount = 6;
    std::vector<uint8_t> bandRows;
    // Per band, for the gain: its histograms and sample count.
    std::vector<int32_t> bandHistograms;
    std::vector<int64_t> bandSamples;
    // Per band: counts gathered by a pass (what each pass keeps is said there).
    std::vector<std::array<int64_t, 3>> bandCounts;
    // Per mask pixel: the clean plate, divided by the gain in force when written.
    std::vector<PlatePixel> plate;
    // Mask pixel → frame byte offsets, rebuilt every frame with an image.
    std::vector<size_t> xOffset, yOffset;

    std::shared_ptr<PixelBufferPool> guidePool;
    int guideW = 0;
    int guideH = 0;
    std::shared_ptr<PixelBufferPool> platePool;
    int plateW = 0;
    int plateH = 0;

    size_t cellCount() const { return size_t(gw) * size_t(gh); }
    size_t cellIndex(int cx, int cy) const { return size_t(cy) * size_t(gw) + size_t(cx); }
    int cellX0(int cx) const { return cx * cellSize; }
    int cellX1(int cx) const { return std::min(cx * cellSize + cellSize, pw); }
    int cellY0(int cy) const { return cy * cellSize; }
    int cellY1(int cy) const { return std::min(cy * cellSize + cellSize, ph); }

    /// Frees the per-size state; the pools stay cached with the sizes they were made for.
    void release();

    void allocate(int cellsW, int cellsH, int pixelsW, int pixelsH);

    /// Runs body(firstCellRow, endCellRow) on bands of whole cell rows, so every band owns
    /// the cells and mask pixels it writes.
    template <class Body> void parallel(Body&& body, int bands = maxRowBands) const {
        forEachBand(gh, bands, [&](int first, int end) { body(first, end); });
    }

    /// Calls body(cy) for every cell row, in parallel.
    template <class Body> void forEachCellRow(Body&& body) const {
        parallel([&](int cy0, int cy1) {
            for (int cy = cy0; cy < cy1; ++cy) body(cy);
        });
    }

    /// Calls fn(cx0, cx1, kind) for each stretch [cx0, cx1) of cells of a row that share one
    /// kind(cx), skipping kind 0: the plate kernels work on such runs.
    template <class Kind, class Fn> void forCellRuns(Kind&& kind, Fn&& fn) const {
        for (int cx = 0; cx < gw;) {
            const int k = kind(cx);
            int end = cx + 1;
            while (end < gw && kind(end) == k) ++end;
            if (k != 0) fn(cx, end, k);
            cx = end;
        }
    }

    /// Runs a plate kernel over mask row y, pixels [x0, x1): on the frame rows where the
    /// pixels map one to one onto frame pixels (`direct`), else on their gathered samples.
    /// kernel(firstPixel, count, top, bottom) or kernel(firstPixel, count, sums).
    template <class Kernel>
    static void overFrameRun(const FrameView& frame, bool direct, int x0, int x1, int y, Kernel&& kernel) {
        if (direct) {
            const uint8_t* top = frame.directRow(x0, y);
            kernel(x0, x1 - x0, top, top + frame.bytesPerRow);
            return;
        }
        constexpr int chunk = 256;
        Shorts4 sums[chunk];
        for (int x = x0; x < x1; x += chunk) {
            const int count = std::min(chunk, x1 - x);
            for (int k = 0; k < count; ++k) sums[k] = narrowToShorts(frame.sampleSum(x + k, y));
            kernel(x, count, static_cast<const Shorts4*>(sums));
        }
    }

    /// Calls fn(x, y) at the cell's sample points (x0, x0+2) × (y0, y0+2), each kept only
    /// inside the cell; returns how many there were.
    template <class Fn> int forSamplePoints(int cx, int cy, Fn&& fn) const {
        const int x0 = cellX0(cx);
        const int y0 = cellY0(cy);
        const int nx = x0 + 2 < cellX1(cx) ? 2 : 1;
        const int ny = y0 + 2 < cellY1(cy) ? 2 : 1;
        for (int j = 0; j < ny; ++j) {
            for (int i = 0; i < nx; ++i) fn(x0 + 2 * i, y0 + 2 * j);
        }
        return nx * ny;
    }

    /// Mean of value(x, y) over the cell's sample points.
    template <class Value> Vec4 cellMean(int cx, int cy, Value&& value) const {
        Vec4 sum = {0, 0, 0, 0};
        const int count = forSamplePoints(cx, cy, [&](int x, int y) { sum += value(x, y); });
        return sum / float(count);
    }

    /// Square (2r+1)² dilation or erosion of a 0/1 mask, clipped at the grid border (cells
    /// beyond it do not erode). Banded over cell rows: each output row combines its source
    /// rows vertically into the same row of scratchC, then that row horizontally.
    void morph(const Mask& src, int r, Mask& dst, bool dilate);

    template <bool Dilate> static void combine(uint8_t* __restrict out, const uint8_t* __restrict in, size_t count) {
        for (size_t x = 0; x < count; ++x) out[x] = Dilate ? (out[x] | in[x]) : (out[x] & in[x]);
    }

    template <bool Dilate> void morphRows(const Mask& src, int r, Mask& dst, int cy0, int cy1) {
        for (int y = cy0; y < cy1; ++y) {
            morphRow<Dilate>(src, r, y, scratchC.data() + cellIndex(0, y), dst.data() + cellIndex(0, y));
        }
    }

    /// Row y of the square dilation or erosion of src into out, through the row buffer `column`.
    template <bool Dilate> void morphRow(const Mask& src, int r, int y, uint8_t* column, uint8_t* out) const {
        const size_t w = size_t(gw);
        const size_t reach = std::min(size_t(r), w - 1);
        std::memcpy(column, src.data() + size_t(y) * w, w);
        for (int k = 1; k <= r; ++k) {
            if (y + k < gh) combine<Dilate>(column, src.data() + size_t(y + k) * w, w);
            if (y - k >= 0) combine<Dilate>(column, src.data() + size_t(y - k) * w, w);
        }
        std::memcpy(out, column, w);
        for (size_t k = 1; k <= reach; ++k) {
            combine<Dilate>(out, column + k, w - k);  // right neighbours
            combine<Dilate>(out + k, column, w - k);  // left neighbours
        }
    }

    // --- Stages ---------------------------------------------------------------------------

    /// Builds the offset tables; false when the frame cannot be read at all.
    bool mapFrame(const PixelBuffer* image, ImageOrigin origin, std::optional<ImageContent> content,
                  FrameView& view);

    /// Alpha statistics of every cell and, with a frame, its colour and (with history) its
    /// motion and stillness: one pass over the mask and the frame.
    void analyseCells(const PixelBuffer& alpha, const FrameView* frame, bool withHistory);

    /// Colour sums of the frame samples at the cell's sample points, scaled up to four
    /// samples where a narrow cell has fewer (lane 3 zero).
    Shorts4 sampledColour(const FrameView& frame, int cx, int cy) const;

    void forgetHistory();

    /// The alpha mean from which a cell is solid person: 0.7, or lower when the mask's
    /// strongest cells are weaker but there are enough of them.
    float coreThreshold() const;

    /// Counts band `band`'s valid background cells outside `exclude` (rows [cy0, cy1)) into
    /// its gain histograms: per channel, frame / plate in 320 bins from 0.4 in steps of 0.005.
    void countGainSamples(int band, int cy0, int cy1, const Mask& exclude);

    /// Moves the exposure gain halfway to the median of the `bands` bands' histograms, per
    /// channel, when there are enough samples. (The sums are the same in any order.)
    void updateGain(int bands);

    struct PlateJudgement {
        bool usable = false;
        bool mismatch = false;
    };

    /// Which cells have a usable plate this frame, the exposure gain, and which cells match
    /// or clearly differ from the plate.
    PlateJudgement judgePlate(bool learningAllowed);

    /// Per cell row: motion grown by one cell (with history), the solid core, then the
    /// trails behind a moving person and the candidate person cells, whose runs it records
    /// for components(). Also clears member and filled, which the next two stages mark.
    void cellRules(float coreLevel, bool withHistory);

    /// Records the runs of candidate cells of row cy from slot `first` on, with their core
    /// and plate-matching cells, while the band that made the row still has it in its
    /// cache: the serial labelling then works on the runs alone. Returns the next free slot.
    size_t recordCandidateRuns(int cy, size_t first);

    /// The first x in [x, end) whose cell (0 or 1) is set (when `set`) or clear, else end;
    /// eight cells per step over stretches of the other kind, since cell masks hold long
    /// stretches of one value.
    static int scanFor(const uint8_t* row, int x, int end, bool set);

    static int32_t rootOf(std::vector<Run>& runs, int32_t r);

    static void unite(std::vector<Run>& runs, int32_t a, int32_t b);

    /// Calls join(m, k) for each stretch above[m] of a row that touches stretch here[k] of
    /// the next row: sideways by a cell too when `diagonal` (8-neighbours), else only
    /// straight up and down (4-neighbours). Each row's stretches are sorted and disjoint, so
    /// the two rows are walked side by side.
    template <class Stretch, class Join>
    static void forTouching(const Stretch* above, size_t aboveCount, const Stretch* here, size_t hereCount,
                            bool diagonal, Join&& join) {
        const int reach = diagonal ? 1 : 0;
        size_t j = 0;
        for (size_t k = 0; k < hereCount; ++k) {
            while (j < aboveCount && above[j].x1 + reach <= here[k].x0) ++j;
            for (size_t m = j; m < aboveCount && above[m].x0 < here[k].x1 + reach; ++m) join(m, k);
        }
    }

    /// Sets every cell of run r in `mask`.
    void markRun(const Run& r, Mask& mask);

    /// Row cy's candidate runs are [firstRun(cy), endRun(cy)).
    size_t firstRun(int cy) const { return size_t(rowRuns[size_t(cy)].begin); }
    size_t endRun(int cy) const { return size_t(rowRuns[size_t(cy)].end); }

    /// The region of run k of `runs`, visited in order: numbered, with fresh sums, at its
    /// first run, which is its root.
    Region& regionOf(std::vector<Run>& runs, size_t k);

    /// Calls fn(k) for every candidate run k, row-major.
    template <class Fn> void forEachCandidateRun(Fn&& fn) {
        for (int cy = 0; cy < gh; ++cy) {
            for (size_t k = firstRun(cy); k < endRun(cy); ++k) fn(k);
        }
    }

    /// Regions are the 8-connected groups of candidate cells that hold a core cell; each
    /// becomes person unless it is almost all captured, plate-matching background.
    void components();

    /// Fills enclosed holes of `member`: background not connected to the grid border. Only
    /// the box around the members (grown by one cell) can hold a hole; the background
    /// outside it reaches the border along its row, so background touching the box's own
    /// edge is not a hole. The members so far are exactly the taken candidate runs, so the
    /// box and the background runs inside it come from those runs, not from the cells.
    void fillHoles();

    /// keep = near a member and not a trail; scratchB = the solid seed (members near the core,
    /// differing from the plate or filled in), which writeGuide erodes by one cell.
    void guideMasks();

    static PixelBufferRef pooledBuffer(std::shared_ptr<PixelBufferPool>& pool, int& poolW, int& poolH,
                                       int width, int height, PixelFormat format);

    PixelBufferRef makeGuide(int width, int height);

    PixelBufferRef makePlateBuffer(int width, int height);

    /// Keep and solid densities: the share of set cells in each cell's 3×3 neighbourhood,
    /// neighbours beyond the grid replaced by the nearest border cell; count × 255 / 9.
    /// solid, the seed in scratchB eroded by one cell, is made here as the rows are written:
    /// each band keeps the three solid rows around its current one in its own buffers.
    PixelBufferRef writeGuide();

    /// Lowers alpha where the frame matches the plate and raises it where it clearly differs,
    /// on usable cells near the person. Near the solid core, matching pixels keep their alpha.
    void keyMask(PixelBuffer& alpha, const FrameView& frame);

    /// keyMask on the cells of row cy; coreNear must be made.
    void keyRow(PixelBuffer& alpha, const FrameView& frame, int cy);

    Vec4 inverseGain() const;

    void updatePlateCell(int cx, int cy);

    void capture(const FrameView& frame);

    /// What maintain() found: whether any cell is to be blended, and the plate figures' counts.
    struct Maintenance {
        bool blend = false;
        size_t validCells = 0;
        size_t trustedCells = 0;
    };

    /// One pass per band: the instability of every cell (background moving outside the
    /// person grows unstable, still background settles); the captured background cells that
    /// stay still and match, away from the person, selected in `learn` to follow the frame
    /// slowly (the blend itself runs in finishPlate); and the valid and valid captured cells.
    Maintenance maintain();

    void countMismatch(bool mismatch);

    /// One pass over the plate: blends the maintenance cells toward the frame (then refreshes
    /// their cell colours) and writes the plate picture when there is one: B, G, R of the
    /// gained plate, alpha 255 on usable cells. Both read the same plate pixels, so they
    /// share the pass instead of reading the plate twice.
    ///
    /// With `keyed`, the pass keys that mask first, row by row (keyMask, against `keyFrame`):
    /// keyed cells are near the person and blended ones far from it, so neither changes what
    /// the other reads. Keying alone loads the bands with the person's rows; together with
    /// the picture, which every row has, the bands stay even.
    void finishPlate(const FrameView* blendFrame, PixelBuffer* picture, PixelBuffer* keyed = nullptr,
                     const FrameView* keyFrame = nullptr);
};

}  // namespace veltrin
