#include "matte/FastConvolutions.h"
#include "matte/FastModelLayers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <opencv2/core/version.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/all_layers.hpp>
#include <opencv2/dnn/layer.hpp>
#include <opencv2/dnn/shape_utils.hpp>

#if CV_VERSION_MAJOR == 4 && CV_VERSION_MINOR < 7
#define VELTRIN_FAST_CONVOLUTIONS 1
#endif

#if defined(VELTRIN_FAST_CONVOLUTIONS) && defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VELTRIN_FASTCONV_AVX2 1
#endif

namespace veltrin {

#if defined(VELTRIN_FAST_CONVOLUTIONS)
namespace fastconv {
namespace {

using Lanes = FastConvolutions::Lanes;
using Lanes4 = float __attribute__((vector_size(16)));

/// The stem's weights are kept broadcast to this many lanes, the widest vector used.
constexpr int weightLanes = 8;
/// Output channels the stem sums at once, each in a register of its own.
constexpr int stemBlock = 8;
constexpr int stemInputs = 3;
constexpr int stemTaps = stemInputs * 3 * 3;
/// Output channels the 1×1 kernel sums at once, over a tile of three vectors of pixels: twelve
/// sums, three input vectors and a weight fill the sixteen AVX registers. A plane's last
/// pixels, if a vector holds them, take a tile of one vector.
constexpr int pointwiseBlock = 4;
constexpr int pointwiseTile = 24;
constexpr int pointwiseShortTile = 8;
/// The most input and output channels a 1×1 layer takes: a tile of every input channel then
/// stays in the first-level cache while each block of outputs reads it, and all the weights
/// in the second level (256 KB at most).
constexpr int pointwiseChannelLimit = 256;

int roundUp(int value, int to) { return (value + to - 1) / to * to; }

enum class Kind { depthwise5x5, stem3x3, pointwise1x1 };

struct Geometry {
    Kind kind;
    int kernel;  // square
    int stride;  // the same on both axes
    int padTop, padLeft, padBottom, padRight;
    int inChannels, outChannels;
};

/// What an input plane of one size gives: the output plane, and the length of a scratch row
/// (one phase of a padded input row, with room for the widest vector past the last output).
struct Extent {
    int height = 0;
    int width = 0;
    int rowLength = 0;
};

int outputLength(int input, int padBefore, int padAfter, int kernel, int stride) {
    const int span = input + padBefore + padAfter - kernel;
    return span < 0 ? 0 : span / stride + 1;
}

Extent extentOf(const Geometry& g, int height, int width) {
    Extent e;
    e.height = outputLength(height, g.padTop, g.padBottom, g.kernel, g.stride);
    e.width = outputLength(width, g.padLeft, g.padRight, g.kernel, g.stride);
    const int padded = g.padLeft + width + g.padRight;
    e.rowLength = std::max((padded + g.stride - 1) / g.stride, roundUp(e.width, weightLanes) + (g.kernel - 1) / g.stride);
    return e;
}

/// Scratch floats for one input plane's size: a depthwise plane's split rows, the stem's two
/// phases per input plane and kernel row and a row of zeros, or a 1×1 layer's tile of every
/// input plane.
size_t scratchLength(const Geometry& g, int height, const Extent& e) {
    switch (g.kind) {
    case Kind::depthwise5x5: return size_t(height) * size_t(g.stride) * size_t(e.rowLength);
    case Kind::stem3x3: return size_t(stemInputs * 3 * 2 + 1) * size_t(e.rowLength);
    case Kind::pointwise1x1: break;
    }
    return size_t(g.inChannels) * pointwiseTile;
}

inline Lanes4 loadLanes4(const float* p) {
    Lanes4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

/// Stores the first `count` lanes.
inline void storeLanes4(float* p, Lanes4 v, int count) {
    if (count == 4) {
        std::memcpy(p, &v, sizeof v);
        return;
    }
    float lanes[4];
    std::memcpy(lanes, &v, sizeof v);
    std::memcpy(p, lanes, sizeof(float) * size_t(count));
}

/// Splits a row into `Stride` phases of `rowLength` after `padLeft` zeros: phase p holds
/// padded columns p, p + Stride, … at phases + p × rowLength, zeros past the row.
template <int Stride>
void splitRow(const float* row, int width, int padLeft, int rowLength, float* phases);

template <>
void splitRow<1>(const float* row, int width, int padLeft, int rowLength, float* phases) {
    std::fill_n(phases, padLeft, 0.0f);
    std::memcpy(phases + padLeft, row, sizeof(float) * size_t(width));
    std::fill(phases + padLeft + width, phases + rowLength, 0.0f);
}

template <>
void splitRow<2>(const float* row, int width, int padLeft, int rowLength, float* phases) {
    float* even = phases;
    float* odd = phases + rowLength;
    const auto padded = [&](int column) {
        const int x = column - padLeft;
        return x >= 0 && x < width ? row[x] : 0.0f;
    };
    int j = 0;
    for (; j < rowLength && 2 * j < padLeft; ++j) {
        even[j] = padded(2 * j);
        odd[j] = padded(2 * j + 1);
    }
    // Eight columns at a time, where all eight are in the row.
    for (; j + 4 <= rowLength && 2 * j - padLeft + 8 <= width; j += 4) {
        const float* at = row + (2 * j - padLeft);
        const Lanes4 low = loadLanes4(at);
        const Lanes4 high = loadLanes4(at + 4);
        storeLanes4(even + j, __builtin_shufflevector(low, high, 0, 2, 4, 6), 4);
        storeLanes4(odd + j, __builtin_shufflevector(low, high, 1, 3, 5, 7), 4);
    }
    for (; j < rowLength; ++j) {
        even[j] = padded(2 * j);
        odd[j] = padded(2 * j + 1);
    }
}

/// One output row of a 5×5 depthwise plane. `rows` holds the plane's split rows (input row
/// iy's phases from rows + iy × stride × rowLength); `top` is the input row under kernel
/// row 0; rows outside the plane count as zeros.
using DepthwiseRowKernel = void (*)(const float* rows, int rowLength, int top, int height, const float* weights,
                                    float bias, float* out, int outWidth);

/// Per input plane and kernel row, the even and odd columns of the padded input row.
using StemSources = const float* [stemInputs][3][2];

/// One output row of the stem for every output channel: `out` is channel 0's row.
using StemRowKernel = void (*)(const StemSources& sources, const float* weights, const float* bias, int outChannels,
                               float* out, size_t planeSize, int outWidth);

/// A 1×1 convolution's outputs at one tile of pixels, `count` of them (at most the tile's)
/// from `in` and to `out` in planes `planeSize` apart, every output channel. The tile of each
/// input plane is copied to `packed` first (zeros past `count`, so nothing past the planes is
/// read): the person model's planes are a power of two apart, so reading a tile from each
/// would keep a few cache sets busy and evict one plane's pixels with another's while each
/// block of output channels reads them.
using PointwiseTileKernel = void (*)(const float* in, size_t planeSize, int count, int inChannels,
                                     const float* weights, const float* bias, int outChannels, float* out,
                                     float* packed);

struct RowKernels {
    DepthwiseRowKernel depthwise[2];  // stride 1, stride 2
    StemRowKernel stem;
    // A tile of `pointwiseTile` and of `pointwiseShortTile` pixels; null where OpenCV's layer is
    // as fast (see pointwiseTileAvx2).
    PointwiseTileKernel pointwise[2];
};

template <int Stride>
void depthwiseRowPlain(const float* rows, int rowLength, int top, int height, const float* weights, float bias,
                       float* out, int outWidth) {
    const int first = std::max(0, -top);
    const int last = std::min(5, height - top);
    for (int x = 0; x < outWidth; x += 4) {
        Lanes4 sum = Lanes4{} + bias;
        for (int ky = first; ky < last; ++ky) {
            const float* row = rows + size_t(top + ky) * Stride * size_t(rowLength) + size_t(x);
            const float* w = weights + ky * 5;
#pragma GCC unroll 5
            for (int kx = 0; kx < 5; ++kx) sum += w[kx] * loadLanes4(row + (kx % Stride) * rowLength + kx / Stride);
        }
        storeLanes4(out + x, sum, std::min(4, outWidth - x));
    }
}

void stemRowPlain(const StemSources& sources, const float* weights, const float* bias, int outChannels, float* out,
                  size_t planeSize, int outWidth) {
    for (int block = 0; block * stemBlock < outChannels; ++block) {
        const float* blockWeights = weights + size_t(block) * stemTaps * stemBlock * weightLanes;
        const float* blockBias = bias + block * stemBlock;
        const int count = std::min(stemBlock, outChannels - block * stemBlock);
        for (int x = 0; x < outWidth; x += 4) {
            Lanes4 sum[stemBlock];
#pragma GCC unroll 8
            for (int o = 0; o < stemBlock; ++o) sum[o] = Lanes4{} + blockBias[o];
            for (int c = 0; c < stemInputs; ++c) {
                for (int ky = 0; ky < 3; ++ky) {
#pragma GCC unroll 3
                    for (int kx = 0; kx < 3; ++kx) {
                        const Lanes4 source = loadLanes4(sources[c][ky][kx & 1] + x + (kx >> 1));
                        const float* tap = blockWeights + size_t((c * 3 + ky) * 3 + kx) * stemBlock * weightLanes;
#pragma GCC unroll 8
                        for (int o = 0; o < stemBlock; ++o) sum[o] += loadLanes4(tap + o * weightLanes) * source;
                    }
                }
            }
            float* at = out + size_t(block * stemBlock) * planeSize + size_t(x);
            const int valid = std::min(4, outWidth - x);
#pragma GCC unroll 8
            for (int o = 0; o < stemBlock; ++o) {
                if (o < count) storeLanes4(at + size_t(o) * planeSize, sum[o], valid);
            }
        }
    }
}

constexpr RowKernels plainKernels{{depthwiseRowPlain<1>, depthwiseRowPlain<2>}, stemRowPlain, {nullptr, nullptr}};

#if defined(VELTRIN_FASTCONV_AVX2)
// The same sums eight outputs at a time, each product added with one rounding (fused
// multiply-add) where the plain code rounds twice.

#define VELTRIN_FASTCONV_AVX2_INLINE __attribute__((target("avx2,fma"), always_inline)) inline

VELTRIN_FASTCONV_AVX2_INLINE void storeLanes8(float* p, __m256 v, int count) {
    if (count == 8) {
        _mm256_storeu_ps(p, v);
        return;
    }
    float lanes[8];
    _mm256_storeu_ps(lanes, v);
    std::memcpy(p, lanes, sizeof(float) * size_t(count));
}

template <int Stride>
__attribute__((target("avx2,fma"))) void depthwiseRowAvx2(const float* rows, int rowLength, int top, int height,
                                                          const float* weights, float bias, float* out, int outWidth) {
    const int first = std::max(0, -top);
    const int last = std::min(5, height - top);
    for (int x = 0; x < outWidth; x += 8) {
        __m256 sum = _mm256_set1_ps(bias);
        for (int ky = first; ky < last; ++ky) {
            const float* row = rows + size_t(top + ky) * Stride * size_t(rowLength) + size_t(x);
            const float* w = weights + ky * 5;
#pragma GCC unroll 5
            for (int kx = 0; kx < 5; ++kx) {
                sum = _mm256_fmadd_ps(_mm256_set1_ps(w[kx]), _mm256_loadu_ps(row + (kx % Stride) * rowLength + kx / Stride),
                                      sum);
            }
        }
        storeLanes8(out + x, sum, std::min(8, outWidth - x));
    }
}

__attribute__((target("avx2,fma"))) void stemRowAvx2(const StemSources& sources, const float* weights,
                                                     const float* bias, int outChannels, float* out, size_t planeSize,
                                                     int outWidth) {
    for (int block = 0; block * stemBlock < outChannels; ++block) {
        const float* blockWeights = weights + size_t(block) * stemTaps * stemBlock * weightLanes;
        const float* blockBias = bias + block * stemBlock;
        const int count = std::min(stemBlock, outChannels - block * stemBlock);
        for (int x = 0; x < outWidth; x += 8) {
            __m256 sum[stemBlock];
#pragma GCC unroll 8
            for (int o = 0; o < stemBlock; ++o) sum[o] = _mm256_set1_ps(blockBias[o]);
            for (int c = 0; c < stemInputs; ++c) {
                for (int ky = 0; ky < 3; ++ky) {
#pragma GCC unroll 3
                    for (int kx = 0; kx < 3; ++kx) {
                        const __m256 source = _mm256_loadu_ps(sources[c][ky][kx & 1] + x + (kx >> 1));
                        const float* tap = blockWeights + size_t((c * 3 + ky) * 3 + kx) * stemBlock * weightLanes;
#pragma GCC unroll 8
                        for (int o = 0; o < stemBlock; ++o) {
                            sum[o] = _mm256_fmadd_ps(_mm256_loadu_ps(tap + o * weightLanes), source, sum[o]);
                        }
                    }
                }
            }
            float* at = out + size_t(block * stemBlock) * planeSize + size_t(x);
            const int valid = std::min(8, outWidth - x);
#pragma GCC unroll 8
            for (int o = 0; o < stemBlock; ++o) {
                if (o < count) storeLanes8(at + size_t(o) * planeSize, sum[o], valid);
            }
        }
    }
}

/// One tile of every input plane, one after another, zeros past `count`.
template <int Pixels>
VELTRIN_FASTCONV_AVX2_INLINE void packPointwiseTile(const float* in, size_t planeSize, int count, int inChannels,
                                                    float* packed) {
    for (int c = 0; c < inChannels; ++c, in += planeSize, packed += Pixels) {
        if (count == Pixels) {
            std::memcpy(packed, in, sizeof(float) * Pixels);
        } else {
            std::memcpy(packed, in, sizeof(float) * size_t(count));
            std::fill(packed + count, packed + Pixels, 0.0f);
        }
    }
}

/// The 1×1 kernel's weights: per block of output channels, per input channel, the block's
/// weights one after another (zeros past the last output channel).
/// There is no plain counterpart: four lanes of separate multiplies and adds ran the person
/// model's 1×1 convolutions no faster than OpenCV's own layer, which keeps them then.
template <int Pixels>
__attribute__((target("avx2,fma"))) void pointwiseTileAvx2(const float* in, size_t planeSize, int count,
                                                           int inChannels, const float* weights, const float* bias,
                                                           int outChannels, float* out, float* packed) {
    constexpr int Vectors = Pixels / 8;
    packPointwiseTile<Pixels>(in, planeSize, count, inChannels, packed);
    for (int block = 0; block * pointwiseBlock < outChannels; ++block) {
        const float* w = weights + size_t(block) * size_t(inChannels) * pointwiseBlock;
        const float* blockBias = bias + block * pointwiseBlock;
        __m256 sum[pointwiseBlock][Vectors];
#pragma GCC unroll 4
        for (int o = 0; o < pointwiseBlock; ++o) {
#pragma GCC unroll 3
            for (int v = 0; v < Vectors; ++v) sum[o][v] = _mm256_broadcast_ss(blockBias + o);
        }
        const float* source = packed;
        for (int c = 0; c < inChannels; ++c, source += Pixels, w += pointwiseBlock) {
            __m256 x[Vectors];
#pragma GCC unroll 3
            for (int v = 0; v < Vectors; ++v) x[v] = _mm256_loadu_ps(source + 8 * v);
#pragma GCC unroll 4
            for (int o = 0; o < pointwiseBlock; ++o) {
                const __m256 weight = _mm256_broadcast_ss(w + o);
#pragma GCC unroll 3
                for (int v = 0; v < Vectors; ++v) sum[o][v] = _mm256_fmadd_ps(weight, x[v], sum[o][v]);
            }
        }
        const int rows = std::min(pointwiseBlock, outChannels - block * pointwiseBlock);
        float* at = out + size_t(block * pointwiseBlock) * planeSize;
#pragma GCC unroll 4
        for (int o = 0; o < pointwiseBlock; ++o) {
            if (o >= rows) break;
#pragma GCC unroll 3
            for (int v = 0; v < Vectors; ++v) {
                const int valid = count - 8 * v;
                if (valid > 0) storeLanes8(at + size_t(o) * planeSize + size_t(8 * v), sum[o][v], std::min(8, valid));
            }
        }
    }
}

constexpr RowKernels avx2Kernels{{depthwiseRowAvx2<1>, depthwiseRowAvx2<2>},
                                 stemRowAvx2,
                                 {pointwiseTileAvx2<pointwiseTile>, pointwiseTileAvx2<pointwiseShortTile>}};
#endif

const RowKernels& kernelsFor(Lanes lanes) {
#if defined(VELTRIN_FASTCONV_AVX2)
    if (lanes == Lanes::eight) return avx2Kernels;
#endif
    (void)lanes;
    return plainKernels;
}

/// An activation from `in` into `out` (which may be `in`), value by value.
using ActivationFunction = void (*)(const float* in, float* out, size_t count);

struct ActivationKernels {
    ActivationFunction hardSwish;
    ActivationFunction sigmoid;
};

/// OpenCV's hard swish, x × min(max(x / 6 + 0.5, 0), 1); NaN stays NaN. OpenCV's own loop
/// branches per value and cost 7 ns a value on the stem's output, more than the convolution
/// before it.
void hardSwishPlain(const float* in, float* out, size_t count) {
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const Lanes4 x = loadLanes4(in + i);
        Lanes4 gate = x / 6.0f + 0.5f;
        gate = gate < 1.0f ? gate : 1.0f;
        gate = 0.0f < gate ? gate : 0.0f;
        storeLanes4(out + i, x * gate, 4);
    }
    for (; i < count; ++i) {
        const float x = in[i];
        out[i] = x * std::max(0.0f, std::min(1.0f, x / 6.0f + 0.5f));
    }
}

/// e^x for four values, to a few units in the last place: 2^n by the exponent bits times a
/// polynomial of the rest (|r| <= ln 2 / 2). Inputs are clamped to where e^x is a normal float.
inline Lanes4 exp4(Lanes4 x) {
    using Ints4 = int __attribute__((vector_size(16)));
    x = x > 88.3762626647949f ? 88.3762626647949f : x;  // in this order NaN stays NaN
    x = x < -87.3365447505531f ? -87.3365447505531f : x;
    // n = round(x / ln 2), by adding and removing 1.5 × 2^23.
    const Lanes4 n = (x * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
    const Lanes4 r = (x - n * 0.693359375f) - n * -2.12194440e-4f;
    Lanes4 p = Lanes4{} + 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    const Ints4 bits = (__builtin_convertvector(n, Ints4) + 127) << 23;
    Lanes4 scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return p * scale;
}

/// OpenCV's logistic sigmoid, 1 / (1 + e^-x). OpenCV's own loop calls the C library's expf
/// value by value: 3.5 ns a value on the model's 256 × 256 mask, a tenth of the time here.
void sigmoidPlain(const float* in, float* out, size_t count) {
    size_t i = 0;
    for (; i + 4 <= count; i += 4) storeLanes4(out + i, 1.0f / (1.0f + exp4(-loadLanes4(in + i))), 4);
    for (; i < count; ++i) out[i] = 1.0f / (1.0f + std::exp(-in[i]));
}

constexpr ActivationKernels plainActivations{hardSwishPlain, sigmoidPlain};

#if defined(VELTRIN_FASTCONV_AVX2)
// The same eight values at a time, the hard swish's operations in the plain code's order. Each
// clears the upper halves of the vector registers before the plain code finishes the row (see
// FastModelLayers.cpp).

__attribute__((target("avx2,fma"))) void hardSwishAvx2(const float* in, float* out, size_t count) {
    const __m256 six = _mm256_set1_ps(6.0f), half = _mm256_set1_ps(0.5f);
    const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 x = _mm256_loadu_ps(in + i);
        // min and max give their second operand for NaN, as the plain code's comparisons do.
        const __m256 gate = _mm256_max_ps(_mm256_min_ps(_mm256_add_ps(_mm256_div_ps(x, six), half), one), zero);
        _mm256_storeu_ps(out + i, _mm256_mul_ps(x, gate));
    }
    _mm256_zeroupper();
    hardSwishPlain(in + i, out + i, count - i);
}

/// exp4's steps on eight values, the polynomial's products added with one rounding.
VELTRIN_FASTCONV_AVX2_INLINE __m256 exp8(__m256 x) {
    // min and max give their second operand for NaN: NaN stays NaN.
    x = _mm256_min_ps(_mm256_set1_ps(88.3762626647949f), x);
    x = _mm256_max_ps(_mm256_set1_ps(-87.3365447505531f), x);
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f),
                                      _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x));
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    p = _mm256_add_ps(_mm256_fmadd_ps(_mm256_mul_ps(p, r), r, r), _mm256_set1_ps(1.0f));
    const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
}

