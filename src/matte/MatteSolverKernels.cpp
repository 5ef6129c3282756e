// The solver's cell kernels in plain code (and portable byte vectors, which every
// processor has); MatteSolverKernelsAvx2 holds their AVX2 twins.
#include "matte/MatteSolverState.h"

namespace veltrin::solver {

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


/// Motion (largest lane change ≥ motionThreshold) and stillness counts of `count` cells.
void motionPlain(const Shorts4* colour, const Shorts4* before, int count, uint8_t* motion, uint16_t* still) {
    for (int c = 0; c < count; ++c) motionOfCell(colour[c], before[c], motion[c], still[c]);
}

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

}  // namespace veltrin::solver
