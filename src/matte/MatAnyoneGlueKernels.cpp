/*
 * Turns picture rows into model input, person masks and alpha bytes, a row per call, with plain
 * loops or with AVX2 steps. Axis and NearestColumns hold the sampling tables; they must be built
 * for the row's sizes first, and the row functions just read them, so stripes on several threads
 * can share one set. `lanes` picks the path, and the AVX2 path uses the same plain loops for
 * blocks it cannot take whole. An alpha row passes through levelsRow, widenRow and raiseRow in
 * that order, staying in floats until widenRow rounds it.
 */
#include "matte/MatAnyoneGlueKernels.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// The AVX2 functions carry their own target attribute, so the rest of the file can be built for a
// processor without AVX2; widestLanes() decides at run time whether they may be called.
#define VELTRIN_GLUE_AVX2 1
#endif

namespace veltrin::glue {

namespace {

// Target columns handled per step when widening, and also the number of floats one AVX2 load
// holds. Axis::build and widenRowAvx2 must agree on it, because the window tables are laid out in
// blocks of this size.
constexpr int window = 8;
constexpr int quad = 4;
// The size of one 128-bit load. A quad's four samples must all lie within this many bytes to be
// picked from a single load.
constexpr int quadBytes = 16;
constexpr uint8_t pickNothing = 0x80;  // a shuffle index that gives zero
constexpr float byteScale = 1.0f / 255.0f;
constexpr int personAlpha = 128;
constexpr int personKeep = 64;
constexpr int personSolid = 128;
constexpr int kernelGuideCell = 4;
constexpr uint8_t guideKeep = 128;

// Held to 0 … 255 before any blending, so an overshooting value cannot outweigh its neighbour:
// alpha 1.2 blended half and half with 0 gives 127.5, where the unclamped 306 would give 153. It
// is not rounded here; that happens once, in widenColumns.
inline float level(float alpha) {
    float value = alpha * 255.0f;
    value = value > 0.0f ? value : 0.0f;  // NaN fails the comparison: background
    return value < 255.0f ? value : 255.0f;
}

/// The plain tensor sample of one channel at byte offset `c` of a pixel.
inline float tensorSample(const uint8_t* top, const uint8_t* bottom, float upper, float lower, int first, int second,
                          float near, float far, int c) {
    // Blends between the two rows first and between the columns second, the order weighedPair and
    // sampledPair follow too, so both paths round the same sums.
    const float left = float(top[4 * first + c]) * upper + float(bottom[4 * first + c]) * lower;
    const float right = float(top[4 * second + c]) * upper + float(bottom[4 * second + c]) * lower;
    // Adding 0.5 and truncating rounds to the nearest byte because a sample is never negative.
    // Bytes 10 and 20 weighed 0.75 and 0.25 give 12.5, which becomes 13 and then 13/255.
    return float(int(left * near + right * far + 0.5f)) * byteScale;
}

// Runs from `from` to the end of the row, so it serves both as the whole plain path and as the
// tail after the AVX2 blocks. Pixels are B, G, R, A in memory, hence channel offsets 2, 1 and 0
// for red, green and blue.
void tensorColumns(const uint8_t* top, const uint8_t* bottom, float upper, float lower, const Axis& columns, int from,
                   float* red, float* green, float* blue) {
    for (int x = from; x < columns.target(); ++x) {
        const int first = columns.first[size_t(x)], second = columns.second[size_t(x)];
        const float near = columns.near[size_t(x)], far = columns.far[size_t(x)];
        red[x] = tensorSample(top, bottom, upper, lower, first, second, near, far, 2);
        green[x] = tensorSample(top, bottom, upper, lower, first, second, near, far, 1);
        blue[x] = tensorSample(top, bottom, upper, lower, first, second, near, far, 0);
    }
}

void personColumns(const uint8_t* mask, const uint8_t* cells, const NearestColumns& maskColumns,
                   const NearestColumns& cellColumns, int from, int end, float* person) {
    const int* maskAt = maskColumns.offset.data();
    // Without a guide the cell table is not touched; it may be unbuilt or still hold the sizes of
    // an earlier guided frame.
    if (!cells) {
        for (int x = from; x < end; ++x) person[x] = float(mask[maskAt[x]] >= personAlpha);
        return;
    }
    const int* cellAt = cellColumns.offset.data();
    for (int x = from; x < end; ++x) {
        const uint8_t* cell = cells + cellAt[x];
        // Byte 0 of a cell is its keep value and byte 1 its solid value. With mask 90, keep 200
        // and solid 255 the result is 1, as the solid cell stands in for the weak mask; with mask
        // 200 and keep 30 it is 0, as a dropped cell overrules the mask.
        const int seen = int(mask[maskAt[x]] >= personAlpha) | int(cell[1] >= personSolid);
        person[x] = float(int(cell[0] >= personKeep) & seen);
    }
}

void levelColumns(const float* top, const float* bottom, float upper, float lower, float* levels, int from, int count) {
    for (int x = from; x < count; ++x) levels[x] = level(top[x]) * upper + level(bottom[x]) * lower;
}

void widenColumns(const float* levels, const Axis& columns, uint8_t* bytes, int from, int end) {
    for (int x = from; x < end; ++x) {
        const float value = levels[columns.first[size_t(x)]] * columns.near[size_t(x)] +
                            levels[columns.second[size_t(x)]] * columns.far[size_t(x)];
        // The levels lie in 0 … 255 and the two weights add up to 1, so the sum plus 0.5 stays
        // within what a byte can hold after truncation.
        bytes[x] = uint8_t(int(value + 0.5f));
    }
}

/// raiseRow from pixel `from` on (a multiple of kernelGuideCell): in runs of kept cells.
void raiseColumns(uint8_t* ours, const uint8_t* theirs, const uint8_t* cells, int cellCount, int width, int from) {
    // With no cells this is -1 and the loop below does not run, leaving the row as it was.
    const int last = cellCount - 1;
    for (int cell = from / kernelGuideCell; cell <= last && cell * kernelGuideCell < width;) {
        if (cells[2 * size_t(cell)] < guideKeep) {
            ++cell;
            continue;
        }
        // Neighbouring kept cells are joined into one run, so the inner loop works on long
        // stretches instead of four pixels at a time.
        int end = cell + 1;
        while (end <= last && cells[2 * size_t(end)] >= guideKeep) ++end;
        const int x0 = cell * kernelGuideCell;
        const int x1 = end > last ? width : std::min(end * kernelGuideCell, width);
        // Takes the larger byte, so a pixel can be raised but never lowered.
        for (int x = x0; x < x1; ++x) ours[x] = std::max(ours[x], theirs[x]);
        cell = end;
    }
}

#if defined(VELTRIN_GLUE_AVX2)

/// One column's pixel pair of both rows, blended between the rows and weighed: B, G, R, A
/// of the left pixel × near, then of the right pixel × far.
__attribute__((target("avx2"), always_inline)) inline __m256 weighedPair(const uint8_t* top, const uint8_t* bottom,
                                                                         __m256 upper, __m256 lower, const Axis& columns,
                                                                         int x) {
    // One 8-byte load from here covers pixels first and first + 1. Axis::build keeps first at most
    // source - 2, so the load ends within the row, provided the source has at least two columns.
    const size_t at = 4 * size_t(columns.first[size_t(x)]);
    const __m256 above = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(top + at))));
    const __m256 below =
        _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bottom + at))));
    // The mask 0xf0 takes the upper four floats from `far`, so the left pixel's channels get the
    // near weight and the right pixel's the far weight.
    const __m256 weights = _mm256_blend_ps(_mm256_set1_ps(columns.near[size_t(x)]),
                                           _mm256_set1_ps(columns.far[size_t(x)]), 0xf0);
    return _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(above, upper), _mm256_mul_ps(below, lower)), weights);
}