__attribute__((target("avx2,fma"))) void sigmoidAvx2(const float* in, float* out, size_t count) {
    const __m256 one = _mm256_set1_ps(1.0f);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_loadu_ps(in + i)));
        _mm256_storeu_ps(out + i, _mm256_div_ps(one, _mm256_add_ps(one, e)));
    }
    _mm256_zeroupper();
    sigmoidPlain(in + i, out + i, count - i);
}

constexpr ActivationKernels avx2Activations{hardSwishAvx2, sigmoidAvx2};
#endif

const ActivationKernels& activationsFor(Lanes lanes) {
#if defined(VELTRIN_FASTCONV_AVX2)
    if (lanes == Lanes::eight) return avx2Activations;
#endif
    (void)lanes;
    return plainActivations;
}

/// OpenCV's hard swish or sigmoid layer computed with one of the loops above, on its own or
/// fused into the layer before it (a convolution, a sum). Anything else (the OpenCL target,
/// other types) goes to OpenCV's layer for the same parameters.
template <class Base>
class FastActivationLayer final : public Base {
public:
    FastActivationLayer(const cv::dnn::LayerParams& params, cv::Ptr<Base> builtIn, ActivationFunction function)
        : m_builtIn(std::move(builtIn)), m_function(function) {
        this->setParamsFrom(params);
    }

