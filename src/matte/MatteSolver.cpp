#include "matte/MatteSolver.h"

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
#include "matte/PlateKernels.h"

namespace veltrin {

namespace {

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

Bytes16 load16(const uint8_t* p) {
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

/// blockColour of `count` cells side by side; rows[k] is frame row k under the first cell.
/// `ahead`: bytes from these rows to the next cell row's, to prefetch (0: none).
void blockColoursPlain(const uint8_t* const rows[cellSize], size_t bytesPerRow, int count, Shorts4* out,
                       size_t ahead) {
    for (int c = 0; c < count; ++c) {
        if (c % 4 == 0) prefetchRowsAhead(rows, size_t(c) * 16, ahead);
        out[c] = blockColour(rows[0] + size_t(c) * 16, bytesPerRow);
    }
}

/// Mean alpha (in [0, 1]) and max alpha byte of `count` whole 4×4 cells side by side;
/// rows[k] is mask row k under the first cell; `ahead` as for blockColoursPlain.
void alphaCells(const uint8_t* const rows[cellSize], int count, float* mean, uint8_t* largest, size_t ahead) {
    int c = 0;
#if defined(__SSE2__)
    for (; c + 4 <= count; c += 4) {
        const size_t x = size_t(c) * cellSize;
        if (c % 16 == 0) prefetchRowsAhead(rows, x, ahead);
        __m128i r[cellSize];
        for (int k = 0; k < cellSize; ++k) r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + x));
        // Sums: each 8-byte half holds one cell's bytes of two rows, summed by psadbw.
        const __m128i zero = _mm_setzero_si128();
        const __m128i low = _mm_add_epi64(_mm_sad_epu8(_mm_unpacklo_epi32(r[0], r[1]), zero),
                                          _mm_sad_epu8(_mm_unpacklo_epi32(r[2], r[3]), zero));
        const __m128i high = _mm_add_epi64(_mm_sad_epu8(_mm_unpackhi_epi32(r[0], r[1]), zero),
                                           _mm_sad_epu8(_mm_unpackhi_epi32(r[2], r[3]), zero));
        const __m128i sums = _mm_unpacklo_epi64(_mm_shuffle_epi32(low, _MM_SHUFFLE(3, 1, 2, 0)),
                                                _mm_shuffle_epi32(high, _MM_SHUFFLE(3, 1, 2, 0)));
        _mm_storeu_ps(mean + c, _mm_div_ps(_mm_cvtepi32_ps(sums), _mm_set1_ps(float(cellSize * cellSize) * 255.0f)));
        // Maxima: over the rows, then within each cell's four bytes.
        __m128i m = _mm_max_epu8(_mm_max_epu8(r[0], r[1]), _mm_max_epu8(r[2], r[3]));
        m = _mm_max_epu8(m, _mm_srli_epi32(m, 8));
        m = _mm_max_epu8(m, _mm_srli_epi32(m, 16));
        m = _mm_and_si128(m, _mm_set1_epi32(0xff));
        const __m128i words = _mm_packs_epi32(m, m);
        const int32_t bytes = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
        std::memcpy(largest + c, &bytes, sizeof bytes);
    }
#endif
    for (; c < count; ++c) {
        unsigned sum = 0;
        unsigned top = 0;
        for (int k = 0; k < cellSize; ++k) {
            for (size_t i = size_t(c) * cellSize; i < size_t(c + 1) * cellSize; ++i) {
                sum += rows[k][i];
                top = std::max<unsigned>(top, rows[k][i]);
            }
        }
        mean[c] = float(sum) / (float(cellSize * cellSize) * 255.0f);
        largest[c] = uint8_t(top);
    }
}

/// Motion and stillness of one cell from its colour sums now and before.
[[gnu::always_inline]] inline void motionOfCell(Shorts4 colour, Shorts4 before, uint8_t& motion, uint16_t& still) {
    int d = 0;
    for (int k = 0; k < 3; ++k) d = std::max(d, std::abs(int(colour[k]) - int(before[k])));
    motion = d >= motionSum;
    still = d <= stillSum ? uint16_t(std::min<int>(still + 1, maxStill)) : 0;
}

/// Motion (largest lane change ≥ motionThreshold) and stillness counts of `count` cells.
void motionPlain(const Shorts4* colour, const Shorts4* before, int count, uint8_t* motion, uint16_t* still) {
    for (int c = 0; c < count; ++c) motionOfCell(colour[c], before[c], motion[c], still[c]);
}

#if defined(VELTRIN_SOLVER_AVX2)
/// blockColoursPlain two cells at a time: the same integer sums.
__attribute__((target("avx2"))) void blockColoursAvx2(const uint8_t* const rows[cellSize], size_t bytesPerRow,
                                                      int count, Shorts4* out, size_t ahead) {
    // Per 128-bit half (one cell's row of four pixels): B0-3, G0-3, R0-3, A0-3.
    const __m256i byChannel = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,
                                                0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    const __m256i ones8 = _mm256_set1_epi8(1);
    const __m256i ones16 = _mm256_set1_epi16(1);
    const __m128i noAlpha = _mm_setr_epi16(-1, -1, -1, 0, -1, -1, -1, 0);
    int c = 0;
    for (; c + 2 <= count; c += 2) {
        __m256i pairs = _mm256_setzero_si256();  // per channel, two sums of two pixels per row
        if (c % 4 == 0) prefetchRowsAhead(rows, size_t(c) * 16, ahead);
        for (int r = 0; r < cellSize; ++r) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[r] + size_t(c) * 16));
            pairs = _mm256_add_epi16(pairs, _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, byChannel), ones8));
        }
        // B, G, R, A of each cell as 32-bit sums, then packed to 16 bits: cell c in the low
        // quarter of each half, moved together.
        const __m256i sums = _mm256_madd_epi16(pairs, ones16);
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(sums, sums), 0b1000);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c), _mm_and_si128(_mm256_castsi256_si128(packed), noAlpha));
    }
    if (c < count) out[c] = blockColour(rows[0] + size_t(c) * 16, bytesPerRow);
}

/// motionPlain four cells at a time.
__attribute__((target("avx2"))) void motionAvx2(const Shorts4* colour, const Shorts4* before, int count,
                                                uint8_t* motion, uint16_t* still) {
    // Words 0 of each cell (every fourth 16-bit lane) gathered into the low 64 bits.
    const __m256i firstWords = _mm256_setr_epi8(0, 1, 8, 9, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                0, 1, 8, 9, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i together = _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1);
    const __m128i one = _mm_set1_epi16(1);
    const __m128i limit = _mm_set1_epi16(int16_t(maxStill));
    int c = 0;
    for (; c + 4 <= count; c += 4) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(colour + c));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(before + c));
        __m256i d = _mm256_abs_epi16(_mm256_sub_epi16(a, b));  // sums ≤ 4080: no overflow; lane 3 is 0
        d = _mm256_max_epi16(d, _mm256_srli_epi64(d, 16));
        d = _mm256_max_epi16(d, _mm256_srli_epi64(d, 32));  // word 0 of each cell: its largest change
        const __m256i moved = _mm256_cmpgt_epi16(d, _mm256_set1_epi16(motionSum - 1));
        const __m256i calm = _mm256_cmpgt_epi16(_mm256_set1_epi16(stillSum + 1), d);
        const __m128i movedWords =
            _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(moved, firstWords), together));
        const __m128i calmWords =
            _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(calm, firstWords), together));
        const int32_t movedBytes = _mm_cvtsi128_si32(_mm_and_si128(_mm_packs_epi16(movedWords, movedWords), _mm_set1_epi8(1)));
        std::memcpy(motion + c, &movedBytes, sizeof movedBytes);
        const __m128i counts = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(still + c));
        const __m128i raised = _mm_min_epu16(_mm_add_epi16(counts, one), limit);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(still + c), _mm_and_si128(raised, calmWords));
    }
    for (; c < count; ++c) motionOfCell(colour[c], before[c], motion[c], still[c]);
}
#endif