/// Two columns' samples, B, G, R, A each: the first's in the low half, the second's in the high.
__attribute__((target("avx2"), always_inline)) inline __m256 sampledPair(__m256 first, __m256 second) {
    // 0x20 gathers the low halves, which are the left pixels, and 0x31 the high halves, the right
    // pixels; their sum completes the horizontal blend of both columns at once.
    return _mm256_add_ps(_mm256_permute2f128_ps(first, second, 0x20), _mm256_permute2f128_ps(first, second, 0x31));
}

/// Samples rounded to bytes and scaled to 0 … 1.
__attribute__((target("avx2"), always_inline)) inline __m256 tensorValues(__m256 samples) {
    const __m256i bytes = _mm256_cvttps_epi32(_mm256_add_ps(samples, _mm256_set1_ps(0.5f)));
    return _mm256_mul_ps(_mm256_cvtepi32_ps(bytes), _mm256_set1_ps(byteScale));
}

__attribute__((target("avx2"))) void tensorRowAvx2(const uint8_t* top, const uint8_t* bottom, float upper, float lower,
                                                   const Axis& columns, float* red, float* green, float* blue) {
    const __m256 up = _mm256_set1_ps(upper), low = _mm256_set1_ps(lower);
    int x = 0;
    // Each column reads its pixel pair as one 8-byte load (second is first + 1); eight
    // columns' B, G, R, A are then turned into eight B, eight G and eight R.
    for (; x + 8 <= columns.target(); x += 8) {
        __m256 pairs[8];
        for (int k = 0; k < 8; ++k) pairs[k] = weighedPair(top, bottom, up, low, columns, x + k);
        // Columns are paired four apart because the unpack and shuffle steps below work within
        // 128-bit halves: columns 0 to 3 stay in the low half and 4 to 7 in the high half, so the
        // results come out in order without another permute.
        const __m256 s04 = sampledPair(pairs[0], pairs[4]), s15 = sampledPair(pairs[1], pairs[5]);
        const __m256 s26 = sampledPair(pairs[2], pairs[6]), s37 = sampledPair(pairs[3], pairs[7]);
        // Interleaving gives B0 B1 G0 G1 and R0 R1 A0 A1 in the low half. The shuffles then join
        // these with columns 2 and 3: 0x44 takes the first two floats of each input, 0xee the last
        // two. The alpha floats are never stored.
        const __m256 bg01 = _mm256_unpacklo_ps(s04, s15), ra01 = _mm256_unpackhi_ps(s04, s15);
        const __m256 bg23 = _mm256_unpacklo_ps(s26, s37), ra23 = _mm256_unpackhi_ps(s26, s37);
        _mm256_storeu_ps(blue + x, tensorValues(_mm256_shuffle_ps(bg01, bg23, 0x44)));
        _mm256_storeu_ps(green + x, tensorValues(_mm256_shuffle_ps(bg01, bg23, 0xee)));
        _mm256_storeu_ps(red + x, tensorValues(_mm256_shuffle_ps(ra01, ra23, 0x44)));
    }
    // Finishes the columns that do not fill a block of eight: for a width of 1020 the loop above
    // stops at 1016 and four are left.
    tensorColumns(top, bottom, upper, lower, columns, x, red, green, blue);
}

