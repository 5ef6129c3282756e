// The fast backend's loops over luma and alpha: 16-bit fixed point (65535 = 1.0), the
// same float arithmetic per texel as the reference kernels where values are interpolated.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "render/CpuKernels.h"
#include "render/KernelMath.h"
#include "render/PixelMath.h"

namespace veltrin::cpu {

using namespace kernelmath;
using pixelmath::toWord;

namespace {

bool coversGrid(const Pass& pass, const TextureRef& out) {
    return out && pass.gridWidth == out->width() && pass.gridHeight == out->height();
}

// Luma from whole 32-bit texels (B, G, R, A in memory), so the loop reads contiguous
// words and vectorises; the float arithmetic is the reference's.
VELTRIN_ROW_INLINE void lumaRow(const uint8_t* __restrict picture, uint16_t* __restrict out, int n) {
    const uint32_t* texels = reinterpret_cast<const uint32_t*>(picture);
    for (int x = 0; x < n; ++x) {
        const uint32_t t = texels[x];
        const float b = float(t & 255u) * byteUnit, g = float((t >> 8) & 255u) * byteUnit;
        const float r = float((t >> 16) & 255u) * byteUnit;
        out[x] = toWord(luma709(r, g, b));
    }
}
VELTRIN_ROW_LOOP(lumaLoop, lumaRow, (const uint8_t* picture, uint16_t* out, int n), (picture, out, n))

VELTRIN_ROW_INLINE void motionRow(const uint16_t* __restrict luma, uint16_t* __restrict previous,
                                  uint16_t* __restrict out, int n, float threshold, bool reset) {
    for (int x = 0; x < n; ++x) {
        const float current = luma[x] * wordUnit;
        const float m = reset ? 0.0f : kernelmath::frameMotion(std::fabs(current - previous[x] * wordUnit), threshold);
        out[x] = toWord(m);
        previous[x] = luma[x];
    }
}
VELTRIN_ROW_LOOP(motionLoop, motionRow,
                 (const uint16_t* luma, uint16_t* previous, uint16_t* out, int n, float threshold, bool reset),
                 (luma, previous, out, n, threshold, reset))

VELTRIN_ROW_INLINE void tableRow(const uint16_t* in, uint16_t* out, int n, const uint16_t* table) {
    for (int x = 0; x < n; ++x) out[x] = table[in[x]];
}

// acc = extreme(acc, a, b): both taps at one distance in one sweep of the accumulator.
VELTRIN_ROW_INLINE void extremePairRow(uint16_t* __restrict acc, const uint16_t* __restrict a,
                                       const uint16_t* __restrict b, int n, bool grow) {
    if (grow)
        for (int x = 0; x < n; ++x) acc[x] = std::max(acc[x], std::max(a[x], b[x]));
    else
        for (int x = 0; x < n; ++x) acc[x] = std::min(acc[x], std::min(a[x], b[x]));
}
VELTRIN_ROW_LOOP(extremePairLoop, extremePairRow, (uint16_t* acc, const uint16_t* a, const uint16_t* b, int n, bool grow),
                 (acc, a, b, n, grow))

// out = inner + fraction x (outer - inner) in 1/65536 steps of the fraction (within one
// 16-bit step of the reference's float blend).
VELTRIN_ROW_INLINE void blendRow(const uint16_t* __restrict inner, uint16_t* __restrict outer, int n, int fraction) {
    for (int x = 0; x < n; ++x) {
        const int a = inner[x];
        outer[x] = uint16_t(a + ((fraction * (int(outer[x]) - a) + 32768) >> 16));
    }
}
VELTRIN_ROW_LOOP(blendLoop, blendRow, (const uint16_t* inner, uint16_t* outer, int n, int fraction),
                 (inner, outer, n, fraction))

// One blur direction: acc = w0 x centre, then acc += wi x (left + right) for growing i,
// the reference's float order per texel, a whole row at a time so the loops vectorise.
VELTRIN_ROW_INLINE void blurStartRow(float* __restrict acc, const uint16_t* __restrict centre, float weight, int n) {
    for (int x = 0; x < n; ++x) acc[x] = weight * (centre[x] * wordUnit);
}
VELTRIN_ROW_LOOP(blurStartLoop, blurStartRow, (float* acc, const uint16_t* centre, float weight, int n),
                 (acc, centre, weight, n))
VELTRIN_ROW_INLINE void blurAddRow(float* __restrict acc, const uint16_t* __restrict left,
                                   const uint16_t* __restrict right, float weight, int n) {
    for (int x = 0; x < n; ++x) acc[x] += weight * (left[x] * wordUnit + right[x] * wordUnit);
}
VELTRIN_ROW_LOOP(blurAddLoop, blurAddRow,
                 (float* acc, const uint16_t* left, const uint16_t* right, float weight, int n),
                 (acc, left, right, weight, n))
VELTRIN_ROW_INLINE void toWordsRow(const float* __restrict acc, uint16_t* __restrict out, int n) {
    for (int x = 0; x < n; ++x) out[x] = toWord(acc[x]);
}
VELTRIN_ROW_LOOP(toWordsLoop, toWordsRow, (const float* acc, uint16_t* out, int n), (acc, out, n))

VELTRIN_ROW_INLINE void stabiliseRow(const uint16_t* __restrict in, const uint16_t* __restrict history,
                                     uint16_t* __restrict out, const uint16_t* __restrict motion, int n,
                                     float strength, float motionBreak) {
    for (int x = 0; x < n; ++x) {
        const float a = in[x] * wordUnit;
        const float m = motion ? motion[x] * wordUnit : 0.0f;
        const float k = strength * (motionBreak > 0.0f ? clamp01(1.0f - m / motionBreak) : 1.0f);
        out[x] = toWord(a + k * (history[x] * wordUnit - a));
    }
}
VELTRIN_ROW_LOOP(stabiliseLoop,  stabiliseRow,
                 (const uint16_t* in, const uint16_t* history, uint16_t* out, const uint16_t* motion, int n,
                  float strength, float motionBreak),
                 (in, history, out, motion, n, strength, motionBreak))

// Full-resolution guided alpha of one row from the coefficient rows A and B (already mixed
// between their two low rows): gathers, which AVX2 does in vectors.
VELTRIN_ROW_INLINE void guidedRow(const float* __restrict rowA, const float* __restrict rowB,
                                  const int* __restrict index, const float* __restrict weight,
                                  const uint16_t* __restrict luma, uint16_t* __restrict out, int n) {
    for (int x = 0; x < n; ++x) {
        const int i0 = index[2 * x], i1 = index[2 * x + 1];
        const float tx = weight[x];
        const float A = rowA[i0] * (1 - tx) + rowA[i1] * tx;
        const float B = rowB[i0] * (1 - tx) + rowB[i1] * tx;
        out[x] = toWord(clamp01(A * (luma[x] * wordUnit) + B));
    }
}
VELTRIN_ROW_LOOP(guidedLoop, guidedRow,
                 (const float* rowA, const float* rowB, const int* index, const float* weight, const uint16_t* luma,
                  uint16_t* out, int n),
                 (rowA, rowB, index, weight, luma, out, n))

// proMatte of one row from the guide's keep and solid rows (already mixed between their
// two guide rows).
VELTRIN_ROW_INLINE void guideMatteRow(const float* __restrict keepRow, const float* __restrict solidRow,
                                      const int* __restrict index, const float* __restrict weight,
                                      const uint16_t* __restrict in, uint16_t* __restrict out, int n, float low,
                                      float high) {
    for (int x = 0; x < n; ++x) {
        const int i0 = index[2 * x], i1 = index[2 * x + 1];
        const float tx = weight[x];
        const float keep = keepRow[i0] * (1 - tx) + keepRow[i1] * tx;
        const float solidDensity = solidRow[i0] * (1 - tx) + solidRow[i1] * tx;
        const float base = ramp(in[x] * wordUnit, low, high);
        out[x] = toWord(std::min(std::max(base, solidDensity), std::max(keep, solidDensity)));
    }
}
VELTRIN_ROW_LOOP(guideMatteLoop, guideMatteRow,
                 (const float* keepRow, const float* solidRow, const int* index, const float* weight,
                  const uint16_t* in, uint16_t* out, int n, float low, float high),
                 (keepRow, solidRow, index, weight, in, out, n, low, high))

// Per-column source index and weight of a bilinear sample at texel centres.
void columnTable(Scratch& s, int outWidth, int inWidth, float scale) {
    s.columnIndex.resize(size_t(outWidth) * 2);
    s.columnWeight.resize(size_t(outWidth));
    for (int x = 0; x < outWidth; ++x) {
        const float sx = (x + 0.5f) * scale - 0.5f;
        const float x0f = std::floor(sx);
        const int x0 = int(x0f);
        s.columnIndex[size_t(x) * 2] = std::clamp(x0, 0, inWidth - 1);
        s.columnIndex[size_t(x) * 2 + 1] = std::clamp(x0 + 1, 0, inWidth - 1);
        s.columnWeight[size_t(x)] = sx - x0f;
    }
}

struct RowSample {
    int y0, y1;
    float ty;
};
RowSample rowSample(int y, int inHeight, float scale) {
    const float sy = (y + 0.5f) * scale - 0.5f;
    const float y0f = std::floor(sy);
    const int y0 = int(y0f);
    return {std::clamp(y0, 0, inHeight - 1), std::clamp(y0 + 1, 0, inHeight - 1), sy - y0f};
}

const uint16_t* wordRow(const Texture& t, int y) { return t.rowAs<uint16_t>(std::clamp(y, 0, t.height() - 1)); }

}  // namespace

bool isWord(const TextureRef& t) { return t && t->storage() == TexelStorage::u16x1; }
bool isPicture(const TextureRef& t) { return t && t->storage() == TexelStorage::u8x4; }

bool extractLuma(const Pass& pass, Scratch& s) {
    const auto& picture = pass.texture(0);
    const auto& out = pass.texture(1);
    if (!isPicture(picture) || !isWord(out) || !coversGrid(pass, out)) return false;
    if (sameSize(picture, out)) {
        bands(s, out->height(), [&](int first, int end) {
            for (int y = first; y < end; ++y) lumaLoop(picture->row(y), out->rowAs<uint16_t>(y), out->width());
        });
        return true;
    }
    // The mean over each output texel's source rectangle, from integer luma sums (within
    // a unit of the last float bit of the reference's sums of float lumas).
    const int inW = picture->width(), inH = picture->height(), outW = out->width(), outH = out->height();
    s.columnIndex.resize(size_t(outW) * 2);
    for (int x = 0; x < outW; ++x) {
        const int x0 = int(int64_t(x) * inW / outW);
        s.columnIndex[size_t(x) * 2] = x0;
        s.columnIndex[size_t(x) * 2 + 1] = std::min(inW, std::max(x0 + 1, int(int64_t(x + 1) * inW / outW)));
    }
    // Luma x 255 x 2^16 from bytes: 0.2126, 0.7152, 0.0722 in 1/65536.
    constexpr int64_t cr = 13933, cg = 46871, cb = 4732;
    bands(s, outH, [&](int first, int end) {
        thread_local std::vector<int64_t> sums;
        sums.resize(size_t(inW));
        for (int y = first; y < end; ++y) {
            const int y0 = int(int64_t(y) * inH / outH);
            const int y1 = std::min(inH, std::max(y0 + 1, int(int64_t(y + 1) * inH / outH)));
            std::fill(sums.begin(), sums.end(), 0);
            for (int j = y0; j < y1; ++j) {
                const uint8_t* p = picture->row(j);
                for (int i = 0; i < inW; ++i) sums[size_t(i)] += cr * p[4 * i + 2] + cg * p[4 * i + 1] + cb * p[4 * i];
            }
            uint16_t* o = out->rowAs<uint16_t>(y);
            for (int x = 0; x < outW; ++x) {
                const int x0 = s.columnIndex[size_t(x) * 2], x1 = s.columnIndex[size_t(x) * 2 + 1];
                int64_t sum = 0;
                for (int i = x0; i < x1; ++i) sum += sums[size_t(i)];
                const double count = double((y1 - y0) * (x1 - x0));
                o[x] = toWord(float(double(sum) / (count * 255.0 * 65536.0)));
            }
        }
    });
    return true;
}

bool frameMotion(const Pass& pass, Scratch& s) {
    const auto& luma = pass.texture(0);
    const auto& previous = pass.texture(1);
    const auto& out = pass.texture(2);
    if (!isWord(luma) || !isWord(previous) || !isWord(out) || !sameSize(luma, out) || !sameSize(previous, out) ||
        !coversGrid(pass, out))
        return false;
    const float threshold = pass.floatAt(0, 0.06f);
    const bool reset = pass.intAt(1) != 0;
    bands(s, out->height(), [&](int first, int end) {
        for (int y = first; y < end; ++y)
            motionLoop(luma->rowAs<uint16_t>(y), previous->rowAs<uint16_t>(y), out->rowAs<uint16_t>(y), out->width(),
                       threshold, reset);
    });
    return true;
}

bool bilinearUpsample(const Pass& pass, Scratch& s) {
    const auto& mask = pass.texture(0);
    const auto& out = pass.texture(1);
    if (!mask || mask->storage() != TexelStorage::u8x1 || !isWord(out) || !coversGrid(pass, out)) return false;
    const float scaleX = float(mask->width()) / out->width(), scaleY = float(mask->height()) / out->height();
    columnTable(s, out->width(), mask->width(), scaleX);
    bands(s, out->height(), [&](int first, int end) {
        for (int y = first; y < end; ++y) {
            const RowSample r = rowSample(y, mask->height(), scaleY);
            const uint8_t* top = mask->row(r.y0);
            const uint8_t* bottom = mask->row(r.y1);
            uint16_t* o = out->rowAs<uint16_t>(y);
            for (int x = 0; x < out->width(); ++x) {
                const int i0 = s.columnIndex[size_t(x) * 2], i1 = s.columnIndex[size_t(x) * 2 + 1];
                const float tx = s.columnWeight[size_t(x)];
                const float t = top[i0] * byteUnit * (1 - tx) + top[i1] * byteUnit * tx;
                const float b = bottom[i0] * byteUnit * (1 - tx) + bottom[i1] * byteUnit * tx;
                o[x] = toWord(clamp01(t * (1 - r.ty) + b * r.ty));
            }
        }
    });
    return true;
}

namespace {

// Box means over clipped (2r+1)^2 windows, with sliding sums in double along rows and
// then down columns (the reference's sums to the last bits of a double). One dispatch
// per call: each band sums the rows it needs itself, its own rows and r more each side.
void boxMeans(Scratch& s, std::initializer_list<std::pair<const float*, float*>> planes, int w, int h, int radius) {
    s.columnWeight.resize(size_t(w));
    for (int x = 0; x < w; ++x)
        s.columnWeight[size_t(x)] = float(std::min(w - 1, x + radius) - std::max(0, x - radius) + 1);
    bands(s, h, [&](int first, int end) {
        thread_local std::vector<double> rows, column;
        const int top = std::max(0, first - radius), bottom = std::min(h, end + radius);
        rows.resize(size_t(bottom - top) * w);
        column.resize(size_t(w));
        for (const auto& [in, out] : planes) {
            for (int y = top; y < bottom; ++y) {
                const float* line = in + size_t(y) * w;
                double* sums = rows.data() + size_t(y - top) * w;
                double sum = 0;
                for (int i = 0; i <= std::min(radius, w - 1); ++i) sum += line[i];
                for (int x = 0; x < w; ++x) {
                    sums[x] = sum;
                    if (x + radius + 1 < w) sum += line[x + radius + 1];
                    if (x - radius >= 0) sum -= line[x - radius];
                }
            }
            std::fill(column.begin(), column.end(), 0.0);
            for (int j = std::max(0, first - radius); j <= std::min(h - 1, first + radius); ++j) {
                const double* sums = rows.data() + size_t(j - top) * w;
                for (int x = 0; x < w; ++x) column[size_t(x)] += sums[x];
            }
            for (int y = first; y < end; ++y) {
                if (y > first) {
                    if (y + radius < h) {
                        const double* add = rows.data() + size_t(y + radius - top) * w;
                        for (int x = 0; x < w; ++x) column[size_t(x)] += add[x];
                    }
                    if (y - radius - 1 >= 0) {
                        const double* drop = rows.data() + size_t(y - radius - 1 - top) * w;
                        for (int x = 0; x < w; ++x) column[size_t(x)] -= drop[x];
                    }
                }
                const double rowsIn = double(std::min(h - 1, y + radius) - std::max(0, y - radius) + 1);
                float* o = out + size_t(y) * w;
                for (int x = 0; x < w; ++x) o[x] = float(column[size_t(x)] / (rowsIn * s.columnWeight[size_t(x)]));
            }
        }
    });
}

}  // namespace

bool guidedUpsample(const Pass& pass, Scratch& s) {
    const auto& mask = pass.texture(0);
    const auto& low = pass.texture(1);
    const auto& full = pass.texture(2);
    const auto& out = pass.texture(3);
    if (!mask || mask->storage() != TexelStorage::u8x1 || !sameSize(mask, low) || !isWord(low) || !isWord(full) ||
        !isWord(out) || !sameSize(full, out) || !coversGrid(pass, out))
        return false;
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
    float* meanA = I;  // the inputs are no longer needed
    float* meanB = p;
    boxMeans(s, {{a, meanA}, {b, meanB}}, w, h, radius);
    const float scaleX = float(w) / out->width(), scaleY = float(h) / out->height();
    columnTable(s, out->width(), w, scaleX);  // after boxMeans, which borrows the weights
    // Columns first, then along the row: the same bilinear weights as the reference in
    // another order (a few units of the last float bit apart).
    bands(s, out->height(), [&](int first, int end) {
        thread_local std::vector<float> rowA, rowB;
        rowA.resize(size_t(w));
        rowB.resize(size_t(w));
        for (int y = first; y < end; ++y) {
            const RowSample r = rowSample(y, h, scaleY);
            const float *a0 = meanA + size_t(r.y0) * w, *a1 = meanA + size_t(r.y1) * w;
            const float *b0 = meanB + size_t(r.y0) * w, *b1 = meanB + size_t(r.y1) * w;
            for (int i = 0; i < w; ++i) {
                rowA[size_t(i)] = a0[i] * (1 - r.ty) + a1[i] * r.ty;
                rowB[size_t(i)] = b0[i] * (1 - r.ty) + b1[i] * r.ty;
            }
            guidedLoop(rowA.data(), rowB.data(), s.columnIndex.data(), s.columnWeight.data(), full->rowAs<uint16_t>(y),
                       out->rowAs<uint16_t>(y), out->width());
        }
    });
    return true;
}

namespace {
bool runTable(const Pass& pass, Scratch& s, const std::vector<uint16_t>& table) {
    const auto& in = pass.texture(0);
    const auto& out = pass.texture(1);
    if (!isWord(in) || !isWord(out) || !sameSize(in, out) || !coversGrid(pass, out)) return false;
    bands(s, out->height(), [&](int first, int end) {
        for (int y = first; y < end; ++y) tableRow(in->rowAs<uint16_t>(y), out->rowAs<uint16_t>(y), out->width(), table.data());
    });
    return true;
}
}  // namespace

namespace {
const std::vector<uint16_t>& levelsTable(const Pass& pass, Scratch& s) {
    const Float4 key{pass.floatAt(0), pass.floatAt(1), pass.floatAt(2, 1.0f), 0};
    if (s.levelsTable.empty() || !(key == s.levelsKey)) {
        s.levelsTable.resize(65536);
        for (int i = 0; i < 65536; ++i) s.levelsTable[size_t(i)] = toWord(levels(i * wordUnit, key.x, key.y, key.z));
        s.levelsKey = key;
    }
    return s.levelsTable;
}

const std::vector<uint16_t>& solidTable(Scratch& s) {
    if (s.solidTable.empty()) {
        s.solidTable.resize(65536);
        for (int i = 0; i < 65536; ++i) s.solidTable[size_t(i)] = toWord(solid(i * wordUnit));
    }
    return s.solidTable;
}
}  // namespace

bool matteLevels(const Pass& pass, Scratch& s) { return runTable(pass, s, levelsTable(pass, s)); }

bool solidify(const Pass& pass, Scratch& s) { return runTable(pass, s, solidTable(s)); }

bool levelsThenSolidify(const Pass& levelsPass, const Pass& solidPass, Scratch& s) {
    const auto& in = levelsPass.texture(0);
    const auto& middle = levelsPass.texture(1);
    const auto& out = solidPass.texture(1);
    if (solidPass.texture(0) != middle || !isWord(in) || !isWord(middle) || !isWord(out) || !sameSize(in, middle) ||
        !sameSize(in, out) || !coversGrid(levelsPass, middle) || !coversGrid(solidPass, out))
        return false;
    const uint16_t* first = levelsTable(levelsPass, s).data();
    const uint16_t* second = solidTable(s).data();
    bands(s, out->height(), [&](int top, int end) {
        for (int y = top; y < end; ++y) {
            const uint16_t* a = in->rowAs<uint16_t>(y);
            uint16_t* m = middle->rowAs<uint16_t>(y);
            uint16_t* o = out->rowAs<uint16_t>(y);
            for (int x = 0; x < out->width(); ++x) {
                m[x] = first[a[x]];
                o[x] = second[m[x]];
            }
        }
    });
    return true;
}

namespace {
thread_local std::vector<uint16_t> t_rowA, t_rowB;

// A row with `pad` clamped (or mirrored) texels on each side.
const uint16_t* paddedRow(std::vector<uint16_t>& buffer, const uint16_t* row, int n, int pad, bool mirrored = false) {
    buffer.resize(size_t(n + 2 * pad));
    for (int i = 0; i < pad; ++i) {
        buffer[size_t(i)] = mirrored ? row[mirror(i - pad, n)] : row[0];
        buffer[size_t(pad + n + i)] = mirrored ? row[mirror(n + i, n)] : row[n - 1];
    }
    std::memcpy(buffer.data() + pad, row, size_t(n) * 2);
    return buffer.data() + pad;
}
}  // namespace

namespace {
// One grow (max) or shrink (min) step of whole texels n, then the fraction of one more,
// over the taps tap(-n - 1) ... tap(n + 1) of one output row.
struct MorphologyStep {
    int n;           ///< whole texels; -1: a copy
    float fraction;  ///< of one more texel
    bool grow;