/// The pixel and cell kernels a solver runs: the plain ones every processor has, or wider
/// ones that give the same bytes.
struct Kernels {
    decltype(&blockColoursPlain) blockColours = blockColoursPlain;
    decltype(&motionPlain) motion = motionPlain;
};

bool wideKernelsAvailable() {
#if defined(VELTRIN_SOLVER_AVX2)
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
#else
    return false;
#endif
}

Kernels kernels(bool wide) {
#if defined(VELTRIN_SOLVER_AVX2)
    if (wide && wideKernelsAvailable()) return {blockColoursAvx2, motionAvx2};
#endif
    (void)wide;
    return {};
}

// The trail rule runs on sixteen cells at a time as byte vectors, or on one cell as ints
// for what is left over; these give both the same spelling. Compares of vectors give
// all-ones lanes, which bit() brings down to 0 or 1. Rules that need more than a byte work
// on the sixteen values widened to two halves of eight 16-bit lanes.
using CellBytes = uint8_t __attribute__((vector_size(16)));
using CellByteMask = int8_t __attribute__((vector_size(16)));
using CellHalf = int16_t __attribute__((vector_size(16)));

struct CellWords {
    CellHalf lo, hi;
};

[[gnu::always_inline]] inline CellWords widenCells(CellBytes v) {
    using Eight = uint8_t __attribute__((vector_size(8)));
    const Eight lo = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7);
    const Eight hi = __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
    return {__builtin_convertvector(lo, CellHalf), __builtin_convertvector(hi, CellHalf)};
}
[[gnu::always_inline]] inline CellWords operator*(int16_t k, CellWords a) { return {k * a.lo, k * a.hi}; }
[[gnu::always_inline]] inline CellWords operator-(CellWords a, CellWords b) { return {a.lo - b.lo, a.hi - b.hi}; }
[[gnu::always_inline]] inline CellWords operator+(CellWords a, int16_t k) { return {a.lo + k, a.hi + k}; }
[[gnu::always_inline]] inline CellWords operator<(CellWords a, CellWords b) { return {a.lo < b.lo, a.hi < b.hi}; }
[[gnu::always_inline]] inline CellWords operator<=(CellWords a, CellWords b) { return {a.lo <= b.lo, a.hi <= b.hi}; }
[[gnu::always_inline]] inline CellWords operator>=(CellWords a, int16_t k) { return {a.lo >= k, a.hi >= k}; }

[[gnu::always_inline]] inline int widenCells(int v) { return v; }
[[gnu::always_inline]] inline CellBytes bit(CellByteMask m) { return CellBytes(m) & 1; }
[[gnu::always_inline]] inline CellBytes bit(CellWords m) {
    using Eight = uint8_t __attribute__((vector_size(8)));
    const Eight lo = __builtin_convertvector(m.lo & 1, Eight);
    const Eight hi = __builtin_convertvector(m.hi & 1, Eight);
    return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}
[[gnu::always_inline]] inline int bit(bool b) { return b; }
[[gnu::always_inline]] inline CellBytes smaller(CellBytes a, CellBytes b) { return a < b ? a : b; }
[[gnu::always_inline]] inline int smaller(int a, int b) { return std::min(a, b); }

/// The trail and candidate rules for one cell or sixteen, on the max-alpha bytes: exact
/// integer rules. Updates the trail state and sets `candidates`.
template <class C>
[[gnu::always_inline]] inline void trailRule(C a, C p, C& ref, C& following, C& age, C& candidates, C isMoving, C isCore, C differs, C matches,
               C wasMember) {
    const auto a16 = widenCells(a);
    const auto p16 = widenCells(p);
    const auto ref16 = widenCells(ref);
    const C notCore = isCore ^ 1;
    // Start a trail where alpha fell fast in motion (below 0.55 of before and by at least 0.2);
    // follow it while alpha stays low.
    const C start = isMoving & notCore & bit(20 * a16 < 11 * p16) & bit(p16 - a16 >= trailDropBytes);
    const C go = (start ^ 1) & following & notCore & bit(a >= trailFloor) & bit(a16 <= ref16 + trailReleaseBytes) &
                 bit(age < MatteSolver::trailMaxAge);
    const C follow = start | go;
    following = follow;
    // start ? a : (go ? min(ref, a) : 0), with start and go never both set; 0 - flag is an
    // all-ones mask where the flag is set.
    ref = ((0 - start) & a) | ((0 - go) & smaller(ref, a));
    age = start | ((0 - go) & (age + 1));
    candidates = isCore | differs |
                 ((follow ^ 1) & (matches ^ 1) & (bit(a >= candidateLevel) | (wasMember & bit(a >= candidateKeepLevel))));
}

/// The trail and candidate rules over every cell: sixteen cells per step as byte vectors
/// (compares give all-ones lanes, masked down to 0 or 1).
void followTrails(size_t n, const uint8_t* __restrict maxNow, const uint8_t* __restrict maxBefore,
                  uint8_t* __restrict reference, uint8_t* __restrict following, uint8_t* __restrict age,
                  uint8_t* __restrict candidates, const uint8_t* __restrict isMoving, const uint8_t* __restrict isCore,
                  const uint8_t* __restrict differs, const uint8_t* __restrict matches,
                  const uint8_t* __restrict wasMember) {
    size_t i = 0;
    auto load = [&](const uint8_t* p) {
        CellBytes v;
        std::memcpy(&v, p + i, sizeof v);
        return v;
    };
    for (; i + sizeof(CellBytes) <= n; i += sizeof(CellBytes)) {
        CellBytes ref = load(reference), follow = load(following), ages = load(age), cand;
        trailRule(load(maxNow), load(maxBefore), ref, follow, ages, cand, load(isMoving), load(isCore), load(differs),
                  load(matches), load(wasMember));
        std::memcpy(reference + i, &ref, sizeof ref);
        std::memcpy(following + i, &follow, sizeof follow);
        std::memcpy(age + i, &ages, sizeof ages);
        std::memcpy(candidates + i, &cand, sizeof cand);
    }
    for (; i < n; ++i) {
        int ref = reference[i], follow = following[i], ages = age[i], cand = 0;
        trailRule<int>(maxNow[i], maxBefore[i], ref, follow, ages, cand, isMoving[i], isCore[i], differs[i], matches[i],
                       wasMember[i]);
        reference[i] = uint8_t(ref);
        following[i] = uint8_t(follow);
        age[i] = uint8_t(ages);
        candidates[i] = uint8_t(cand);
    }
}

/// keep = near a member and not a trail; solid seed = member near the core, differing from
/// the plate or filled in.
void markGuideCells(size_t n, const uint8_t* __restrict memberNear, const uint8_t* __restrict trail,
                    const uint8_t* __restrict member, const uint8_t* __restrict coreNear,
                    const uint8_t* __restrict differs, const uint8_t* __restrict filled, uint8_t* __restrict keep,
                    uint8_t* __restrict solidSeed) {
    for (size_t i = 0; i < n; ++i) {
        keep[i] = memberNear[i] & (trail[i] ^ 1);
        solidSeed[i] = member[i] & (coreNear[i] | differs[i] | filled[i]);
    }
}