    bool supportBackend(int backendId) override { return backendId == cv::dnn::DNN_BACKEND_OPENCV; }

    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, const int requiredOutputs,
                         std::vector<cv::dnn::MatShape>& outputs,
                         std::vector<cv::dnn::MatShape>& internals) const override {
        return m_builtIn->getMemoryShapes(inputs, requiredOutputs, outputs, internals);
    }

    void forward(cv::InputArrayOfArrays inputsArray, cv::OutputArrayOfArrays outputsArray,
                 cv::OutputArrayOfArrays internalsArray) override {
        m_builtIn->preferableTarget = this->preferableTarget;  // for when it computes instead
        std::vector<cv::Mat> inputs, outputs, internals;
        if (!ownForward(this->preferableTarget != cv::dnn::DNN_TARGET_CPU, *m_builtIn, inputsArray, outputsArray,
                        internalsArray, inputs, outputs, internals)) {
            return;
        }
        CV_Assert(inputs.size() == outputs.size());
        for (size_t i = 0; i < inputs.size(); ++i) {
            CV_Assert(inputs[i].isContinuous() && outputs[i].isContinuous() && inputs[i].total() == outputs[i].total());
            m_function(inputs[i].ptr<float>(), outputs[i].ptr<float>(), inputs[i].total());
        }
    }

    void forwardSlice(const float* in, float* out, int length, size_t planeSize, int first, int end) const override {
        // OpenCV's convolutions cut a plane smaller than their stripes into empty and
        // negative lengths, which its own loops skip.
        if (length <= 0) return;
        for (int c = first; c < end; ++c, in += planeSize, out += planeSize) m_function(in, out, size_t(length));
    }

