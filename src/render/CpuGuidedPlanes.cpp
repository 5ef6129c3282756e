// The guided upsampling's coefficients at the mask size: the guided filter of the mask
// by the low-size luma, as mean planes A and B (the full-size alpha is then A x luma + B,
// both sampled bilinearly), and the spread of their rows along the output rows.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "render/CpuGuidedPlanes.h"
#include "render/KernelMath.h"

namespace veltrin::cpu {

namespace {

// out[x] = in[x - r] + ... + in[x + r], added in that order; `in` holds r zeros beyond
// each end, so a window clipped at the edges sums what it covers.
template <class T> VELTRIN_ROW_INLINE void windowSumRow(const T* __restrict in, T* __restrict out, int n, int r) {
    for (int x = 0; x < n; ++x) out[x] = in[x - r];
    for (int d = 1 - r; d <= r; ++d)
        for (int x = 0; x < n; ++x) out[x] += in[x + d];
}
VELTRIN_ROW_LOOP(windowSumDoubles, windowSumRow<double>, (const double* in, double* out, int n, int r), (in, out, n, r))
VELTRIN_ROW_LOOP(windowSumFloats, windowSumRow<float>, (const float* in, float* out, int n, int r), (in, out, n, r))

// The four inputs of the coefficients along a row, as whole numbers in doubles: the luma
// word I, the mask byte p, I^2 and I p. Sums of them are exact (below 2^53), so any order
// of adding gives the same bits.
VELTRIN_ROW_INLINE void inputsRow(const uint16_t* __restrict luma, const uint8_t* __restrict mask, double* __restrict I,
                                  double* __restrict p, double* __restrict II, double* __restrict Ip, int n) {
    for (int x = 0; x < n; ++x) {
        const double i = luma[x], m = mask[x];
        I[x] = i;
        p[x] = m;
        II[x] = i * i;
        Ip[x] = i * m;
    }
}
VELTRIN_ROW_LOOP(inputsLoop, inputsRow,
                 (const uint16_t* luma, const uint8_t* mask, double* I, double* p, double* II, double* Ip, int n),
                 (luma, mask, I, p, II, Ip, n))

// The coefficients A and B of a row from the window sums of I, p, I^2 and I p (whole
// numbers, so the variance and covariance come out without the cancellation of a
// difference of means); `columns` holds the window's width per column and then its
// reciprocal, `rows` its height.
struct Coefficients {
    float sigma2;
    double rows, inverseRows;
};
VELTRIN_ROW_INLINE void coefficientsRow(const double* __restrict sI, const double* __restrict sP,
                                        const double* __restrict sII, const double* __restrict sIp,
                                        const double* __restrict columns, Coefficients c, float* __restrict A,
                                        float* __restrict B, int n) {
    for (int x = 0; x < n; ++x) {
        const double count = columns[x] * c.rows;
        const double inverseCount = columns[n + x] * c.inverseRows;
        const double perCount2 = inverseCount * inverseCount;
        const float variance = float((count * sII[x] - sI[x] * sI[x]) * perCount2 * (1.0 / (65535.0 * 65535.0)));
        const float covariance = float((count * sIp[x] - sI[x] * sP[x]) * perCount2 * (1.0 / (65535.0 * 255.0)));
        const float meanI = float(sI[x] * inverseCount * (1.0 / 65535.0));
        const float meanP = float(sP[x] * inverseCount * (1.0 / 255.0));
        const float a = covariance / ((variance > 0.0f ? variance : 0.0f) + c.sigma2);
        A[x] = a;
        B[x] = meanP - a * meanI;
    }
}
VELTRIN_ROW_LOOP(coefficientsLoop, coefficientsRow,
                 (const double* sI, const double* sP, const double* sII, const double* sIp,
                  const double* columns, Coefficients c, float* A, float* B, int n),
                 (sI, sP, sII, sIp, columns, c, A, B, n))

VELTRIN_ROW_INLINE void addRow(double* __restrict sum, const double* __restrict add, const double* __restrict drop,
                               int n) {
    if (drop)
        for (int x = 0; x < n; ++x) sum[x] += add[x] - drop[x];
    else
        for (int x = 0; x < n; ++x) sum[x] += add[x];
}
VELTRIN_ROW_LOOP(addLoop, addRow, (double* sum, const double* add, const double* drop, int n), (sum, add, drop, n))

// Float rows added in place (one row of a window's rows at a time, top to bottom), and
// the sums scaled to means.
VELTRIN_ROW_INLINE void addFloatsRow(float* __restrict sum, const float* __restrict add, int n) {
    for (int x = 0; x < n; ++x) sum[x] += add[x];
}
VELTRIN_ROW_LOOP(addFloatsLoop, addFloatsRow, (float* sum, const float* add, int n), (sum, add, n))
VELTRIN_ROW_INLINE void scaleRow(float* __restrict sum, const float* __restrict inverseColumns, float inverseRows,
                                 int n) {
    for (int x = 0; x < n; ++x) sum[x] = sum[x] * inverseRows * inverseColumns[x];
}
VELTRIN_ROW_LOOP(scaleLoop, scaleRow, (float* sum, const float* inverseColumns, float inverseRows, int n),
                 (sum, inverseColumns, inverseRows, n))

// One low row spread along the output row by its two bilinear taps per column.
VELTRIN_ROW_INLINE void spreadRow(const float* __restrict low, const int* __restrict index,
                                  const float* __restrict weight, float* __restrict out, int n) {
    for (int x = 0; x < n; ++x) {
        const float tx = weight[x];
        out[x] = low[index[2 * x]] * (1 - tx) + low[index[2 * x + 1]] * tx;
    }
}
VELTRIN_ROW_LOOP(spreadLoop, spreadRow, (const float* low, const int* index, const float* weight, float* out, int n),
                 (low, index, weight, out, n))

// The same eight columns at a time without gathers: where the output is at least as wide
// as the low row, each tap of eight neighbouring columns lies within eight neighbouring
// low texels, so one load from the first and a lane permute fetch them. The same products
// and sums, so the same bits.
__attribute__((target("avx2"))) void spreadLanesAvx2(const float* low, const int* bases, const int* lanes,
                                                      const int* index, const float* weight, float* out, int n) {
    const __m256 one = _mm256_set1_ps(1.0f);
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        const int* base = bases + x / 4;
        const __m256i lanes0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes + 2 * x));
        const __m256i lanes1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes + 2 * x + 8));
        const __m256 v0 = _mm256_permutevar8x32_ps(_mm256_loadu_ps(low + base[0]), lanes0);
        const __m256 v1 = _mm256_permutevar8x32_ps(_mm256_loadu_ps(low + base[1]), lanes1);
        const __m256 t = _mm256_loadu_ps(weight + x);
        _mm256_storeu_ps(out + x, _mm256_add_ps(_mm256_mul_ps(v0, _mm256_sub_ps(one, t)), _mm256_mul_ps(v1, t)));
    }
    spreadRow(low, index + 2 * x, weight + x, out + x, n - x);
}