/// Two quads' sample bytes, each target's at the start of its 32-bit lane.
__attribute__((target("avx2"), always_inline)) inline __m256i pickedQuads(const uint8_t* row,
                                                                         const NearestColumns& columns, int quad) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + columns.quadBase[size_t(quad)]));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + columns.quadBase[size_t(quad) + 1]));
    const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
    // The byte shuffle cannot cross 128-bit halves, which suits the tables: each quad has its own
    // load in its own half, and its indices count from its own base.
    return _mm256_shuffle_epi8(both, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
                                         columns.quadPick.data() + size_t(quad) * quadBytes)));
}

__attribute__((target("avx2"))) void personRowAvx2(const uint8_t* mask, const uint8_t* cells,
                                                   const NearestColumns& maskColumns,
                                                   const NearestColumns& cellColumns, float* person) {
    // The limits are tested as bits below, which works just for values like these: a byte is at
    // least 128 when bit 7 is set, and at least 64 when bit 6 or 7 is set. A limit such as 100
    // would need a real comparison.
    static_assert(personAlpha == 0x80 && personKeep == 0x40 && personSolid == 0x80);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i alphaBit = _mm256_set1_epi32(0x80);    // mask byte ≥ 128
    const __m256i keepBits = _mm256_set1_epi32(0xc0);    // keep byte ≥ 64
    const __m256i solidBit = _mm256_set1_epi32(0x8000);  // solid byte ≥ 128
    const __m256i one = _mm256_castps_si256(_mm256_set1_ps(1.0f));
    const int count = maskColumns.target();
    for (int x = 0; x < count; x += 8) {
        const int quad = x / 4;
        // The length test comes first because the quad tables hold an entry for full quads alone,
        // so quad + 1 may not exist near the end of the row. The `!cells` test likewise keeps an
        // unguided call from reading the cell table.
        const bool wide = x + 8 <= count && maskColumns.quadBase[size_t(quad)] >= 0 &&
                          maskColumns.quadBase[size_t(quad) + 1] >= 0 &&
                          (!cells || (cellColumns.quadBase[size_t(quad)] >= 0 && cellColumns.quadBase[size_t(quad) + 1] >= 0));
        if (!wide) {
            personColumns(mask, cells, maskColumns, cellColumns, x, std::min(x + 8, count), person);
            continue;
        }
        const __m256i alpha = pickedQuads(mask, maskColumns, quad);
        __m256i on = _mm256_cmpeq_epi32(_mm256_and_si256(alpha, alphaBit), alphaBit);
        if (cells) {
            const __m256i cell = pickedQuads(cells, cellColumns, quad);
            const __m256i dropped = _mm256_cmpeq_epi32(_mm256_and_si256(cell, keepBits), zero);
            const __m256i solid = _mm256_cmpeq_epi32(_mm256_and_si256(cell, solidBit), solidBit);
            on = _mm256_andnot_si256(dropped, _mm256_or_si256(on, solid));
        }
        // The comparison results are all ones or all zeros, so masking the bit pattern of 1.0f
        // yields exactly 1.0f or 0.0f without a conversion.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(person + x), _mm256_and_si256(on, one));
    }
}