private:
    cv::Ptr<Base> m_builtIn;
    ActivationFunction m_function;
};

/// A fused activation over channels [first, end) of `count` values each, the first at
/// `values`, the others a plane apart.
/// Within a scope a hard swish is our own layer above, so it too runs without branches.
struct Activation {
    cv::Ptr<cv::dnn::ActivationLayer> layer;

    void apply(float* values, int count, size_t planeSize, int first, int end) const {
        if (layer) layer->forwardSlice(values, values, count, planeSize, first, end);
    }
};

void depthwisePlane(const Geometry& g, const RowKernels& kernels, int height, int width, const Extent& e,
                    const float* in, const float* weights, float bias, float* out, float* rows) {
    const size_t rowStep = size_t(g.stride) * size_t(e.rowLength);
    for (int iy = 0; iy < height; ++iy) {
        const float* row = in + size_t(iy) * size_t(width);
        if (g.stride == 1) {
            splitRow<1>(row, width, g.padLeft, e.rowLength, rows + size_t(iy) * rowStep);
        } else {
            splitRow<2>(row, width, g.padLeft, e.rowLength, rows + size_t(iy) * rowStep);
        }
    }
    const DepthwiseRowKernel kernel = kernels.depthwise[g.stride - 1];
    for (int y = 0; y < e.height; ++y) {
        kernel(rows, e.rowLength, y * g.stride - g.padTop, height, weights, bias, out + size_t(y) * size_t(e.width),
               e.width);
    }
}