    explicit MorphologyStep(const Pass& pass) {
        const float radius = pass.floatAt(0);
        const float R = std::min(std::fabs(radius), maximumMorphologyRadius);
        grow = radius > 0.0f;
        n = R >= 0.01f ? int(std::floor(R)) : -1;
        fraction = n >= 0 ? R - float(n) : 0.0f;
    }

    template <class Tap> void row(const Tap& tap, uint16_t* o, int width) const {
        const uint16_t* centre = tap(0);
        if (n < 0) {
            std::memcpy(o, centre, size_t(width) * 2);
            return;
        }
        t_rowB.resize(size_t(width));
        uint16_t* inner = fraction > 0.0f ? t_rowB.data() : o;
        std::memcpy(inner, centre, size_t(width) * 2);
        for (int i = 1; i <= n; ++i) extremePairLoop(inner, tap(-i), tap(i), width, grow);
        if (fraction > 0.0f) {
            std::memcpy(o, inner, size_t(width) * 2);
            extremePairLoop(o, tap(-(n + 1)), tap(n + 1), width, grow);
            blendLoop(inner, o, width, int(std::lround(fraction * 65536.0f)));
        }
    }
};

bool fastMorphology(const Pass& pass) {
    const auto& in = pass.texture(0);
    const auto& out = pass.texture(1);
    if (!isWord(in) || !isWord(out) || !sameSize(in, out) || !coversGrid(pass, out) || in == out) return false;
    return pass.floatAt(2) == 0.0f || !pass.texture(2);  // a motion-dependent radius: reference
}
}  // namespace

bool morphologyStep(const Pass& pass, Scratch& s) {
    if (!fastMorphology(pass)) return false;
    const auto& in = pass.texture(0);
    const auto& out = pass.texture(1);
    const MorphologyStep step(pass);
    const bool alongRows = pass.intAt(1) == 1;
    const int width = out->width();
    bands(s, out->height(), [&](int first, int end) {
        for (int y = first; y < end; ++y) {
            const uint16_t* padded = alongRows ? paddedRow(t_rowA, in->rowAs<uint16_t>(y), width, std::max(step.n + 1, 0)) : nullptr;
            step.row([&](int offset) { return alongRows ? padded + offset : wordRow(*in, y + offset); },
                     out->rowAs<uint16_t>(y), width);
        }
    });
    return true;
}

bool morphologyPair(const Pass& rowsPass, const Pass& columnsPass, Scratch& s) {
    if (!fastMorphology(rowsPass) || !fastMorphology(columnsPass)) return false;
    if (rowsPass.intAt(1) != 1 || columnsPass.intAt(1) != 0 || rowsPass.texture(1) != columnsPass.texture(0)) return false;
    const auto& in = rowsPass.texture(0);
    const auto& out = columnsPass.texture(1);
    // Other bands read rows of the input around their own while this one writes.
    if (in == out || !sameSize(in, out)) return false;
    const MorphologyStep across(rowsPass), down(columnsPass);
    const int width = out->width(), height = out->height();
    const int reach = std::max(down.n + 1, 0);
    bands(s, height, [&](int first, int end) {
        // The row step of this band's rows and `reach` more each side, then the column step.
        thread_local std::vector<uint16_t> rows;
        const int top = std::max(0, first - reach), bottom = std::min(height, end + reach);
        rows.resize(size_t(bottom - top) * width);
        for (int y = top; y < bottom; ++y) {
            const uint16_t* padded = paddedRow(t_rowA, in->rowAs<uint16_t>(y), width, std::max(across.n + 1, 0));
            across.row([&](int offset) { return padded + offset; }, rows.data() + size_t(y - top) * width, width);
        }
        for (int y = first; y < end; ++y)
            down.row([&](int offset) { return rows.data() + size_t(std::clamp(y + offset, 0, height - 1) - top) * width; },
                     out->rowAs<uint16_t>(y), width);
    });
    return true;
}

bool separableBlur(const Pass& pass, Scratch& s) {
    const auto& in = pass.texture(0);
    const auto& out = pass.texture(1);
    if (isPicture(in)) return pictureBlur(pass, s);
    if (!isWord(in) || !isWord(out) || !sameSize(in, out) || !coversGrid(pass, out) || in == out) return false;
    const float sigma = pass.floatAt(0);
    const bool alongRows = pass.intAt(1) == 1;
    const int width = out->width(), height = out->height();
    if (!(sigma > minimumBlurSigma)) {
        bands(s, height, [&](int first, int end) {
            for (int y = first; y < end; ++y) std::memcpy(out->row(y), in->row(y), size_t(width) * 2);
        });
        return true;
    }
    const int radius = blurRadius(sigma);
    if (radius > 64) return false;
    float weights[65];
    double total = 0;
    for (int i = 0; i <= radius; ++i) {
        weights[i] = std::exp(-float(i * i) / (2.0f * sigma * sigma));
        total += (i == 0 ? 1 : 2) * weights[i];
    }
    for (int i = 0; i <= radius; ++i) weights[i] = float(weights[i] / total);
    bands(s, height, [&](int first, int end) {
        thread_local std::vector<float> acc;
        acc.resize(size_t(width));
        for (int y = first; y < end; ++y) {
            const uint16_t* padded = alongRows ? paddedRow(t_rowA, in->rowAs<uint16_t>(y), width, radius, true) : nullptr;
            auto tap = [&](int i) { return alongRows ? padded + i : in->rowAs<uint16_t>(mirror(y + i, height)); };
            blurStartLoop(acc.data(), tap(0), weights[0], width);
            for (int i = 1; i <= radius; ++i) blurAddLoop(acc.data(), tap(-i), tap(i), weights[i], width);
            toWordsLoop(acc.data(), out->rowAs<uint16_t>(y), width);
        }
    });
    return true;
}

bool temporalStabilise(const Pass& pass, Scratch& s) {
    const auto& in = pass.texture(0);
    const auto& history = pass.texture(1);
    const auto& out = pass.texture(2);
    const auto& motion = pass.texture(3);
    if (!isWord(in) || !isWord(history) || !isWord(out) || (motion && !isWord(motion)) || !sameSize(in, out) ||
        !sameSize(history, out) || (motion && !sameSize(motion, out)) || !coversGrid(pass, out))
        return false;
    const float strength = std::clamp(pass.floatAt(0), 0.0f, 0.98f);
    const float motionBreak = pass.floatAt(1);
    const bool reset = pass.intAt(2) != 0;
    const size_t bytes = size_t(out->width()) * 2;
    bands(s, out->height(), [&](int first, int end) {
        for (int y = first; y < end; ++y) {
            // Without a history to mix (reset, or no strength) the alpha passes as it is.
            if (reset || strength == 0.0f) std::memcpy(out->row(y), in->row(y), bytes);
            else
                stabiliseLoop(in->rowAs<uint16_t>(y), history->rowAs<uint16_t>(y), out->rowAs<uint16_t>(y),
                              motion ? motion->rowAs<uint16_t>(y) : nullptr, out->width(), strength, motionBreak);
            std::memcpy(history->row(y), out->row(y), bytes);
        }
    });
    return true;
}

bool motionHarden(const Pass& pass, Scratch& s) {
    const auto& in = pass.texture(0);
    const auto& blocks = pass.texture(1);
    const auto& out = pass.texture(2);
    if (!isWord(in) || !isWord(blocks) || !isWord(out) || !sameSize(in, out) || !coversGrid(pass, out)) return false;
    const float strength = clamp01(pass.floatAt(0));
    bands(s, out->height(), [&](int first, int end) {
        for (int y = first; y < end; ++y) {
            const uint16_t* a = in->rowAs<uint16_t>(y);
            const uint16_t* m = wordRow(*blocks, y / 8);
            uint16_t* o = out->rowAs<uint16_t>(y);
            for (int x = 0; x < out->width(); ++x) {
                const float v = a[x] * wordUnit;
                const float k = strength * clamp01(m[std::min(x / 8, blocks->width() - 1)] * wordUnit);
                o[x] = toWord(v + k * (hardened(v) - v));
            }
        }
    });
    return true;
}

bool proMatte(const Pass& pass, Scratch& s) {
    const auto& in = pass.texture(0);
    const auto& guide = pass.texture(1);
    const auto& out = pass.texture(2);
    if (!isWord(in) || !guide || guide->storage() != TexelStorage::u8x2 || !isWord(out) || !sameSize(in, out) ||
        !coversGrid(pass, out))
        return false;
    const float low = pass.floatAt(0), high = pass.floatAt(1, 1.0f);
    const float scaleX = float(guide->width()) / out->width(), scaleY = float(guide->height()) / out->height();
    columnTable(s, out->width(), guide->width(), scaleX);
    bands(s, out->height(), [&](int first, int end) {
        thread_local std::vector<float> keepRow, solidRow;
        keepRow.resize(size_t(guide->width()));
        solidRow.resize(size_t(guide->width()));
        for (int y = first; y < end; ++y) {
            const RowSample r = rowSample(y, guide->height(), scaleY);
            const uint8_t* top = guide->row(r.y0);
            const uint8_t* bottom = guide->row(r.y1);
            for (int i = 0; i < guide->width(); ++i) {
                keepRow[size_t(i)] = top[2 * i] * byteUnit * (1 - r.ty) + bottom[2 * i] * byteUnit * r.ty;
                solidRow[size_t(i)] = top[2 * i + 1] * byteUnit * (1 - r.ty) + bottom[2 * i + 1] * byteUnit * r.ty;
            }
            guideMatteLoop(keepRow.data(), solidRow.data(), s.columnIndex.data(), s.columnWeight.data(),
                           in->rowAs<uint16_t>(y), out->rowAs<uint16_t>(y), out->width(), low, high);
        }
    });
    return true;
}

bool refineMatteEdges(const Pass& pass, Scratch& s) {
    const auto& picture = pass.texture(0);
    const auto& in = pass.texture(1);
    const auto& out = pass.texture(2);
    if (!isPicture(picture) || !isWord(in) || !isWord(out) || !sameSize(in, out) || !sameSize(picture, out) ||
        !coversGrid(pass, out))
        return false;
    const Float4 vector = pass.float4At(0, {0, 1, 0, 0});
    const int width = out->width(), height = out->height();
    bands(s, height, [&](int first, int end) {
        thread_local std::vector<uint16_t> rows[3];  // picture luma of the rows above, at and below
        auto lumaOf = [&](std::vector<uint16_t>& row, int y) {
            row.resize(size_t(width));
            lumaLoop(picture->row(std::clamp(y, 0, height - 1)), row.data(), width);
        };
        lumaOf(rows[0], first - 1);
        lumaOf(rows[1], first);
        for (int y = first; y < end; ++y) {
            std::vector<uint16_t>& above = rows[(y - first) % 3];
            std::vector<uint16_t>& here = rows[(y - first + 1) % 3];
            std::vector<uint16_t>& below = rows[(y - first + 2) % 3];
            lumaOf(below, y + 1);
            const uint16_t* a = in->rowAs<uint16_t>(y);
            uint16_t* o = out->rowAs<uint16_t>(y);
            for (int x = 0; x < width; ++x) {
                // Only partial alpha changes: the picture is read at edges alone.
                if (a[x] == 0 || a[x] == 65535) {
                    o[x] = a[x];
                    continue;
                }
                const int left = here[size_t(std::max(x - 1, 0))], right = here[size_t(std::min(x + 1, width - 1))];
                const float gx = std::abs(right - left) * wordUnit;
                const float gy = std::abs(int(below[size_t(x)]) - int(above[size_t(x)])) * wordUnit;
                o[x] = toWord(refinedAlpha(a[x] * wordUnit, vector, clamp01(vector.w * std::max(gx, gy))));
            }
        }
    });
    return true;
}

bool copy(const Pass& pass, Scratch& s) {
    const auto& source = pass.texture(0);
    const auto& destination = pass.texture(1);
    if (!sameSize(source, destination) || source->storage() != destination->storage()) return false;
    const size_t bytes = size_t(source->width()) * bytesPerTexel(source->storage());
    bands(s, source->height(), [&](int first, int end) {
        for (int y = first; y < end; ++y) std::memcpy(destination->row(y), source->row(y), bytes);
    });
    return true;
}

}  // namespace veltrin::cpu