__attribute__((target("avx2"), always_inline)) inline __m256 levelsOf(const float* alpha) {
    const __m256 value = _mm256_mul_ps(_mm256_loadu_ps(alpha), _mm256_set1_ps(255.0f));
    // max gives its second operand for NaN: background, as level() does.
    return _mm256_min_ps(_mm256_max_ps(value, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
}

__attribute__((target("avx2"))) void levelsRowAvx2(const float* top, const float* bottom, float upper, float lower,
                                                   float* levels, int count) {
    const __m256 up = _mm256_set1_ps(upper), low = _mm256_set1_ps(lower);
    int x = 0;
    for (; x + 8 <= count; x += 8) {
        _mm256_storeu_ps(levels + x, _mm256_add_ps(_mm256_mul_ps(levelsOf(top + x), up),
                                                   _mm256_mul_ps(levelsOf(bottom + x), low)));
    }
    levelColumns(top, bottom, upper, lower, levels, x, count);
}

__attribute__((target("avx2"))) void widenRowAvx2(const float* levels, const Axis& columns, uint8_t* bytes) {
    const int blocks = columns.target() / window;
    for (int b = 0; b < blocks; ++b) {
        const int x = b * window;
        const int base = columns.windowBase[size_t(b)];
        if (base < 0) {
            widenColumns(levels, columns, bytes, x, x + window);
            continue;
        }
        // Reads eight floats from the base even when fewer levels remain, so the caller's buffer
        // needs slack behind the last level: up to seven values for a single source column. The
        // extra values are loaded but never picked.
        const __m256 samples = _mm256_loadu_ps(levels + base);
        const __m256 left = _mm256_permutevar8x32_ps(
            samples, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columns.windowFirst.data() + x)));
        const __m256 right = _mm256_permutevar8x32_ps(
            samples, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columns.windowSecond.data() + x)));
        const __m256 value = _mm256_add_ps(_mm256_mul_ps(left, _mm256_loadu_ps(columns.near.data() + x)),
                                           _mm256_mul_ps(right, _mm256_loadu_ps(columns.far.data() + x)));
        const __m256i whole = _mm256_cvttps_epi32(_mm256_add_ps(value, _mm256_set1_ps(0.5f)));
        // Packing the low and the high half as separate 128-bit values keeps the eight columns in
        // order. The final store writes just eight bytes, so it does not reach into the next
        // block.
        const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(whole), _mm256_extracti128_si256(whole, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes + x), _mm_packus_epi16(words, words));
    }
    widenColumns(levels, columns, bytes, blocks * window, columns.target());
}