void stemPlanes(const Geometry& g, const RowKernels& kernels, int height, int width, const Extent& e,
                const float* in, const float* weights, const float* bias, const Activation& activation, float* out,
                float* scratch) {
    const size_t planeSize = size_t(e.height) * size_t(e.width);
    const size_t inPlane = size_t(height) * size_t(width);
    float* zeros = scratch + size_t(stemInputs * 3 * 2) * size_t(e.rowLength);
    std::fill_n(zeros, size_t(e.rowLength), 0.0f);
    for (int y = 0; y < e.height; ++y) {
        StemSources sources;
        for (int c = 0; c < stemInputs; ++c) {
            for (int ky = 0; ky < 3; ++ky) {
                const int iy = y * 2 - g.padTop + ky;
                float* phases = scratch + size_t((c * 3 + ky) * 2) * size_t(e.rowLength);
                if (iy >= 0 && iy < height) {
                    splitRow<2>(in + size_t(c) * inPlane + size_t(iy) * size_t(width), width, g.padLeft, e.rowLength,
                                phases);
                    sources[c][ky][0] = phases;
                    sources[c][ky][1] = phases + e.rowLength;
                } else {
                    sources[c][ky][0] = sources[c][ky][1] = zeros;
                }
            }
        }
        float* row = out + size_t(y) * size_t(e.width);
        kernels.stem(sources, weights, bias, g.outChannels, row, planeSize, e.width);
        activation.apply(row, e.width, planeSize, 0, g.outChannels);
    }
}