/// Captured background cells that stay still and match the plate, away from the person;
/// their confidence rises. Returns whether any was selected.
bool selectStillBackground(size_t n, const uint8_t* __restrict trusted, const uint8_t* __restrict nearMember,
                           const uint8_t* __restrict core, const uint8_t* __restrict matches,
                           const uint8_t* __restrict maxNow, const uint16_t* __restrict still,
                           uint8_t* __restrict selected, uint8_t* __restrict confidence) {
    uint8_t any = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t chosen = trusted[i] & (nearMember[i] ^ 1) & (core[i] ^ 1) & matches[i] & (maxNow[i] < clearLevel) &
                               (still[i] >= MatteSolver::learnFar);
        selected[i] = chosen;
        confidence[i] = uint8_t(confidence[i] + (chosen & (confidence[i] < 255)));
        any |= chosen;
    }
    return any != 0;
}

void addRows(const uint8_t* __restrict up, const uint8_t* __restrict here, const uint8_t* __restrict down, size_t w,
             uint8_t* __restrict sum) {
    for (size_t x = 0; x < w; ++x) sum[x] = uint8_t(up[x] + here[x] + down[x]);
}

/// One guide row from the 3-row column sums of keep and solid: each cell's 3×3 count,
/// the border cell standing in for those beyond the grid, as count × 255 / 9.
void writeDensities(const uint8_t* __restrict keepSum, const uint8_t* __restrict solidSum, size_t w,
                    uint8_t* __restrict out) {
    auto density = [](unsigned count) { return uint8_t(uint16_t(count * 255) / 9); };
    out[0] = density(2u * keepSum[0] + keepSum[1]);  // grids are at least 3 cells wide
    out[1] = density(2u * solidSum[0] + solidSum[1]);
    const uint8_t* __restrict keepLeft = keepSum;
    const uint8_t* __restrict keepRight = keepSum + 2;
    const uint8_t* __restrict solidLeft = solidSum;
    const uint8_t* __restrict solidRight = solidSum + 2;
    uint8_t* __restrict inner = out + 2;
    for (size_t x = 0; x + 2 < w; ++x) {
        const uint16_t k = uint16_t(keepLeft[x] + keepSum[x + 1] + keepRight[x]);
        const uint16_t s = uint16_t(solidLeft[x] + solidSum[x + 1] + solidRight[x]);
        inner[2 * x] = uint8_t(uint16_t(k * 255) / 9);
        inner[2 * x + 1] = uint8_t(uint16_t(s * 255) / 9);
    }
    out[2 * (w - 1)] = density(keepSum[w - 2] + 2u * keepSum[w - 1]);
    out[2 * (w - 1) + 1] = density(solidSum[w - 2] + 2u * solidSum[w - 1]);
}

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

}  // namespace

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
    void release() {
        State empty;
        empty.kernel = kernel;
        empty.plateKernel = plateKernel;
        empty.guidePool = std::move(guidePool);
        empty.guideW = guideW;
        empty.guideH = guideH;
        empty.platePool = std::move(platePool);
        empty.plateW = plateW;
        empty.plateH = plateH;
        *this = std::move(empty);
    }

    void allocate(int cellsW, int cellsH, int pixelsW, int pixelsH) {
        release();
        gw = cellsW;
        gh = cellsH;
        pw = pixelsW;
        ph = pixelsH;
        const size_t n = cellCount();
        for (auto* v : {&aMean, &instability}) v->assign(n, 0.0f);
        for (auto* v : {&aMax, &prevMax, &trailRef}) v->assign(n, 0);
        for (auto* v : {&color, &prevColor}) v->assign(n, Shorts4{0, 0, 0, 0});
        plateCell.assign(n, Vec4{0, 0, 0, 0});
        still.assign(n, 0);
        for (auto* m : {&conf, &trusted, &moving, &motion, &core, &trail, &trailAge, &cand, &member,
                        &memberPrev, &keep, &valid, &matchBG, &differBG, &filled,
                        &learn, &coreNear, &memberNear, &scratchA, &scratchB, &scratchC}) {
            m->assign(n, 0);
        }
        runsPerRow = (size_t(gw) + 1) / 2;
        const size_t maxRuns = size_t(gh) * runsPerRow;
        candidateRuns.assign(maxRuns, Run{});
        rowRuns.assign(size_t(gh), RowRuns{});
        holeRuns.clear();
        holeRuns.reserve(maxRuns + 1);  // none of these grows during a frame
        gapsAbove.clear();
        gapsAbove.reserve(runsPerRow + 1);
        gapsHere.clear();
        gapsHere.reserve(runsPerRow + 1);
        regions.assign(maxRuns, Region{});
        rowHalfCount.assign(size_t(gh), 0);
        rowLargestMean.assign(size_t(gh), 0.0f);
        rowFar.assign(size_t(gh), 0);
        rowDiffering.assign(size_t(gh), 0);
        bandRows.assign(size_t(maxCellBands) * bandRowCount * size_t(gw), 0);
        bandHistograms.assign(size_t(maxRowBands) * ratioHistogram.size(), 0);
        bandSamples.assign(size_t(maxRowBands), 0);
        bandCounts.assign(size_t(maxRowBands), {0, 0, 0});
        plate.assign(size_t(pw) * size_t(ph), PlatePixel{0, 0, 0, 0});
        xOffset.assign(size_t(pw) + 1, 0);
        yOffset.assign(size_t(ph) + 1, 0);
        capacity = n;  // last: a failed allocation leaves the state empty
    }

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
    void morph(const Mask& src, int r, Mask& dst, bool dilate) {
        parallel([&](int cy0, int cy1) {
            if (dilate) {
                morphRows<true>(src, r, dst, cy0, cy1);
            } else {
                morphRows<false>(src, r, dst, cy0, cy1);
            }
        }, maxCellBands);
    }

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
                  FrameView& view) {
        if (!image || image->format() != PixelFormat::bgra || image->planeCount() < 1) return false;
        const int fw = image->width();
        const int fh = image->height();
        if (fw <= 0 || fh <= 0 || !image->data() || image->bytesPerRow() < size_t(fw) * 4) return false;
        const int contentW = content ? content->width : pw;
        const int contentH = content ? content->height : ph;
        if (contentW <= 0 || contentH <= 0) return false;

        const int64_t ox = std::max(0, origin.x);
        const int64_t oy = std::max(0, origin.y);
        const double sx = double(contentW) / double(pw);
        const double sy = double(contentH) / double(ph);
        const size_t bpr = image->bytesPerRow();
        for (int x = 0; x <= pw; ++x) {
            const int64_t fx = std::min<int64_t>(fw - 1, int64_t(double(std::min(x, pw - 1)) * sx) + ox);
            xOffset[size_t(x)] = 4 * size_t(fx);
        }
        for (int y = 0; y <= ph; ++y) {
            const int64_t fy = std::min<int64_t>(fh - 1, int64_t(double(std::min(y, ph - 1)) * sy) + oy);
            yOffset[size_t(y)] = bpr * size_t(fy);
        }
        view.base = image->data();
        view.bytesPerRow = bpr;
        view.lastX = 4 * size_t(fw - 1);
        view.lastY = bpr * size_t(fh - 1);
        view.xOffset = xOffset.data();
        view.yOffset = yOffset.data();
        view.directCellsW = 0;
        view.directCellsH = 0;
        if (contentW == pw && contentH == ph) {
            // Cell c reads frame columns 4c + ox … 4c + ox + 4; the last must be inside.
            const int64_t spareW = (int64_t(fw) - 1 - ox - cellSize) / cellSize + 1;
            const int64_t spareH = (int64_t(fh) - 1 - oy - cellSize) / cellSize + 1;
            if (int64_t(fw) - 1 - ox - cellSize >= 0) view.directCellsW = int(std::min<int64_t>(pw / cellSize, spareW));
            if (int64_t(fh) - 1 - oy - cellSize >= 0) view.directCellsH = int(std::min<int64_t>(ph / cellSize, spareH));
        }
        return true;
    }

    /// Alpha statistics of every cell and, with a frame, its colour and (with history) its
    /// motion and stillness: one pass over the mask and the frame.
    void analyseCells(const PixelBuffer& alpha, const FrameView* frame, bool withHistory) {
        parallel([&](int cy0, int cy1) {
            for (int cy = cy0; cy < cy1; ++cy) {
                const int y0 = cellY0(cy);
                const int y1 = cellY1(cy);
                const size_t rowStart = cellIndex(0, cy);
                // Whole 4×4 cells by the kernel; the narrow last column and row one by one.
                const int grouped = y1 - y0 == cellSize ? pw / cellSize : 0;
                const uint8_t* rows[cellSize] = {};
                for (int r = 0; r < y1 - y0; ++r) rows[r] = alpha.row(y0 + r);
                // The band's next cell row is read ahead while this one is summed.
                const bool nextWhole = cy + 1 < cy1 && cellY1(cy + 1) - cellY0(cy + 1) == cellSize;
                const size_t maskAhead = nextWhole ? cellSize * alpha.bytesPerRow() : 0;
                if (grouped > 0) alphaCells(rows, grouped, aMean.data() + rowStart, aMax.data() + rowStart, maskAhead);
                for (int cx = grouped; cx < gw; ++cx) {
                    const int x0 = cellX0(cx);
                    const int x1 = cellX1(cx);
                    unsigned sum = 0;
                    unsigned largest = 0;
                    for (int r = 0; r < y1 - y0; ++r) {
                        for (int x = x0; x < x1; ++x) {
                            sum += rows[r][x];
                            largest = std::max<unsigned>(largest, rows[r][x]);
                        }
                    }
                    aMean[rowStart + size_t(cx)] = float(sum) / (float((x1 - x0) * (y1 - y0)) * 255.0f);
                    aMax[rowStart + size_t(cx)] = uint8_t(largest);
                }
                // Means are never negative, so their bit patterns order like the values and the
                // count and maximum run as integer vector code.
                const AliasedInt32* meanBits = reinterpret_cast<const AliasedInt32*>(aMean.data() + rowStart);
                const int32_t halfBits = std::bit_cast<int32_t>(0.45f);
                int32_t halfCount = 0;
                int32_t largestBits = 0;
                for (int cx = 0; cx < gw; ++cx) {
                    halfCount += meanBits[cx] >= halfBits;
                    largestBits = std::max(largestBits, int32_t(meanBits[cx]));
                }
                rowHalfCount[size_t(cy)] = halfCount;
                rowLargestMean[size_t(cy)] = std::bit_cast<float>(largestBits);
                if (!frame) continue;
                int cx = 0;
                if (frame->direct(0, cy)) {
                    const uint8_t* frameRows[cellSize];
                    for (int r = 0; r < cellSize; ++r) frameRows[r] = frame->directRow(0, y0 + r);
                    cx = frame->directCellsW;
                    const size_t frameAhead = cy + 1 < cy1 && frame->direct(0, cy + 1) ? cellSize * frame->bytesPerRow : 0;
                    kernel.blockColours(frameRows, frame->bytesPerRow, cx, color.data() + rowStart, frameAhead);
                }
                for (; cx < gw; ++cx) color[rowStart + size_t(cx)] = sampledColour(*frame, cx, cy);
                if (!withHistory) continue;
                kernel.motion(color.data() + rowStart, prevColor.data() + rowStart, gw, motion.data() + rowStart,
                              still.data() + rowStart);
            }
        });
    }

    /// Colour sums of the frame samples at the cell's sample points, scaled up to four
    /// samples where a narrow cell has fewer (lane 3 zero).
    Shorts4 sampledColour(const FrameView& frame, int cx, int cy) const {
        Int4 sum = {0, 0, 0, 0};
        const int count = forSamplePoints(cx, cy, [&](int x, int y) { sum += frame.sampleSum(x, y); });
        sum *= 4 / count;  // as if all four sample points were there
        sum[3] = 0;
        return narrowToShorts(sum);
    }

    void forgetHistory() {
        std::fill(moving.begin(), moving.end(), 0);
        std::fill(motion.begin(), motion.end(), 0);
        std::fill(still.begin(), still.end(), 0);
        prevMax = aMax;
        std::fill(memberPrev.begin(), memberPrev.end(), 0);
        std::fill(trail.begin(), trail.end(), 0);
        std::fill(trailAge.begin(), trailAge.end(), 0);
        std::fill(trailRef.begin(), trailRef.end(), 0);
    }

    /// The alpha mean from which a cell is solid person: 0.7, or lower when the mask's
    /// strongest cells are weaker but there are enough of them.
    float coreThreshold() const {
        const size_t n = cellCount();
        int64_t count = 0;
        float largest = 0;
        for (int cy = 0; cy < gh; ++cy) {
            count += rowHalfCount[size_t(cy)];
            largest = std::max(largest, rowLargestMean[size_t(cy)]);
        }
        float threshold = 0.7f;
        if (largest >= 0.45f && count * 500 >= int64_t(n)) threshold = std::min(0.7f, 0.85f * largest);
        return threshold;
    }

    /// Counts band `band`'s valid background cells outside `exclude` (rows [cy0, cy1)) into
    /// its gain histograms: per channel, frame / plate in 320 bins from 0.4 in steps of 0.005.
    void countGainSamples(int band, int cy0, int cy1, const Mask& exclude) {
        int32_t* histogram = bandHistograms.data() + size_t(band) * ratioHistogram.size();
        std::fill_n(histogram, ratioHistogram.size(), 0);
        int64_t sampled = 0;
        constexpr size_t chunk = 512;
        uint8_t chosen[chunk];
        const size_t end = cellIndex(0, cy1);
        for (size_t first = cellIndex(0, cy0); first < end; first += chunk) {
            const size_t count = std::min(chunk, end - first);
            for (size_t k = 0; k < count; ++k) {
                const size_t i = first + k;
                chosen[k] = valid[i] & (aMax[i] < clearLevel) & (exclude[i] ^ 1);
            }
            sampled += plateKernel.countGainBins(color.data() + first, plateCell.data() + first, chosen, int(count),
                                                 histogram);
        }
        bandSamples[size_t(band)] = sampled;
    }

    /// Moves the exposure gain halfway to the median of the `bands` bands' histograms, per
    /// channel, when there are enough samples. (The sums are the same in any order.)
    void updateGain(int bands) {
        const size_t n = cellCount();
        ratioHistogram.fill(0);
        int64_t samples = 0;
        for (int band = 0; band < bands; ++band) {
            const int32_t* histogram = bandHistograms.data() + size_t(band) * ratioHistogram.size();
            for (size_t b = 0; b < ratioHistogram.size(); ++b) ratioHistogram[b] += histogram[b];
            samples += bandSamples[size_t(band)];
        }
        const int64_t needed = n <= 1499 ? 30 : int64_t(n / 2) / 25;
        if (samples < needed) return;
        const int64_t half = samples / 2;
        for (int k = 0; k < 3; ++k) {
            int64_t cumulative = 0;
            int bin = gainBins - 1;
            for (int b = 0; b < gainBins; ++b) {
                cumulative += ratioHistogram[size_t(k * gainBins + b)];
                if (cumulative > half) {
                    bin = b;
                    break;
                }
            }
            const float median = gainBinFirst + (float(bin) + 0.5f) * gainBinWidth;
            gain[k] = 0.5f * gain[k] + 0.5f * std::clamp(median, 0.6f, 1.6f);
        }
    }

    struct PlateJudgement {
        bool usable = false;
        bool mismatch = false;
    };

    /// Which cells have a usable plate this frame, the exposure gain, and which cells match
    /// or clearly differ from the plate.
    PlateJudgement judgePlate(bool learningAllowed) {
        // Without a plate held no cell can be valid: skip the passes.
        if (!learningAllowed || !plateHeld) {
            if (!plateMasksClear) {
                for (Mask* m : {&valid, &matchBG, &differBG}) std::fill(m->begin(), m->end(), 0);
            }
            plateMasksClear = true;
            return {};
        }
        const size_t n = cellCount();
        // One pass per band over its rows: validity, the last frame's person grown by three
        // and by two cells, and the gain histograms outside the first.
        const int bands = bandCount(gh, maxRowBands);
        forEachIndexedBand(gh, maxRowBands, [&](int band, int cy0, int cy1) {
            const size_t first = cellIndex(0, cy0);
            const size_t end = cellIndex(0, cy1);
            const uint8_t* __restrict confidence = conf.data();
            const float* __restrict unstable = instability.data();
            uint8_t* __restrict out = valid.data();
            int64_t count = 0;
            for (size_t i = first; i < end; ++i) {
                out[i] = (confidence[i] >= confidentSamples) & (unstable[i] < instabilityLimit);
                count += out[i];
            }
            bandCounts[size_t(band)] = {count, 0, 0};
            std::fill(matchBG.begin() + ptrdiff_t(first), matchBG.begin() + ptrdiff_t(end), 0);
            std::fill(differBG.begin() + ptrdiff_t(first), differBG.begin() + ptrdiff_t(end), 0);
            morphRows<true>(memberPrev, 3, scratchA, cy0, cy1);
            morphRows<true>(memberPrev, 2, scratchB, cy0, cy1);
            countGainSamples(band, cy0, cy1, scratchA);
        });
        int64_t validCount = 0;
        for (int band = 0; band < bands; ++band) validCount += bandCounts[size_t(band)][0];
        plateMasksClear = validCount == 0;
        if (plateMasksClear) return {};
        updateGain(bands);

        // Compare with the plate; tally, per cell row, the background far from the person
        // and how much of it differs: whether the plate still fits at all.
        forEachCellRow([&](int cy) {
            const size_t first = cellIndex(0, cy);
            plateKernel.compareCells(color.data() + first, plateCell.data() + first, valid.data() + first, gw, gain,
                                     cellMatch, cellDiffer, matchBG.data() + first, differBG.data() + first);
            int32_t far = 0;
            int32_t differing = 0;
            for (size_t i = first; i < first + size_t(gw); ++i) {
                const int isFar = valid[i] & (scratchB[i] ^ 1) & (aMax[i] < clearLevel);
                far += isFar;
                differing += isFar & differBG[i];
            }
            rowFar[size_t(cy)] = far;
            rowDiffering[size_t(cy)] = differing;
        });
        int64_t far = 0;
        int64_t differing = 0;
        for (int cy = 0; cy < gh; ++cy) {
            far += rowFar[size_t(cy)];
            differing += rowDiffering[size_t(cy)];
        }
        if (20 * far > int64_t(n) && 2 * far < 5 * differing) {
            std::fill(valid.begin(), valid.end(), 0);
            std::fill(matchBG.begin(), matchBG.end(), 0);
            std::fill(differBG.begin(), differBG.end(), 0);
            plateMasksClear = true;
            return {false, true};
        }
        return {true, false};
    }

    /// Per cell row: motion grown by one cell (with history), the solid core, then the
    /// trails behind a moving person and the candidate person cells, whose runs it records
    /// for components(). Also clears member and filled, which the next two stages mark.
    void cellRules(float coreLevel, bool withHistory) {
        parallel([&](int cy0, int cy1) {
            if (withHistory) morphRows<true>(motion, 1, moving, cy0, cy1);
            const size_t first = cellIndex(0, cy0);
            const size_t count = cellIndex(0, cy1) - first;
            std::fill_n(member.begin() + ptrdiff_t(first), count, 0);
            std::fill_n(filled.begin() + ptrdiff_t(first), count, 0);
            // Means are never negative: compared as bit patterns, this runs as vector code.
            const AliasedInt32* __restrict meanBits = reinterpret_cast<const AliasedInt32*>(aMean.data() + first);
            const int32_t levelBits = std::bit_cast<int32_t>(std::max(coreLevel, 0.0f));
            uint8_t* __restrict isCore = core.data() + first;
            for (size_t i = 0; i < count; ++i) isCore[i] = meanBits[i] >= levelBits;
            followTrails(count, aMax.data() + first, prevMax.data() + first, trailRef.data() + first,
                         trail.data() + first, trailAge.data() + first, cand.data() + first, moving.data() + first,
                         isCore, differBG.data() + first, matchBG.data() + first, memberPrev.data() + first);
            size_t next = size_t(cy0) * runsPerRow;
            for (int cy = cy0; cy < cy1; ++cy) next = recordCandidateRuns(cy, next);
        }, maxCellBands);
    }

    /// Records the runs of candidate cells of row cy from slot `first` on, with their core
    /// and plate-matching cells, while the band that made the row still has it in its
    /// cache: the serial labelling then works on the runs alone. Returns the next free slot.
    size_t recordCandidateRuns(int cy, size_t first) {
        const size_t rowStart = cellIndex(0, cy);
        const uint8_t* row = cand.data() + rowStart;
        size_t k = first;
        for (int x = 0; x < gw;) {
            x = scanFor(row, x, gw, true);
            if (x >= gw) break;
            const int end = scanFor(row, x, gw, false);
            const size_t at = rowStart + size_t(x);
            const size_t length = size_t(end - x);
            Run& run = candidateRuns[k];
            run = {x, end, cy, int32_t(k)};
            run.core = std::memchr(core.data() + at, 1, length) != nullptr;
            if (!plateMasksClear) {
                const uint8_t* __restrict captured = trusted.data() + at;
                const uint8_t* __restrict matches = matchBG.data() + at;
                int32_t matching = 0;
                for (size_t c = 0; c < length; ++c) matching += captured[c] & matches[c];
                run.matching = matching;
            }
            ++k;
            x = end;
        }
        rowRuns[size_t(cy)] = {int32_t(first), int32_t(k)};
        return k;
    }

    /// The first x in [x, end) whose cell (0 or 1) is set (when `set`) or clear, else end;
    /// eight cells per step over stretches of the other kind, since cell masks hold long
    /// stretches of one value.
    static int scanFor(const uint8_t* row, int x, int end, bool set) {
        const uint64_t skip = set ? 0 : 0x0101010101010101ull;  // eight cells of the kind passed over
        for (; x + 8 <= end; x += 8) {
            uint64_t word;
            std::memcpy(&word, row + x, sizeof word);
            if (word != skip) break;
        }
        for (; x < end; ++x) {
            if ((row[x] != 0) == set) return x;
        }
        return end;
    }

    static int32_t rootOf(std::vector<Run>& runs, int32_t r) {
        while (runs[size_t(r)].parent != r) {
            runs[size_t(r)].parent = runs[size_t(runs[size_t(r)].parent)].parent;  // path halving
            r = runs[size_t(r)].parent;
        }
        return r;
    }

    static void unite(std::vector<Run>& runs, int32_t a, int32_t b) {
        a = rootOf(runs, a);
        b = rootOf(runs, b);
        if (a == b) return;
        if (a < b) std::swap(a, b);
        runs[size_t(a)].parent = b;  // the earlier run stays the root
    }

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
    void markRun(const Run& r, Mask& mask) {
        std::fill_n(mask.begin() + ptrdiff_t(cellIndex(r.x0, r.y)), r.x1 - r.x0, 1);
    }

    /// Row cy's candidate runs are [firstRun(cy), endRun(cy)).
    size_t firstRun(int cy) const { return size_t(rowRuns[size_t(cy)].begin); }
    size_t endRun(int cy) const { return size_t(rowRuns[size_t(cy)].end); }

    /// The region of run k of `runs`, visited in order: numbered, with fresh sums, at its
    /// first run, which is its root.
    Region& regionOf(std::vector<Run>& runs, size_t k) {
        const int32_t root = rootOf(runs, int32_t(k));
        if (root == int32_t(k)) {
            runs[k].region = regionCount;
            regions[size_t(regionCount++)] = Region{};
        }
        runs[k].region = runs[size_t(root)].region;
        return regions[size_t(runs[k].region)];
    }

    /// Calls fn(k) for every candidate run k, row-major.
    template <class Fn> void forEachCandidateRun(Fn&& fn) {
        for (int cy = 0; cy < gh; ++cy) {
            for (size_t k = firstRun(cy); k < endRun(cy); ++k) fn(k);
        }
    }

    /// Regions are the 8-connected groups of candidate cells that hold a core cell; each
    /// becomes person unless it is almost all captured, plate-matching background.
    void components() {
        // The bands' threads wrote the runs: ask for all their cache lines at once rather
        // than wait for each in turn.
        for (int cy = 0; cy < gh; ++cy) {
            const auto* line = reinterpret_cast<const char*>(candidateRuns.data() + firstRun(cy));
            const auto* end = reinterpret_cast<const char*>(candidateRuns.data() + endRun(cy));
            for (; line < end; line += 64) __builtin_prefetch(line);
        }
        for (int cy = 1; cy < gh; ++cy) {
            const size_t above = firstRun(cy - 1);
            const size_t here = firstRun(cy);
            forTouching(candidateRuns.data() + above, endRun(cy - 1) - above, candidateRuns.data() + here,
                        endRun(cy) - here, true,
                        [&](size_t m, size_t k) { unite(candidateRuns, int32_t(above + m), int32_t(here + k)); });
        }
        regionCount = 0;
        forEachCandidateRun([&](size_t k) {
            Region& region = regionOf(candidateRuns, k);
            const Run& run = candidateRuns[k];
            region.size += run.x1 - run.x0;
            region.anchored |= run.core;
            region.matching += run.matching;
        });
        // member was cleared by cellRules.
        forEachCandidateRun([&](size_t k) {
            Run& run = candidateRuns[k];
            const Region& region = regions[size_t(run.region)];
            run.member = region.anchored && 100 * region.matching <= 85 * region.size;
            if (run.member) markRun(run, member);
        });
    }

    /// Fills enclosed holes of `member`: background not connected to the grid border. Only
    /// the box around the members (grown by one cell) can hold a hole; the background
    /// outside it reaches the border along its row, so background touching the box's own
    /// edge is not a hole. The members so far are exactly the taken candidate runs, so the
    /// box and the background runs inside it come from those runs, not from the cells.
    void fillHoles() {
        const size_t n = cellCount();
        const int64_t tiny = int64_t(holeTiny * double(n));
        const int64_t large = int64_t(holeObject * double(n));

        CellBox box{gw, gh, 0, 0};
        forEachCandidateRun([&](size_t k) {
            const Run& run = candidateRuns[k];
            if (!run.member) return;
            box = {std::min(box.x0, run.x0), std::min(box.y0, run.y), std::max(box.x1, run.x1),
                   std::max(box.y1, run.y + 1)};
        });
        if (box.x0 >= box.x1) return;  // no member, no hole
        box = {std::max(box.x0 - 1, 0), std::max(box.y0 - 1, 0), std::min(box.x1 + 1, gw), std::min(box.y1 + 1, gh)};

        // A box row's background is the gaps between its member runs. Background joins up and
        // down only (4-neighbours): members touching at a corner close it off. Gaps on the
        // box's edge reach the grid border, so they all stand for run 0, the outside, and only
        // the gaps within are runs of their own: the holes' cells are all that is read.
        holeRuns.clear();
        holeRuns.push_back({0, 0, 0, 0});  // the outside: the earliest run, so its region's root
        gapsAbove.clear();
        for (int cy = box.y0; cy < box.y1; ++cy) {
            const bool edgeRow = cy == box.y0 || cy == box.y1 - 1;
            gapsHere.clear();
            int x = box.x0;
            auto gapTo = [&](int end) {
                if (x >= end) return;
                int32_t run = 0;
                if (!edgeRow && x != box.x0 && end != box.x1) {
                    run = int32_t(holeRuns.size());
                    holeRuns.push_back({x, end, cy, run});
                }
                gapsHere.push_back({x, end, run});
            };
            for (size_t k = firstRun(cy); k < endRun(cy); ++k) {
                const Run& run = candidateRuns[k];
                if (!run.member) continue;
                gapTo(run.x0);
                x = run.x1;
            }
            gapTo(box.x1);
            forTouching(gapsAbove.data(), gapsAbove.size(), gapsHere.data(), gapsHere.size(), false,
                        [&](size_t m, size_t k) { unite(holeRuns, gapsAbove[m].run, gapsHere[k].run); });
            std::swap(gapsAbove, gapsHere);
        }

        regionCount = 0;
        regionOf(holeRuns, 0).anchored = true;
        for (size_t k = 1; k < holeRuns.size(); ++k) {
            Region& hole = regionOf(holeRuns, k);
            if (hole.anchored) continue;
            const Run& r = holeRuns[k];
            const size_t first = cellIndex(r.x0, r.y);
            hole.size += r.x1 - r.x0;
            for (size_t c = first; c < first + size_t(r.x1 - r.x0); ++c) {
                hole.matching += matchBG[c];
                hole.alphaSum += aMean[c];
            }
        }
        // filled was cleared by cellRules.
        for (size_t k = 1; k < holeRuns.size(); ++k) {
            Region& hole = regions[size_t(holeRuns[k].region)];
            if (hole.anchored) continue;
            if (!hole.decided) {
                const double mean = hole.alphaSum / double(hole.size);
                hole.fill = (2 * hole.matching < hole.size && hole.size <= large && mean >= 0.45) ||
                            (hole.size <= tiny && mean >= 0.15);
                hole.decided = true;
            }
            if (!hole.fill) continue;
            markRun(holeRuns[k], member);
            markRun(holeRuns[k], filled);
        }
    }

    /// keep = near a member and not a trail; scratchB = the solid seed (members near the core,
    /// differing from the plate or filled in), which writeGuide erodes by one cell.
    void guideMasks() {
        parallel([&](int cy0, int cy1) {
            morphRows<true>(member, 1, memberNear, cy0, cy1);
            morphRows<true>(core, 1, scratchA, cy0, cy1);
            const size_t first = cellIndex(0, cy0);
            markGuideCells(cellIndex(0, cy1) - first, memberNear.data() + first, trail.data() + first,
                           member.data() + first, scratchA.data() + first, differBG.data() + first,
                           filled.data() + first, keep.data() + first, scratchB.data() + first);
        }, maxCellBands);
    }

    static PixelBufferRef pooledBuffer(std::shared_ptr<PixelBufferPool>& pool, int& poolW, int& poolH,
                                       int width, int height, PixelFormat format) {
        if (!pool || poolW != width || poolH != height) {
            pool.reset();
            pool = makePool(width, height, format);
            poolW = width;
            poolH = height;
        }
        if (!pool) return nullptr;
        return pool->acquire();
    }

    PixelBufferRef makeGuide(int width, int height) {
        return pooledBuffer(guidePool, guideW, guideH, width, height, PixelFormat::twoComponent8);
    }

    PixelBufferRef makePlateBuffer(int width, int height) {
        return pooledBuffer(platePool, plateW, plateH, width, height, PixelFormat::bgra);
    }

    /// Keep and solid densities: the share of set cells in each cell's 3×3 neighbourhood,
    /// neighbours beyond the grid replaced by the nearest border cell; count × 255 / 9.
    /// solid, the seed in scratchB eroded by one cell, is made here as the rows are written:
    /// each band keeps the three solid rows around its current one in its own buffers.
    PixelBufferRef writeGuide() {
        PixelBufferRef guide = makeGuide(gw, gh);
        if (!guide || !guide->data()) return nullptr;
        const size_t w = size_t(gw);
        forEachIndexedBand(gh, maxCellBands, [&](int band, int cy0, int cy1) {
            uint8_t* local = bandRows.data() + size_t(band) * bandRowCount * w;
            uint8_t* column = local;
            uint8_t* keepSum = local + w;
            uint8_t* solidSum = local + 2 * w;
            uint8_t* solidRing = local + 3 * w;  // solid row r at slot r % 3
            auto solidRow = [&](int r) { return solidRing + size_t(r % 3) * w; };
            auto makeSolid = [&](int r) { morphRow<false>(scratchB, 1, r, column, solidRow(r)); };
            if (cy0 > 0) makeSolid(cy0 - 1);
            makeSolid(cy0);
            for (int cy = cy0; cy < cy1; ++cy) {
                if (cy + 1 < gh) makeSolid(cy + 1);
                const int up = std::max(cy - 1, 0);
                const int down = std::min(cy + 1, gh - 1);
                addRows(keep.data() + cellIndex(0, up), keep.data() + cellIndex(0, cy), keep.data() + cellIndex(0, down),
                        w, keepSum);
                addRows(solidRow(up), solidRow(cy), solidRow(down), w, solidSum);
                writeDensities(keepSum, solidSum, w, guide->row(cy));
            }
        });
        return guide;
    }

    /// Lowers alpha where the frame matches the plate and raises it where it clearly differs,
    /// on usable cells near the person. Near the solid core, matching pixels keep their alpha.
    void keyMask(PixelBuffer& alpha, const FrameView& frame) {
        morph(core, 2, coreNear, true);
        forEachCellRow([&](int cy) { keyRow(alpha, frame, cy); });
    }

    /// keyMask on the cells of row cy; coreNear must be made.
    void keyRow(PixelBuffer& alpha, const FrameView& frame, int cy) {
        // Kinds: 0 not keyed; else 1 + near the core + 2 × direct.
        auto kind = [&](int cx) {
            const size_t i = cellIndex(cx, cy);
            return valid[i] & memberNear[i] ? 1 + coreNear[i] + 2 * int(frame.direct(cx, cy)) : 0;
        };
        forCellRuns(kind, [&](int cx0, int cx1, int k) {
            const bool nearCore = (k - 1) & 1;
            for (int y = cellY0(cy); y < cellY1(cy); ++y) {
                const PlatePixel* row = plate.data() + size_t(y) * size_t(pw);
                uint8_t* mask = alpha.row(y);
                overFrameRun(frame, (k - 1) & 2, cellX0(cx0), cellX1(cx1 - 1), y,
                             [&](int x, int count, auto... samples) {
                                 plateKernel.key(row + x, samples..., count, gain, nearCore, mask + x);
                             });
            }
        });
    }

    Vec4 inverseGain() const {
        const Vec4 floor = {0.05f, 0.05f, 0.05f, 0.05f};
        Vec4 inv = 1.0f / (gain > floor ? gain : floor);
        inv[3] = 0;
        return inv;
    }

    void updatePlateCell(int cx, int cy) {
        const int x0 = cellX0(cx);
        const int y0 = cellY0(cy);
        if (x0 + 2 < cellX1(cx) && y0 + 2 < cellY1(cy)) {
            // All four sample points: their steps add up exactly in floats too, so the mean is
            // their integer sum over four plate units, without a conversion per point.
            const PlatePixel* top = plate.data() + size_t(y0) * size_t(pw) + size_t(x0);
            const PlatePixel* below = top + 2 * size_t(pw);
            const Int4 sum = widen(top[0]) + widen(top[2]) + widen(below[0]) + widen(below[2]);
            plateCell[cellIndex(cx, cy)] = __builtin_convertvector(sum, Vec4) * (1.0f / (4.0f * plateUnit));
            return;
        }
        plateCell[cellIndex(cx, cy)] = cellMean(cx, cy, [&](int x, int y) {
            return loadPlate(plate[size_t(y) * size_t(pw) + size_t(x)]);
        });
    }

    void capture(const FrameView& frame) {
        const size_t n = cellCount();
        plateHeld = true;
        size_t solidCells = 0;
        for (size_t i = 0; i < n; ++i) solidCells += aMean[i] >= 0.8f;
        if (solidCells * 100 < n) {
            std::fill(learn.begin(), learn.end(), 1);  // empty scene: take everything
        } else {
            // Away from anything the model sees: 3 cells from any alpha, 4 from the core.
            for (size_t i = 0; i < n; ++i) cand[i] = aMax[i] >= captureGuardLevel;
            morph(cand, 3, scratchA, true);
            morph(core, 4, scratchB, true);
            for (size_t i = 0; i < n; ++i) learn[i] = !scratchA[i] & !scratchB[i];
        }
        const Vec4 inv = inverseGain();
        forEachCellRow([&](int cy) {
            auto kind = [&](int cx) { return learn[cellIndex(cx, cy)] ? 1 + int(frame.direct(cx, cy)) : 0; };
            forCellRuns(kind, [&](int cx0, int cx1, int k) {
                for (int y = cellY0(cy); y < cellY1(cy); ++y) {
                    PlatePixel* row = plate.data() + size_t(y) * size_t(pw);
                    overFrameRun(frame, k == 2, cellX0(cx0), cellX1(cx1 - 1), y,
                                 [&](int x, int count, auto... samples) {
                                     plateKernel.capture(row + x, samples..., count, inv);
                                 });
                }
            });
        });
        parallel([&](int cy0, int cy1) {
            for (int cy = cy0; cy < cy1; ++cy) {
                for (int cx = 0; cx < gw; ++cx) {
                    const size_t i = cellIndex(cx, cy);
                    if (!learn[i]) continue;
                    conf[i] = 255;
                    trusted[i] = 1;
                    instability[i] = 0;
                    updatePlateCell(cx, cy);
                }
            }
        });
    }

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
    Maintenance maintain() {
        const int bands = bandCount(gh, maxRowBands);
        forEachIndexedBand(gh, maxRowBands, [&](int band, int cy0, int cy1) {
            const size_t first = cellIndex(0, cy0);
            const size_t end = cellIndex(0, cy1);
            const uint8_t* __restrict isMoving = moving.data();
            const uint8_t* __restrict isCore = core.data();
            const uint8_t* __restrict near = memberNear.data();
            float* __restrict score = instability.data();
            for (size_t i = first; i < end; ++i) {
                const bool background = isMoving[i] & (isCore[i] ^ 1) & (near[i] ^ 1);
                const float up = std::min(score[i] + 1.0f, maxInstability);
                const float down = std::max(score[i] - 0.1f, 0.0f);
                score[i] = background ? up : down;
            }
            // Without a plate held nothing is trusted, so nothing is selected; learn is read only
            // when something is.
            int64_t any = 0;
            if (plateHeld) {
                morphRows<true>(member, 4, scratchA, cy0, cy1);
                any = selectStillBackground(end - first, trusted.data() + first, scratchA.data() + first,
                                            core.data() + first, matchBG.data() + first, aMax.data() + first,
                                            still.data() + first, learn.data() + first, conf.data() + first);
            }
            int64_t validCells = 0;
            int64_t trustedCells = 0;
            if (!plateMasksClear) {
                const uint8_t* __restrict usable = valid.data();
                const uint8_t* __restrict captured = trusted.data();
                for (size_t i = first; i < end; ++i) {
                    validCells += usable[i];
                    trustedCells += usable[i] & captured[i];
                }
            }
            bandCounts[size_t(band)] = {any, validCells, trustedCells};
        });
        Maintenance result;
        for (int band = 0; band < bands; ++band) {
            result.blend |= bandCounts[size_t(band)][0] != 0;
            result.validCells += size_t(bandCounts[size_t(band)][1]);
            result.trustedCells += size_t(bandCounts[size_t(band)][2]);
        }
        return result;
    }

    void countMismatch(bool mismatch) {
        if (!mismatch) {
            mismatchStreak = 0;
            return;
        }
        if (++mismatchStreak < mismatchForgetFrames) return;
        std::fill(conf.begin(), conf.end(), 0);
        std::fill(trusted.begin(), trusted.end(), 0);
        mismatchStreak = 0;
        plateHeld = false;
    }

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
                     const FrameView* keyFrame = nullptr) {
        const Vec4 inv = inverseGain();
        static constexpr uint32_t opaqueAlpha = std::bit_cast<uint32_t>(Byte4{0, 0, 0, 255});
        Vec4 toPicture = gain * 255.0f;
        toPicture[3] = 0;
        if (keyed) morph(core, 2, coreNear, true);
        forEachCellRow([&](int cy) {
            if (keyed) keyRow(*keyed, *keyFrame, cy);
            // Kinds: 0 nothing to do; else 1 + valid + 2 × blended + 4 × direct (blended only).
            auto kind = [&](int cx) {
                const size_t i = cellIndex(cx, cy);
                const bool blend = blendFrame && learn[i];
                if (!blend && !picture) return 0;
                return 1 + valid[i] + 2 * int(blend) + 4 * int(blend && blendFrame->direct(cx, cy));
            };
            forCellRuns(kind, [&](int cx0, int cx1, int k) {
                const bool blend = (k - 1) & 2;
                // B, G, R from the plate; the alpha lane (0 so far) from the cells' validity.
                const uint32_t alphaWord = (k - 1) & 1 ? opaqueAlpha : 0u;
                const int x0 = cellX0(cx0);
                const int x1 = cellX1(cx1 - 1);
                for (int y = cellY0(cy); y < cellY1(cy); ++y) {
                    PlatePixel* row = plate.data() + size_t(y) * size_t(pw);
                    uint8_t* out = picture ? picture->row(y) : nullptr;
                    auto run = [&](int x, int count, auto... samples) {
                        plateKernel.blendAndPicture(row + x, samples..., count, blend, inv,
                                                    out ? out + 4 * size_t(x) : nullptr, toPicture, alphaWord);
                    };
                    if (blend) overFrameRun(*blendFrame, (k - 1) & 4, x0, x1, y, run);
                    else run(x0, x1 - x0, nullptr, nullptr);  // the picture alone reads no frame
                }
            });
            if (!blendFrame) return;
            for (int cx = 0; cx < gw; ++cx) {
                if (learn[cellIndex(cx, cy)]) updatePlateCell(cx, cy);
            }
        });
    }
};