__attribute__((target("avx2"))) void raiseRowAvx2(uint8_t* ours, const uint8_t* theirs, const uint8_t* cells,
                                                  int cellCount, int width) {
    static_assert(guideKeep == 0x80 && kernelGuideCell == 4);  // the blend takes each byte's top bit
    // Eight cells' keep bytes, each spread over its four pixels.
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 2, 2, 2, 2, 4, 4, 4, 4, 6, 6, 6, 6, 8, 8, 8, 8, 10, 10, 10, 10,
                                            12, 12, 12, 12, 14, 14, 14, 14);
    // Bounding by the cells as well as the width keeps the 16-byte load of cells below within the
    // guide row.
    const int wideEnd = std::min(width, cellCount * kernelGuideCell);
    int x = 0;
    for (; x + 32 <= wideEnd; x += 32) {
        const __m128i eight = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + 2 * size_t(x / kernelGuideCell)));
        // All eight cells are copied into both halves because the shuffle cannot cross them. Cell
        // 3's keep byte, at byte 6, lands on pixels 12 to 15; the solid bytes at odd offsets are
        // left out.
        const __m256i kept = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(eight), spread);
        const __m256i mine = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ours + x));
        const __m256i raised = _mm256_max_epu8(mine, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(theirs + x)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(ours + x), _mm256_blendv_epi8(mine, raised, kept));
    }
    raiseColumns(ours, theirs, cells, cellCount, width, x);
}

#endif

}  // namespace

Lanes widestLanes() {
#if defined(VELTRIN_GLUE_AVX2)
    // Asked of the processor once and then kept. The row functions take `lanes` as given and do
    // not check again, so a caller must not pass a wider value than this one.
    static const Lanes widest = __builtin_cpu_supports("avx2") ? Lanes::eight : Lanes::one;
    return widest;
#else
    return Lanes::one;
#endif
}

// `source` must be at least 1, since source - 1 is the upper bound of the clamp below.
void Axis::build(int source, int target) {
    // Called again for each picture, so unchanged sizes return at once; the length of `first`
    // stands for the target size.
    if (source == m_source && first.size() == size_t(std::max(target, 0))) return;
    m_source = source;
    target = std::max(target, 0);
    first.resize(size_t(target));
    second.resize(size_t(target));
    near.resize(size_t(target));
    far.resize(size_t(target));
    for (int t = 0; t < target; ++t) {
        // Aligns pixel centres and holds positions beyond the outer centres to the edge samples.
        // From 512 to 1024, target 0 maps to -0.25 and is held at 0, while target 1 maps to 0.25.
        const double at = std::clamp((t + 0.5) * double(source) / double(target) - 0.5, 0.0, double(source - 1));
        // The last pair starts at source - 2, so a position on the last sample is expressed as far
        // = 1 rather than as a pair reaching outside the row. With 512 samples, position 511
        // becomes pair 510 and 511 with weights 0 and 1.
        const int pair = source >= 2 ? std::min(int(at), source - 2) : 0;
        first[size_t(t)] = pair;
        second[size_t(t)] = std::min(pair + 1, source - 1);
        far[size_t(t)] = source >= 2 ? float(at - pair) : 0.0f;
        near[size_t(t)] = 1.0f - far[size_t(t)];
    }
    const int blocks = target / window;
    windowBase.assign(size_t(blocks), -1);
    windowFirst.assign(size_t(blocks) * window, 0);
    windowSecond.assign(size_t(blocks) * window, 0);
    for (int b = 0; b < blocks; ++b) {
        const size_t x = size_t(b) * window;
        const int base = first[x];
        // Positions rise along the row, so the first and last entries bound the whole block.
        // Doubling 512 to 1024, block 1 runs from sample 3 to 8 and fits; at equal sizes block 0
        // of a longer row needs samples 0 to 8, nine in all, and stays at -1 for the plain loop.
        if (second[x + window - 1] - base >= window) continue;
        windowBase[size_t(b)] = base;
        for (size_t k = x; k < x + window; ++k) {
            windowFirst[k] = first[k] - base;
            windowSecond[k] = second[k] - base;
        }
    }
}