/// Every output channel of a 1×1 convolution at pixels [first, end) of its planes.
void pointwisePixels(const Geometry& g, const RowKernels& kernels, const float* in, const float* weights,
                     const float* bias, float* out, size_t planeSize, size_t first, size_t end, float* packed) {
    for (size_t x = first; x < end;) {
        const bool last = end - x <= size_t(pointwiseShortTile);
        const size_t tile = last ? pointwiseShortTile : pointwiseTile;
        kernels.pointwise[last ? 1 : 0](in + x, planeSize, int(std::min(tile, end - x)), g.inChannels, weights,
                                        bias, g.outChannels, out + x, packed);
        x += tile;
    }
}

/// A 1×1 convolution of one input's planes. With an activation, the planes are computed in
/// stripes of pixels whose outputs stay in the second-level cache, each stripe activated
/// before the next is computed. A stripe is a multiple of 48 pixels, whole tiles of the kernel
/// and whole 16-value steps of OpenCV's activation loops, which finish a row value by value.
void pointwisePlanes(const Geometry& g, const RowKernels& kernels, size_t planeSize, const float* in,
                     const float* weights, const float* bias, const Activation& activation, float* out,
                     float* scratch) {
    constexpr size_t stripeOutputs = 16384;  // 64 KB
    constexpr size_t stripeStep = 48;
    size_t stripe = planeSize;
    if (activation.layer) stripe = std::max(stripeStep, stripeOutputs / size_t(g.outChannels) / stripeStep * stripeStep);
    for (size_t first = 0; first < planeSize; first += stripe) {
        const size_t end = std::min(planeSize, first + stripe);
        pointwisePixels(g, kernels, in, weights, bias, out, planeSize, first, end, scratch);
        activation.apply(out + first, int(end - first), planeSize, 0, g.outChannels);
    }
}

/// A convolution of one of the three shapes, or OpenCV's layer for the same parameters where
/// the inputs are not what it computes.
class FastConvolutionLayer final : public cv::dnn::Layer {
public:
    FastConvolutionLayer(const cv::dnn::LayerParams& params, const Geometry& geometry,
                         cv::Ptr<cv::dnn::Layer> builtIn, Lanes lanes)
        : cv::dnn::Layer(params), m_geometry(geometry), m_builtIn(std::move(builtIn)), m_kernels(kernelsFor(lanes)) {
        const float* w = params.blobs[0].ptr<float>();
        const int outChannels = geometry.outChannels;
        if (geometry.kind == Kind::depthwise5x5) {
            m_weights.assign(w, w + size_t(outChannels) * 25);
            m_bias.assign(size_t(outChannels), 0.0f);
        } else if (geometry.kind == Kind::pointwise1x1) {
            // Per block of output channels, input channel by input channel, the block's weights.
            const int blocks = (outChannels + pointwiseBlock - 1) / pointwiseBlock;
            const size_t inChannels = size_t(geometry.inChannels);
            m_weights.assign(size_t(blocks) * inChannels * pointwiseBlock, 0.0f);
            for (int oc = 0; oc < outChannels; ++oc) {
                for (size_t c = 0; c < inChannels; ++c) {
                    m_weights[(size_t(oc / pointwiseBlock) * inChannels + c) * pointwiseBlock + size_t(oc % pointwiseBlock)] =
                        w[size_t(oc) * inChannels + c];
                }
            }
            m_bias.assign(size_t(blocks) * pointwiseBlock, 0.0f);
        } else {
            // Per block of output channels, tap by tap, each channel's weight in all lanes.
            const int blocks = (outChannels + stemBlock - 1) / stemBlock;
            m_weights.assign(size_t(blocks) * stemTaps * stemBlock * weightLanes, 0.0f);
            for (int oc = 0; oc < outChannels; ++oc) {
                for (int tap = 0; tap < stemTaps; ++tap) {
                    const size_t at =
                        ((size_t(oc / stemBlock) * stemTaps + size_t(tap)) * stemBlock + size_t(oc % stemBlock)) *
                        weightLanes;
                    std::fill_n(m_weights.data() + at, weightLanes, w[size_t(oc) * stemTaps + size_t(tap)]);
                }
            }
            m_bias.assign(size_t(blocks) * stemBlock, 0.0f);
        }
        if (params.blobs.size() > 1) {
            const float* b = params.blobs[1].ptr<float>();
            std::copy(b, b + outChannels, m_bias.begin());
        }
    }

    bool supportBackend(int backendId) override { return backendId == cv::dnn::DNN_BACKEND_OPENCV; }