MatteSolver::MatteSolver() : m_state(std::make_unique<State>()) {}

MatteSolver::~MatteSolver() = default;

void MatteSolver::limitToPlainKernelsForTesting() {
    m_state->kernel = kernels(false);
    m_state->plateKernel = PlateKernels(PlateKernels::Lanes::one);
}

void MatteSolver::resetHistory() { m_state->hasPrevious = false; }

bool MatteSolver::hasPrevious() const { return m_state->hasPrevious; }

std::shared_ptr<PixelBufferPool> MatteSolver::makePool(int width, int height, PixelFormat format) {
    if (width <= 0 || height <= 0) return nullptr;
    try {
        auto pool = std::make_shared<PixelBufferPool>(width, height, format, poolMinimumCount);
        if (pool->stats().allocated == 0) return nullptr;
        return pool;
    } catch (const std::exception&) {
        return nullptr;
    }
}

MatteSolver::Output MatteSolver::solve(PixelBuffer& alpha, const PixelBuffer* image, ImageOrigin imageOrigin,
                                       std::optional<ImageContent> imageContent) {
    State& s = *m_state;
    if (alpha.format() != PixelFormat::oneComponent8) return {};
    const int w = alpha.width();
    const int h = alpha.height();
    if (w < minimumMaskSize || h < minimumMaskSize) return {};
    if (!alpha.data()) return {};

    try {
        const int cellsW = (w + cellSize - 1) / cellSize;
        const int cellsH = (h + cellSize - 1) / cellSize;
        if (s.capacity == 0 || cellsW != s.gw || cellsH != s.gh || w != s.pw || h != s.ph) {
            s.allocate(cellsW, cellsH, w, h);
        }
        const size_t n = s.cellCount();

        FrameView frame;
        const bool hasImage = s.mapFrame(image, imageOrigin, imageContent, frame);
        const bool learningAllowed = plateEnabled.load() && hasImage;

        // A request is taken only by a frame that can act on it; until then it stays pending,
        // so switching learning off or a dropped frame never swallows the user's capture.
        bool captureTaken = false;
        if (learningAllowed) {
            std::lock_guard guard(requestLock);
            captureTaken = captureRequested;
            captureRequested = false;
        }

        const bool withHistory = hasImage && s.hasPrevious;
        s.analyseCells(alpha, hasImage ? &frame : nullptr, withHistory);
        if (!withHistory) s.forgetHistory();
        const State::PlateJudgement plate = s.judgePlate(learningAllowed);
        s.cellRules(s.coreThreshold(), withHistory);
        s.components();
        s.fillHoles();
        s.guideMasks();

        Output output;
        output.guide = s.writeGuide();

        // Keying waits for the plate pass, which does it on the way, unless a capture is
        // taken first: the capture may rewrite plate pixels that keying must read as they were.
        const bool keyInPlatePass = plate.usable && !captureTaken;
        if (plate.usable && !keyInPlatePass) s.keyMask(alpha, frame);

        // Learning. The figures count valid cells, which only a frame that may learn has; a
        // plate forgotten below leaves none valid in this frame, as it was judged a mismatch.
        bool blend = false;
        size_t validCells = 0;
        size_t trustedCells = 0;
        if (learningAllowed) {
            if (captureTaken) s.capture(frame);
            const State::Maintenance kept = s.maintain();
            blend = kept.blend;
            validCells = kept.validCells;
            trustedCells = kept.trustedCells;
            s.countMismatch(plate.mismatch);
        }
        if (learningAllowed && validCells > 0) output.plate = s.makePlateBuffer(w, h);
        if (output.plate && !output.plate->data()) output.plate.reset();
        if (blend || output.plate || keyInPlatePass) {
            s.finishPlate(blend ? &frame : nullptr, output.plate.get(), keyInPlatePass ? &alpha : nullptr, &frame);
        }
        {
            std::lock_guard guard(requestLock);
            coverageValue = float(validCells) / float(n);
            trustedValue = float(trustedCells) / float(n);
        }

        // This frame becomes the previous one; the swapped-out buffers are rewritten next frame.
        std::swap(s.prevMax, s.aMax);
        std::swap(s.memberPrev, s.member);
        if (hasImage) std::swap(s.prevColor, s.color);
        s.hasPrevious = hasImage;
        return output;
    } catch (const std::exception& error) {
        // Only allocation can fail here; start over at the next frame rather than run half-built.
        s.release();
        SystemLog::write(std::string("MatteSolver: frame skipped: ") + error.what());
        return {};
    }
}

}  // namespace veltrin