void tensorRow(const uint8_t* top, const uint8_t* bottom, float upper, float lower, const Axis& columns, float* red,
               float* green, float* blue, Lanes lanes) {
#if defined(VELTRIN_GLUE_AVX2)
    // A single-column source has no second pixel for the paired load, so it takes the plain loop,
    // where both indices are 0.
    if (lanes == Lanes::eight && columns.source() >= 2) {
        tensorRowAvx2(top, bottom, upper, lower, columns, red, green, blue);
        return;
    }
#endif
    (void)lanes;
    tensorColumns(top, bottom, upper, lower, columns, 0, red, green, blue);
}

int nearestSample(int at, int count, int sourceCount) {
    // Multiplied in 64 bits so large sizes cannot overflow, and rounded down without centring:
    // position 2 of 4 over 10 samples gives 5. `count` must not be zero.
    return int(std::min<int64_t>(int64_t(sourceCount) * at / count, sourceCount - 1));
}

void NearestColumns::build(int source, int target, int sampleBytes) {
    target = std::max(target, 0);
    if (source == m_source && sampleBytes == m_sampleBytes && offset.size() == size_t(target)) return;
    m_source = source;
    m_sampleBytes = sampleBytes;
    offset.resize(size_t(target));
    for (int t = 0; t < target; ++t) offset[size_t(t)] = sampleBytes * nearestSample(t, target, source);
    const int quads = target / quad;
    const int rowBytes = source * sampleBytes;
    quadBase.assign(size_t(quads), -1);
    quadPick.assign(size_t(quads) * quadBytes, pickNothing);
    for (int q = 0; q < quads; ++q) {
        const int base = offset[size_t(q) * quad];
        // Two conditions for the single load: the four samples fit in 16 bytes, and the load ends
        // within the row. From 1920 to 960 one-byte samples, the last quad starts at 1912 and
        // would read up to 1928, so it stays at -1.
        if (offset[size_t(q) * quad + quad - 1] + sampleBytes - base > quadBytes || base + quadBytes > rowBytes) continue;
        quadBase[size_t(q)] = base;
        for (int k = 0; k < quad; ++k) {
            for (int b = 0; b < sampleBytes; ++b) {
                // Puts each target's bytes at the start of its own 32-bit lane and leaves the
                // others zero. For two-byte cells that places keep in bits 0 to 7 and solid in
                // bits 8 to 15, where personRowAvx2 tests them.
                quadPick[size_t(q) * quadBytes + size_t(k) * 4 + size_t(b)] =
                    uint8_t(offset[size_t(q) * quad + size_t(k)] - base + b);
            }
        }
    }
}

void personRow(const uint8_t* mask, const uint8_t* cells, const NearestColumns& maskColumns,
               const NearestColumns& cellColumns, float* person, Lanes lanes) {
#if defined(VELTRIN_GLUE_AVX2)
    if (lanes == Lanes::eight) {
        personRowAvx2(mask, cells, maskColumns, cellColumns, person);
        return;
    }
#endif
    (void)lanes;
    personColumns(mask, cells, maskColumns, cellColumns, 0, maskColumns.target(), person);
}

void levelsRow(const float* top, const float* bottom, float upper, float lower, float* levels, int count, Lanes lanes) {
#if defined(VELTRIN_GLUE_AVX2)
    if (lanes == Lanes::eight) {
        levelsRowAvx2(top, bottom, upper, lower, levels, count);
        return;
    }
#endif
    (void)lanes;
    levelColumns(top, bottom, upper, lower, levels, 0, count);
}

void widenRow(const float* levels, const Axis& columns, uint8_t* bytes, Lanes lanes) {
#if defined(VELTRIN_GLUE_AVX2)
    if (lanes == Lanes::eight) {
        widenRowAvx2(levels, columns, bytes);
        return;
    }
#endif
    (void)lanes;
    widenColumns(levels, columns, bytes, 0, columns.target());
}

void raiseRow(uint8_t* ours, const uint8_t* theirs, const uint8_t* cells, int cellCount, int width, Lanes lanes) {
#if defined(VELTRIN_GLUE_AVX2)
    if (lanes == Lanes::eight) {
        raiseRowAvx2(ours, theirs, cells, cellCount, width);
        return;
    }
#endif
    (void)lanes;
    raiseColumns(ours, theirs, cells, cellCount, width, 0);
}

}  // namespace veltrin::glue