    // A following activation is applied to each output row or plane while it is still in the
    // cache, as OpenCV's convolution does; run as a layer of its own over the whole output it
    // cost more than these layers save. OpenCV's layer decides what it takes and keeps the
    // same, for when it computes instead.
    bool setActivation(const cv::Ptr<cv::dnn::ActivationLayer>& layer) override {
        const bool fused = m_builtIn->setActivation(layer);
        if (fused || layer.empty()) m_activation.layer = layer;
        return fused;
    }

    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, const int requiredOutputs,
                         std::vector<cv::dnn::MatShape>& outputs,
                         std::vector<cv::dnn::MatShape>& internals) const override {
        if (!fits(inputs)) return m_builtIn->getMemoryShapes(inputs, requiredOutputs, outputs, internals);
        const cv::dnn::MatShape& input = inputs[0];
        const Extent e = extentOf(m_geometry, input[2], input[3]);
        outputs.assign(1, cv::dnn::MatShape{input[0], m_geometry.outChannels, e.height, e.width});
        internals.assign(1, cv::dnn::MatShape{1, int(scratchLength(m_geometry, input[2], e))});
        return false;
    }

    void finalize(cv::InputArrayOfArrays inputsArray, cv::OutputArrayOfArrays outputsArray) override {
        std::vector<cv::Mat> inputs;
        inputsArray.getMatVector(inputs);
        std::vector<cv::dnn::MatShape> shapes;
        for (const cv::Mat& input : inputs) shapes.push_back(cv::dnn::shape(input));
        m_delegated = !fits(shapes) || preferableTarget != cv::dnn::DNN_TARGET_CPU;
        if (m_delegated) {
            m_builtIn->preferableTarget = preferableTarget;
            m_builtIn->finalize(inputsArray, outputsArray);
        }
    }

    void forward(cv::InputArrayOfArrays inputsArray, cv::OutputArrayOfArrays outputsArray,
                 cv::OutputArrayOfArrays internalsArray) override {
        std::vector<cv::Mat> inputs, outputs, internals;
        if (!ownForward(m_delegated, *m_builtIn, inputsArray, outputsArray, internalsArray, inputs, outputs, internals)) return;
        CV_Assert(inputs.size() == 1 && outputs.size() == 1 && internals.size() == 1);
        const cv::Mat& input = inputs[0];
        cv::Mat& output = outputs[0];
        CV_Assert(input.isContinuous() && output.isContinuous() && output.type() == CV_32F);
        const int height = input.size[2];
        const int width = input.size[3];
        const Extent e = extentOf(m_geometry, height, width);
        CV_Assert(internals[0].total() >= scratchLength(m_geometry, height, e));
        for (int n = 0; n < input.size[0]; ++n) {
            run(input.ptr<float>(n), output.ptr<float>(n), height, width, e, internals[0].ptr<float>());
        }
    }

private:
    /// One input of four dimensions with the channels the weights expect, giving at least one
    /// output pixel.
    bool fits(const std::vector<cv::dnn::MatShape>& inputs) const {
        if (inputs.size() != 1 || inputs[0].size() != 4 || inputs[0][1] != m_geometry.inChannels) return false;
        const Extent e = extentOf(m_geometry, inputs[0][2], inputs[0][3]);
        return inputs[0][0] > 0 && e.height > 0 && e.width > 0;
    }

    void run(const float* in, float* out, int height, int width, const Extent& e, float* scratch) const {
        const Geometry& g = m_geometry;
        if (g.kind == Kind::stem3x3) {
            stemPlanes(g, m_kernels, height, width, e, in, m_weights.data(), m_bias.data(), m_activation, out, scratch);
            return;
        }
        if (g.kind == Kind::pointwise1x1) {
            pointwisePlanes(g, m_kernels, size_t(height) * size_t(width), in, m_weights.data(), m_bias.data(),
                            m_activation, out, scratch);
            return;
        }
        const size_t inPlane = size_t(height) * size_t(width);
        const size_t outPlane = size_t(e.height) * size_t(e.width);
        for (int c = 0; c < g.outChannels; ++c) {
            float* plane = out + size_t(c) * outPlane;
            depthwisePlane(g, m_kernels, height, width, e, in + size_t(c) * inPlane, m_weights.data() + size_t(c) * 25,
                           m_bias[size_t(c)], plane, scratch);
            m_activation.apply(plane, int(outPlane), outPlane, c, c + 1);
        }
    }

    Geometry m_geometry;
    cv::Ptr<cv::dnn::Layer> m_builtIn;
    const RowKernels& m_kernels;
    Activation m_activation;      // fused by the network before finalize
    std::vector<float> m_weights;  // depthwise: 25 per channel; stem, 1×1: see the constructor
    std::vector<float> m_bias;
    bool m_delegated = false;  // decided by finalize, for the network's input shapes and target
};

/// The geometry of a convolution these layers compute with `kernels`, from OpenCV's reading
/// of the parameters; nothing for any other.
std::optional<Geometry> geometryOf(const cv::dnn::BaseConvolutionLayer& conv, const cv::dnn::LayerParams& params,
                                   const RowKernels& kernels) {
    const auto twoAxes = [](const std::vector<size_t>& v) { return v.size() == 2; };
    if (!twoAxes(conv.kernel_size) || !twoAxes(conv.strides) || !twoAxes(conv.dilations) ||
        !twoAxes(conv.pads_begin) || !twoAxes(conv.pads_end) || !conv.padMode.empty()) {
        return std::nullopt;
    }
    if (conv.dilations[0] != 1 || conv.dilations[1] != 1 || conv.strides[0] != conv.strides[1] ||
        conv.kernel_size[0] != conv.kernel_size[1]) {
        return std::nullopt;
    }
    constexpr size_t padLimit = 1 << 16;
    for (size_t pad : {conv.pads_begin[0], conv.pads_begin[1], conv.pads_end[0], conv.pads_end[1]}) {
        if (pad > padLimit) return std::nullopt;
    }
    if (params.blobs.empty() || params.blobs.size() > 2 || conv.numOutput <= 0) return std::nullopt;
    const cv::Mat& weights = params.blobs[0];
    if (weights.type() != CV_32F || weights.dims != 4 || !weights.isContinuous() || weights.size[0] != conv.numOutput) {
        return std::nullopt;
    }
    if (params.blobs.size() == 2) {
        const cv::Mat& bias = params.blobs[1];
        if (bias.type() != CV_32F || !bias.isContinuous() || bias.total() != size_t(conv.numOutput)) return std::nullopt;
    }
    Geometry g{};
    g.kernel = int(conv.kernel_size[0]);
    g.stride = int(conv.strides[0]);
    g.padTop = int(conv.pads_begin[0]);
    g.padLeft = int(conv.pads_begin[1]);
    g.padBottom = int(conv.pads_end[0]);
    g.padRight = int(conv.pads_end[1]);
    g.outChannels = conv.numOutput;
    const int group = params.get<int>("group", 1);
    const bool square = weights.size[2] == g.kernel && weights.size[3] == g.kernel;
    if (g.kernel == 5 && (g.stride == 1 || g.stride == 2) && group == conv.numOutput && weights.size[1] == 1 && square) {
        g.kind = Kind::depthwise5x5;
        g.inChannels = group;
        return g;
    }
    if (g.kernel == 3 && g.stride == 2 && group == 1 && weights.size[1] == stemInputs && square) {
        g.kind = Kind::stem3x3;
        g.inChannels = stemInputs;
        return g;
    }
    const bool unpadded = g.padTop == 0 && g.padLeft == 0 && g.padBottom == 0 && g.padRight == 0;
    if (kernels.pointwise[0] && g.kernel == 1 && g.stride == 1 && unpadded && group == 1 && square &&
        weights.size[1] <= pointwiseChannelLimit && g.outChannels <= pointwiseChannelLimit) {
        g.kind = Kind::pointwise1x1;
        g.inChannels = weights.size[1];
        return g;
    }
    return std::nullopt;
}