namespace veltrin::cpu {

namespace {

VELTRIN_ROW_INLINE void medianRow(const uint16_t* __restrict in, uint16_t* __restrict prev1,
                                  uint16_t* __restrict prev2, uint16_t* __restrict out,
                                  const uint16_t* __restrict motion, int n, float strength) {
    for (int x = 0; x < n; ++x) {
        const float a = in[x] * wordUnit, p1 = prev1[x] * wordUnit, p2 = prev2[x] * wordUnit;
        const float m = motion ? kernelmath::clamp01(motion[x] * wordUnit) : 0.0f;
        out[x] = pixelmath::toWord(a + strength * (1.0f - m) * (kernelmath::median3(a, p1, p2) - a));
        prev2[x] = prev1[x];
        prev1[x] = in[x];
    }
}
VELTRIN_ROW_LOOP(medianLoop, medianRow,
                 (const uint16_t* in, uint16_t* prev1, uint16_t* prev2, uint16_t* out, const uint16_t* motion, int n,
                  float strength),
                 (in, prev1, prev2, out, motion, n, strength))

bool words(std::initializer_list<const TextureRef*> textures, const TextureRef& out) {
    for (const TextureRef* t : textures)
        if (!isWord(*t) || (*t)->width() != out->width() || (*t)->height() != out->height()) return false;
    return true;
}
}  // namespace

bool lumaBlock8(const Pass& pass, Scratch& s) {
    const auto& luma = pass.texture(0);
    const auto& out = pass.texture(1);
    if (!isWord(luma) || !isWord(out) || pass.gridWidth != out->width() || pass.gridHeight != out->height())
        return false;
    bands(s, out->height(), [&](int first, int end) {
        for (int y = first; y < end; ++y) {
            uint16_t* o = out->rowAs<uint16_t>(y);
            const int y1 = std::min(y * 8 + 8, luma->height());
            for (int x = 0; x < out->width(); ++x) {
                const int x1 = std::min(x * 8 + 8, luma->width());
                uint64_t sum = 0;
                for (int j = y * 8; j < y1; ++j) {
                    const uint16_t* row = luma->rowAs<uint16_t>(j);
                    for (int i = x * 8; i < x1; ++i) sum += row[i];
                }
                const int count = (y1 - y * 8) * (x1 - x * 8);
                o[x] = count > 0 ? pixelmath::toWord(float(double(sum) / (double(count) * 65535.0))) : 0;
            }
        }
    });
    return true;
}

bool temporalMedian(const Pass& pass, Scratch& s) {
    const auto& in = pass.texture(0);
    const auto& prev1 = pass.texture(1);
    const auto& prev2 = pass.texture(2);
    const auto& out = pass.texture(3);
    const auto& motion = pass.texture(4);
    if (!out || !words({&in, &prev1, &prev2, &out}, out) || (motion && !words({&motion}, out)) ||
        pass.gridWidth != out->width() || pass.gridHeight != out->height())
        return false;
    const float strength = kernelmath::clamp01(pass.floatAt(0));
    const bool reset = pass.intAt(1) != 0;
    const size_t bytes = size_t(out->width()) * 2;
    bands(s, out->height(), [&](int first, int end) {
        for (int y = first; y < end; ++y) {
            if (reset) {
                for (const auto* t : {&prev1, &prev2, &out}) std::memcpy((*t)->row(y), in->row(y), bytes);
                continue;
            }
            medianLoop(in->rowAs<uint16_t>(y), prev1->rowAs<uint16_t>(y), prev2->rowAs<uint16_t>(y),
                       out->rowAs<uint16_t>(y), motion ? motion->rowAs<uint16_t>(y) : nullptr, out->width(), strength);
        }
    });
    return true;
}

bool temporalPersistence(const Pass& pass, Scratch& s) {
    const auto& in = pass.texture(0);
    const auto& state = pass.texture(1);
    const auto& out = pass.texture(2);
    const auto& motion = pass.texture(3);
    if (!out || !words({&in, &out}, out) || (motion && !words({&motion}, out)) || !state ||
        state->storage() != TexelStorage::u16x4 || state->width() != out->width() ||
        state->height() != out->height() || pass.gridWidth != out->width() || pass.gridHeight != out->height())
        return false;
    const float hold = std::clamp(std::floor(pass.floatAt(0)), 0.0f, 255.0f);
    const bool reset = pass.intAt(1) != 0;
    bands(s, out->height(), [&](int first, int end) {
        for (int y = first; y < end; ++y) {
            const uint16_t* a = in->rowAs<uint16_t>(y);
            const uint16_t* m = motion ? motion->rowAs<uint16_t>(y) : nullptr;
            uint16_t* st = state->rowAs<uint16_t>(y);
            uint16_t* o = out->rowAs<uint16_t>(y);
            for (int x = 0; x < out->width(); ++x) {
                const float value = a[x] * wordUnit;
                float held = value, age = 0.0f;
                if (!reset) {
                    const float previous = st[4 * x] * wordUnit;
                    const float previousAge = std::round(st[4 * x + 1] * wordUnit * 256.0f);
                    if (value < previous - 0.02f && (m ? m[x] * wordUnit : 0.0f) <= 0.1f && previousAge < hold) {
                        held = previous;
                        age = previousAge + 1.0f;
                    }
                }
                st[4 * x] = pixelmath::toWord(held);
                st[4 * x + 1] = pixelmath::toWord(age / 256.0f);
                o[x] = pixelmath::toWord(held);
            }
        }
    });
    return true;
}

}  // namespace veltrin::cpu
