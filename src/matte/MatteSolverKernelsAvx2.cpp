// AVX2 twins of the plain cell kernels in MatteSolverKernels: the same bytes, more cells at
// a time. Chosen at run time when the processor has AVX2.
#include "matte/MatteSolverState.h"

#if defined(VELTRIN_SOLVER_AVX2)
namespace veltrin::solver {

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

}  // namespace veltrin::solver
#endif
