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

void pictureLumaRow(const uint8_t* picture, uint16_t* out, int n) { lumaLoop(picture, out, n); }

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

namespace {
bool isCompute(const Pass& pass, Kernel kernel) { return pass.type == Pass::Type::compute && pass.kernel == kernel; }

// Whether a frameMotion pass fits the fast loop (and its luma is `luma`).
bool motionFits(const Pass& pass, const TextureRef& luma) {
    const auto& previous = pass.texture(1);
    const auto& out = pass.texture(2);
    return isCompute(pass, Kernel::frameMotion) && pass.texture(0) == luma && isWord(previous) && isWord(out) &&
           sameSize(luma, out) && sameSize(previous, out) && coversGrid(pass, out) && previous != luma && out != luma &&
           previous != out;
}
}  // namespace

size_t lumaSweep(const std::vector<Pass>& passes, size_t index, Scratch& s) {
    if (index + 1 >= passes.size()) return 0;
    const Pass& fullPass = passes[index];
    const Pass& lowPass = passes[index + 1];
    if (!isCompute(fullPass, Kernel::extractLuma) || !isCompute(lowPass, Kernel::extractLuma)) return 0;
    const auto& picture = fullPass.texture(0);
    const auto& full = fullPass.texture(1);
    const auto& low = lowPass.texture(1);
    if (!isPicture(picture) || lowPass.texture(0) != picture || !isWord(full) || !isWord(low) || full == low ||
        !sameSize(picture, full) || !coversGrid(fullPass, full) || !coversGrid(lowPass, low) ||
        low->width() > picture->width() || low->height() > picture->height())
        return 0;
    const Pass* motion = index + 2 < passes.size() && motionFits(passes[index + 2], full) ? &passes[index + 2] : nullptr;
    const float threshold = motion ? motion->floatAt(0, 0.06f) : 0.0f;
    const bool reset = motion && motion->intAt(1) != 0;
    const int inW = picture->width(), inH = picture->height(), outW = low->width(), outH = low->height();
    s.columnIndex.resize(size_t(outW) * 2);
    for (int x = 0; x < outW; ++x) {
        const int x0 = int(int64_t(x) * inW / outW);
        s.columnIndex[size_t(x) * 2] = x0;
        s.columnIndex[size_t(x) * 2 + 1] = std::min(inW, std::max(x0 + 1, int(int64_t(x + 1) * inW / outW)));
    }
    // Each low row's source rows are whole picture rows of its own (the low size is not
    // larger), so a band owns the full-size rows under its low rows.
    bands(s, outH, [&](int first, int end) {
        thread_local std::vector<uint32_t> sums;
        sums.resize(size_t(inW));
        for (int y = first; y < end; ++y) {
            const int y0 = int(int64_t(y) * inH / outH);
            const int y1 = std::min(inH, std::max(y0 + 1, int(int64_t(y + 1) * inH / outH)));
            std::fill(sums.begin(), sums.end(), 0u);
            for (int j = y0; j < y1; ++j) {
                uint16_t* l = full->rowAs<uint16_t>(j);
                lumaLoop(picture->row(j), l, inW);
                for (int i = 0; i < inW; ++i) sums[size_t(i)] += l[i];
                if (motion)
                    motionLoop(l, motion->texture(1)->rowAs<uint16_t>(j), motion->texture(2)->rowAs<uint16_t>(j), inW,
                               threshold, reset);
            }
            // The mean of the full-size lumas: within a 16-bit step of the mean of the
            // unrounded ones.
            uint16_t* o = low->rowAs<uint16_t>(y);
            for (int x = 0; x < outW; ++x) {
                const int x0 = s.columnIndex[size_t(x) * 2], x1 = s.columnIndex[size_t(x) * 2 + 1];
                uint64_t sum = 0;
                for (int i = x0; i < x1; ++i) sum += sums[size_t(i)];
                o[x] = toWord(float(double(sum) / (double((y1 - y0) * (x1 - x0)) * 65535.0)));
            }
        }
    });
    return motion ? 3 : 2;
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