int windowSpan(int i, int size, int radius) { return std::min(size - 1, i + radius) - std::max(0, i - radius) + 1; }

}  // namespace

bool guidedFits(const Pass& pass) {
    const auto& mask = pass.texture(0);
    const auto& low = pass.texture(1);
    const auto& full = pass.texture(2);
    const auto& out = pass.texture(3);
    return mask && mask->storage() == TexelStorage::u8x1 && sameSize(mask, low) && isWord(low) && isWord(full) &&
           isWord(out) && sameSize(full, out) && pass.gridWidth == out->width() && pass.gridHeight == out->height();
}

GuidedPlanes guidedPlanes(const Pass& pass, Scratch& s) {
    const auto& mask = pass.texture(0);
    const auto& low = pass.texture(1);
    const float sigma = std::max(pass.floatAt(0, 0.08f), 1e-3f);
    const int radius = std::clamp(int(pass.intAt(1, 3)), 1, 4);
    const int w = low->width(), h = low->height();
    const size_t n = size_t(w) * h;
    // Eight floats beyond the last plane: the lane spread loads eight texels from any tap.
    s.guidedPlanes.resize(n * 2 + 8);
    float *meanA = s.guidedPlanes.data(), *meanB = meanA + n;
    s.guidedColumns.resize(size_t(w) * 2);
    s.guidedInverseColumns.resize(size_t(w));
    const double* columns = s.guidedColumns.data();
    const float* inverseColumns = s.guidedInverseColumns.data();
    for (int x = 0; x < w; ++x) {
        s.guidedColumns[size_t(x)] = windowSpan(x, w, radius);
        s.guidedColumns[size_t(w + x)] = 1.0 / windowSpan(x, w, radius);
        s.guidedInverseColumns[size_t(x)] = float(s.guidedColumns[size_t(w + x)]);
    }
    const int padded = w + 2 * radius;
    // The means of a band's rows need A and B r rows further each side, and those the
    // inputs' window sums r rows further again: each band makes them all itself, in one
    // sweep down its rows, so that one dispatch gives the planes. The inputs' sums slide
    // down the rows (exact, so the bands agree); the means add each row's window rows in
    // order, so every row's sums are the same whatever band makes them.
    bands(s, h, [&](int first, int end) {
        const int sumRows = 2 * radius + 2, meanRows = 2 * radius + 1;
        thread_local std::vector<double> wide;
        wide.resize(size_t(padded) * 4 + size_t(w) * 4 * size_t(sumRows + 1));
        double* inputs = wide.data();
        std::fill(inputs, inputs + size_t(padded) * 4, 0.0);
        double* ring = inputs + size_t(padded) * 4;
        double* sums = ring + size_t(w) * 4 * size_t(sumRows);
        std::fill(sums, sums + size_t(w) * 4, 0.0);
        thread_local std::vector<float> narrow;
        narrow.resize(size_t(padded) * 2 + size_t(w) * 2 * size_t(meanRows));
        float* coefficients = narrow.data();  // A, then B, padded
        std::fill(narrow.begin(), narrow.begin() + padded * 2, 0.0f);
        float* meanRing = coefficients + size_t(padded) * 2;
        auto plane = [&](double* base, int c) { return base + size_t(c) * w; };
        auto slot = [&](int y) { return ring + size_t(y % sumRows) * w * 4; };
        auto meanSlot = [&](int y, int c) { return meanRing + (size_t(y % meanRows) * 2 + size_t(c)) * w; };
        auto windowRow = [&](int y) {
            double* in = inputs + radius;
            inputsLoop(low->rowAs<uint16_t>(y), mask->row(y), in, in + padded, in + 2 * padded, in + 3 * padded, w);
            for (int c = 0; c < 4; ++c) windowSumDoubles(in + size_t(c) * padded, plane(slot(y), c), w, radius);
        };
        const int top = std::max(0, first - radius), bottom = std::min(h, end + radius);
        for (int y = std::max(0, top - radius); y <= std::min(h - 1, top + radius); ++y) {
            windowRow(y);
            for (int c = 0; c < 4; ++c) addLoop(plane(sums, c), plane(slot(y), c), nullptr, w);
        }
        int next = first;  // the next mean row to write
        for (int y = top; y < bottom; ++y) {
            if (y > top && y + radius < h) {
                windowRow(y + radius);
                const bool drop = y - radius - 1 >= 0;
                for (int c = 0; c < 4; ++c)
                    addLoop(plane(sums, c), plane(slot(y + radius), c), drop ? plane(slot(y - radius - 1), c) : nullptr, w);
            } else if (y > top && y - radius - 1 >= 0) {
                for (int c = 0; c < 4; ++c) {
                    double* sum = plane(sums, c);
                    const double* dropped = plane(slot(y - radius - 1), c);
                    for (int x = 0; x < w; ++x) sum[x] -= dropped[x];
                }
            }
            const double rows = windowSpan(y, h, radius);
            float *A = coefficients + radius, *B = A + padded;
            coefficientsLoop(plane(sums, 0), plane(sums, 1), plane(sums, 2), plane(sums, 3), columns,
                             {sigma * sigma, rows, 1.0 / rows}, A, B, w);
            windowSumFloats(A, meanSlot(y, 0), w, radius);
            windowSumFloats(B, meanSlot(y, 1), w, radius);
            for (; next < end && std::min(h - 1, next + radius) <= y; ++next) {
                const int firstRow = std::max(0, next - radius), lastRow = std::min(h - 1, next + radius);
                const float inverseRows = 1.0f / float(lastRow - firstRow + 1);
                for (int c = 0; c < 2; ++c) {
                    float* mean = (c == 0 ? meanA : meanB) + size_t(next) * w;
                    std::memcpy(mean, meanSlot(firstRow, c), size_t(w) * sizeof(float));
                    for (int j = firstRow + 1; j <= lastRow; ++j) addFloatsLoop(mean, meanSlot(j, c), w);
                    scaleLoop(mean, inverseColumns, inverseRows, w);
                }
            }
        }
    });
    return {meanA, meanB, w, h};
}

}  // namespace veltrin::cpu

