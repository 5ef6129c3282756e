// The guided upsampling's coefficients at the mask size: the guided filter of the mask
// by the low-size luma, as mean planes A and B (the full-size alpha is then A x luma + B,
// both sampled bilinearly).
#include <algorithm>
#include <array>

#include "render/CpuGuidedPlanes.h"
#include "render/KernelMath.h"

namespace veltrin::cpu {

namespace {

// Sliding sums along one row of C planes at once (their additions are independent, so
// they overlap): sums[c][x] is the sum of line c over [x - r, x + r] clipped.
template <int C>
void rowSums(const std::array<const float*, 4>& lines, const std::array<double*, 4>& sums, int w, int radius) {
    double sum[C] = {};
    for (int c = 0; c < C; ++c)
        for (int i = 0; i <= std::min(radius, w - 1); ++i) sum[c] += lines[size_t(c)][i];
    for (int x = 0; x < w; ++x) {
        for (int c = 0; c < C; ++c) {
            sums[size_t(c)][x] = sum[c];
            if (x + radius + 1 < w) sum[c] += lines[size_t(c)][x + radius + 1];
            if (x - radius >= 0) sum[c] -= lines[size_t(c)][x - radius];
        }
    }
}

// Box means over clipped (2r+1)^2 windows of two or four planes, with sliding sums in
// double along rows and then down columns (the reference's sums to the last bits of a
// double). One dispatch per call: each band sums the rows it needs itself, its own rows
// and r more each side.
void boxMeans(Scratch& s, std::initializer_list<std::pair<const float*, float*>> planes, int w, int h, int radius) {
    const int count = int(planes.size());
    bands(s, h, [&](int first, int end) {
        thread_local std::vector<double> rows, column, inverseColumns;
        inverseColumns.resize(size_t(w));
        for (int x = 0; x < w; ++x)
            inverseColumns[size_t(x)] = 1.0 / double(std::min(w - 1, x + radius) - std::max(0, x - radius) + 1);
        const int top = std::max(0, first - radius), bottom = std::min(h, end + radius);
        const size_t plane = size_t(bottom - top) * w;
        rows.resize(plane * size_t(count));
        column.resize(size_t(w));
        for (int y = top; y < bottom; ++y) {
            std::array<const float*, 4> lines{};
            std::array<double*, 4> sums{};
            int c = 0;
            for (const auto& [in, out] : planes) {
                lines[size_t(c)] = in + size_t(y) * w;
                sums[size_t(c)] = rows.data() + plane * size_t(c) + size_t(y - top) * w;
                ++c;
            }
            if (count == 4) rowSums<4>(lines, sums, w, radius);
            else if (count == 2) rowSums<2>(lines, sums, w, radius);
            else
                for (int i = 0; i < count; ++i)
                    rowSums<1>({lines[size_t(i)]}, {sums[size_t(i)]}, w, radius);
        }
        int c = 0;
        for (const auto& [in, out] : planes) {
            const double* planeRows = rows.data() + plane * size_t(c++);
            double* __restrict sum = column.data();
            const double* __restrict perColumn = inverseColumns.data();
            std::fill(column.begin(), column.end(), 0.0);
            for (int j = std::max(0, first - radius); j <= std::min(h - 1, first + radius); ++j) {
                const double* __restrict sums = planeRows + size_t(j - top) * w;
                for (int x = 0; x < w; ++x) sum[x] += sums[x];
            }
            for (int y = first; y < end; ++y) {
                if (y > first) {
                    if (y + radius < h) {
                        const double* __restrict add = planeRows + size_t(y + radius - top) * w;
                        for (int x = 0; x < w; ++x) sum[x] += add[x];
                    }
                    if (y - radius - 1 >= 0) {
                        const double* __restrict drop = planeRows + size_t(y - radius - 1 - top) * w;
                        for (int x = 0; x < w; ++x) sum[x] -= drop[x];
                    }
                }
                // Multiplying by the reciprocals of the counts is within a unit of the last
                // bit of a double of dividing by them: nothing a float sees.
                const double perRow = 1.0 / double(std::min(h - 1, y + radius) - std::max(0, y - radius) + 1);
                float* __restrict o = out + size_t(y) * w;
                for (int x = 0; x < w; ++x) o[x] = float(sum[x] * perRow * perColumn[x]);
            }
        }
    });
}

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
    s.guidedPlanes.resize(n * 10);
    float* I = s.guidedPlanes.data();
    float *p = I + n, *II = p + n, *Ip = II + n, *mI = Ip + n, *mP = mI + n, *mII = mP + n, *mIp = mII + n;
    float *a = mIp + n, *b = a + n;
    bands(s, h, [&](int first, int end) {
        for (int y = first; y < end; ++y) {
            const uint16_t* l = low->rowAs<uint16_t>(y);
            const uint8_t* m = mask->row(y);
            for (int x = 0; x < w; ++x) {
                const size_t i = size_t(y) * w + x;
                I[i] = l[x] * wordUnit;
                p[i] = m[x] * byteUnit;
                II[i] = I[i] * I[i];
                Ip[i] = I[i] * p[i];
            }
        }
    });
    boxMeans(s, {{I, mI}, {p, mP}, {II, mII}, {Ip, mIp}}, w, h, radius);
    bands(s, h, [&](int first, int end) {
        for (size_t i = size_t(first) * w; i < size_t(end) * w; ++i) {
            const float variance = mII[i] - mI[i] * mI[i];
            const float covariance = mIp[i] - mI[i] * mP[i];
            a[i] = covariance / (std::max(variance, 0.0f) + sigma * sigma);
            b[i] = mP[i] - a[i] * mI[i];
        }
    });
    // The inputs are no longer needed: their planes take the means.
    boxMeans(s, {{a, I}, {b, p}}, w, h, radius);
    return {I, p, w, h};
}

}  // namespace veltrin::cpu
