#include "matte/CoreFilter.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>

#include "base/Parallel.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace veltrin {

namespace {

// Row chunks of the scan: several per thread, so that a thread the machine's other work
// holds up leaves its rows to the others.
constexpr int maxChunks = 64;

/// Negative patterns read as negative 16-bit integers, so one signed comparison does both
/// the sign test and the threshold test.
inline bool atLeast(uint16_t pattern, uint16_t threshold) { return int16_t(pattern) >= int16_t(threshold); }

void findRuns(const uint16_t* row, int width, int32_t y, std::vector<CoreFilter::Run>& runs) {
#if defined(__SSE2__)
    // Mattes are mostly long stretches of background and of person: those go eight pixels
    // at a time, with the same signed comparison as atLeast().
    const __m128i belowGrow = _mm_set1_epi16(int16_t(CoreFilter::growThreshold - 1));
    const __m128i belowSeed = _mm_set1_epi16(int16_t(CoreFilter::seedThreshold - 1));
#endif
    int x = 0;
    while (x < width) {
#if defined(__SSE2__)
        for (; x + 8 <= width; x += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
            if (_mm_movemask_epi8(_mm_cmpgt_epi16(v, belowGrow)) != 0) break;
        }
#endif
        while (x < width && !atLeast(row[x], CoreFilter::growThreshold)) ++x;
        if (x == width) break;
        const int start = x;
        bool seeded = false;
#if defined(__SSE2__)
        for (; x + 8 <= width; x += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
            if (_mm_movemask_epi8(_mm_cmpgt_epi16(v, belowGrow)) != 0xFFFF) break;
            seeded |= _mm_movemask_epi8(_mm_cmpgt_epi16(v, belowSeed)) != 0;
        }
#endif
        for (; x < width && atLeast(row[x], CoreFilter::growThreshold); ++x) {
            seeded |= atLeast(row[x], CoreFilter::seedThreshold);
        }
        runs.push_back({start, x, y, seeded});
    }
}

}  // namespace

int32_t CoreFilter::root(int32_t run) {
    int32_t top = run;
    while (m_parent[size_t(top)] != top) top = m_parent[size_t(top)];
    while (m_parent[size_t(run)] != top) run = std::exchange(m_parent[size_t(run)], top);
    return top;
}

void CoreFilter::join(int32_t a, int32_t b) {
    a = root(a);
    b = root(b);
    // The smaller index stays the root, so a group's root never comes after its runs.
    if (a < b) m_parent[size_t(b)] = a;
    else if (b < a) m_parent[size_t(a)] = b;
}

bool CoreFilter::apply(uint16_t* matte, int width, int height, ptrdiff_t rowStride) {
    if (!matte || width <= 0 || height <= 0 || rowStride < width) return false;
    if (int64_t(width) * height > std::numeric_limits<int32_t>::max()) return false;

    const int chunks = std::min(height, maxChunks);
    m_bandRuns.resize(size_t(chunks));
    m_rowRunCount.assign(size_t(height) + 1, 0);
    parallelFor(chunks, [&](int chunk) {
        const int firstRow = chunk * height / chunks, endRow = (chunk + 1) * height / chunks;
        auto& runs = m_bandRuns[size_t(chunk)];
        runs.clear();
        for (int y = firstRow; y < endRow; ++y) {
            const size_t before = runs.size();
            findRuns(matte + y * rowStride, width, y, runs);
            m_rowRunCount[size_t(y)] = int32_t(runs.size() - before);
        }
    });

    m_runs.clear();
    for (const auto& runs : m_bandRuns) m_runs.insert(m_runs.end(), runs.begin(), runs.end());
    // Counts become each row's first run; the extra entry closes the last row.
    std::exclusive_scan(m_rowRunCount.begin(), m_rowRunCount.end(), m_rowRunCount.begin(), 0);
    m_parent.resize(m_runs.size());
    std::iota(m_parent.begin(), m_parent.end(), 0);

    for (int y = 1; y < height; ++y) {
        int32_t above = m_rowRunCount[size_t(y) - 1];
        int32_t here = m_rowRunCount[size_t(y)];
        const int32_t aboveEnd = here, hereEnd = m_rowRunCount[size_t(y) + 1];
        while (above < aboveEnd && here < hereEnd) {
            const Run& a = m_runs[size_t(above)];
            const Run& b = m_runs[size_t(here)];
            // Diagonal neighbours touch, so a run reaches one pixel past either end.
            if (a.start <= b.end && b.start <= a.end) join(above, here);
            if (a.end < b.end) ++above;
            else ++here;
        }
    }

    // Roots come first in their group, so one pass in order gathers the seeds onto them.
    for (size_t i = 0; i < m_runs.size(); ++i) {
        const int32_t top = root(int32_t(i));
        if (m_runs[i].seeded) m_runs[size_t(top)].seeded = 1;
    }
    for (size_t i = 0; i < m_runs.size(); ++i) {
        const Run& run = m_runs[i];
        if (m_runs[size_t(m_parent[i])].seeded) continue;
        uint16_t* row = matte + run.row * rowStride;
        std::fill(row + run.start, row + run.end, uint16_t(0));
    }
    return true;
}

}  // namespace veltrin