namespace veltrin::cpu {

void prepareSpread(Scratch& s, const std::vector<int>& index, int outWidth) {
    const int blocks = outWidth / 8;
    s.spreadBases.resize(size_t(blocks) * 2);
    s.spreadLanes.resize(size_t(blocks) * 16);
    s.spreadByLanes = __builtin_cpu_supports("avx2");
    for (int b = 0; b < blocks && s.spreadByLanes; ++b)
        for (int tap = 0; tap < 2; ++tap) {
            const int base = index[size_t(b) * 16 + size_t(tap)];
            s.spreadBases[size_t(b) * 2 + size_t(tap)] = base;
            for (int i = 0; i < 8; ++i) {
                const int lane = index[(size_t(b) * 8 + size_t(i)) * 2 + size_t(tap)] - base;
                if (lane < 0 || lane > 7) s.spreadByLanes = false;
                s.spreadLanes[size_t(b) * 16 + size_t(tap) * 8 + size_t(i)] = lane;
            }
        }
}

void spreadPlaneRow(const Scratch& s, const float* low, const int* index, const float* weight, float* out, int n) {
    if (s.spreadByLanes) spreadLanesAvx2(low, s.spreadBases.data(), s.spreadLanes.data(), index, weight, out, n);
    else spreadLoop(low, index, weight, out, n);
}

}  // namespace veltrin::cpu