/// The innermost live scope on this thread, or null. A plain pointer: a thread-local object
/// with a constructor would give every thread of the process an initialiser to run.
thread_local const FastConvolutions::Scope* innermostScope = nullptr;

cv::Ptr<cv::dnn::Layer> createHardSwish(cv::dnn::LayerParams& params) {
    cv::Ptr<cv::dnn::HardSwishLayer> builtIn = cv::dnn::HardSwishLayer::create(params);
    if (!innermostScope || !builtIn) return builtIn;
    return cv::makePtr<FastActivationLayer<cv::dnn::HardSwishLayer>>(params, builtIn,
                                                                      activationsFor(innermostScope->lanes()).hardSwish);
}

cv::Ptr<cv::dnn::Layer> createSigmoid(cv::dnn::LayerParams& params) {
    cv::Ptr<cv::dnn::SigmoidLayer> builtIn = cv::dnn::SigmoidLayer::create(params);
    if (!innermostScope || !builtIn) return builtIn;
    return cv::makePtr<FastActivationLayer<cv::dnn::SigmoidLayer>>(params, builtIn,
                                                                   activationsFor(innermostScope->lanes()).sigmoid);
}

cv::Ptr<cv::dnn::Layer> createConvolution(cv::dnn::LayerParams& params) {
    cv::Ptr<cv::dnn::BaseConvolutionLayer> builtIn = cv::dnn::ConvolutionLayer::create(params);
    const FastConvolutions::Scope* scope = innermostScope;
    if (!scope || !builtIn) return builtIn;
    if (const auto geometry = geometryOf(*builtIn, params, kernelsFor(scope->lanes()))) {
        return cv::makePtr<FastConvolutionLayer>(params, *geometry, builtIn, scope->lanes());
    }
    return builtIn;
}

}  // namespace

const FastConvolutions::Scope* openScope() { return innermostScope; }

bool ownForward(bool delegated, cv::dnn::Layer& builtIn, cv::InputArrayOfArrays inputsArray,
                cv::OutputArrayOfArrays outputsArray, cv::OutputArrayOfArrays internalsArray,
                std::vector<cv::Mat>& inputs, std::vector<cv::Mat>& outputs, std::vector<cv::Mat>& internals) {
    if (delegated || inputsArray.isUMatVector() || inputsArray.depth() != CV_32F) {
        builtIn.forward(inputsArray, outputsArray, internalsArray);
        return false;
    }
    inputsArray.getMatVector(inputs);
    outputsArray.getMatVector(outputs);
    internalsArray.getMatVector(internals);
    return true;
}

}  // namespace fastconv

FastConvolutions::Lanes FastConvolutions::widestLanes() {
#if defined(VELTRIN_FASTCONV_AVX2)
    static const Lanes widest =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? Lanes::eight : Lanes::four;
    return widest;
#else
    return Lanes::four;
#endif
}

FastConvolutions::Scope::Scope(Lanes lanes)
    : m_lanes(std::min(lanes, widestLanes())), m_outer(fastconv::innermostScope) {
    static std::once_flag registered;
    std::call_once(registered, [] {
        cv::dnn::LayerFactory::registerLayer("Convolution", fastconv::createConvolution);
        cv::dnn::LayerFactory::registerLayer("HardSwish", fastconv::createHardSwish);
        cv::dnn::LayerFactory::registerLayer("Sigmoid", fastconv::createSigmoid);
        fastconv::registerModelLayers();
    });
    fastconv::innermostScope = this;
}

FastConvolutions::Scope::~Scope() { fastconv::innermostScope = m_outer; }

bool FastConvolutions::available() { return true; }

#else

FastConvolutions::Lanes FastConvolutions::widestLanes() { return Lanes::four; }
FastConvolutions::Scope::Scope(Lanes lanes) : m_lanes(lanes), m_outer(nullptr) {}
FastConvolutions::Scope::~Scope() = default;
bool FastConvolutions::available() { return false; }

#endif

}  // namespace veltrin
