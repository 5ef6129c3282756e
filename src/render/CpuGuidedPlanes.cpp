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

// Box means over clipped (2r+1)^2 windows of `count` (at most four) planes, for the rows
// [first, end) of an h-row image, with sliding sums in double along rows and then down
// columns (the reference's sums to the last bits of a double). in[c] holds plane c's
// rows from max(0, first - r) to min(h, end + r); out[c] receives rows first to end.
void bandMeans(int count, const std::array<const float*, 4>& in, const std::array<float*, 4>& out, int w, int h,
               int radius, int first, int end) {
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
        for (int c = 0; c < count; ++c) {
            lines[size_t(c)] = in[size_t(c)] + size_t(y - top) * w;
            sums[size_t(c)] = rows.data() + plane * size_t(c) + size_t(y - top) * w;
        }
        if (count == 4) rowSums<4>(lines, sums, w, radius);
        else if (count == 2) rowSums<2>(lines, sums, w, radius);
        else
            for (int c = 0; c < count; ++c) rowSums<1>({lines[size_t(c)]}, {sums[size_t(c)]}, w, radius);
    }
    for (int c = 0; c < count; ++c) {
        const double* planeRows = rows.data() + plane * size_t(c);
        double* __restrict sum = column.data();
        const double* __restrict perColumn = inverseColumns.data();
        std::fill(column.begin(), column.end(), 0.0);
        for (int j = top; j <= std::min(h - 1, first + radius); ++j) {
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
            float* __restrict o = out[size_t(c)] + size_t(y - first) * w;
            for (int x = 0; x < w; ++x) o[x] = float(sum[x] * perRow * perColumn[x]);
        }
    }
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
    s.guidedPlanes.resize(n * 4);
    float* a = s.guidedPlanes.data();
    float *b = a + n, *meanA = b + n, *meanB = meanA + n;
    // The coefficients of a band's rows need the inputs' means there, which need the
    // inputs r rows further each side: each band makes those itself, so that a single
    // dispatch gives A and B; their means are the second.
    bands(s, h, [&](int first, int end) {
        const int top = std::max(0, first - radius), bottom = std::min(h, end + radius);
        const size_t inputs = size_t(bottom - top) * w, own = size_t(end - first) * w;
        thread_local std::vector<float> planes;
        planes.resize(inputs * 4 + own * 4);
        float *I = planes.data(), *p = I + inputs, *II = p + inputs, *Ip = II + inputs;
        float *mI = Ip + inputs, *mP = mI + own, *mII = mP + own, *mIp = mII + own;
        for (int y = top; y < bottom; ++y) {
            const uint16_t* l = low->rowAs<uint16_t>(y);
            const uint8_t* m = mask->row(y);
            for (int x = 0; x < w; ++x) {
                const size_t i = size_t(y - top) * w + x;
                I[i] = l[x] * wordUnit;
                p[i] = m[x] * byteUnit;
                II[i] = I[i] * I[i];
                Ip[i] = I[i] * p[i];
            }
        }
        bandMeans(4, {I, p, II, Ip}, {mI, mP, mII, mIp}, w, h, radius, first, end);
        float* ownA = a + size_t(first) * w;
        float* ownB = b + size_t(first) * w;
        for (size_t i = 0; i < own; ++i) {
            const float variance = mII[i] - mI[i] * mI[i];
            const float covariance = mIp[i] - mI[i] * mP[i];
            ownA[i] = covariance / (std::max(variance, 0.0f) + sigma * sigma);
            ownB[i] = mP[i] - ownA[i] * mI[i];
        }
    });
    bands(s, h, [&](int first, int end) {
        const size_t top = size_t(std::max(0, first - radius)) * w;
        bandMeans(2, {a + top, b + top}, {meanA + size_t(first) * w, meanB + size_t(first) * w}, w, h, radius, first,
                  end);
    });
    return {meanA, meanB, w, h};
}

}  // namespace veltrin::cpu
